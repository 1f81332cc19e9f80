#pragma once

// The one mapping between our records and JSON. A record lists its JSON keys
// once, in the order they are written:
//
//   struct EVSEConfig {
//       std::string uuid;
//       int slave_addr = 0;
//       static constexpr auto fields = std::tuple{
//           kor::config::field("uuid", &EVSEConfig::uuid),
//           kor::config::field("slave_addr", &EVSEConfig::slave_addr)};
//   };
//
// Encoding writes compact JSON: records with their keys in the listed order,
// maps in key order, "<", ">" and "&" as \u003c, \u003e and \u0026, invalid
// UTF-8 replaced by U+FFFD, floating-point numbers in their shortest form
// ("1", "0.1", "1e+21", negative zero as "-0"). Decoding ignores unknown keys
// (a key matches its field exactly, else ignoring ASCII case), leaves members
// whose keys are missing as they were, leaves non-pointer members untouched by
// null, and on a value of the wrong type goes on with the rest and reports the
// first mismatch. It reads "-0" as negative zero (0 for integers), as Go's
// encoding/json and JavaScript do, so that it reads back as it was written.
//
// Built in: bool, integers, floating point, enums (as their number),
// std::string (and string views/C strings for encoding), std::optional,
// std::unique_ptr and std::shared_ptr (null when empty), sequences with
// push_back, std::array, maps with string or integer keys, Json itself, and
// records with `fields`. A type takes over its own form with ADL overloads:
//   void EncodeJSON(std::string& out, const T& v);          // appends JSON text
//   kor::Error DecodeJSON(const kor::config::Json& j, T& v);
// A type with values that have no JSON form takes, in place of the first,
//   void EncodeJSON(std::string& out, const T& v, kor::Error& err);
// which sets err (when it holds none yet) and makes the encoding fail.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/config/fields.hpp"

namespace kor::config {

using Json = nlohmann::ordered_json;

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
concept Record = requires {
    std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value;
};

template <class T>
concept HasEncodeJSON = requires(std::string& out, const T& v) {
    EncodeJSON(out, v);
};

template <class T>
concept HasFallibleEncodeJSON = requires(std::string& out, const T& v, Error& err) {
    EncodeJSON(out, v, err);
};

template <class T>
concept HasDecodeJSON = requires(const Json& j, T& v) {
    { DecodeJSON(j, v) } -> std::same_as<Error>;
};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
concept MapLike = requires {
    typename T::key_type;
    typename T::mapped_type;
}
&&std::ranges::range<T>;

template <class T>
concept Sequence = std::ranges::range<T> && requires(T& c, typename T::value_type v) {
    c.clear();
    c.push_back(std::move(v));
};

// Text pieces of the encoder (json.cpp).
void appendString(std::string& out, std::string_view s);
void appendInt(std::string& out, std::int64_t v);
void appendUint(std::string& out, std::uint64_t v);
void appendFloat(std::string& out, double v, bool isFloat32, Error& err);
void appendJson(std::string& out, const Json& j, Error& err);

template <class T>
void encode(std::string& out, const T& v, Error& err);

template <class T>
bool isEmpty(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return v == T{};
    } else if constexpr (IsOptional<T>::value || IsUniquePtr<T>::value || IsSharedPtr<T>::value) {
        return !v;
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;
    }
}

template <class K>
std::string keyText(const K& k) {
    if constexpr (StringLike<K>) {
        return std::string(std::string_view(k));
    } else if constexpr (std::is_integral_v<K>) {
        return std::to_string(k);
    } else {
        static_assert(kAlwaysFalse<K>, "map keys must be strings or integers");
    }
}

