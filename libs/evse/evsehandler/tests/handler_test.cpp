// The registry on a real broker, a private bus and the platform stand-in,
// with scripted wallbox drivers: they fail in ways a simulated wallbox cannot
// ("Vendor not allowed", a failing update) and report the moment each call
// reaches them. The ABL driver on simulated wallboxes is exercised by the
// program's tests.
#include "kor/evse/evsehandler/handler.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <nlohmann/json.hpp>

#include "kor/config/config.hpp"
#include "kor/config/json.hpp"
#include "kor/dbus/service.hpp"
#include "kor/evse/configuration/handler.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/gdr/obis.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/serial/serial.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::evse::evsehandler {
namespace {

using namespace std::chrono_literals;
using configuration::EVSEConfig;
using nlohmann::json;
using testsupport::waitFor;

// The well-known name the registry's D-Bus service claims in start(); setpointTarget() addresses
// every D-Bus call in these tests to it.
constexpr const char* kBusName = "com.vela_group.vela_kor.evse_abl1";
// Each poll publishes one GDRs message on this topic. The Rig's watcher client subscribes to it,
// and poll() waits for the next message to arrive here.
constexpr const char* kValuesTopic = "gdr/local/values/abl/evse";

// What a scripted driver does, chosen by the label of its record.
struct Script {
    // An empty Error lets Connect succeed; this is what Script{} gives wallboxes without a script.
    // Setting it, for example to kVendorNotAllowed, makes start or an add refuse or report the
    // wallbox.
    Error connect;
    // GetState and ReadDataAndStatus both return this state, so the list route and the published
    // evse_status follow it.
    State state = StateConnected;
    // The values a poll reads through ReadDataAndStatus. In the polling test the first five become
    // OBIS values and the later ones become flex values.
    Values values;
    // The default details carry a serial that start and a successful add read at once. A poll then
    // publishes that serial as evse_serial; an Error here leaves the stored serial empty.
    Result<Details> details = Details{"2W22000000001", "", "V02.03", "PCBA 170725"};
    // When set, Update returns it before copying any field, so GetConfig still reports the old
    // record.
    Error update;
    // SetCurrentSetpoint records the call first and returns this afterwards, so a failing setpoint
    // still shows up in setpoints.
    Error setpoint;
};

// Declared ahead because FakeWallbox keeps a Rig& and calls Rig::hook. Its out-of-line methods are
// defined after Rig is complete.
class Rig;

// A scripted driver: every answer comes from its Script under mutex_, and it records setpoints and
// overrides. Connect, Update and Close call Rig::hook so a test can snapshot serialCalls() at the
// moment the registry reaches the driver.
class FakeWallbox final : public EVSE {
public:
    // The copied record is what GetConfig returns; Update later changes only its label, slave
    // address and interface.
    FakeWallbox(Rig& rig, EVSEConfig cfg, Script script)
        : rig_(rig), cfg_(std::move(cfg)), script_(std::move(script)) {}

    void Close() override;
    Error Connect() override;
    EVSEConfig GetConfig() override {
        std::lock_guard lock(mutex_);
        return cfg_;
    }
    // Each read is counted, which lets tests tell whether details were read at an add or at the
    // daily refresh.
    Result<Details> GetDetails() override {
        std::lock_guard lock(mutex_);
        ++detailsReads_;
        return script_.details;
    }
    int detailsReads() {
        std::lock_guard lock(mutex_);
        return detailsReads_;
    }
    State GetState() override {
        std::lock_guard lock(mutex_);
        return script_.state;
    }
    // Values and state are taken under one lock, so a poll never pairs the values of one script
    // with the state of another while a test calls set().
    std::pair<Values, State> ReadDataAndStatus() override {
        std::lock_guard lock(mutex_);
        return {script_.values, script_.state};
    }
    // Every call is appended before the scripted error is returned. A test can therefore see the
    // exact phase currents and enables that reached the driver even when the call fails.
    Error SetCurrentSetpoint(uint64_t l1, uint64_t l2, uint64_t l3, bool e1, bool e2,
                             bool e3) override {
        std::lock_guard lock(mutex_);
        setpoints.push_back({l1, l2, l3, e1, e2, e3});
        return script_.setpoint;
    }
    // Only records the call and returns nothing, so a state override can never fail at the driver.
    void SetStateOverride(bool override, State state) override {
        std::lock_guard lock(mutex_);
        overrides.emplace_back(override, state);
    }
    Error Update(const EVSEConfig& cfg) override;
    // Always succeeds and calls no hook.
    Error UpdatePhaseRotation() override { return {}; }

    // Applies a change to the script under the driver's lock. Tests use it to alter answers while
    // the registry's poll thread keeps reading them.
    void set(const std::function<void(Script&)>& change) {
        std::lock_guard lock(mutex_);
        change(script_);
    }
    // Becomes true once Close has run; tests use it to check which drivers the registry closed and
    // which it kept.
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // The arguments of one SetCurrentSetpoint call. The defaulted equality lets a test compare the
    // whole recorded vector in one expectation.
    struct Setpoint {
        uint64_t l1, l2, l3;
        bool e1, e2, e3;
        friend bool operator==(const Setpoint&, const Setpoint&) = default;
    };
    std::vector<Setpoint> setpoints;
    std::vector<std::pair<bool, State>> overrides;

private:
    // The Rig that created this driver. Connect, Update and Close report through it.
    Rig& rig_;
    std::mutex mutex_;
    EVSEConfig cfg_;
    Script script_;
    bool closed_ = false;
    int detailsReads_ = 0;
};

// Builds a record with only uuid, label, slave address and interface set; every other field keeps
// its default. The label also selects the Script in Rig::scripts, and APP1 is the interface when
// none is given.
EVSEConfig wallbox(std::string uuid, std::string label, std::string slave,
                   std::string iface = "APP1") {
    EVSEConfig e;
    e.UUID = std::move(uuid);
    e.Label = std::move(label);
    e.SlaveAddr = std::move(slave);
    e.ModbusInterface = std::move(iface);
    return e;
}

// One bus for the whole test program: the process keeps one system-bus
// connection, and once it has owned a name it stays with the bus it met
// first.
testsupport::PrivateBus& sharedBus() {
    // A function-local static: it is built on the first call and shared by every Rig until the
    // program ends.
    static testsupport::PrivateBus bus;
    return bus;
}

// Broker, bus, stand-in and the clients a registry needs.
class Rig {
public:
    // The broker, bus, standin, temp directory and clock are members, so they are constructed
    // before this body connects any client to them.
    Rig() {
        log::InitLogger("debug", true);
        // value() throws when a client cannot be created, so setup fails loudly instead of the Rig
        // carrying a null client.
        notification_ = std::move(notification::NewClient("evse-abl").value());
        serial_ = std::move(serial::NewClient("evse-abl").value());
        mqtt::Options o;
        o.ackTimeout = 1s;
        // The registry publishes through mqtt_. The watcher is a separate client and sees the
        // messages as any other subscriber would.
        mqtt_ = mqtt::NewClient(broker.host(), broker.port(), "registry-test", o);
        watcher_ = mqtt::NewClient(broker.host(), broker.port(), "registry-watch");
        // Each payload must decode, or the expectation fails. Messages are appended under mutex_
        // because poll() and published() read values_ from the test thread.
        auto sub = watcher_->Subscribe(kValuesTopic, [this](auto, std::span<const uint8_t> p) {
            gdr::GDRs m;
            EXPECT_FALSE(m.Decode(p));
            std::lock_guard lock(mutex_);
            values_.push_back(std::move(m));
        });
        sub_ = std::move(sub).value();
    }

