#pragma once

// The charging controller's configuration: charge mode, EVSE limit, overload
// protection and probing parameters. Loaded from the configuration file at
// start (the preset or the built-in defaults when the file is missing or
// unusable), changed over REST and D-Bus, written to the file after every
// accepted change, and published as two retained JSON messages for the
// wallbox drivers.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"
#include "kor/emobility/types/types.hpp"
#include "kor/rest/rest.hpp"

namespace kor::mqtt {
class Client;
}
namespace kor::notification {
class Client;
}
namespace kor::dbus {
class Methods;
}
namespace kor::emobility::branding {
class Handler;
}

namespace kor::emobility::config {

using Config = types::Configuration;

// Taken when the configuration file is missing or unusable (a device path).
inline constexpr const char* kPresetFile = "/apps/installed/presets/apps/e-mobility/config.json";
// Retained, QoS 2; payloads are the "charge_mode" and "overload_protection"
// objects as compact JSON.
inline constexpr const char* kChargeModeTopic = "json/local/config/e-mobility/chargemode";
inline constexpr const char* kOverloadProtectionTopic = "json/local/config/e-mobility/op";
// Notification keys (severity error).
inline constexpr const char* kWriteFailedKey = "e-mobility.notification.writeconfigfailed";
inline constexpr const char* kReadFailedKey = "e-mobility.notification.readconfigfailed";
// Largest main fuse per phase, mA.
inline constexpr uint64_t kMaxMainFuse = 10'000'000;
// How often the publisher looks whether the broker came back, and retries a
// publish that failed.
inline constexpr Nanos kPublishCheckPeriod = std::chrono::seconds(1);

// "invalid charge mode" unless the mode is "grid", "pv", "lock" or "hybrid".
Error ValidateChargeMode(const types::ChargeMode& cm);
// Grid type 1: three fuses, the first in 1..10,000,000 mA, the others 0;
// grid type 3: three fuses, each in 1..10,000,000 mA ("invalid main fuse
// current" otherwise); any other grid type: "invalid grid type".
Error ValidateOverloadProtection(const types::OverloadProtection& op);
// "minimum index of charging current steps out of bounds" unless the index
// names an entry of the probing current-step table.
Error ValidateProbingParameters(const types::ProbingParameters& p);
// All three, as a file must pass them.
Error ValidateConfiguration(const Config& c);

// Applies a requested charge mode to the stored one by the quota rules:
// quotas above 100 are cut to 100 (with an error line); "pv", "grid" and
// "lock" set fixed quotas and keep those of "hybrid" for a later switch back,
// which restores them; quotas change only from "hybrid" to "hybrid". The
// requested "last" quotas are never used. Any other mode changes nothing.
void SetChargeMode(types::ChargeMode& stored, const types::ChargeMode& requested);

// The argument of the D-Bus method SetOverloadProtection, (yatb): grid type,
// main fuses in mA, "deactivate_frontend_cfg".
using OverloadProtectionArg = std::tuple<uint8_t, std::vector<uint64_t>, bool>;

// Every operation may be called from any thread. Readers never wait for a
// file write, a publish or a notification; changes are made one at a time.
class Handler {
public:
    virtual ~Handler() = default;

    // A copy of the whole configuration; the control cycle takes one per cycle.
    virtual Config GetConfiguration() const = 0;

    // Validate, apply, write the file, publish (overload protection and charge
    // mode only). A change whose write fails is not applied: the error is
    // logged, notified and returned, and what is in force stays what is stored
    // and published. Publishing happens on the handler's own thread right
    // after (a broker that is away gets the value when it is back).
    virtual Error SetConfigChargeMode(const types::ChargeMode& requested) = 0;
    virtual Error SetConfigOverloadProtection(const types::OverloadProtection& op) = 0;
    virtual Error SetConfigProbingParameters(const types::ProbingParameters& p) = 0;

    // The methods of the D-Bus interface "com.vela_group.vela_kor.e_mobility1.Config":
    // SetChargeMode (s) changes the mode alone, the stored quotas passed along
    // (the quota rules apply, the branding flag does not); SetOverloadProtection
    // ((yatb)) as SetConfigOverloadProtection.
    virtual Error SetChargeMode(const std::string& mode) = 0;
    virtual Error SetOverloadProtection(const OverloadProtectionArg& op) = 0;

    // REST, under "/api/e-mobility":
    // GET "/config/overloadprotection" (user)
    virtual rest::Response GetConfigCurrentControlAlgorithmHTTP(const rest::Request& r) = 0;
    // PUT "/config/overloadprotection" (admin): 204, or 400 with the error text
    virtual rest::Response SetConfigCurrentControlAlgorithmHTTP(const rest::Request& r) = 0;
    // GET "/config/chargemode" (user)
    virtual rest::Response GetConfigChargeModeHTTP(const rest::Request& r) = 0;
    // PUT "/config/chargemode" (admin): 204, or 400 with the error text; the
    // minimum charging-power quota is taken only with the branding flag
    // "HybridTargetChargePowerEnable"
    virtual rest::Response SetConfigChargeModeHTTP(const rest::Request& r) = 0;
    // GET "/evselimit" (user)
    virtual rest::Response GetConfigEvseLimitHTTP(const rest::Request& r) = 0;
    // GET and PUT "/config/probingparameters" (user, admin), routed only with
    // the branding flag "AdvancedSettingsEnable"; the PUT answers 200 without
    // body and content type, or 400 with the error text
    virtual rest::Response GetConfigProbingParametersHTTP(const rest::Request& r) = 0;
    virtual rest::Response SetConfigProbingParametersHTTP(const rest::Request& r) = 0;

    // The REST routes above in the order of the program's table (the probing
    // routes only with "AdvancedSettingsEnable"), and the two methods of the
    // Config interface for the service that exports it on
    // "/com/vela_group/vela_kor/e_mobility1". Both may outlive the handler (a
    // server or service that is not stopped before it is destroyed): they
    // then answer 503 without body, or the D-Bus error "the configuration
    // handler has stopped". Destroying the handler waits for calls that run.
    virtual std::vector<rest::Route> Routes() = 0;
    virtual dbus::Methods ConfigMethods() = 0;
};

// Loads the configuration (the file; when it is missing, unreadable or fails
// the validators, the preset, then the defaults; a file that exists but is
// unusable is kept aside as "<file>.bad" with an error line and a
// notification; the file is written when the preset or the defaults were
// taken, and when an EVSE limit of 0 was raised to 5), starts the publisher
// thread and publishes both messages. Never fails. Every argument must
// outlive the handler; the clock drives the publisher's checks.
std::unique_ptr<Handler> NewHandler(std::string configFile, notification::Client& notifier,
                                    mqtt::Client& mqtt, const branding::Handler& branding,
                                    const Clock& clock = SystemClock::instance());

}  // namespace kor::emobility::config
