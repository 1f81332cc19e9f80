/*
 * Implements the simulated EVSE driver and smart meter. The driver owns a bus name and exports two
 * setpoint methods whose handlers all go through handle, which records each call under mutex_ and
 * then answers, fails, hangs or delays according to the mode the test last set. Tests read the
 * recorded calls back, or block in WaitFor, which wakes on the same condition variable that handle
 * and Release notify. Descriptions and values are encoded gdr messages, published over MQTT only
 * when a broker was given. Vanish drops the bus service, and Return takes the name again by
 * running own once more.
 */
#include "kor/emobility/testing/simdriver.hpp"

#include <atomic>
#include <thread>

#include "kor/dbus/service.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/gdr/smartmeter.hpp"

namespace kor::emobility::testing {

namespace {

// Shared by every simulated client in the process, so each MQTT client id is distinct, e.g.
// "sim-driver-1" and then "sim-meter-2".
std::atomic<int> gClients{0};

std::string clientId(const std::string& stem) { return stem + "-" + std::to_string(++gClients); }

// Every value key below differs from the others only in the C field; the other five fields are
// fixed here.
constexpr uint64_t obis(uint8_t c) { return gdr::OBISCode{1, 0, c, 4, 0, 255}.Encode(); }

void setFlex(gdr::GDR& r, const std::string& name, std::optional<int64_t> v) {
    // An empty optional leaves the key out of the message, so an unknown value is not sent as 0.
    if (!v) return;
    auto f = std::make_unique<gdr::FlexValue>();
    f->int_value = *v;
    r.flexValues[name] = std::move(f);
}

}  // namespace

SimDriver::SimDriver(const std::string& brokerHost, int brokerPort, std::string manufacturer)
    : manufacturer_(std::move(manufacturer)),
      busName_("com.vela_group.vela_kor.evse_" + manufacturer_ + "1"),
      path_("/com/vela_group/vela_kor/evse_" + manufacturer_ + "1"),
      mqtt_(brokerPort == 0 ? nullptr
                            : mqtt::NewClient(brokerHost, brokerPort, clientId("sim-driver"))) {
    // Takes the bus name at once. If that fails, service_ stays null, calls never arrive, and a
    // later Return tries again.
    own();
}

SimDriver::~SimDriver() {
    // Wakes any handler blocked in Hang before the service that runs it is destroyed.
    Release();
    service_.reset();
    if (mqtt_) mqtt_->Close();
}

void SimDriver::own() {
    dbus::ServiceOptions options;
    // Several threads, so that a hung call leaves the next ones to queue in
    // the driver as they would on a real bus peer.
    options.threads = 4;
    auto service = dbus::NewService(busName_, options);
    if (!service) return;
    service_ = std::move(service.value());
    service_->Export(
        path_, busName_ + ".MaxChargingCurrent",
        dbus::Methods()
            .add("SetMaxChargingCurrent",
                 [this](const std::string& id, uint64_t l1, uint64_t l2, uint64_t l3, bool e1,
                        bool e2, bool e3) -> Error {
                     DriverCall c;
                     c.method = "SetMaxChargingCurrent";
                     c.id = id;
                     c.l1 = l1;
                     c.l2 = l2;
                     c.l3 = l3;
                     c.e1 = e1;
                     c.e2 = e2;
                     c.e3 = e3;
                     return handle(std::move(c));
                 })
            .add("SetStateOverride", [this](const std::string& id, bool on, uint64_t state) {
                DriverCall c;
                c.method = "SetStateOverride";
                c.id = id;
                c.override = on;
                c.state = state;
                return handle(std::move(c));
            }));
    (void)service_->Serve();
}

// Each call is recorded and waiters notified before the mode is looked at, so a call that then
// fails or hangs is still counted.
Error SimDriver::handle(DriverCall call) {
    call.at = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    calls_.push_back(call);
    changed_.notify_all();
    if (mode_ == Mode::Hang) {
        // The count is read under the lock after the call was recorded, so any Release from then
        // on ends the wait; the hung call then fails with "released" even though later calls are
        // answered.
        const uint64_t release = releases_;
        changed_.wait(lock, [&] { return releases_ != release; });
        return Error("released");
    }
    // With a method set, calls of the other method fall through to the delay and are answered.
    if (mode_ == Mode::Fail && (failMethod_.empty() || failMethod_ == call.method)) {
        return Error(failText_);
    }
    // The delay applies only to answered calls. The lock is dropped first, so other calls and the
    // test's reads are not held up while this one sleeps.
    if (delay_.count() > 0) {
        const auto delay = delay_;
        lock.unlock();
        std::this_thread::sleep_for(delay);
    }
    return {};
}

void SimDriver::Delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::string SimDriver::ConfigTopic() const { return "gdr/local/config/" + manufacturer_ + "/evse"; }
std::string SimDriver::ValuesTopic() const { return "gdr/local/values/" + manufacturer_ + "/evse"; }

void SimDriver::Answer() {
    std::lock_guard lock(mutex_);
    mode_ = Mode::Answer;
}

void SimDriver::Fail(const std::string& text, const std::string& method) {
    std::lock_guard lock(mutex_);
    mode_ = Mode::Fail;
    failText_ = text;
    failMethod_ = method;
}

void SimDriver::Hang() {
    std::lock_guard lock(mutex_);
    mode_ = Mode::Hang;
}

void SimDriver::Release() {
    std::lock_guard lock(mutex_);
    // releases_ rises even when nothing hangs; any handler waiting at that moment returns, and the
    // mode leaves Hang only if it was Hang.
    if (mode_ == Mode::Hang) mode_ = Mode::Answer;
    ++releases_;
    changed_.notify_all();
}

void SimDriver::Vanish() {
    // Hung calls are released first, so they can return before the service goes away.
    Release();
    service_.reset();
}

void SimDriver::Return() {
    // Does nothing while a service exists, so calling it without Vanish, or twice, changes
    // nothing.
    if (!service_) own();
}

Error SimDriver::Announce(const std::vector<std::string>& ids, bool withDbus) {
    if (!mqtt_) return Error("no broker");
    return mqtt_->PublishRaw(ConfigTopic(), 2, true, Description(ids, withDbus));
}

std::vector<uint8_t> SimDriver::Description(const std::vector<std::string>& ids,
                                            bool withDbus) const {
    gdr::GCRs msg;
    msg.config_uuid = "sim-config";
    for (const std::string& id : ids) {
        auto r = std::make_unique<gdr::GCR>();
        r->id = id;
        r->label = "Wallbox " + id;
        r->meta["ip"] = "";
        r->meta["manufacturer"] = manufacturer_;
        r->meta["slave_addr"] = "1";
        r->meta["modbus_interface"] = "APP1";
        if (withDbus) {
            r->meta["dbus_interface_name"] = busName_;
            r->meta["dbus_path_name"] = path_;
        }
        msg.gcrs[id] = std::move(r);
    }
    return msg.Encode();
}

Error SimDriver::Publish(const std::vector<std::pair<std::string, EvseValues>>& entries) {
    if (!mqtt_) return Error("no broker");
    // Acknowledged, so that a test knows the broker has the message.
    return mqtt_->PublishRaw(ValuesTopic(), 1, false, Values(entries));
}

// Power per phase is current times 230, in mW. For l1 = l2 = l3 = 6000 mA the total current is
// 18000 and the total power is 4140000 + mark. evse_status is always set, because state is not
// optional.
std::vector<uint8_t> SimDriver::Values(
    const std::vector<std::pair<std::string, EvseValues>>& entries) {
    gdr::GDRs msg;
    msg.config_uuid = "sim-config";
    for (const auto& [id, v] : entries) {
        auto r = std::make_unique<gdr::GDR>();
        r->id = id;
        r->status = gdr::Status::STATUS_OK;
        r->values[obis(11)] = v.l1 + v.l2 + v.l3;
        r->values[obis(31)] = v.l1;
        r->values[obis(51)] = v.l2;
        r->values[obis(71)] = v.l3;
        r->values[obis(1)] = (v.l1 + v.l2 + v.l3) * 230 + v.mark;
        r->values[obis(21)] = v.l1 * 230;
        r->values[obis(41)] = v.l2 * 230;
        r->values[obis(61)] = v.l3 * 230;
        setFlex(*r, "evse_status", v.state);
        setFlex(*r, "evse_hw_imax", v.hwImax);
        setFlex(*r, "ev_imax_default", v.evImaxDefault);
        setFlex(*r, "ev_imax", v.evImax);
        setFlex(*r, "ev_imin", v.evImin);
        msg.gdrs[id] = std::move(r);
    }
    return msg.Encode();
}

std::vector<DriverCall> SimDriver::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void SimDriver::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Filters a copy taken by Calls, so the lock is held only while copying.
std::vector<DriverCall> SimDriver::Setpoints(const std::string& id) const {
    std::vector<DriverCall> out;
    for (const DriverCall& c : Calls()) {
        if (c.method == "SetMaxChargingCurrent" && c.id == id) out.push_back(c);
    }
    return out;
}

std::vector<DriverCall> SimDriver::Overrides(const std::string& id) const {
    std::vector<DriverCall> out;
    for (const DriverCall& c : Calls()) {
        if (c.method == "SetStateOverride" && c.id == id) out.push_back(c);
    }
    return out;
}

// The condition is checked at once, then again after each notify, until the bound runs out
// (false). It runs with mutex_ held, so it must not call Calls or other methods that lock it.
bool SimDriver::WaitFor(const std::function<bool(const std::vector<DriverCall>&)>& condition,
                        std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return condition(calls_); });
}