    // Teardown runs in dependency order. The registry goes first, since it holds references to
    // config, service and the MQTT client; it closes its wallboxes while those still exist. Then
    // the subscription ends, before both clients close.
    ~Rig() {
        registry.reset();
        service.reset();
        config.reset();
        sub_.reset();
        watcher_->Close();
        mqtt_->Close();
    }

    // The registry over a configuration file of these records.
    void start(std::vector<EVSEConfig> records, std::function<bool()> clockValid = {}) {
        // The records are written to configFile before the configuration handler reads it. The
        // list id "list-0" lets tests see whether a later request saved the list, because a save
        // changes that id.
        configuration::Config cfg;
        cfg.EVSE = std::move(records);
        cfg.UUID = "list-0";
        // ASSERT_ in a void helper returns only from start, not from the test. Later steps then
        // meet a null registry or service.
        ASSERT_FALSE(config::WriteJSON(configFile.string(), cfg));
        config = configuration::NewHandler(configFile.string(), *notification_, *mqtt_, "abl");
        // Claims kBusName on the shared bus; a name still held elsewhere fails the assertion
        // below.
        auto named = dbus::NewService(kBusName);
        ASSERT_TRUE(named) << named.error().message();
        service = std::move(*named);
        Options o;
        // With the FakeClock the poll loop and the daily details refresh sleep on simulated time,
        // so clock.advance drives them.
        o.clock = &clock;
        o.clockValid = std::move(clockValid);
        // The factory the registry calls for each record it opens. It picks the Script by label,
        // or Script{} when there is none, and appends each driver to made in creation order.
        // Records refused before a driver is built never reach it, which is why made can be
        // shorter than the record list.
        registry = NewSerialEVSEHandler(
            *config,
            [this](const EVSEConfig& c, RS485Lock&, const std::string&) {
                auto it = scripts.find(c.Label);
                auto w = std::make_shared<FakeWallbox>(*this, c,
                                                       it == scripts.end() ? Script{} : it->second);
                std::lock_guard lock(mutex_);
                made.push_back(w);
                return w;
            },
            *mqtt_, serial_.get(), service.get(), "abl", o);
        ASSERT_FALSE(service->Serve());
    }

    // static_pointer_cast is sound here because every EVSE the registry holds came from the
    // factory above. An unknown uuid yields a null pointer.
    std::shared_ptr<FakeWallbox> wallboxOf(const std::string& uuid) {
        return std::static_pointer_cast<FakeWallbox>(registry->GetEVSE(uuid));
    }

    // The standin's calls of one method so far, arguments only.
    std::vector<json> calls(const std::string& method) {
        // Parses every record the standin logged and keeps the args of calls to the named method,
        // in call order.
        std::vector<json> out;
        for (const auto& line : standin.records()) {
            auto j = json::parse(line);
            if (j["method"] == method) out.push_back(j["args"]);
        }
        return out;
    }
    // Every device-settings call, as "Method iface[ state]".
    std::vector<std::string> serialCalls() {
        std::vector<std::string> out;
        for (const auto& line : standin.records()) {
            auto j = json::parse(line);
            // Skips other services and ListInterfaces reads, leaving binds, unbinds and lights.
            // args[1] is the interface and, for SetOperState, args[2] the state. A call with state
            // 4 on APP1 becomes "SetOperState APP1 4"; an empty interface would leave a double
            // space.
            if (j["service"] != "device_settings1" || j["method"] == "ListInterfaces") continue;
            std::string s = j["method"].get<std::string>() + " " + j["args"][1].get<std::string>();
            if (j["method"] == "SetOperState") s += " " + std::to_string(j["args"][2].get<int>());
            out.push_back(s);
        }
        return out;
    }