template <class T>
void encode(std::string& out, const T& v, Error& err) {
    if constexpr (HasFallibleEncodeJSON<T>) {
        EncodeJSON(out, v, err);
    } else if constexpr (HasEncodeJSON<T>) {
        EncodeJSON(out, v);
    } else if constexpr (std::is_same_v<T, Json>) {
        appendJson(out, v, err);
    } else if constexpr (Record<T>) {
        out.push_back('{');
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    const auto& m = v.*(fd.member);
                    if ((fd.flags & kOmitEmpty) != 0 && isEmpty(m)) return;
                    if (!first) out.push_back(',');
                    first = false;
                    appendString(out, fd.key);
                    out.push_back(':');
                    encode(out, m, err);
                };
                (one(f), ...);
            },
            T::fields);
        out.push_back('}');
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        appendInt(out, v);
    } else if constexpr (std::is_integral_v<T>) {
        appendUint(out, v);
    } else if constexpr (std::is_enum_v<T>) {
        encode(out, static_cast<std::underlying_type_t<T>>(v), err);
    } else if constexpr (std::is_floating_point_v<T>) {
        appendFloat(out, static_cast<double>(v), std::is_same_v<T, float>, err);
    } else if constexpr (StringLike<T>) {
        if constexpr (std::is_pointer_v<T>) {
            if (v == nullptr) {
                out.append("null");
                return;
            }
        }
        appendString(out, std::string_view(v));
    } else if constexpr (IsOptional<T>::value || IsUniquePtr<T>::value || IsSharedPtr<T>::value) {
        if (v) {
            encode(out, *v, err);
        } else {
            out.append("null");
        }
    } else if constexpr (MapLike<T>) {
        // Keys in byte order of their text, whatever order the map keeps.
        std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
        entries.reserve(std::ranges::distance(v));
        for (const auto& [k, m] : v) entries.emplace_back(keyText(k), &m);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out.push_back('{');
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) out.push_back(',');
            appendString(out, entries[i].first);
            out.push_back(':');
            encode(out, *entries[i].second, err);
        }
        out.push_back('}');
    } else if constexpr (std::ranges::range<T>) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(',');
            first = false;
            encode(out, e, err);
        }
        out.push_back(']');
    } else {
        static_assert(kAlwaysFalse<T>,
                      "no JSON form: list the record's fields or give the type "
                      "EncodeJSON/DecodeJSON overloads");
    }
}

// Decoding state: the first error and the path to the value being decoded.
class Decoder {
public:
    void mismatch(const Json& j, std::string_view type, bool withNumber = false);
    void fail(const Error& e) {
        if (!first_) first_ = e;
    }
    void push(std::string_view key) { path_.push_back(key); }
    void pop() { path_.pop_back(); }
    Error result() const { return first_; }

private:
    std::vector<std::string_view> path_;
    Error first_;
};

bool keyEqualsFold(std::string_view a, std::string_view b);

template <class T>
constexpr std::string_view typeName() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_integral_v<T>) {
        constexpr bool s = std::is_signed_v<T>;
        switch (sizeof(T)) {
            case 1:
                return s ? "int8" : "uint8";
            case 2:
                return s ? "int16" : "uint16";
            case 4:
                return s ? "int32" : "uint32";
            default:
                return s ? "int64" : "uint64";
        }
    } else if constexpr (std::is_same_v<T, float>) {
        return "float32";
    } else if constexpr (std::is_floating_point_v<T>) {
        return "float64";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (MapLike<T>) {
        return "map";
    } else if constexpr (Record<T>) {
        return "struct";
    } else {
        return "array";
    }
}

template <class T>
void decode(const Json& j, T& v, Decoder& d);

template <class T>
void decodeRecord(const Json& j, T& v, Decoder& d) {
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        // An exact match first, else the first match that ignores case.
        bool done = false;
        auto tryField = [&](const auto& fd, bool exact) {
            if (done) return;
            if (exact ? fd.key == key : keyEqualsFold(fd.key, key)) {
                d.push(fd.key);
                decode(it.value(), v.*(fd.member), d);
                d.pop();
                done = true;
            }
        };
        std::apply([&](const auto&... f) { (tryField(f, true), ...); }, T::fields);
        std::apply([&](const auto&... f) { (tryField(f, false), ...); }, T::fields);
    }
}

