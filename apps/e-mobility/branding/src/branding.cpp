/*
 * Turns two build-time texts into a name-ordered map of booleans and wraps that map in a handler
 * that logs it once when created. BuildFlags passes each macro through ConvertToBool. NewHandler
 * logs the map as text and moves it into a private handler whose map is const. IsSet on the base
 * class only looks names up in that map.
 */
#include "kor/emobility/branding/branding.hpp"

#include "kor/log/log.hpp"

#ifndef KOR_BRANDING_HYBRID_TARGET_CHARGE_POWER_ENABLE
// Used when the build defines no value, so an unset flag converts to false; the other macro below
// follows the same rule.
#define KOR_BRANDING_HYBRID_TARGET_CHARGE_POWER_ENABLE "false"
#endif
#ifndef KOR_BRANDING_ADVANCED_SETTINGS_ENABLE
#define KOR_BRANDING_ADVANCED_SETTINGS_ENABLE "false"
#endif

namespace kor::emobility::branding {
namespace {

// Go's %+v of a map: "map[k1:v1 k2:v2]", keys in order.
std::string flagsText(const Flags& flags) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [name, on] : flags) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += on ? ":true" : ":false";
    }
    out += ']';
    return out;
}

class handler final : public Handler {
public:
    explicit handler(Flags flags) : flagsMap_(std::move(flags)) {}
    const Flags& GetBrandingFlags() const override { return flagsMap_; }

private:
    const Flags flagsMap_;
};

}  // namespace

bool ConvertToBool(std::string_view text) {
    return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
           text == "True";
}

Flags BuildFlags() {
    return Flags{
        {BFlag(HybridTargetChargePowerEnable),
         ConvertToBool(KOR_BRANDING_HYBRID_TARGET_CHARGE_POWER_ENABLE)},
        {BFlag(AdvancedSettingsEnable), ConvertToBool(KOR_BRANDING_ADVANCED_SETTINGS_ENABLE)},
    };
}

bool Handler::IsSet(std::string_view flag) const {
    const Flags& flags = GetBrandingFlags();
    auto it = flags.find(BFlag(flag));
    // A name missing from the map and a name mapped to false both give false.
    return it != flags.end() && it->second;
}

std::unique_ptr<Handler> NewHandler() { return NewHandler(BuildFlags()); }

std::unique_ptr<Handler> NewHandler(Flags flags) {
    log::Infof("Branding specification: %s", flagsText(flags));
    return std::make_unique<handler>(std::move(flags));
}

}  // namespace kor::emobility::branding