    // One poll: advances the clock by a second and returns what it published.
    gdr::GDRs poll() {
        // The message count is taken before the clock moves, so a message published earlier cannot
        // satisfy the wait.
        size_t before = published();
        // Waits until the poll loop is asleep on the clock, so the one-second advance wakes
        // exactly one poll.
        EXPECT_TRUE(clock.awaitSleepers(1));
        clock.advance(1s);
        EXPECT_TRUE(waitFor([&] { return published() > before; }));
        std::lock_guard lock(mutex_);
        // Returns the newest message, which is the one this poll published.
        return values_.back();
    }
    size_t published() {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

    // Reads the file back. Tests compare its list UUID and records to see whether, and what, a
    // request saved.
    configuration::Config savedConfig() {
        configuration::Config c;
        EXPECT_FALSE(config::ReadJSON(configFile.string(), c));
        return c;
    }

    // Calls a route member directly through a pointer to member, skipping HTTP. The uuid goes into
    // vars as a router would put it, and routes without a uuid get an empty one.
    rest::Response call(rest::Response (Handler::*route)(const rest::Request&),
                        std::string_view uuid = {}, std::string_view body = {}) {
        rest::Request req;
        req.vars = {{"uuid", uuid}};
        req.body = body;
        return (registry.get()->*route)(req);
    }

    void hook(const char* what) {
        // onCall is copied under the lock and run outside it. A callback can then use the Rig,
        // including methods that take mutex_, from whatever thread reached the driver without
        // deadlocking.
        std::function<void(const char*)> fn;
        {
            std::lock_guard lock(mutex_);
            fn = onCall;
        }
        if (fn) fn(what);
    }

    // Members are built in declaration order. The bus and standin come before the broker, and dir
    // before configFile, which is derived from it.
    testsupport::PrivateBus& bus = sharedBus();
    testsupport::PlatformStandin standin;
    testsupport::MosquittoBroker broker;
    testsupport::TempDir dir;
    testsupport::FakeClock clock;
    std::filesystem::path configFile = dir / "config.json";
    // Keyed by label. Fill it before start, because the factory copies the Script into each driver
    // as it builds it.
    std::map<std::string, Script> scripts;
    // Holds every driver ever built, including replaced and removed ones, so tests can still check
    // closed() after the registry let go of them.
    std::vector<std::shared_ptr<FakeWallbox>> made;
    std::function<void(const char*)> onCall;  // set before start

    // Declared after the fixtures, so even without the explicit resets they would be destroyed
    // before the broker and bus.
    std::unique_ptr<configuration::Handler> config;
    std::unique_ptr<dbus::Service> service;
    std::unique_ptr<Handler> registry;

private:
    std::unique_ptr<notification::Client> notification_;
    std::unique_ptr<serial::Client> serial_;
    std::unique_ptr<mqtt::Client> mqtt_;
    std::unique_ptr<mqtt::Client> watcher_;
    std::unique_ptr<mqtt::Subscription> sub_;
    std::mutex mutex_;
    // Every GDRs message received on kValuesTopic, oldest first.
    std::vector<gdr::GDRs> values_;
};

// closed_ is set before the hook runs, and the hook runs outside the driver's lock. A snapshot
// taken at Close therefore shows the line still unreleased.
void FakeWallbox::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    rig_.hook("Close");
}

// The hook fires before the scripted result is returned. The add test uses it to show that the
// line was bound before the driver was probed.
Error FakeWallbox::Connect() {
    rig_.hook("Connect");
    std::lock_guard lock(mutex_);
    return script_.connect;
}

// A scripted failure returns before any field changes. On success only the label, slave address
// and interface are copied, mirroring what the registry asks of a real driver.
Error FakeWallbox::Update(const EVSEConfig& cfg) {
    rig_.hook("Update");
    std::lock_guard lock(mutex_);
    if (script_.update) return script_.update;
    cfg_.Label = cfg.Label;
    cfg_.SlaveAddr = cfg.SlaveAddr;
    cfg_.ModbusInterface = cfg.ModbusInterface;
    return {};
}

// A response without a body reads as an empty string, so 204 answers compare like any other.
std::string body(const rest::Response& r) { return r.Body.value_or(""); }

// The registry's D-Bus object path and interface. The five-second timeout bounds each call if the
// service hangs.
dbus::Target setpointTarget() {
    return {kBusName, "/com/vela_group/vela_kor/evse_abl1",
            "com.vela_group.vela_kor.evse_abl1.MaxChargingCurrent", 5s};
}

// The same current on all three phases with every phase enabled; only the error is returned, empty
// on success.
Error setpoint(const std::string& uuid, uint64_t ma) {
    return dbus::Call<>(setpointTarget(), "SetMaxChargingCurrent", uuid, ma, ma, ma, true, true,
                        true)
        .error();
}

TEST(EvseRegistryRules, SlaveAddressesAndLabels) {
    struct Case {
        const char* text;
        std::optional<uint8_t> id;
    };
    // Accepted addresses are decimal 1 to 247, and leading zeros parse, so "01" gives 1. Zero,
    // 248, signs, spaces, trailing characters, empty text and a number too long for any integer
    // are refused.
    for (const Case& c : {Case{"1", 1},
                          {"01", 1},
                          {"247", 247},
                          {"0", {}},
                          {"248", {}},
                          {"-1", {}},
                          {"+1", {}},
                          {" 1", {}},
                          {"1a", {}},
                          {"", {}},
                          {"99999999999999999999", {}}}) {
        EXPECT_EQ(ParseSlaveAddress(c.text), c.id) << c.text;
    }
    // Labels hold 1 to 20 characters, counted as characters rather than bytes. Twenty two-byte
    // letters make 40 bytes and pass; a twenty-first letter fails.
    EXPECT_FALSE(ValidLabel(""));
    EXPECT_TRUE(ValidLabel("a"));
    EXPECT_TRUE(ValidLabel(std::string(20, 'x')));
    EXPECT_FALSE(ValidLabel(std::string(21, 'x')));
    std::string twoByte;
    for (int i = 0; i < 20; ++i) twoByte += "\xC3\xBC";  // ü
    EXPECT_TRUE(ValidLabel(twoByte));
    EXPECT_FALSE(ValidLabel(twoByte + "\xC3\xBC"));
}

TEST(EvseRegistry, StartRegistersConfiguredWallboxesAndClosesThoseItDrops) {
    testsupport::StderrCapture log;
    Rig rig;
    rig.scripts["Refused"].connect = Error(kVendorNotAllowed);
    rig.scripts["Silent"].connect = Error("timeout");
    rig.scripts["Silent"].details = Error("timeout");
    // Traced case by case: "a" appears twice and the later record replaces the earlier. "b" is
    // refused by its wallbox and dropped. "c" fails to connect but stays registered. "d" and "e"
    // carry invalid addresses and are refused before any driver is built, so four drivers are
    // made.
    rig.start({wallbox("a", "First", "1"), wallbox("b", "Refused", "2"),
               wallbox("c", "Silent", "3"), wallbox("d", "Broadcast", "0"),
               wallbox("e", "Wrapped", "256", "APP2"), wallbox("a", "Second", "4")});

    // The uuids come out as "a", "c", in uuid order. The later record of "a" wins, and "b", whose
    // connect was refused, is absent.
    auto set = rig.registry->GetEVSEs();
    std::vector<std::string> ids;
    for (const auto& [uuid, evse] : *set) ids.push_back(uuid);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(rig.registry->GetEVSE("a")->GetConfig().Label, "Second");
    EXPECT_EQ(rig.registry->GetEVSE("b"), nullptr);

    // Broadcast addresses never reach a driver; dropped and replaced ones
    // are closed, registered ones are not.
    ASSERT_EQ(rig.made.size(), 4U);
    EXPECT_TRUE(rig.made[0]->closed());   // First, replaced by Second
    EXPECT_TRUE(rig.made[1]->closed());   // Refused
    EXPECT_FALSE(rig.made[2]->closed());  // Silent
    EXPECT_FALSE(rig.made[3]->closed());  // Second
    EXPECT_EQ(log.countLine("abl EVSE connect failed: Vendor not allowed"), 1U);
    EXPECT_EQ(log.countLine("abl EVSE connect failed: timeout"), 1U);
    EXPECT_EQ(log.countLine("abl EVSE: initial GetDetails failed:  timeout"), 1U);
    EXPECT_EQ(log.countPrefix("EVSE d refused: slave address 0 is the broadcast address"), 1U);
    EXPECT_EQ(log.countPrefix("EVSE e refused: slave address 256"), 1U);
    // Nothing is bound at start.
    EXPECT_TRUE(rig.calls("BindInterface").empty());

    // The registry closes its wallboxes when it goes.
    rig.registry.reset();
    EXPECT_TRUE(rig.made[2]->closed());
    EXPECT_TRUE(rig.made[3]->closed());
}

TEST(EvseRegistry, WithoutWallboxesAnEmptyMessageEverySecondAndNoLight) {
    Rig rig;
    // With no records, each poll still publishes a message with no records and an empty
    // config_uuid. No light is set, since no interface is in use.
    rig.start({});
    for (int i = 0; i < 3; ++i) {
        auto m = rig.poll();
        EXPECT_TRUE(m.gdrs.empty());
        EXPECT_EQ(m.config_uuid, "");
    }
    EXPECT_TRUE(rig.calls("SetOperState").empty());
}

TEST(EvseRegistry, PollPublishesEverySecondWithStatusAndStoredSerial) {
    Rig rig;
    rig.scripts["Charging"].state = StateCharging;
    // Tracing the values: the first five map to OBIS codes 31.4, 51.4, 71.4, 1.4 and 1.8. The
    // sixth and seventh appear as evse_session_duration 3600 and evse_hw_imax 32000.
    rig.scripts["Charging"].values = {16000, 8100, 8000, 10488000, 3496000, 3600, 32000, 0, 0, 0};
    rig.scripts["Broken"].state = StateError;
    rig.scripts["Broken"].details = Error("no answer");
    // Atomic because the registry's poll thread calls clockValid while the test thread flips it.
    std::atomic<bool> valid = true;
    rig.start({wallbox("a", "Charging", "1"), wallbox("b", "Broken", "2")},
              [&] { return valid.load(); });
    auto m = rig.poll();
    ASSERT_EQ(m.gdrs.size(), 2U);
    const gdr::GDR& a = *m.gdrs.at("a");
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(a.status, gdr::Status::STATUS_OK);
    EXPECT_EQ(gdr::TimestampToTime(*a.timestamp), rig.clock.wallNow());
    auto code = [](uint8_t c, uint8_t d) { return gdr::OBISCode{1, 0, c, d, 0, 255}.Encode(); };
    EXPECT_EQ(a.values, (gdr::ValuesMap{{code(31, 4), 16000},
                                        {code(51, 4), 8100},
                                        {code(71, 4), 8000},
                                        {code(1, 4), 10488000},
                                        {code(1, 8), 3496000}}));
    auto flex = [&](const gdr::GDR& g, const char* name) { return *g.flexValues.at(name); };
    EXPECT_EQ(flex(a, "evse_status").int_value, 10);
    EXPECT_EQ(flex(a, "evse_session_duration").int_value, 3600);
    EXPECT_EQ(flex(a, "evse_hw_imax").int_value, 32000);
    EXPECT_EQ(flex(a, "evse_serial"), (gdr::FlexValue{0, "2W22000000001"}));
    EXPECT_EQ(a.flexValues.size(), 7U);
    const gdr::GDR& b = *m.gdrs.at("b");
    EXPECT_EQ(b.status, gdr::Status::STATUS_ERROR);
    EXPECT_EQ(flex(b, "evse_serial"), (gdr::FlexValue{0, ""}));  // never read

    // An untrusted clock makes every ok record a warning, errors stay.
    valid = false;
    m = rig.poll();
    EXPECT_EQ(m.gdrs.at("a")->status, gdr::Status::STATUS_WARNING);
    EXPECT_EQ(m.gdrs.at("b")->status, gdr::Status::STATUS_ERROR);

    // Once a day the manufacturer data is read again; a failure keeps the
    // serial last read.
    rig.wallboxOf("a")->set([](Script& s) { s.details = Details{"NEW", "", "", ""}; });
    rig.wallboxOf("b")->set([](Script& s) { s.details = Details{"FIRST", "", "", ""}; });
    const int aBefore = rig.wallboxOf("a")->detailsReads();
    const int bBefore = rig.wallboxOf("b")->detailsReads();
    // Waits until the loop sleeps, then jumps a day so the daily details refresh runs. b's counter
    // is awaited because its change shows the refresh happened; a must then have been read exactly
    // once more.
    ASSERT_TRUE(rig.clock.awaitSleepers(1));
    rig.clock.advance(24h);
    ASSERT_TRUE(waitFor([&] { return rig.wallboxOf("b")->detailsReads() > bBefore; }));
    EXPECT_EQ(rig.wallboxOf("a")->detailsReads(), aBefore + 1);
    // b now fails, yet the next poll still publishes FIRST, the serial from the refresh. Polls
    // themselves do not read details.
    rig.wallboxOf("b")->set([](Script& s) { s.details = Error("gone"); });
    m = rig.poll();
    EXPECT_EQ(m.gdrs.at("a")->flexValues.at("evse_serial")->string_value, "NEW");
    EXPECT_EQ(m.gdrs.at("b")->flexValues.at("evse_serial")->string_value, "FIRST");
}

TEST(EvseRegistry, EachInterfaceLightShowsItsOwnWallboxes) {
    Rig rig;
    rig.scripts["Failing"].state = StateNoCommunication;
    rig.scripts["Charging"].state = StateCharging;
    rig.scripts["Idle"].state = StateOther;
    // APP1 holds a connected and a non-communicating wallbox; APP2 holds a charging one and one in
    // StateOther. Each interface gets its own SetOperState.
    rig.start({wallbox("a", "Connected", "1"), wallbox("b", "Failing", "2"),
               wallbox("c", "Charging", "3", "APP2"), wallbox("d", "Idle", "4", "APP2")});
    rig.poll();
    // After the first light calls arrive, two more polls with no state change must add no further
    // call.
    ASSERT_TRUE(waitFor([&] { return rig.serialCalls().size() >= 2; }));
    rig.poll();
    rig.poll();
    EXPECT_EQ(rig.serialCalls(),
              (std::vector<std::string>{"SetOperState APP1 4", "SetOperState APP2 2"}));

    // The last wallbox with a state leaves APP2: only APP2 changes.
    ASSERT_EQ(rig.call(&Handler::DeleteEVSEHTTP, "c").Status, 204);
    rig.wallboxOf("b")->set([](Script& s) { s.state = StateError; });
    rig.poll();
    ASSERT_TRUE(waitFor([&] { return rig.serialCalls().size() >= 4; }));
    // APP2 still has a wallbox, whose state tells nothing: dark.
    auto calls = rig.serialCalls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
              (std::vector<std::string>{"SetOperState APP1 5", "SetOperState APP2 0"}));

