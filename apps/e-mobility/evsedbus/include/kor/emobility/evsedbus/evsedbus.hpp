#pragma once

// The charging controller's client of the setpoint object that every EVSE
// driver exports on the system bus: the maximum charging current per phase,
// and the state override (pause, probing). Each EVSE record owns one client,
// bound to the destination and object path its driver announced.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kor/base/error.hpp"

namespace kor::emobility::evsedbus {

// The device's own bus names and object paths begin so. The destination and
// path come from the drivers' description messages, which anyone on the
// broker can publish: a client is made only for the device's own services.
inline constexpr std::string_view kNamePrefix = "com.vela_group.vela_kor.";
inline constexpr std::string_view kPathPrefix = "/com/vela_group/vela_kor/";
// The setpoint interface is the destination followed by this.
inline constexpr std::string_view kInterfaceSuffix = ".MaxChargingCurrent";
// Bound of every call, so that one hung driver cannot hold up the control
// cycle (and the other EVSEs) for longer.
inline constexpr std::chrono::milliseconds kCallTimeout{2000};

// None when the text is a bus name of the device whose setpoint interface
// name is valid too (no "-"); otherwise the reason.
Error CheckDestination(std::string_view destination);
// None when the text is an object path of the device.
Error CheckPath(std::string_view path);

// Calls may come from any thread; each waits for the driver's reply, at most
// the client's bound. Calls through one client are not serialised here: no
// lock is held while a driver answers, so a hung driver holds up only the
// callers that wait for it.
class Client {
public:
    virtual ~Client() = default;

    // "SetMaxChargingCurrent" (stttbbb): EVSE id, L1-L3 in mA, L1-L3 enabled.
    virtual Error SetMaxChargingCurrent(const std::string& id, uint64_t l1, uint64_t l2,
                                        uint64_t l3, bool e1, bool e2, bool e3) = 0;
    // "SetStateOverride" (sbt): EVSE id, override, state.
    virtual Error SetStateOverride(const std::string& id, bool override, uint64_t state) = 0;
};

// A client for the destination and object path after checking both (an
// error, and no client, for a name or path that is malformed or not the
// device's own) and opening the process's system-bus connection (its error
// when that fails). Nothing is sent to the driver here: a destination that
// nobody owns shows when a call fails. An error reply, a failure to deliver,
// the bound passing and a reply that carries any value all fail a call.
Result<std::unique_ptr<Client>> NewClient(const std::string& destination, const std::string& path,
                                          std::chrono::milliseconds timeout = kCallTimeout);

}  // namespace kor::emobility::evsedbus
