// Arbitrary file content through the decoder and back through the encoder.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kor/config/json.hpp"

namespace {

// An optional 8-bit member lets inputs reach both an absent value and numbers outside 0 to 255.
struct Inner {
    std::string label;
    std::optional<std::uint8_t> small;
    static constexpr auto fields = std::tuple{kor::config::field("label", &Inner::label),
                                              kor::config::field("small", &Inner::small)};
};

struct Outer {
    std::string uuid;
    std::int64_t n = 0;
    double f = 0;
    bool b = false;
    std::vector<Inner> list;
    std::map<std::string, int> map;
    kor::config::Json raw;
    static constexpr auto fields =
        std::tuple{kor::config::field("uuid", &Outer::uuid), kor::config::field("n", &Outer::n),
                   kor::config::field("f", &Outer::f),       kor::config::field("b", &Outer::b),
                   kor::config::field("list", &Outer::list), kor::config::field("map", &Outer::map),
                   kor::config::field("raw", &Outer::raw)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Outer o;
    (void)kor::config::Unmarshal(text, o);
    auto encoded = kor::config::Marshal(o);
    if (encoded.ok()) {
        // What we write must read back to the same text.
        Outer back;
        // A true result from Unmarshal traps here, as does any difference in the second encoding,
        // so one decode and re-encode must reproduce the encoded text exactly.
        if (kor::config::Unmarshal(*encoded, back)) __builtin_trap();
        auto again = kor::config::Marshal(back);
        if (!again.ok() || *again != *encoded) __builtin_trap();
    }
    // Raw strings too: invalid UTF-8 is replaced, never rejected.
    if (!kor::config::Marshal(std::string(text)).ok()) __builtin_trap();
    return 0;
}
