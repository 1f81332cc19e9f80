/*
 * Keeps one manufacturer's wallbox drivers in an immutable map that is swapped as a whole, so any
 * reader can take a snapshot and iterate it without a lock while a change builds the next map. At
 * start the configured records are connected; records with a broadcast slave address, no driver,
 * or a vendor refusal are set aside and saved back with every change. A background thread polls
 * each registered wallbox every second, publishes the values over MQTT, drives one status light
 * per serial interface and refreshes the manufacturer details once a day. REST changes run one at
 * a time under changeMutex_: they bind or release serial interfaces, publish the new map and save
 * the configuration. D-Bus calls pass through a Gate that the destructor closes before anything is
 * torn down.
 */
#include "kor/evse/evsehandler/handler.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kor/base/utf8.hpp"
#include "kor/config/json.hpp"
#include "kor/dbus/service.hpp"
#include "kor/device/device.hpp"
#include "kor/evse/configuration/handler.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/gdr/obis.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/rest/json.hpp"
#include "kor/serial/serial.hpp"

namespace kor::evse::evsehandler {
namespace {

using namespace std::chrono_literals;
using configuration::EVSEConfig;

// Builds the 64-bit key of a GDR value from an OBIS code whose C and D groups vary and whose other
// groups are fixed at 1, 0, 0 and 255.
constexpr uint64_t obis(uint8_t c, uint8_t d) { return gdr::OBISCode{1, 0, c, d, 0, 255}.Encode(); }
constexpr uint64_t kActivePower = obis(1, 4);
constexpr uint64_t kSessionEnergy = obis(1, 8);
constexpr uint64_t kCurrentL1 = obis(31, 4);
constexpr uint64_t kCurrentL2 = obis(51, 4);
constexpr uint64_t kCurrentL3 = obis(71, 4);

constexpr auto kPollPeriod = 1s;
// The details are also read once at start and again when a wallbox is added; this timer only
// refreshes them.
constexpr auto kDetailsPeriod = 24h;

// Status-light states as this driver sends them.
constexpr serial::OperState kLightNone = 0;
constexpr serial::OperState kLightOk = 2;
constexpr serial::OperState kLightNoCommunication = 4;
constexpr serial::OperState kLightError = 5;

// A decimal integer with an optional sign, as the wallbox driver reads a
// slave address; nothing for other text or a number beyond 64 bits.
std::optional<int64_t> parseDecimal(std::string_view text) {
    // std::from_chars takes a minus sign but not a plus, so a leading '+' is dropped first: "+7"
    // gives 7, while "+" alone becomes empty and is refused below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed: "12a" stops early and "99999999999999999999" overflows, and
    // both give nothing.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// A slave address the driver would send as id 0, the broadcast address that
// every wallbox of the line obeys and none answers.
bool isBroadcast(std::string_view slaveAddr) {
    const auto v = parseDecimal(slaveAddr);
    // Only the low byte counts, so "0", "256" and "512" are all broadcast, while "1", "x" and ""
    // are not.
    return v && (static_cast<uint64_t>(*v) & 0xFF) == 0;
}

// "1" and "01" name one wallbox; text that is no number compares as text.
bool sameSlave(std::string_view a, std::string_view b) {
    const auto x = parseDecimal(a);
    const auto y = parseDecimal(b);
    // Both numeric: "01" and "1" give 1 == 1 and match. Otherwise the raw text decides, so "x" and
    // "1" differ and "x" matches only "x".
    if (x && y) return *x == *y;
    return a == b;
}

rest::Response text(int status, std::string_view message) {
    return rest::NewJSONResponseWithStatus(status, message);
}

// floor keeps the nanosecond part between 0 and 999999999 even before the epoch: -1.5 s becomes -2
// s plus 500000000 ns, where truncation would give a negative remainder.
configuration::Time toTime(WallTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const auto s = std::chrono::floor<std::chrono::seconds>(ns);
    return configuration::Time{s.count(), static_cast<int32_t>((ns - s).count())};
}

rest::Response notFound(const std::string& uuid) {
    return text(404, std::string(kResourceNotFound) + uuid);
}

// The light of one interface after one more of its wallboxes reported
// `state`: error beats no communication beats ok.
serial::OperState lightRule(serial::OperState light, State state) {
    // Worked order: from none, a state 5 gives ok, a state 21 then gives no communication, and a
    // later state 5 leaves it there. A state 20 at any point gives error, and state 0 or any other
    // unlisted code changes nothing.
    if (state >= 1 && state <= 19) {
        return (light == kLightNoCommunication || light == kLightError) ? light : kLightOk;
    }
    if (state == StateNoCommunication) return light == kLightError ? light : kLightNoCommunication;
    if (state == StateError) return kLightError;
    return light;
}

// Closes its gate on destruction: calls that entered finish first, later
// ones are refused. The D-Bus service may outlive the registry.
struct Gate {
    // Each D-Bus call holds it shared for its whole run; the destructor takes it exclusively,
    // which waits for those calls to leave.
    std::shared_mutex mutex;
    // Null until the constructor has finished and again from the start of the destructor, so a
    // call made outside that window is refused.
    Handler* handler = nullptr;
};

class Registry final : public Handler {
public:
    Registry(configuration::Handler& configHandler, SerialFactory factory, mqtt::Client& mqttClient,
             serial::Client* serialClient, dbus::Service* service, std::string manufacturer,
             Options options)
        : configHandler_(configHandler),
          newSerialEVSE_(std::move(factory)),
          newEVSE_(std::move(options.ipFactory)),
          mqttClient_(mqttClient),
          serialClient_(serialClient),
          clock_(options.clock != nullptr ? *options.clock : SystemClock::instance()),
          clockValid_(options.clockValid ? std::move(options.clockValid)
                                         : std::function<bool()>(&device::GetTimestampValidity)),
          manufacturer_(std::move(manufacturer)),
          gdrsTopic_("gdr/local/values/" + manufacturer_ + "/evse"),
          listComplete_(configHandler.ListIsComplete()),
          gate_(std::make_shared<Gate>()) {
        // Runs before the poll thread exists, so evse_ and refused_ are filled here without any
        // other thread reading them.
        connectConfigured();
        // Before the first poll asks for a publish: the refused records are
        // never announced.
        configuration::UUIDSet refused;
        for (const EVSEConfig& rec : refused_) refused.insert(rec.UUID);
        configHandler_.Withhold(std::move(refused));
        // The first poll falls one period after this moment, and the first scheduled details
        // refresh one day after it.
        const MonoTime start = clock_.now();
        poller_ = std::jthread([this, start](std::stop_token stop) { pollLoop(stop, start); });
        // Opened only once the poll thread runs and every member is set, so a D-Bus call never
        // reaches a half-built registry.
        gate_->handler = this;
        if (service != nullptr) exportOn(*service);
    }

    ~Registry() override {
        {
            // Closing the gate first waits for running D-Bus calls and refuses new ones before the
            // drivers go away.
            std::unique_lock closing(gate_->mutex);
            gate_->handler = nullptr;
        }
        poller_.request_stop();
        // Joined here and not left to the jthread's own destructor: members die after this body,
        // and the drivers below must not be closed while a poll still uses them.
        if (poller_.joinable()) poller_.join();
        for (const auto& [uuid, evse] : *snapshot()) evse->Close();
    }

    rest::Response AddEVSEHTTP(const rest::Request& req) override;
    rest::Response DeleteEVSEHTTP(const rest::Request& req) override;
    rest::Response GetEVSEConfigHTTP(const rest::Request& req) override;
    rest::Response GetEVSEDetailsHTTP(const rest::Request& req) override;
    rest::Response GetEVSEListHTTP(const rest::Request& req) override;
    rest::Response GetSerialConfiguration(const rest::Request& req) override;
    rest::Response UpdateEVSEHTTP(const rest::Request& req) override;

    // The shared pointer keeps the driver alive for the caller even if a concurrent delete removes
    // it from the map.
    std::shared_ptr<EVSE> GetEVSE(std::string_view uuid) const override {
        auto snap = snapshot();
        auto it = snap->find(uuid);
        return it == snap->end() ? nullptr : it->second;
    }

    std::shared_ptr<const EVSEMap> GetEVSEs() const override { return snapshot(); }

    // With an incomplete configuration list, an uuid that is simply unknown is not reported gone;
    // only one deleted over REST in this run is.
    bool IsGone(std::string_view uuid) const override {
        std::lock_guard lock(mutex_);
        if (deleted_.contains(uuid)) return true;
        return listComplete_ && !evse_->contains(uuid) &&
               std::none_of(refused_.begin(), refused_.end(),
                            [&](const EVSEConfig& rec) { return rec.UUID == uuid; });
    }

    Error SetMaxChargingCurrent(const std::string& uuid, uint64_t l1, uint64_t l2, uint64_t l3,
                                bool l1On, bool l2On, bool l3On) override {
        log::Debug("Received SetMaxCurrent", uuid, l1, l2, l3, l1On, l2On, l3On);
        auto evse = GetEVSE(uuid);
        if (!evse) return Error(kEVSENotFound);
        // Any error from the driver is passed back to the D-Bus caller unchanged.
        return evse->SetCurrentSetpoint(l1, l2, l3, l1On, l2On, l3On);
    }

    Error SetStateOverride(const std::string& uuid, bool override, uint64_t state) override {
        log::Debug("Received SetState ", uuid, override, state);
        auto evse = GetEVSE(uuid);
        if (!evse) return Error(kEVSENotFound);
        // Only the low 32 bits travel on, so a bus value of 0x10000000E reaches the driver as 14,
        // the paused override.
        evse->SetStateOverride(override, StateFromBus(state));
        return {};
    }

private:
    // Only the pointer is copied under the lock; the map it points to is never changed after it is
    // published.
    std::shared_ptr<const EVSEMap> snapshot() const {
        std::lock_guard lock(mutex_);
        return evse_;
    }

    // Replaces the registered set; only under changeMutex_ (or at start).
    void publishSet(std::shared_ptr<const EVSEMap> next) {
        std::lock_guard lock(mutex_);
        evse_ = std::move(next);
    }

    // An uuid with no details stored yet gives empty fields, so the poll then publishes an empty
    // serial.
    Details storedDetails(const std::string& uuid) const {
        std::lock_guard lock(detailsMutex_);
        auto it = evseDetails_.find(uuid);
        return it == evseDetails_.end() ? Details{} : it->second;
    }

    void storeDetails(const std::string& uuid, Details d) {
        std::lock_guard lock(detailsMutex_);
        evseDetails_[uuid] = std::move(d);
    }

    void forgetDetails(const std::string& uuid) {
        std::lock_guard lock(detailsMutex_);
        evseDetails_.erase(uuid);
    }

    void connectConfigured();
    void exportOn(dbus::Service& service);
    void pollLoop(std::stop_token stop, MonoTime start);
    void readPowerData();
    void getDetails();
    void setLights(const std::map<std::string, serial::OperState>& lights);

    bool isDuplicate(const EVSEMap& set, const EVSEConfig& rec, std::string_view self) const;
    bool usedByOther(const EVSEMap& set, const std::string& iface, std::string_view self) const;
    Error bindDevice(const EVSEMap& set, const std::string& iface, std::string_view self,
                     bool& called);
    Error unbindDevice(const EVSEMap& set, const std::string& iface, std::string_view self);
    void unbind(const std::string& iface);
    void saveConfiguration(const EVSEMap& set);
    std::optional<rest::Response> checkAddress(const EVSEConfig& rec) const;

    configuration::Handler& configHandler_;
    // May return null, which refuses the record at start and fails an add with an internal error.
    const SerialFactory newSerialEVSE_;
    // May be empty; an add that names an IP is then refused with kNoIPDriver.
    const IPFactory newEVSE_;
    mqtt::Client& mqttClient_;
    // May be null: interfaces are then neither bound nor released and no lights are sent.
    serial::Client* const serialClient_;
    // Either the clock from the options or the system clock; the poll thread uses it for every
    // deadline and timestamp.
    const Clock& clock_;
    const std::function<bool()> clockValid_;
    const std::string manufacturer_;
    const std::string gdrsTopic_;
    const bool listComplete_;  // the configuration names every wallbox
    // Passed to each serial driver the factory builds, at start and on add.
    RS485Lock rs485_;

    mutable std::mutex mutex_;  // the registry lock: guards evse_, deleted_ and refused_
    std::shared_ptr<const EVSEMap> evse_ = std::make_shared<EVSEMap>();
    std::set<std::string, std::less<>> deleted_;  // over REST in this run
    std::mutex changeMutex_;                      // one REST change at a time
    mutable std::mutex detailsMutex_;
    std::map<std::string, Details, std::less<>> evseDetails_;

    // Light state last sent per interface; the poll thread's alone.
    std::map<std::string, serial::OperState> oldLEDState_;

    // Records of the file refused at start: the user's data, saved back with
    // every change until deleted. Changed under changeMutex_ and mutex_.
    std::vector<EVSEConfig> refused_;

    // The D-Bus handlers hold it only weakly, so they can outlive the registry and still refuse
    // cleanly.
    std::shared_ptr<Gate> gate_;
    std::jthread poller_;  // declared last: started when everything else exists
};

void Registry::connectConfigured() {
    auto set = std::make_shared<EVSEMap>();
    // Records are handled in file order, so when an uuid appears twice the later record is the one
    // kept.
    for (const EVSEConfig& rec : configHandler_.GetConfig().EVSE) {
        if (isBroadcast(rec.SlaveAddr)) {
            log::Errorf("EVSE %s refused: slave address %s is the broadcast address", rec.UUID,
                        rec.SlaveAddr);
            refused_.push_back(rec);
            continue;
        }
        // No driver for a record refuses it quietly; it is kept in refused_ and saved back with
        // the file.
        std::shared_ptr<EVSE> evse = newSerialEVSE_(rec, rs485_, manufacturer_);
        if (!evse) {
            refused_.push_back(rec);
            continue;
        }
        if (Error err = evse->Connect()) {
            log::Error(manufacturer_ + " EVSE connect failed:", err.message());
            // Only a vendor refusal keeps the wallbox out; any other connect error still registers
            // it, with its failure only logged.
            if (err.message() == kVendorNotAllowed) {
                evse->Close();
                refused_.push_back(rec);
                continue;
            }
        }
        Result<Details> details = evse->GetDetails();
        if (!details) {
            log::Error(manufacturer_ + " EVSE: initial GetDetails failed: ",
                       details.error().message());
        }
        auto& slot = (*set)[rec.UUID];
        if (slot) slot->Close();  // replaced by a later record of the same uuid
        slot = std::move(evse);
        // A failed first read stores empty details, so the serial stays empty until a later
        // refresh succeeds.
        storeDetails(rec.UUID, details ? *details : Details{});
    }
    // A registered record of the same uuid supersedes a refused one.
    std::erase_if(refused_, [&](const EVSEConfig& rec) { return set->contains(rec.UUID); });
    // The first set is published here before the poll thread starts.
    publishSet(std::move(set));
}

void Registry::exportOn(dbus::Service& service) {
    // Held weakly so the exported handlers do not keep the gate alive; once every owner is gone, a
    // call gets "service stopped".
    std::weak_ptr<Gate> weak = gate_;
    auto enter = [weak](auto&& call) -> Error {
        auto gate = weak.lock();
        if (!gate) return Error("service stopped");
        // Shared, so several D-Bus calls may run at once; only the destructor's exclusive lock
        // blocks them.
        std::shared_lock open(gate->mutex);
        if (gate->handler == nullptr) return Error("service stopped");
        return call(*gate->handler);
    };
    // Both methods go through enter, so each one is refused the same way once the registry is
    // closing.
    service.Export(
        DBusObjectPath(manufacturer_), DBusInterface(manufacturer_),
        dbus::Methods()
            .add("SetMaxChargingCurrent",
                 [enter](const std::string& uuid, uint64_t l1, uint64_t l2, uint64_t l3, bool l1On,
                         bool l2On, bool l3On) -> Error {
                     return enter([&](Handler& h) {
                         return h.SetMaxChargingCurrent(uuid, l1, l2, l3, l1On, l2On, l3On);
                     });
                 },
                 {"evse_id", "current_l1", "current_l2", "current_l3", "enable_l1", "enable_l2",
                  "enable_l3"})
            .add("SetStateOverride",
                 [enter](const std::string& uuid, bool override, uint64_t state) -> Error {
                     return enter(
                         [&](Handler& h) { return h.SetStateOverride(uuid, override, state); });
                 },
                 {"evse_id", "override", "state"}));
}

void Registry::pollLoop(std::stop_token stop, MonoTime start) {
    // Both deadlines count from the construction time, not from when the thread first runs.
    MonoTime nextPoll = start + kPollPeriod;
    MonoTime nextDetails = start + kDetailsPeriod;
    // A tick that falls due during a long poll runs once right after it; the
    // ones missed beyond that are dropped.
    auto advance = [this](MonoTime& due, Nanos period) {
        // Worked example: a poll due at 10 s that ends at 13.5 s moves the deadline to 11 s, which
        // is already past, so it becomes 13.5 s; the next poll runs at once and the one after that
        // at 14.5 s.
        due += period;
        if (const MonoTime now = clock_.now(); due < now) due = now;
    };
    // A clock may report a passed deadline before a stop request.
    while (clock_.sleepUntil(std::min(nextPoll, nextDetails), stop) && !stop.stop_requested()) {
        const MonoTime now = clock_.now();
        // When both are due, the details refresh runs first, so its reads delay that tick's poll.
        if (now >= nextDetails) {
            getDetails();
            advance(nextDetails, kDetailsPeriod);
        }
        if (now >= nextPoll) {
            readPowerData();
            advance(nextPoll, kPollPeriod);
        }
    }
}

void Registry::readPowerData() {
    // One snapshot for the whole round: a wallbox added or deleted during the round is seen only
    // on the next tick.
    const auto set = snapshot();
    const bool clockValid = clockValid_();
    gdr::GDRs msg;
    std::map<std::string, serial::OperState> lights;
    auto flex = [](int64_t v, std::string s = {}) {
        auto f = std::make_unique<gdr::FlexValue>();
        f->int_value = v;
        f->string_value = std::move(s);
        return f;
    };
    for (const auto& [uuid, evse] : *set) {
        const auto [values, state] = evse->ReadDataAndStatus();
        auto g = std::make_unique<gdr::GDR>();
        g->id = uuid;
        // Each wallbox gets its own wall-clock stamp, taken as its record is built.
        g->timestamp = gdr::TimeToTimestamp(clock_.wallNow());
        g->values = {{kCurrentL1, values.CurrentL1},
                     {kCurrentL2, values.CurrentL2},
                     {kCurrentL3, values.CurrentL3},
                     {kActivePower, values.ActivePower},
                     {kSessionEnergy, values.SessionEnergy}};
        g->flexValues["evse_status"] = flex(state);
        g->flexValues["evse_status_code"] = flex(values.StatusCode);
        g->flexValues["evse_session_duration"] = flex(values.SessionDuration);
        // The flex value holds a signed integer, so the unsigned current is cast.
        g->flexValues["evse_hw_imax"] = flex(static_cast<int64_t>(values.EvseHwImax));
        // The serial comes from the cached details, not from a read each second; its integer part
        // is always 0.
        g->flexValues["evse_serial"] = flex(0, storedDetails(uuid).Serial);
        g->flexValues["evse_error_code"] = flex(values.ErrorCode);
        g->flexValues["ev_imax_default"] = flex(static_cast<int64_t>(values.EvseHwImaxDefault));
        // The checks run in rising priority: state 1 to 19 gives ok, an invalid clock then
        // overrides it with warning, and an error state overrides both. State 0 with a valid clock
        // stays unknown, and a state 21 with an invalid clock still gives error.
        g->status = gdr::Status::STATUS_UNKNOWN;
        if (state >= 1 && state <= 19) g->status = gdr::Status::STATUS_OK;
        if (!clockValid) g->status = gdr::Status::STATUS_WARNING;
        if (IsErrorState(state)) g->status = gdr::Status::STATUS_ERROR;
        msg.gdrs[uuid] = std::move(g);

        const std::string iface = evse->GetConfig().ModbusInterface;
        // A wallbox reached over IP names no interface and has no effect on any light.
        if (!iface.empty()) {
            // Each interface starts from none with its first wallbox, then lightRule folds in
            // every further wallbox on it.
            auto [it, added] = lights.try_emplace(iface, kLightNone);
            it->second = lightRule(it->second, state);
        }
    }
    // The values first: a device-settings service that is slow to answer
    // must not delay them.
    (void)mqttClient_.Publish(gdrsTopic_, 0, false, msg);
    // No lights are sent without a device-settings client, and oldLEDState_ then stays empty.
    if (serialClient_ != nullptr) setLights(lights);
    // Descriptions the broker missed (down during a change, or restarted
    // without its retained messages).
    configHandler_.PublishIfDue();
}

// Each interface shows the state of its own wallboxes; one that lost its
// last wallbox goes dark. A failed call is not repeated until the state of
// that interface changes again.
void Registry::setLights(const std::map<std::string, serial::OperState>& lights) {
    auto send = [this](const std::string& iface, serial::OperState state) {
        if (Error err = serialClient_->SetOperState(iface, state)) {
            log::Error("SetOperState: Sending status for serial LED failed: ", err.message());
        }
    };
    // An interface that no longer has any wallbox is sent none once, unless it already shows none,
    // and is then forgotten.
    for (auto it = oldLEDState_.begin(); it != oldLEDState_.end();) {
        if (lights.contains(it->first)) {
            ++it;
            continue;
        }
        if (it->second != kLightNone) send(it->first, kLightNone);
        it = oldLEDState_.erase(it);
    }
    for (const auto& [iface, state] : lights) {
        // A new interface enters as none, so an interface whose wallboxes all report state 0 sends
        // nothing.
        serial::OperState& old = oldLEDState_[iface];
        if (old != state) send(iface, state);
        // Recorded even when the send failed, so that call is not repeated on the next tick.
        old = state;
    }
}

void Registry::getDetails() {
    for (const auto& [uuid, evse] : *snapshot()) {
        Result<Details> d = evse->GetDetails();
        // A failed read keeps the details stored before, so the published serial does not go empty
        // on a passing error.
        if (d) {
            storeDetails(uuid, std::move(*d));
        } else {
            log::Error(evse->GetConfig().Label + " EVSE: GetDetails failed: ", d.error().message());
        }
    }
}

bool Registry::isDuplicate(const EVSEMap& set, const EVSEConfig& rec, std::string_view self) const {
    for (const auto& [uuid, evse] : set) {
        // The wallbox being updated is skipped, so it never conflicts with its own old record.
        if (uuid == self) continue;
        const EVSEConfig other = evse->GetConfig();
        // An IP clash counts only when the new record names an IP; an interface clash also needs
        // the same slave, compared as numbers, so "APP1" with "01" clashes with "APP1" with "1".
        if (!rec.IP.empty() && other.IP == rec.IP) return true;
        if (!rec.ModbusInterface.empty() && other.ModbusInterface == rec.ModbusInterface &&
            sameSlave(other.SlaveAddr, rec.SlaveAddr)) {
            return true;
        }
    }
    return false;
}

bool Registry::usedByOther(const EVSEMap& set, const std::string& iface,
                           std::string_view self) const {
    return std::any_of(set.begin(), set.end(), [&](const auto& entry) {
        // The wallbox named by self is left out, so a change never counts its own old record as
        // another user of the line.
        return entry.first != self && entry.second->GetConfig().ModbusInterface == iface;
    });
}

// Binds the interface unless another wallbox holds it already; `called`
// tells whether this call bound it (and so must release it on a rollback).
Error Registry::bindDevice(const EVSEMap& set, const std::string& iface, std::string_view self,
                           bool& called) {
    called = false;
    // A line already held by another wallbox is reported as bound, with called left false, so a
    // rollback does not release a line still in use.
    if (usedByOther(set, iface, self)) return {};
    if (Error err = serialClient_->BindInterface(iface, nullptr, false)) {
        log::Debugf("Binding RS485 has failed, error: %s", err.message());
        return Error("Binding RS485 has failed, error: " + err.message());
    }
    log::Debug("Binding RS485 was successful");
    called = true;
    return {};
}

Error Registry::unbindDevice(const EVSEMap& set, const std::string& iface, std::string_view self) {
    // An empty interface is a wallbox reached over IP; a line still used by another wallbox is
    // kept bound.
    if (iface.empty() || usedByOther(set, iface, self)) return {};
    if (Error err = serialClient_->UnbindInterface(iface)) {
        log::Debugf("Unbinding RS485 has failed, error: %s", err.message());
        return Error("Unbinding RS485 has failed, error: " + err.message());
    }
    log::Debug("Unbinding RS485 was successful");
    return {};
}

// Hands back an interface bound for a change that did not happen.
void Registry::unbind(const std::string& iface) {
    // Used only on rollback paths, where nothing more can be done, so a failure is only logged.
    if (Error err = serialClient_->UnbindInterface(iface)) {
        log::Debugf("Unbinding RS485 has failed, error: %s", err.message());
    } else {
        log::Debug("Unbinding RS485 was successful");
    }
}

void Registry::saveConfiguration(const EVSEMap& set) {
    configuration::Config cfg;
    // Registered records come first in uuid order and the refused ones after them, so a refused
    // record stays in the file until it is deleted.
    cfg.EVSE.reserve(set.size() + refused_.size());
    for (const auto& [uuid, evse] : set) cfg.EVSE.push_back(evse->GetConfig());
    cfg.EVSE.insert(cfg.EVSE.end(), refused_.begin(), refused_.end());
    configHandler_.SetConfig(std::move(cfg));
}

// The addressing a serial wallbox needs, checked before anything is bound,
// opened or saved.
std::optional<rest::Response> Registry::checkAddress(const EVSEConfig& rec) const {
    // Only these two interface names are accepted, and the slave address must parse to 1 through
    // 247.
    if (rec.ModbusInterface != "APP1" && rec.ModbusInterface != "APP2") {
        return text(400, kInvalidModbusInterface + rec.ModbusInterface);
    }
    if (!ParseSlaveAddress(rec.SlaveAddr)) return text(400, kInvalidSlaveAddress);
    return std::nullopt;
}

rest::Response Registry::AddEVSEHTTP(const rest::Request& req) {
    EVSEConfig rec;
    if (Error err = config::Unmarshal(req.body, rec)) return text(400, err.message());
    // The uuid is cleared so that the duplicate check below skips no registered wallbox.
    rec.UUID.clear();  // a new wallbox: a uuid in the body names nothing yet

    std::lock_guard change(changeMutex_);
    const auto set = snapshot();
    // Runs under changeMutex_, so no other change can register a clashing wallbox between this
    // check and the publish.
    if (isDuplicate(*set, rec, {})) return text(409, kResourceExists);
    if (!ValidLabel(rec.Label)) return text(400, kInvalidLabel);
    // The uuid is made only once the body has passed the duplicate and label checks.
    rec.UUID = configuration::NewUUID();
    rec.LastChange = toTime(clock_.wallNow());
    if (!rec.IP.empty() && !newEVSE_) return text(400, kNoIPDriver);
    if (rec.IP.empty() && rec.ModbusInterface.empty()) return text(400, kNoAddress);
    if (rec.IP.empty()) {
        if (auto refused = checkAddress(rec)) return *refused;
    }

    // Bind before the line is opened; a change refused later hands it back.
    bool bound = false;
    if (rec.IP.empty() && serialClient_ != nullptr) {
        // A non-empty Error means failure; nothing has been opened yet, so no rollback is needed
        // here.
        if (bindDevice(*set, rec.ModbusInterface, rec.UUID, bound)) {
            return text(400, kUnableToBind);
        }
    }
    auto rollBack = [&] {
        if (bound) unbind(rec.ModbusInterface);
    };
    std::shared_ptr<EVSE> evse =
        rec.IP.empty() ? newSerialEVSE_(rec, rs485_, manufacturer_) : newEVSE_(rec, manufacturer_);
    if (!evse) {
        rollBack();
        return rest::InternalError(Error("no driver for the new wallbox"));
    }
    const Error connectErr = evse->Connect();
    if (connectErr) {
        log::Debug(manufacturer_ + " EVSE connect failed:", connectErr.message());
        // Only a vendor refusal undoes the add, closing the driver and handing back a line this
        // call bound.
        if (connectErr.message() == kVendorNotAllowed) {
            evse->Close();
            rollBack();
            return text(502, kVendorNotAllowed);
        }
    }
    // Copy on write: the new map is the old snapshot plus this wallbox, and the next poll picks it
    // up.
    auto next = std::make_shared<EVSEMap>(*set);
    (*next)[rec.UUID] = evse;
    publishSet(next);
    // A non-empty Error means the rotation failed; it is only logged and does not undo the add.
    if (evse->UpdatePhaseRotation()) log::Debug("Unable to update phase rotation");
    // The serial number at once, not only after the next daily refresh.
    Details details;
    // A wallbox that did not connect is not asked for details and starts with empty ones.
    if (!connectErr) {
        if (Result<Details> d = evse->GetDetails()) details = std::move(*d);
    }
    storeDetails(rec.UUID, std::move(details));
    saveConfiguration(*next);
    // Any other connect error still registers and saves the wallbox, but the caller gets 502 with
    // the message.
    if (connectErr) return text(502, connectErr.message());
    return rest::NewJSONResponse(rec);
}

rest::Response Registry::UpdateEVSEHTTP(const rest::Request& req) {
    EVSEConfig rec;
    if (Error err = config::Unmarshal(req.body, rec)) return text(400, err.message());
    const std::string uuid = PathUUID(req);

    std::lock_guard change(changeMutex_);
    const auto set = snapshot();
    // Only registered wallboxes can be updated; a refused record is answered as not found.
    const auto it = set->find(uuid);
    if (it == set->end()) return notFound(uuid);
    const std::shared_ptr<EVSE> evse = it->second;
    const EVSEConfig old = evse->GetConfig();
    if (!ValidLabel(rec.Label)) return text(400, kInvalidLabel);
    // Every update is checked as a serial address, so the body must name APP1 or APP2 and a slave
    // address from 1 to 247.
    if (auto refused = checkAddress(rec)) return *refused;
    // The addressed wallbox is the one changed, whatever uuid the body names.
    if (isDuplicate(*set, rec, uuid)) return text(409, kResourceExists);

    // The interface is bound or released only when it changes and a device-settings client exists.
    const bool moving = serialClient_ != nullptr && rec.ModbusInterface != old.ModbusInterface;
    bool bound = false;
    // The new line is bound before the driver is moved, so the driver never runs on an unbound
    // line.
    if (moving && bindDevice(*set, rec.ModbusInterface, uuid, bound)) {
        return text(400, kUnableToBind);
    }
    if (Error err = evse->Update(rec)) {
        if (bound) unbind(rec.ModbusInterface);
        saveConfiguration(*set);  // a new label may have been taken
        return text(400, err.message());
    }
    if (moving && unbindDevice(*set, old.ModbusInterface, uuid)) {
        // Refused as a whole, as a failed bind is: back to the old line, and
        // the line bound for the move handed back, so that the wallbox, the
        // file and the bindings agree.
        if (Error err = evse->Update(old)) {
            // It answers only on the new line: the change stands as a whole
            // (the label the way back took is given again, which does not
            // touch the line), is saved, and is answered as done; the old
            // line stays bound, as after a failed release on deletion.
            log::Errorf("EVSE %s stays on %s, %s stays bound: %v", uuid, rec.ModbusInterface,
                        old.ModbusInterface, err);
            (void)evse->Update(rec);
            saveConfiguration(*set);
            return rest::NewJSONResponse(rec);
        }
        if (bound) unbind(rec.ModbusInterface);
        return text(400, kUnableToUnbind);
    }
    // The map itself is unchanged; the driver now holds the new record, which GetConfig hands to
    // the save.
    saveConfiguration(*set);
    return rest::NewJSONResponse(rec);
}

rest::Response Registry::DeleteEVSEHTTP(const rest::Request& req) {
    const std::string uuid = PathUUID(req);
    std::lock_guard change(changeMutex_);
    const auto set = snapshot();
    const auto it = set->find(uuid);
    // Not registered: the uuid may still name a record refused at start.
    if (it == set->end()) {
        // A record refused at start has no driver and no line of its own to
        // release: it leaves the file.
        {
            std::lock_guard lock(mutex_);
            if (std::erase_if(refused_, [&](const EVSEConfig& rec) { return rec.UUID == uuid; }) ==
                0) {
                return notFound(uuid);
            }
            // Recorded under the same lock as the erase, so IsGone reports the uuid gone from then
            // on.
            deleted_.insert(uuid);
        }
        saveConfiguration(*set);
        return rest::NewEmptyResponse();
    }
    const std::shared_ptr<EVSE> evse = it->second;
    const std::string iface = evse->GetConfig().ModbusInterface;

    auto next = std::make_shared<EVSEMap>(*set);
    next->erase(uuid);
    {
        std::lock_guard lock(mutex_);
        // The new map and the deleted mark are set under one lock, so a reader sees both changes
        // together or neither.
        evse_ = next;
        deleted_.insert(uuid);
    }
    // Closed only after the map without it is published, so no later snapshot contains it.
    evse->Close();
    forgetDetails(uuid);
    // Released only once the wallbox no longer uses the line.
    if (serialClient_ != nullptr) (void)unbindDevice(*next, iface, {});
    saveConfiguration(*next);
    return rest::NewEmptyResponse();
}

rest::Response Registry::GetEVSEConfigHTTP(const rest::Request& req) {
    const std::string uuid = PathUUID(req);
    auto evse = GetEVSE(uuid);
    if (!evse) return notFound(uuid);
    return rest::NewJSONResponse(evse->GetConfig());
}

rest::Response Registry::GetEVSEDetailsHTTP(const rest::Request& req) {
    const std::string uuid = PathUUID(req);
    auto evse = GetEVSE(uuid);
    if (!evse) return notFound(uuid);
    // Read live from the wallbox on each request, not from the cache, and the result is not
    // stored.
    Result<Details> d = evse->GetDetails();
    if (!d) return text(502, kCouldNotGetDetails + d.error().message());
    return rest::NewJSONResponse(*d);
}

rest::Response Registry::GetEVSEListHTTP(const rest::Request&) {
    std::vector<API> rows;
    const auto set = snapshot();
    rows.reserve(set->size());
    // The state comes from each driver at request time, not from the last poll's record.
    for (const auto& [uuid, evse] : *set) {  // the map keeps byte order of uuids
        const EVSEConfig cfg = evse->GetConfig();
        rows.push_back(API{uuid, cfg.Label, cfg.IP, cfg.SlaveAddr, cfg.ModbusInterface,
                           evse->GetState(), manufacturer_});
    }
    return rest::NewJSONResponse(rows);
}

// Without a device-settings client the listing fails with an internal error.
rest::Response Registry::GetSerialConfiguration(const rest::Request&) {
    if (serialClient_ == nullptr) return rest::InternalError(Error("no device-settings client"));
    auto list = serialClient_->ListInterfaces();
    if (!list) return rest::InternalError(list.error());
    const auto set = snapshot();
    std::map<std::string, serial::BindState> out;
    for (const auto& [iface, state] : *list) {
        // Shows lines that are free or bound by one of this registry's wallboxes; a line bound for
        // anything else is left out.
        if (state == serial::BindState::Unbound || usedByOther(*set, iface, {})) {
            out.emplace(iface, state);
        }
    }
    return rest::NewJSONResponse(out);
}

}  // namespace

std::string DBusObjectPath(std::string_view manufacturer) {
    // The manufacturer name followed by "1" is appended to a fixed prefix, and DBusInterface below
    // uses the same stem.
    return "/com/vela_group/vela_kor/evse_" + std::string(manufacturer) + "1";
}

std::string DBusInterface(std::string_view manufacturer) {
    return "com.vela_group.vela_kor.evse_" + std::string(manufacturer) + "1.MaxChargingCurrent";
}

std::string PathUUID(const rest::Request& req) {
    // Percent escapes in the uuid path segment are decoded here, so "%41" becomes 'A'.
    const std::string_view raw = req.Var("uuid");
    std::string out;
    out.reserve(raw.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < raw.size(); ++i) {
        // Only a complete escape with two hex digits is decoded; "%4G", or a '%' with fewer than
        // two characters after it, is copied literally.
        if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
    return out;
}

bool ValidLabel(std::string_view label) {
    size_t chars = 0;
    // Each step counts one character and advances by the bytes Decode consumed, or by one byte
    // when it consumes none, so a bad byte counts as one character and the loop always ends.
    for (size_t i = 0; i < label.size(); ++chars) {
        uint32_t cp = 0;
        const size_t n = utf8::Decode(label, i, cp);
        i += n == 0 ? 1 : n;
    }
    // Between 1 and 20 characters: "" fails and a 21-character label fails.
    return chars >= 1 && chars <= 20;
}

std::optional<uint8_t> ParseSlaveAddress(std::string_view text) {
    // Digits only, unlike parseDecimal: "+5" and "-1" are refused. At most 8 digits keeps the
    // value far below the uint32_t limit, so from_chars cannot overflow here.
    if (text.empty() || text.size() > 8 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint32_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    // "007" gives 7; "0" and "248" are refused.
    if (v < 1 || v > 247) return std::nullopt;
    return static_cast<uint8_t>(v);
}

std::unique_ptr<Handler> NewSerialEVSEHandler(configuration::Handler& configHandler,
                                              SerialFactory factory, mqtt::Client& mqttClient,
                                              serial::Client* serialClient, dbus::Service* service,
                                              std::string manufacturer, Options options) {
    // The registry starts its poll thread and, when a service is given, exports its D-Bus methods
    // before this returns.
    return std::make_unique<Registry>(configHandler, std::move(factory), mqttClient, serialClient,
                                      service, std::move(manufacturer), std::move(options));
}

}  // namespace kor::evse::evsehandler
