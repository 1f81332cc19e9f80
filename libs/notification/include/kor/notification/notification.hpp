#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"

namespace kor::notification {

// How much a notification matters to the user.
enum class Severity : std::int32_t { Info = 0, Warning = 1, Error = 2 };

// "info", "warning", "error"; the empty string for any other value.
std::string_view SeverityName(Severity s);
// The severity of a name; any other name (also the empty one) is Info.
Severity SeverityFromName(std::string_view name);

// JSON form: the name as a string. Decoding a value that is not a string
// throws the JSON library's type error.
void to_json(nlohmann::json& j, const Severity& s);
void from_json(const nlohmann::json& j, Severity& s);
void to_json(nlohmann::ordered_json& j, const Severity& s);
void from_json(const nlohmann::ordered_json& j, Severity& s);

// The device's health-check service on the system bus.
inline constexpr const char* kHealthCheckName = "com.vela_group.vela_kor.health_check1";
inline constexpr const char* kHealthCheckPath = "/com/vela_group/vela_kor/health_check1";

// Reports events that the user should see to the health-check service, for
// one application. One call at a time per client; each waits for the reply
// (bounded by the D-Bus call time-out).
class Client {
public:
    virtual ~Client() = default;

    // The service's eight performance figures.
    virtual Result<std::array<std::uint64_t, 8>> GetPerformance() = 0;
    // A notification with the application name and the current Unix time.
    // Keys are "<application>.notification(s).<event>"; the detail is
    // usually an error text.
    virtual Error Send(Severity severity, std::string_view key, std::string_view detail) = 0;
    virtual Error SendServiceLog(std::string_view first, std::string_view second) = 0;
};

// Connects to the system bus; the health-check service itself is not called
// (a missing service shows on the first call).
Result<std::unique_ptr<Client>> NewClient(std::string appName,
                                          const Clock& clock = SystemClock::instance());

}  // namespace kor::notification
