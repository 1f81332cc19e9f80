#pragma once

// printf-style formatting with the conversions our log and error texts use:
// %v (default text form), %+v, %s, %d, %t, %x, %X, %o, %b, %c, %q, %f, %e,
// %g and %%, with the flags '-', '+', ' ', '0', '#', a width and a precision.
// A conversion that does not fit its value, a missing value and values left
// over are marked in the text ("%!d(string=x)", "%!d(MISSING)",
// "%!(EXTRA int=5)") instead of failing.
//
// A type gets a text form for %v and for the print-style functions by one of:
//   - a free function `void FormatValue(std::string& out, const T& v)` in the
//     namespace of T (found by argument-dependent lookup);
//   - a member `String()` returning something convertible to std::string_view;
// Records that list their JSON fields (kor/config/json.hpp) print as
// "{v1 v2}", with %+v as "{key1:v1 key2:v2}".
// Built in: numbers, bool, strings, enums (as their number), kor::Error
// (its text, "<nil>" for none), std::optional and smart pointers (the value
// or "<nil>"), ranges ("[a b c]"), maps ("map[k:v k:v]") and
// std::chrono::duration ("1.5s", "1m30s", "250ms").

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kor/base/error.hpp"

namespace kor::log {

namespace detail {

// One value to format, without copying it. Numbers, bools and strings are
// carried directly; everything else through a function that appends its
// default text form.
struct Arg {
    enum class Kind : std::uint8_t { Int, Uint, Float, Float32, Bool, String, Custom };
    using AppendFn = void (*)(std::string&, const void*, bool plus);

    Kind kind;
    union {
        std::int64_t i;
        std::uint64_t u;
        double f;
        bool b;
        struct {
            const char* data;
            std::size_t size;
        } s;
        struct {
            const void* ptr;
            AppendFn fn;
        } c;
    };
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept HasFormatValue = requires(std::string& out, const T& v) {
    FormatValue(out, v);
};

template <class T>
concept HasStringMember = requires(const T& v) {
    { v.String() } -> std::convertible_to<std::string_view>;
};

// A record that lists its members as `static constexpr auto fields`, a tuple of
// entries with `key` and `member` (see kor/config/json.hpp).
template <class T>
concept HasFields = requires {
    std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value;
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

void appendDurationNanos(std::string& out, std::int64_t ns);
void appendArgDefault(std::string& out, const Arg& a);

template <class T>
void appendValue(std::string& out, const T& v, bool plus = false);

template <class T>
void appendErased(std::string& out, const void* p, bool plus) {
    appendValue(out, *static_cast<const T*>(p), plus);
}

template <class T>
Arg makeArg(const T& v) {
    Arg a;
    if constexpr (HasFormatValue<T> || HasStringMember<T>) {
        a.kind = Arg::Kind::Custom;
        a.c = {&v, &appendErased<T>};
    } else if constexpr (std::is_same_v<T, bool>) {
        a.kind = Arg::Kind::Bool;
        a.b = v;
    } else if constexpr (std::is_same_v<T, char>) {
        a.kind = Arg::Kind::String;
        a.s = {&v, 1};
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        a.kind = Arg::Kind::Int;
        a.i = v;
    } else if constexpr (std::is_integral_v<T>) {
        a.kind = Arg::Kind::Uint;
        a.u = v;
    } else if constexpr (std::is_same_v<T, float>) {
        a.kind = Arg::Kind::Float32;
        a.f = v;
    } else if constexpr (std::is_floating_point_v<T>) {
        a.kind = Arg::Kind::Float;
        a.f = static_cast<double>(v);
    } else if constexpr (std::is_enum_v<T>) {
        return makeArg(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        a.kind = Arg::Kind::String;
        a.s = {v.native().data(), v.native().size()};
    } else if constexpr (StringLike<T>) {
        if constexpr (std::is_pointer_v<T>) {
            if (v == nullptr) {
                a.kind = Arg::Kind::String;
                a.s = {"<nil>", 5};
                return a;
            }
        }
        std::string_view sv(v);
        a.kind = Arg::Kind::String;
        a.s = {sv.data(), sv.size()};
    } else {
        a.kind = Arg::Kind::Custom;
        a.c = {&v, &appendErased<T>};
    }
    return a;
}

template <class T>
void appendValue(std::string& out, const T& v, bool plus) {
    if constexpr (HasFormatValue<T>) {
        FormatValue(out, v);
    } else if constexpr (HasStringMember<T>) {
        out.append(std::string_view(v.String()));
    } else if constexpr (std::is_same_v<T, Error>) {
        out.append(v ? std::string_view(v.message()) : std::string_view("<nil>"));
    } else if constexpr (IsDuration<T>::value) {
        appendDurationNanos(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
    } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
        if (v) {
            appendValue(out, *v, plus);
        } else {
            out.append("<nil>");
        }
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || StringLike<T> ||
                         std::is_same_v<T, std::filesystem::path>) {
        appendArgDefault(out, makeArg(v));
    } else if constexpr (requires { typename T::mapped_type; } && std::ranges::range<T>) {
        out.append("map[");
        bool first = true;
        for (const auto& [k, m] : v) {
            if (!first) out.push_back(' ');
            first = false;
            appendValue(out, k, plus);
            out.push_back(':');
            appendValue(out, m, plus);
        }
        out.push_back(']');
    } else if constexpr (std::ranges::range<T>) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(' ');
            first = false;
            appendValue(out, e, plus);
        }
        out.push_back(']');
    } else if constexpr (HasFields<T>) {
        // A record that lists its JSON fields: "{v1 v2}", with %+v "{key1:v1 key2:v2}".
        out.push_back('{');
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    if (!first) out.push_back(' ');
                    first = false;
                    if (plus) {
                        out.append(fd.key);
                        out.push_back(':');
                    }
                    appendValue(out, v.*(fd.member), plus);
                };
                (one(f), ...);
            },
            T::fields);
        out.push_back('}');
    } else {
        static_assert(kAlwaysFalse<T>,
                      "no text form: give the type a FormatValue(std::string&, const T&) "
                      "overload or a String() member");
    }
}

// The engines behind the templates below; they see only type-erased values.
void vformat(std::string& out, std::string_view format, const Arg* args, std::size_t n);
void vprint(std::string& out, const Arg* args, std::size_t n);
void vprintln(std::string& out, const Arg* args, std::size_t n);

}  // namespace detail

// Formats printf-style (see the top of this file).
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    std::string out;
    const std::array<detail::Arg, sizeof...(A)> arr{detail::makeArg(args)...};
    detail::vformat(out, format, arr.data(), arr.size());
    return out;
}

// Concatenates the default text forms; a space goes only between two adjacent
// values of which neither is a string.
template <class... A>
std::string Sprint(const A&... args) {
    std::string out;
    const std::array<detail::Arg, sizeof...(A)> arr{detail::makeArg(args)...};
    detail::vprint(out, arr.data(), arr.size());
    return out;
}

// The default text forms separated by single spaces, without a newline.
template <class... A>
std::string Sprintln(const A&... args) {
    std::string out;
    const std::array<detail::Arg, sizeof...(A)> arr{detail::makeArg(args)...};
    detail::vprintln(out, arr.data(), arr.size());
    return out;
}

// Appends the default text form of one value (for FormatValue overloads of
// composite types).
template <class T>
void AppendValue(std::string& out, const T& v) {
    detail::appendValue(out, v);
}

}  // namespace kor::log
