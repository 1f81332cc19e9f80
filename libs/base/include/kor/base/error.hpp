#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kor {

// An error as a value: either none, or a text. Call sites read as the
// checks they are: `if (auto err = f()) { log::Error(err.message()); }`.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    static Error none() { return Error(); }

    // True when this holds an error.
    explicit operator bool() const { return message_.has_value(); }
    bool isNone() const { return !message_.has_value(); }
    // The error text; empty for none.
    const std::string& message() const {
        static const std::string empty;
        return message_ ? *message_ : empty;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::optional<std::string> message_;
};

// A value or an error, exactly one of them.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The error; none when this holds a value.
    Error error() const { return ok() ? Error() : std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace kor