    // An interface that lost its last wallbox goes dark; a failed call is
    // logged and not repeated while nothing changes.
    rig.standin.setBehaviour("SetOperState", "fail", "light broken");
    ASSERT_EQ(rig.call(&Handler::DeleteEVSEHTTP, "a").Status, 204);
    ASSERT_EQ(rig.call(&Handler::DeleteEVSEHTTP, "b").Status, 204);
    // The capture starts after the deletions. The two polls then show that one failing
    // SetOperState on APP1 is logged once and not retried while nothing changes.
    testsupport::StderrCapture log;
    rig.poll();
    rig.poll();
    EXPECT_EQ(log.countLine("SetOperState: Sending status for serial LED failed:  light broken"),
              1U);
    calls = rig.serialCalls();
    ASSERT_GE(calls.size(), 2U);
    EXPECT_EQ(calls.back(), "SetOperState APP1 0");
    // No light call may name an empty interface, which would show as a double space in the
    // formatted call.
    for (const auto& c : calls) EXPECT_EQ(c.find("  "), std::string::npos) << "no interface: " << c;
}

TEST(EvseRegistry, InvalidInputIsRefusedBeforeAnySideEffect) {
    Rig rig;
    rig.start({wallbox("a", "Garage", "1")});
    const size_t made = rig.made.size();
    const std::string listUUID = rig.savedConfig().UUID;
    struct Case {
        const char* body;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {R"({"label":"Yard","slave_addr":"01","modbus_interface":"APP1"})", 409, kResourceExists},
        {R"({"label":"","slave_addr":"2","modbus_interface":"APP1"})", 400, kInvalidLabel},
        {R"({"label":"123456789012345678901","slave_addr":"2","modbus_interface":"APP1"})", 400,
         kInvalidLabel},
        {R"({"label":"Yard","slave_addr":"2"})", 400, kNoAddress},
        {R"({"label":"Yard","slave_addr":"2","ip":"10.0.0.7"})", 400, kNoIPDriver},
        {R"({"label":"Yard","slave_addr":"2","ip":"10.0.0.7","modbus_interface":"APP1"})", 400,
         kNoIPDriver},
        {R"({"label":"Yard","slave_addr":"2","modbus_interface":"APP3"})", 400,
         "Invalid Modbus interface: APP3"},
        {R"({"label":"Yard","slave_addr":"2","modbus_interface":"app1"})", 400,
         "Invalid Modbus interface: app1"},
        {R"({"label":"Yard","slave_addr":"0","modbus_interface":"APP1"})", 400,
         kInvalidSlaveAddress},
        {R"({"label":"Yard","slave_addr":"248","modbus_interface":"APP1"})", 400,
         kInvalidSlaveAddress},
        {R"({"label":"Yard","slave_addr":"x","modbus_interface":"APP1"})", 400,
         kInvalidSlaveAddress},
        {R"({"label":"Yard","slave_addr":2,"modbus_interface":"APP1"})", 400,
         "json: cannot unmarshal number into field slave_addr of type string"},
        {R"([1])", 400, "json: cannot unmarshal array into value of type struct"},
        {R"({"label":)", 400, ""},
    };
    // Each invalid body gets its status and a JSON string body; only the truncated JSON is not
    // checked for text. Every answer is application/json.
    for (const Case& c : cases) {
        auto r = rig.call(&Handler::AddEVSEHTTP, {}, c.body);
        EXPECT_EQ(r.Status, c.status) << c.body;
        if (!c.text.empty()) {
            EXPECT_EQ(body(r), json(c.text).dump()) << c.body;
        }
        EXPECT_EQ(r.ContentType, "application/json");
    }
    // The same checks guard a change.
    auto put = [&](const char* b) { return rig.call(&Handler::UpdateEVSEHTTP, "a", b); };
    EXPECT_EQ(body(put(R"({"label":"Garage","slave_addr":"0","modbus_interface":"APP1"})")),
              json(kInvalidSlaveAddress).dump());
    EXPECT_EQ(body(put(R"({"label":"Garage","slave_addr":"1","modbus_interface":""})")),
              json("Invalid Modbus interface: ").dump());
    // An unknown uuid gets 404 even with a body lacking its address, so the lookup happens before
    // the body is checked.
    EXPECT_EQ(rig.call(&Handler::UpdateEVSEHTTP, "zz", R"({"label":"G"})").Status, 404);
    // The path uuid is decoded, so "a%2Fb" is reported as "a/b".
    EXPECT_EQ(body(rig.call(&Handler::GetEVSEConfigHTTP, "a%2Fb")),
              json("Resource not found: a/b").dump());

    // None of the refused requests built a driver, bound a line, saved the list or changed "a".
    EXPECT_EQ(rig.made.size(), made);
    EXPECT_TRUE(rig.serialCalls().empty());
    EXPECT_EQ(rig.savedConfig().UUID, listUUID);
    EXPECT_EQ(rig.registry->GetEVSE("a")->GetConfig().SlaveAddr, "1");
}

