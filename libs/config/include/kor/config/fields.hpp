#pragma once

// The key list of a record, apart from the JSON library: a header that only
// declares a record's `fields` includes this one, so that users of the record
// do not compile the JSON library (kor/config/json.hpp encodes and decodes).

#include <string_view>

namespace kor::config {

// Field flags.
inline constexpr unsigned kOmitEmpty = 1;  // left out when false, 0, empty or null

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    unsigned flags = 0;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = 0) {
    return Field<T, M>{key, member, flags};
}

}  // namespace kor::config
