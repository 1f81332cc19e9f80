#pragma once

// The grid-connection reader: follows the smart meter's records on
// "gdr/local/values/smart-meter", keeps the currents per phase as production
// or consumption and the phase voltages, serves them through the controller's
// two filters (types::GridConnection), takes the PV current modifier over
// D-Bus, and tells when the smart meter has gone quiet.

#include <memory>

#include "kor/base/clock.hpp"
#include "kor/emobility/gridcurrent/filters.hpp"
#include "kor/emobility/types/interfaces.hpp"

namespace kor::mqtt {
class Client;
}
namespace kor::notification {
class Client;
}
namespace kor::dbus {
class Service;
}

namespace kor::emobility::gridcurrent {

// Where the modifier's D-Bus method lives (under the controller's bus name).
inline constexpr const char* kObjectPath = "/com/vela_group/vela_kor/e_mobility1";
inline constexpr const char* kInterface = "com.vela_group.vela_kor.e_mobility1.PvCurrentModifier";
// No smart-meter record for this long: the readings count as stale.
inline constexpr Nanos kStaleAfter = std::chrono::seconds(10);
// Sent once per stale spell, with severity warning.
inline constexpr const char* kStaleKey = "e-mobility.notification.smartmeterstale";

// Subscribes the smart-meter topic (a failure is logged; the readings then
// stay 0 and turn stale), starts the reader's thread and records the D-Bus
// method SetPvCurrentModifier (t) with the service (none: not exported); it is
// served once the program serves the service, and answers an error once the
// reader is gone. Every argument must outlive the reader; the clock times
// the modifier's lapse and the staleness.
//
// The reader's thread takes one message at a time; a message that arrives
// while it is busy waits in a one-slot mailbox, where a newer message
// replaces it, so the newest record is always stored next (the MQTT network
// thread never waits). After
// 10 s without a usable record it logs a warning and sends one notification;
// when records arrive again it logs that at info level. Destroying the reader
// releases the subscription, then ends the thread.
std::unique_ptr<types::GridConnection> NewGridConnection(mqtt::Client& mqtt, dbus::Service* service,
                                                         notification::Client& notifier,
                                                         const Clock& clock);

}  // namespace kor::emobility::gridcurrent
