#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kor {

// An error as a value: either none, or a text. Call sites read as the
// checks they are: `if (auto err = f()) { log::Error(err.message()); }`.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

    static Error none() { return Error(); }
    // An error of a call whose peer did not answer within its bound.
    static Error Timeout(std::string message) {
        Error e(std::move(message));
        e.timedOut_ = true;
        return e;
    }

    // True when this holds an error.
    explicit operator bool() const { return set_; }
    bool isNone() const { return !set_; }
    // The error text; empty for none.
    const std::string& message() const { return message_; }
    // The peer did not answer in time (it may still act on the request).
    bool timedOut() const { return timedOut_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    bool set_ = false;
    bool timedOut_ = false;
};

// A value or an error, exactly one of them.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit
    Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The error; none when this holds a value.
    const Error& error() const { return error_; }

private:
    // An optional beside the error rather than a variant: GCC 12 reports
    // false "maybe uninitialized" errors for variants of strings at -O2.
    std::optional<T> value_;
    Error error_;
};

}  // namespace kor