template <class T>
void decode(const Json& j, T& v, Decoder& d) {
    if constexpr (HasDecodeJSON<T>) {
        if (Error e = DecodeJSON(j, v)) d.fail(e);
    } else if constexpr (std::is_same_v<T, Json>) {
        v = j;
    } else if constexpr (IsOptional<T>::value || IsUniquePtr<T>::value || IsSharedPtr<T>::value) {
        if (j.is_null()) {
            v.reset();
            return;
        }
        if (!v) {
            if constexpr (IsOptional<T>::value) {
                v.emplace();
            } else if constexpr (IsUniquePtr<T>::value) {
                v = std::make_unique<typename T::element_type>();
            } else {
                v = std::make_shared<typename T::element_type>();
            }
        }
        decode(j, *v, d);
    } else if (j.is_null()) {
        // null leaves a value as it was
    } else if constexpr (Record<T>) {
        if (!j.is_object()) return d.mismatch(j, typeName<T>());
        decodeRecord(j, v, d);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return d.mismatch(j, typeName<T>());
        v = j.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (j.is_number_unsigned()) {
            const auto u = j.template get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return d.mismatch(j, typeName<T>(), true);
            }
            v = static_cast<T>(u);
        } else if (j.is_number_integer()) {
            const auto i = j.template get<std::int64_t>();
            if constexpr (std::is_signed_v<T>) {
                if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
                    return d.mismatch(j, typeName<T>(), true);
                }
            } else {
                if (i < 0) return d.mismatch(j, typeName<T>(), true);
            }
            v = static_cast<T>(i);
        } else if (j.is_number_float() && j.template get<double>() == 0 &&
                   std::signbit(j.template get<double>())) {
            // "-0", read as negative zero; "-0.0" reads the same and is let through too.
            v = 0;
        } else {
            return d.mismatch(j, typeName<T>(), j.is_number());
        }
    } else if constexpr (std::is_enum_v<T>) {
        std::underlying_type_t<T> u{};
        Decoder inner;
        decode(j, u, inner);
        if (Error e = inner.result()) return d.fail(e);
        v = static_cast<T>(u);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) return d.mismatch(j, typeName<T>());
        v = static_cast<T>(j.template get<double>());
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return d.mismatch(j, typeName<T>());
        v = j.template get_ref<const std::string&>();
    } else if constexpr (MapLike<T>) {
        if (!j.is_object()) return d.mismatch(j, typeName<T>());
        using K = typename T::key_type;
        for (auto it = j.begin(); it != j.end(); ++it) {
            K key{};
            if constexpr (std::is_same_v<K, std::string>) {
                key = it.key();
            } else if constexpr (std::is_integral_v<K>) {
                const std::string& k = it.key();
                const auto r = std::from_chars(k.data(), k.data() + k.size(), key);
                if (r.ec != std::errc() || r.ptr != k.data() + k.size()) {
                    d.fail(Error("json: cannot unmarshal number " + k + " into map key of type " +
                                 std::string(typeName<K>())));
                    continue;
                }
            } else {
                static_assert(kAlwaysFalse<K>, "map keys must be strings or integers");
            }
            typename T::mapped_type m{};
            d.push(it.key());
            decode(it.value(), m, d);
            d.pop();
            v.insert_or_assign(std::move(key), std::move(m));
        }
    } else if constexpr (IsStdArray<T>::value) {
        if (!j.is_array()) return d.mismatch(j, typeName<T>());
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = typename T::value_type{};
            if (i < j.size()) decode(j[i], v[i], d);
        }
    } else if constexpr (Sequence<T>) {
        if (!j.is_array()) return d.mismatch(j, typeName<T>());
        v.clear();
        for (const auto& e : j) {
            typename T::value_type x{};
            decode(e, x, d);
            v.push_back(std::move(x));
        }
    } else {
        static_assert(kAlwaysFalse<T>,
                      "no JSON form: list the record's fields or give the type "
                      "EncodeJSON/DecodeJSON overloads");
    }
}

// Parses a whole text as one JSON value.
Result<Json> parse(std::string_view text);
// Parses the first JSON value of a text; what follows it is not examined.
Result<Json> parseFirst(std::string_view text);

}  // namespace detail

// Appends a string as a JSON string literal with our escapes.
inline void AppendJSONString(std::string& out, std::string_view s) { detail::appendString(out, s); }

// Compact JSON of a value, without a trailing newline. Fails only on a number
// JSON cannot hold (NaN, infinity).
template <class T>
Result<std::string> Marshal(const T& value) {
    std::string out;
    Error err;
    detail::encode(out, value, err);
    if (err) return err;
    return out;
}

// Decodes a parsed JSON value into a target (see the top of this file).
template <class T>
Error Decode(const Json& j, T& target) {
    detail::Decoder d;
    detail::decode(j, target, d);
    return d.result();
}

// Parses a text that holds exactly one JSON value and decodes it.
template <class T>
Error Unmarshal(std::string_view text, T& target) {
    Result<Json> j = detail::parse(text);
    if (!j) return j.error();
    return Decode(*j, target);
}

}  // namespace kor::config