TEST(EvseRegistry, AddBindsBeforeOpeningAndRegistersNothingItCannotKeep) {
    Rig rig;
    std::vector<std::string> atConnect;
    rig.onCall = [&](const char* what) {
        if (std::string_view(what) == "Connect") atConnect = rig.serialCalls();
    };
    rig.scripts["Foreign"].connect = Error(kVendorNotAllowed);
    rig.scripts["Silent"].connect = Error("no answer from slave 3");
    rig.start({});

    // A failing bind registers, opens and saves nothing.
    rig.standin.setBehaviour("BindInterface", "fail", "busy");
    // The failing bind is answered 400 with kUnableToBind. No driver is made, nothing is
    // registered, and the list UUID stays "list-0".
    auto r = rig.call(&Handler::AddEVSEHTTP, {},
                      R"({"label":"Garage","slave_addr":"1","modbus_interface":"APP1"})");
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(body(r), json(kUnableToBind).dump());
    EXPECT_TRUE(rig.made.empty());
    EXPECT_TRUE(rig.registry->GetEVSEs()->empty());
    EXPECT_EQ(rig.savedConfig().UUID, "list-0");
    rig.standin.setBehaviour("BindInterface", "ok");

    // A foreign wallbox: bound, probed, refused; the line is handed back.
    r = rig.call(&Handler::AddEVSEHTTP, {},
                 R"({"label":"Foreign","slave_addr":"1","modbus_interface":"APP1"})");
    EXPECT_EQ(r.Status, 502);
    EXPECT_EQ(body(r), json(kVendorNotAllowed).dump());
    // Two binds precede the probe: the failed attempt above still counts as a call, and this
    // request bound APP1 again before Connect.
    EXPECT_EQ(atConnect, (std::vector<std::string>{"BindInterface APP1", "BindInterface APP1"}));
    ASSERT_EQ(rig.made.size(), 1U);
    EXPECT_TRUE(rig.made[0]->closed());
    EXPECT_EQ(rig.serialCalls().back(), "UnbindInterface APP1");
    EXPECT_TRUE(rig.registry->GetEVSEs()->empty());
    EXPECT_EQ(rig.savedConfig().UUID, "list-0");

    // Accepted: a new uuid (whatever the body said), the time of the change,
    // its serial number at once, the list saved.
    r = rig.call(&Handler::AddEVSEHTTP, {},
                 R"({"uuid":"mine","label":"Garage","slave_addr":"01","modbus_interface":"APP1",
                     "phase_rotation":{"PhaseL1":2,"PhaseL2":0,"PhaseL3":1}})");
    ASSERT_EQ(r.Status, 200) << body(r);
    EVSEConfig added;
    ASSERT_FALSE(config::Unmarshal(body(r), added));
    // A 36-character uuid is generated and the "mine" from the body is ignored. The slave address
    // keeps the spelling "01" as sent.
    EXPECT_EQ(added.UUID.size(), 36U);
    EXPECT_EQ(added.SlaveAddr, "01");
    EXPECT_EQ(added.PhaseRotation, (configuration::PhaseMapping{2, 0, 1}));
    // LastChange is the fake clock's wall time in whole seconds.
    EXPECT_EQ(added.LastChange.Seconds, std::chrono::duration_cast<std::chrono::seconds>(
                                            rig.clock.wallNow().time_since_epoch())
                                            .count());
    // The accepted wallbox's details are read once at the add. The first poll then publishes its
    // serial.
    EXPECT_EQ(rig.made[1]->detailsReads(), 1);
    auto saved = rig.savedConfig();
    EXPECT_NE(saved.UUID, "list-0");
    ASSERT_EQ(saved.EVSE.size(), 1U);
    EXPECT_EQ(saved.EVSE[0].UUID, added.UUID);
    auto m = rig.poll();
    EXPECT_EQ(m.gdrs.at(added.UUID)->flexValues.at("evse_serial")->string_value, "2W22000000001");

    // The same slave in another spelling, and a body naming that uuid.
    r = rig.call(&Handler::AddEVSEHTTP, {},
                 R"({"label":"Again","slave_addr":"1","modbus_interface":"APP1"})");
    // "1" and "01" are the same slave on APP1, so this is a duplicate. So is a body that names an
    // existing uuid, even with a different label.
    EXPECT_EQ(r.Status, 409);
    r = rig.call(&Handler::AddEVSEHTTP, {},
                 R"({"uuid":")" + added.UUID +
                     R"(","label":"Again","slave_addr":"1","modbus_interface":"APP1"})");
    EXPECT_EQ(r.Status, 409);

    // A wallbox that does not answer: 502, yet registered and saved; its
    // line is bound already, so nothing is bound again.
    const size_t binds = rig.calls("BindInterface").size();
    r = rig.call(&Handler::AddEVSEHTTP, {},
                 R"({"label":"Silent","slave_addr":"3","modbus_interface":"APP1"})");
    EXPECT_EQ(r.Status, 502);
    EXPECT_EQ(body(r), json("no answer from slave 3").dump());
    EXPECT_EQ(rig.calls("BindInterface").size(), binds);
    EXPECT_EQ(rig.registry->GetEVSEs()->size(), 2U);
    EXPECT_EQ(rig.savedConfig().EVSE.size(), 2U);
    EXPECT_EQ(rig.made.back()->detailsReads(), 0);
}

