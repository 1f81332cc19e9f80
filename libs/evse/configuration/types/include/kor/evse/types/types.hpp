#pragma once

// The charging controller's settings objects. The controller publishes them
// as JSON; the wallbox driver reads them. Decoding is strict: a number that
// does not fit its field, a negative number for an unsigned field or a
// fraction is an error, and Unmarshal then leaves the object as it was.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/config/fields.hpp"

namespace kor::evse::types {

struct ChargeMode {
    std::string Mode;  // "grid", "pv", "hybrid" or "lock"
    uint8_t MinChargingPowerQuota = 0;
    uint8_t MinPVPowerQuota = 0;
    uint8_t LastMinChargingPowerQuota = 0;
    uint8_t LastMinPVPowerQuota = 0;

    static constexpr auto fields = std::tuple{
        config::field("mode", &ChargeMode::Mode),
        // No second "g" in this key, unlike the "last" one.
        config::field("mincharginpowerquota", &ChargeMode::MinChargingPowerQuota),
        config::field("minpvpowerquota", &ChargeMode::MinPVPowerQuota),
        config::field("lastminchargingpowerquota", &ChargeMode::LastMinChargingPowerQuota),
        config::field("lastminpvpowerquota", &ChargeMode::LastMinPVPowerQuota)};

    friend bool operator==(const ChargeMode&, const ChargeMode&) = default;
};

struct EvseLimit {
    uint8_t Limit = 0;

    static constexpr auto fields = std::tuple{config::field("limit", &EvseLimit::Limit)};

    friend bool operator==(const EvseLimit&, const EvseLimit&) = default;
};

struct OverloadProtection {
    uint8_t GridType = 0;            // 1 single-phase, 3 three-phase
    std::vector<uint64_t> MainFuse;  // per phase L1, L2, L3, mA
    bool DeactivateFrontendCfg = false;

    static constexpr auto fields = std::tuple{
        config::field("grid_type", &OverloadProtection::GridType),
        config::field("main_fuse", &OverloadProtection::MainFuse),
        config::field("deactivate_frontend_cfg", &OverloadProtection::DeactivateFrontendCfg)};

    friend bool operator==(const OverloadProtection&, const OverloadProtection&) = default;
};

// The charging controller's defaults. (Before the controller's first message
// the wallbox driver knows only the zero values.)
ChargeMode DefaultChargeMode();
EvseLimit DefaultEvseLimit();
OverloadProtection DefaultOverloadProtection();

// Parses one JSON text into the object as a whole: on any error the object
// keeps its old value. Unknown keys are ignored, missing keys keep the old
// member value.
Error Unmarshal(std::string_view text, ChargeMode& v);
Error Unmarshal(std::string_view text, EvseLimit& v);
Error Unmarshal(std::string_view text, OverloadProtection& v);
// Compact JSON, keys in field order.
std::string Marshal(const ChargeMode& v);
std::string Marshal(const EvseLimit& v);
std::string Marshal(const OverloadProtection& v);

}  // namespace kor::evse::types
