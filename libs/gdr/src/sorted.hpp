#pragma once

#include <algorithm>
#include <vector>

namespace kor::gdr::detail {

// Pointers to a map's entries in key order, so that equal records give equal
// text in the text and JSON forms.
template <class Map>
std::vector<typename Map::const_pointer> Sorted(const Map& map) {
    std::vector<typename Map::const_pointer> entries;
    entries.reserve(map.size());
    for (const auto& e : map) {
        entries.push_back(&e);
    }
    std::sort(entries.begin(), entries.end(), [](auto a, auto b) { return a->first < b->first; });
    return entries;
}

}  // namespace kor::gdr::detail
