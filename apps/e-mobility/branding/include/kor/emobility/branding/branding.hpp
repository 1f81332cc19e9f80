#pragma once

// Build-time feature flags of the charging controller. Each flag's value is a
// text fixed when the program is built (see CMakeLists.txt); the texts become
// booleans once, before any thread starts, and never change afterwards.

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kor::emobility::branding {

// The name of a feature flag.
using BFlag = std::string;
using Flags = std::map<BFlag, bool>;

// Lets PUT "/config/chargemode" set the minimum charging-power quota.
inline constexpr std::string_view HybridTargetChargePowerEnable = "HybridTargetChargePowerEnable";
// Adds the probing routes.
inline constexpr std::string_view AdvancedSettingsEnable = "AdvancedSettingsEnable";

// "1", "t", "T", "TRUE", "true", "True": true; any other text false.
bool ConvertToBool(std::string_view text);

// The flags as this build sets them.
Flags BuildFlags();

class Handler {
public:
    virtual ~Handler() = default;
    virtual const Flags& GetBrandingFlags() const = 0;
    // The flag's value; false for a name that is not a flag.
    bool IsSet(std::string_view flag) const;
};

// A handler over the flags of this build; logs them at start, in name order.
std::unique_ptr<Handler> NewHandler();
// The same over given flags (tests, or a build that sets them otherwise).
std::unique_ptr<Handler> NewHandler(Flags flags);

}  // namespace kor::emobility::branding