TEST(EvseRegistry, ChangeBindsTheNewLineFirstAndRestoresOnFailure) {
    Rig rig;
    std::vector<std::string> atUpdate;
    rig.onCall = [&](const char* what) {
        if (std::string_view(what) == "Update") atUpdate = rig.serialCalls();
    };
    rig.start({wallbox("a", "Garage", "1"), wallbox("b", "Yard", "2")});
    const std::string list0 = rig.savedConfig().UUID;

    // The update fails: the line bound for it is handed back; the label that
    // the wallbox may have taken is saved.
    rig.wallboxOf("a")->set([](Script& s) { s.update = Error("probe failed"); });
    auto r = rig.call(&Handler::UpdateEVSEHTTP, "a",
                      R"({"label":"Garage","slave_addr":"1","modbus_interface":"APP2"})");
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(body(r), json("probe failed").dump());
    // The new line was bound before Update reached the driver. After the failure APP2 was released
    // again, while APP1, still used by a and b, was left alone.
    EXPECT_EQ(atUpdate, (std::vector<std::string>{"BindInterface APP2"}));
    EXPECT_EQ(rig.serialCalls(),
              (std::vector<std::string>{"BindInterface APP2", "UnbindInterface APP2"}));
    EXPECT_EQ(rig.savedConfig().UUID, list0);

    // A new line that cannot be bound: nothing changes.
    rig.wallboxOf("a")->set([](Script& s) { s.update = {}; });
    rig.standin.setBehaviour("BindInterface", "fail", "taken");
    r = rig.call(&Handler::UpdateEVSEHTTP, "a",
                 R"({"label":"Garage","slave_addr":"1","modbus_interface":"APP2"})");
    EXPECT_EQ(body(r), json(kUnableToBind).dump());
    // With the bind refused, the update is answered with kUnableToBind and a stays on APP1.
    EXPECT_EQ(rig.registry->GetEVSE("a")->GetConfig().ModbusInterface, "APP1");
    rig.standin.setBehaviour("BindInterface", "ok");

    // Moved: bind new, update, release old only when nobody else uses it.
    // The body names no uuid: the addressed wallbox is not its own duplicate.
    atUpdate.clear();
    r = rig.call(&Handler::UpdateEVSEHTTP, "a",
                 R"({"label":"Garage","slave_addr":"1","modbus_interface":"APP2"})");
    ASSERT_EQ(r.Status, 200) << body(r);
    // APP2 was bound before Update ran. APP1 stayed bound because b still uses it.
    EXPECT_EQ(atUpdate.back(), "BindInterface APP2");
    EXPECT_EQ(rig.serialCalls().back(), "BindInterface APP2");  // b still on APP1
    r = rig.call(&Handler::UpdateEVSEHTTP, "b",
                 R"({"uuid":"b","label":"Yard","slave_addr":"2","modbus_interface":"APP2"})");
    ASSERT_EQ(r.Status, 200) << body(r);
    auto calls = rig.serialCalls();
    // Moving b needs no new bind, since a already holds APP2. Only the release of APP1, now
    // unused, follows. That makes three binds of APP2 in all: the failed update, the refused bind
    // and a's move.
    EXPECT_EQ(calls.back(), "UnbindInterface APP1");
    EXPECT_EQ(calls[calls.size() - 2], "BindInterface APP2") << "APP2 was bound by a";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "BindInterface APP2"), 3);
    auto saved = rig.savedConfig();
    EXPECT_NE(saved.UUID, list0);
    for (const auto& e : saved.EVSE) EXPECT_EQ(e.ModbusInterface, "APP2");

    // Both on APP2, so moving onto a's slave is a duplicate.
    r = rig.call(&Handler::UpdateEVSEHTTP, "b",
                 R"({"label":"Yard","slave_addr":"001","modbus_interface":"APP2"})");
    // "001" parses to slave 1, a's address on APP2, so the move is a duplicate.
    EXPECT_EQ(r.Status, 409);
}