SimSmartMeter::SimSmartMeter(const std::string& brokerHost, int brokerPort)
    : mqtt_(mqtt::NewClient(brokerHost, brokerPort, clientId("sim-meter"))) {}

Error SimSmartMeter::Publish(int64_t l1, int64_t l2, int64_t l3, uint64_t mark) {
    namespace sm = gdr::smartmeter;
    gdr::GDRs msg;
    auto r = std::make_unique<gdr::GDR>();
    r->id = std::string(sm::EntryKey);
    r->status = gdr::Status::STATUS_OK;
    const int64_t net[3] = {l1, l2, l3};
    for (int x = 0; x < 3; ++x) {
        const int64_t v = net[x];
        // Currents are sent as magnitudes; the sign shows only in the export power. For l1 = -5000
        // mA the current is 5000 and the export power is 1150000, while a positive l1 gives export
        // power 0.
        const uint64_t current = static_cast<uint64_t>(v < 0 ? -v : v);
        r->values[sm::Currents[x]] = current;
        // 230000 mV is 230 V. mark is added on L1 only, so records with equal currents still
        // differ.
        r->values[sm::Voltages[x]] = 230000 + (x == 0 ? mark : 0);
        r->values[sm::ExportPowers[x]] = v < 0 ? current * 230 : 0;
    }
    msg.gdrs[std::string(sm::EntryKey)] = std::move(r);
    if (!mqtt_) return Error("no broker");
    return mqtt_->Publish(std::string(sm::ValuesTopic), 1, false, msg);
}

}  // namespace kor::emobility::testing
