#pragma once

// The EVSE registry of the wallbox driver: one driver per configured wallbox.
// It connects the configured wallboxes at start, polls each once a second and
// publishes the results as one GDRs message on
// "gdr/local/values/<manufacturer>/evse", keeps the RS485 status light of
// each interface, has the wallbox descriptions published again where the
// broker missed them, refreshes the manufacturer data once a day, serves the
// wallbox routes of the REST API and is the D-Bus object that receives the
// charging controller's setpoints.
//
// Locks: the registry lock guards only which drivers are registered (and
// which records were refused or deleted); every reader (poll, REST, D-Bus)
// takes the current set as a snapshot and works on it without the lock, so
// no bus publish that waits for an acknowledgement and no D-Bus call ever
// runs while the lock is held. REST changes run one at a time under a change
// lock of their own, which readers never take.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"
#include "kor/evse/evsehandler/evse.hpp"
#include "kor/rest/rest.hpp"

namespace kor::mqtt {
class Client;
}
namespace kor::serial {
class Client;
}
namespace kor::dbus {
class Service;
}
namespace kor::evse::configuration {
class Handler;
}

namespace kor::evse::evsehandler {

// The registered drivers by uuid, as one consistent snapshot.
using EVSEMap = std::map<std::string, std::shared_ptr<EVSE>, std::less<>>;

// Texts of the REST answers and D-Bus errors.
inline constexpr const char* kResourceNotFound = "Resource not found: ";
inline constexpr const char* kResourceExists = "Resource already exists";
inline constexpr const char* kInvalidLabel = "Invalid label";
inline constexpr const char* kInvalidSlaveAddress = "Invalid Slave Address";
inline constexpr const char* kInvalidModbusInterface = "Invalid Modbus interface: ";
inline constexpr const char* kNoAddress = "New Evse has no IP address and no modbus interface";
inline constexpr const char* kNoIPDriver = "Wallboxes reached over IP are not supported";
inline constexpr const char* kUnableToBind = "Unable to bind RS485 interface";
inline constexpr const char* kUnableToUnbind = "Unable to unbind RS485 interface";
inline constexpr const char* kCouldNotGetDetails = "Could not get details: ";
inline constexpr const char* kEVSENotFound = "EVSE not found";

// Every operation may be called from any thread. Destroying the registry
// stops the poll thread (a poll in progress finishes first) and closes every
// registered wallbox; the D-Bus export and the interface bindings stay.
class Handler {
public:
    virtual ~Handler() = default;

    // REST: POST "/evse", DELETE "/evse/{uuid}", GET "/evse/{uuid}",
    // GET "/evse/{uuid}/details", GET "/evse", GET "/device" and
    // PUT "/evse/{uuid}". The path variable is "uuid".
    virtual rest::Response AddEVSEHTTP(const rest::Request& req) = 0;
    virtual rest::Response DeleteEVSEHTTP(const rest::Request& req) = 0;
    virtual rest::Response GetEVSEConfigHTTP(const rest::Request& req) = 0;
    virtual rest::Response GetEVSEDetailsHTTP(const rest::Request& req) = 0;
    virtual rest::Response GetEVSEListHTTP(const rest::Request& req) = 0;
    virtual rest::Response GetSerialConfiguration(const rest::Request& req) = 0;
    virtual rest::Response UpdateEVSEHTTP(const rest::Request& req) = 0;

    // The driver of a registered wallbox; null for an unknown uuid.
    virtual std::shared_ptr<EVSE> GetEVSE(std::string_view uuid) const = 0;
    // Every registered driver.
    virtual std::shared_ptr<const EVSEMap> GetEVSEs() const = 0;
    // Whether data kept elsewhere under this uuid (phase installation, saved
    // control values) is to go: the wallbox was deleted over REST in this
    // run, or the configuration's list is complete
    // (configuration::Handler::ListIsComplete) and the uuid is neither
    // registered nor a record refused at start (which stays in the file with
    // its data).
    virtual bool IsGone(std::string_view uuid) const = 0;

    // The D-Bus methods: kEVSENotFound for an unknown uuid, else the driver's
    // error. The state of an override is taken by its low 32 bits.
    virtual Error SetMaxChargingCurrent(const std::string& uuid, std::uint64_t l1, std::uint64_t l2,
                                        std::uint64_t l3, bool l1On, bool l2On, bool l3On) = 0;
    virtual Error SetStateOverride(const std::string& uuid, bool override, std::uint64_t state) = 0;
};

struct Options {
    // Poll ticker, daily refresh and time stamps; the system clock when null.
    const Clock* clock = nullptr;
    // Whether the system clock can be trusted; the device's marker when empty.
    std::function<bool()> clockValid;
    // The factory of wallboxes reached over IP; this program has none.
    IPFactory ipFactory;
};

// Builds the registry: creates and connects every wallbox of the
// configuration (in list order; a later record of the same uuid replaces an
// earlier one, which is closed), reads their manufacturer data, starts the
// poll thread and records the D-Bus object on the service (object
// "/com/vela_group/vela_kor/evse_<manufacturer>1", interface
// "com.vela_group.vela_kor.evse_<manufacturer>1.MaxChargingCurrent"); it
// answers once the service serves. A record whose Connect fails with
// "Vendor not allowed", or whose slave address is the broadcast address 0, is
// not registered; it is refused: saved back unchanged with every change, left
// out of the published descriptions (configuration::Handler::Withhold, which
// starts the publishing), and removed from the file by a DELETE of its uuid,
// which answers as for a registered wallbox (nothing to close or release).
// The configuration handler, the clients and the service
// must outlive the registry; serialClient and service may be null (no
// binding, no status light; no D-Bus object).
std::unique_ptr<Handler> NewSerialEVSEHandler(configuration::Handler& configHandler,
                                              SerialFactory factory, mqtt::Client& mqttClient,
                                              serial::Client* serialClient, dbus::Service* service,
                                              std::string manufacturer, Options options = {});

// The D-Bus object of the manufacturer's driver.
std::string DBusObjectPath(std::string_view manufacturer);
std::string DBusInterface(std::string_view manufacturer);

// The "uuid" path variable of a request, percent-decoded (the router leaves
// variables encoded).
std::string PathUUID(const rest::Request& req);

// Rules of the REST input, shared with tests.
//
// 1 to 20 Unicode characters (an invalid UTF-8 byte counts as one).
bool ValidLabel(std::string_view label);
// The slave id of an address that is a decimal 1..247 without sign ("01" is
// 1); nothing otherwise.
std::optional<std::uint8_t> ParseSlaveAddress(std::string_view text);

}  // namespace kor::evse::evsehandler