TEST(EvseRegistry, DeleteClosesTheWallboxBeforeItReleasesTheLine) {
    Rig rig;
    std::vector<std::string> atClose;
    rig.onCall = [&](const char* what) {
        if (std::string_view(what) == "Close") atClose = rig.serialCalls();
    };
    rig.start({wallbox("a", "Garage", "1"), wallbox("b", "Yard", "2")});
    // Deleting "a" releases nothing, because b still uses APP1.
    EXPECT_EQ(rig.call(&Handler::DeleteEVSEHTTP, "a").Status, 204);
    EXPECT_TRUE(rig.serialCalls().empty()) << "b still uses APP1";
    auto r = rig.call(&Handler::DeleteEVSEHTTP, "b");
    EXPECT_EQ(r.Status, 204);
    EXPECT_FALSE(r.Body);
    // Nothing had been released when b's driver closed. The release of APP1 came only after Close,
    // and the 204 answer carries no body.
    EXPECT_TRUE(atClose.empty());
    EXPECT_EQ(rig.serialCalls(), (std::vector<std::string>{"UnbindInterface APP1"}));
    EXPECT_TRUE(rig.savedConfig().EVSE.empty());
    EXPECT_EQ(body(rig.call(&Handler::DeleteEVSEHTTP, "b")), json("Resource not found: b").dump());

    // A failing release is logged; the deletion stands.
    rig.standin.setBehaviour("UnbindInterface", "fail", "no");
    // The add binds APP2. The later release fails, yet the deletion is answered 204 and the
    // registry is left empty.
    ASSERT_EQ(rig.call(&Handler::AddEVSEHTTP, {},
                       R"({"label":"New","slave_addr":"5","modbus_interface":"APP2"})")
                  .Status,
              200);
    const std::string uuid = rig.registry->GetEVSEs()->begin()->first;
    EXPECT_EQ(rig.call(&Handler::DeleteEVSEHTTP, uuid).Status, 204);
    EXPECT_TRUE(rig.registry->GetEVSEs()->empty());
}

