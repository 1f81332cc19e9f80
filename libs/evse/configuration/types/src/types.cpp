/*
 * Supplies the controller's default settings. Each record type's JSON encoding and decoding goes
 * through two shared helpers built on config::Marshal and config::Unmarshal.
 */
#include "kor/evse/types/types.hpp"

#include "kor/config/json.hpp"

namespace kor::evse::types {
namespace {

template <class T>
Error unmarshalWhole(std::string_view text, T& v) {
    // Decoding into a copy means a failing text leaves v untouched, while keys absent from the
    // text keep v's current values.
    T tmp = v;
    if (Error e = config::Unmarshal(text, tmp)) return e;
    v = std::move(tmp);
    return {};
}

template <class T>
std::string marshal(const T& v) {
    // These records hold no floating-point numbers, so encoding cannot fail.
    Result<std::string> r = config::Marshal(v);
    // A failed encoding yields an empty string rather than an error.
    return r ? std::move(*r) : std::string();
}

}  // namespace

ChargeMode DefaultChargeMode() { return ChargeMode{.Mode = "grid"}; }
EvseLimit DefaultEvseLimit() { return EvseLimit{.Limit = 5}; }
OverloadProtection DefaultOverloadProtection() {
    return OverloadProtection{.GridType = 3, .MainFuse = {16000, 16000, 16000}};
}

Error Unmarshal(std::string_view text, ChargeMode& v) { return unmarshalWhole(text, v); }
Error Unmarshal(std::string_view text, EvseLimit& v) { return unmarshalWhole(text, v); }
Error Unmarshal(std::string_view text, OverloadProtection& v) { return unmarshalWhole(text, v); }
std::string Marshal(const ChargeMode& v) { return marshal(v); }
std::string Marshal(const EvseLimit& v) { return marshal(v); }
std::string Marshal(const OverloadProtection& v) { return marshal(v); }

}  // namespace kor::evse::types
