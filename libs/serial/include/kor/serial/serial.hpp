#pragma once

// The client of the device-settings service, which hands the device's RS485
// interfaces ("APP1", "APP2") out to applications: bind and release an
// interface, list the interfaces with their bind states, set an interface's
// status light.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "kor/base/error.hpp"

namespace kor::serial {

inline constexpr const char* kDeviceSettingsName = "com.vela_group.vela_kor.device_settings1";
inline constexpr const char* kDeviceSettingsPath = "/com/vela_group/vela_kor/device_settings1";
inline constexpr const char* kSerialControlInterface =
    "com.vela_group.vela_kor.device_settings1.SerialControl";

// State of one interface as the service reports it to the calling
// application. Values outside the three come from the service as they are.
enum class BindState : std::uint8_t { Unbound = 0, Bound = 1, Unavailable = 2 };

// "unbound", "bound", "unavailable"; empty for any other value.
std::string_view Name(BindState s);

// JSON form: the name as a string. Any other value fails to encode with
// "invalid bind state"; decoding accepts exactly the three names (another
// text gives "invalid bind state", a value that is not a string the
// decoder's error).
void EncodeJSON(std::string& out, const BindState& s, Error& err);
Error DecodeJSON(const nlohmann::ordered_json& j, BindState& s);

// State of an interface's status light. The wallbox driver sends 0 (nothing
// known), 2 (ok), 4 (no communication) and 5 (wallbox error).
using OperState = std::uint8_t;

// Every call is one method call of the service for the client's application,
// bounded by the D-Bus call time-out; its error (an error reply, a transport
// failure, a reply of another shape) is returned as it is, never retried.
// Calls may run from several threads at once.
class Client {
public:
    virtual ~Client() = default;

    // Encodes the settings as JSON text (an encoding error is returned
    // without a call) and binds the interface. The wallbox driver binds with
    // null settings and the flag false.
    virtual Error BindInterface(const std::string& iface, const nlohmann::ordered_json& settings,
                                bool flag) = 0;
    // The settings text of the interface, decoded as JSON into the target.
    virtual Error GetInterface(const std::string& iface, nlohmann::ordered_json& target) = 0;
    virtual Result<std::string> GetInterfaceRaw(const std::string& iface) = 0;
    virtual Result<std::map<std::string, BindState>> ListInterfaces() = 0;
    virtual Error Reset(const std::string& iface) = 0;
    virtual Error SetOperState(const std::string& iface, OperState state) = 0;
    virtual Error UnbindInterface(const std::string& iface) = 0;
};

// A client for the application name, on the shared system-bus connection;
// the error of connecting to the bus when that fails. The service itself is
// not called: when it is absent, the calls fail.
Result<std::unique_ptr<Client>> NewClient(std::string app);

}  // namespace kor::serial