TEST(EvseRegistry, ReadsListDetailsConfigurationAndInterfaces) {
    Rig rig;
    rig.scripts["Yard"].state = StateCharging;
    rig.start({wallbox("b", "Yard", "2", "APP2"), wallbox("a", "Garage", "1")});
    auto r = rig.call(&Handler::GetEVSEListHTTP);
    // The list comes out in uuid order, not file order. Each entry carries the driver's state and
    // the manufacturer name.
    EXPECT_EQ(body(r),
              R"([{"uuid":"a","label":"Garage","ip":"","slave_addr":"1","modbus_interface":"APP1",)"
              R"("state":12,"manufacturer":"abl"},{"uuid":"b","label":"Yard","ip":"",)"
              R"("slave_addr":"2","modbus_interface":"APP2","state":10,"manufacturer":"abl"}])");
    r = rig.call(&Handler::GetEVSEConfigHTTP, "a");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(json::parse(body(r))["label"], "Garage");
    r = rig.call(&Handler::GetEVSEDetailsHTTP, "a");
    EXPECT_EQ(
        body(r),
        R"({"serial":"2W22000000001","model":"","version":"V02.03","hardware":"PCBA 170725"})");
    rig.wallboxOf("a")->set([](Script& s) { s.details = Error("modbus: timeout"); });
    r = rig.call(&Handler::GetEVSEDetailsHTTP, "a");
    EXPECT_EQ(r.Status, 502);
    // A details failure is answered 502, with the driver's error after the "Could not get details:
    // " prefix.
    EXPECT_EQ(body(r), json("Could not get details: modbus: timeout").dump());
    EXPECT_EQ(rig.call(&Handler::GetEVSEDetailsHTTP, "x").Status, 404);

    // Only bound lines that our wallboxes use, and the free ones.
    r = rig.call(&Handler::GetSerialConfiguration);
    // Only interfaces that registered wallboxes use are listed. Neither is bound yet.
    EXPECT_EQ(body(r), R"({"APP1":"unbound","APP2":"unbound"})");
    // A client under the registry's own name binds APP1, which then reads "bound". A client under
    // another name takes APP2, which reads "unavailable".
    ASSERT_FALSE(serial::NewClient("evse-abl").value()->BindInterface("APP1", nullptr, false));
    ASSERT_FALSE(serial::NewClient("modem").value()->BindInterface("APP2", nullptr, false));
    r = rig.call(&Handler::GetSerialConfiguration);
    EXPECT_EQ(body(r), R"({"APP1":"bound","APP2":"unavailable"})");
    // b's release of APP2 fails because another client holds it. Even so, APP2 leaves the report
    // once no wallbox uses it.
    ASSERT_EQ(rig.call(&Handler::DeleteEVSEHTTP, "b").Status, 204);  // its release fails
    EXPECT_EQ(body(rig.call(&Handler::GetSerialConfiguration)), R"({"APP1":"bound"})");
    rig.standin.setBehaviour("ListInterfaces", "fail", "gone");
    r = rig.call(&Handler::GetSerialConfiguration);
    // When the interface listing fails, the route answers 500 with no body.
    EXPECT_EQ(r.Status, 500);
    EXPECT_FALSE(r.Body);

    ASSERT_EQ(rig.call(&Handler::DeleteEVSEHTTP, "a").Status, 204);
    EXPECT_EQ(body(rig.call(&Handler::GetEVSEListHTTP)), "[]");
}

TEST(EvseRegistry, SetpointsOverDBus) {
    Rig rig;
    rig.scripts["Broken"].setpoint = Error("modbus: exception 4");
    rig.start({wallbox("a", "Garage", "1"), wallbox("b", "Broken", "2")});
    // Each phase current and enable reaches the driver as sent.
    EXPECT_FALSE(dbus::Call<>(setpointTarget(), "SetMaxChargingCurrent", std::string("a"),
                              uint64_t{16000}, uint64_t{10000}, uint64_t{13000}, true, false, true)
                     .error());
    EXPECT_EQ(rig.wallboxOf("a")->setpoints,
              (std::vector<FakeWallbox::Setpoint>{{16000, 10000, 13000, true, false, true}}));
    // A driver's error message is returned to the D-Bus caller unchanged; an unknown uuid gets
    // kEVSENotFound.
    EXPECT_EQ(setpoint("b", 6000).message(), "modbus: exception 4");
    EXPECT_EQ(setpoint("x", 6000).message(), kEVSENotFound);
    // The state argument is 2^32 + 14, yet the driver records 14, so only the low 32 bits reach
    // it.
    EXPECT_FALSE(dbus::Call<>(setpointTarget(), "SetStateOverride", std::string("a"), true,
                              (uint64_t{1} << 32) + 14)
                     .error());
    EXPECT_EQ(rig.wallboxOf("a")->overrides, (std::vector<std::pair<bool, State>>{{true, 14}}));
    EXPECT_EQ(
        dbus::Call<>(setpointTarget(), "SetStateOverride", std::string("x"), false, uint64_t{0})
            .error()
            .message(),
        kEVSENotFound);

    // After the registry, the object refuses calls instead of reaching it.
    rig.registry.reset();
    // The D-Bus object outlives the registry, and once the registry is gone it answers calls with
    // "service stopped".
    EXPECT_EQ(setpoint("a", 6000).message(), "service stopped");
}

// Binding and publishing wait on peers; setpoints, lists and polls must go on
// meanwhile.
TEST(EvseRegistry, NoPeerWaitHoldsTheRegistry) {
    Rig rig;
    rig.start({wallbox("a", "Garage", "1")});

    // The bind stalls inside the standin. The waits below prove that a setpoint, a list request
    // and a poll all complete while the add is blocked.
    rig.standin.setBehaviour("BindInterface", "stall");
    auto add = std::async(std::launch::async, [&] {
        return rig.call(&Handler::AddEVSEHTTP, {},
                        R"({"label":"Yard","slave_addr":"2","modbus_interface":"APP2"})");
    });
    ASSERT_TRUE(waitFor([&] { return rig.calls("BindInterface").size() == 1; }));
    EXPECT_FALSE(setpoint("a", 6000));
    EXPECT_EQ(rig.call(&Handler::GetEVSEListHTTP).Status, 200);
    rig.poll();
    rig.standin.release();
    // Once the standin releases the stalled bind, the add is answered 400.
    EXPECT_EQ(add.get().Status, 400);

    // A broker that takes the message and never acknowledges it: the change
    // is answered and saved while the description waits for the broker.
    ::kill(rig.broker.pid(), SIGSTOP);
    auto r = rig.call(&Handler::UpdateEVSEHTTP, "a",
                      R"({"label":"Carport","slave_addr":"1","modbus_interface":"APP1"})");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(rig.savedConfig().EVSE.at(0).Label, "Carport");
    EXPECT_FALSE(setpoint("a", 7000));
    EXPECT_EQ(rig.call(&Handler::GetEVSEConfigHTTP, "a").Status, 200);
    ::kill(rig.broker.pid(), SIGCONT);

    // A broker that is gone: the change does not wait for it at all.
    rig.broker.stop();
    auto put = std::async(std::launch::async, [&] {
        return rig.call(&Handler::UpdateEVSEHTTP, "a",
                        R"({"label":"Garage","slave_addr":"1","modbus_interface":"APP1"})");
    });
    // With the broker stopped, the update must be answered within five seconds.
    EXPECT_EQ(put.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(put.get().Status, 200);
    EXPECT_FALSE(setpoint("a", 8000));
}

}  // namespace
}  // namespace kor::evse::evsehandler
