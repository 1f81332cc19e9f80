#include "kor/evse/configuration/handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kor/config/config.hpp"
#include "kor/config/json.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::evse::configuration {
namespace {

using testsupport::readFile;
using testsupport::StderrCapture;
using testsupport::waitFor;

constexpr const char* kTopic = "gdr/local/config/abl/evse";

EVSEConfig wallbox(std::string uuid, std::string label, std::string slave,
                   std::string iface = "APP1") {
    EVSEConfig e;
    e.UUID = std::move(uuid);
    e.Label = std::move(label);
    e.SlaveAddr = std::move(slave);
    e.ModbusInterface = std::move(iface);
    e.LastChange = Time{.Seconds = 1714557600, .Nanos = 5};
    e.PhaseRotation = {1, 2, 0};
    return e;
}

std::vector<EVSEConfig> list(std::initializer_list<EVSEConfig> l) { return l; }

TEST(EvseConfigChange, OnlyIdentityLabelAddressAndInterfaceCount) {
    const EVSEConfig a = wallbox("a", "Garage", "1");
    const EVSEConfig b = wallbox("b", "Yard", "2", "APP2");
    auto with = [](EVSEConfig e, auto change) {
        change(e);
        return e;
    };
    struct Case {
        const char* name;
        std::vector<EVSEConfig> oldList, newList;
        bool changed;
    };
    const Case cases[] = {
        {"same", list({a, b}), list({a, b}), false},
        {"other order", list({a, b}), list({b, a}), false},
        {"both empty", {}, {}, false},
        {"time and rotation", list({a}),
         list({with(a,
                    [](EVSEConfig& e) {
                        e.LastChange = Time{};
                        e.PhaseRotation = {};
                    })}),
         false},
        {"added", list({a}), list({a, b}), true},
        {"deleted", list({a, b}), list({a}), true},
        {"last deleted", list({a}), {}, true},
        {"label", list({a}), list({with(a, [](EVSEConfig& e) { e.Label = "Carport"; })}), true},
        {"ip", list({a}), list({with(a, [](EVSEConfig& e) { e.IP = "10.0.0.9"; })}), true},
        {"slave", list({a}), list({with(a, [](EVSEConfig& e) { e.SlaveAddr = "01"; })}), true},
        {"interface", list({a}), list({with(a, [](EVSEConfig& e) { e.ModbusInterface = "APP2"; })}),
         true},
        {"uuid", list({a}), list({with(a, [](EVSEConfig& e) { e.UUID = "c"; })}), true},
        // Same length, every old record found: a duplicate hides a new one.
        {"duplicate", list({a, a}), list({a, b}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HasConfigChanged(c.oldList, c.newList), c.changed) << c.name;
    }

    const std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36U);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_NE(NewUUID(), u);
}

// Every message on the topic, in order.
class Observer {
public:
    Observer(const testsupport::MosquittoBroker& broker, const std::string& id)
        : client_(mqtt::NewClient(broker.host(), broker.port(), id)) {
        EXPECT_NE(client_, nullptr);
        auto s = client_->Subscribe(kTopic, [this](std::string_view, std::span<const uint8_t> p) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(p.begin(), p.end());
        });
        EXPECT_TRUE(s) << s.error().message();
        if (s) sub_ = std::move(s).value();
    }
    ~Observer() {
        sub_.reset();
        if (client_) client_->Close();
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    // The n-th message (from 0), decoded; waits for it.
    gdr::GCRs at(size_t n) {
        gdr::GCRs m;
        if (!waitFor([&] { return count() > n; })) {
            ADD_FAILURE() << "no message " << n;
            return m;
        }
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(m.Decode(messages_[n]));
        return m;
    }

private:
    std::unique_ptr<mqtt::Client> client_;
    std::unique_ptr<mqtt::Subscription> sub_;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> messages_;
};

class EvseConfigHandler : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log::InitLogger("debug", true);
        bus = new testsupport::PrivateBus();
    }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }

    void SetUp() override {
        standin = std::make_unique<testsupport::PlatformStandin>();
        auto n = notification::NewClient("evse-abl");
        ASSERT_TRUE(n) << n.error().message();
        notifier = std::move(*n);
        client = mqtt::NewClient(broker.host(), broker.port(), "kor-app-evse-abl");
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        handler.reset();
        if (client) client->Close();
    }

    // The handler, publishing as the registry has it do once it has judged
    // the stored wallboxes.
    void start() {
        handler = NewHandler(path, *notifier, *client, "abl");
        handler->Withhold({});
    }

    // What a client connecting now receives: the retained message, if any.
    // (An empty list without identity encodes to no bytes, and a retained
    // message without bytes removes the retained one.)
    std::optional<gdr::GCRs> retained() {
        auto c =
            mqtt::NewClient(broker.host(), broker.port(), "late-" + std::to_string(++observers));
        EXPECT_NE(c, nullptr);
        if (!c) return std::nullopt;
        std::mutex mu;
        std::optional<std::vector<uint8_t>> got;
        bool probed = false;
        auto onTopic = [&](std::string_view, std::span<const uint8_t> p) {
            std::lock_guard lock(mu);
            got.emplace(p.begin(), p.end());
        };
        auto onProbe = [&](std::string_view, std::span<const uint8_t>) {
            std::lock_guard lock(mu);
            probed = true;
        };
        auto s1 = c->Subscribe(kTopic, onTopic);
        auto s2 = c->Subscribe("probe/late", onProbe);
        EXPECT_TRUE(s1 && s2);
        // The broker sends the retained message before it handles a later
        // publish of the same client.
        EXPECT_FALSE(c->PublishEmpty("probe/late", 1, false));
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard lock(mu);
            return probed;
        }));
        c->Close();
        if (!got) return std::nullopt;
        gdr::GCRs m;
        EXPECT_FALSE(m.Decode(*got));
        return m;
    }

    // The records are published on the handler's own thread: waits until a
    // client connecting finds the list of this identity retained (nullopt:
    // none retained), and returns what it found.
    std::optional<gdr::GCRs> awaitRetained(const std::optional<std::string>& identity) {
        std::optional<gdr::GCRs> r;
        EXPECT_TRUE(waitFor([&] {
            r = retained();
            return identity ? r && r->config_uuid == *identity : !r;
        })) << "retained: "
            << (r ? r->config_uuid : "none");
        return r;
    }

    std::vector<nlohmann::json> notifications() const {
        std::vector<nlohmann::json> out;
        for (const auto& line : standin->records()) {
            auto j = nlohmann::json::parse(line);
            if (j["method"] == "Send") out.push_back(j["args"]);
        }
        return out;
    }

    static inline testsupport::PrivateBus* bus = nullptr;
    testsupport::MosquittoBroker broker;
    std::unique_ptr<testsupport::PlatformStandin> standin;
    std::unique_ptr<notification::Client> notifier;
    std::unique_ptr<mqtt::Client> client;
    testsupport::TempDir dir{"kor-evse-config"};
    std::string path = (dir / "config.json").string();
    std::unique_ptr<Handler> handler;
    int observers = 0;
};

ino_t inode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(EvseConfigHandler, TheFileIsPublishedAsOneRetainedRecordPerWallbox) {
    // Written by hand: spaced, a record without "last_change", a uuid twice.
    const std::string text = R"({
  "evse": [
    {"uuid": "w1", "label": "Garage", "ip": "", "slave_addr": "1", "modbus_interface": "APP1",
     "last_change": "2024-05-01T10:00:00.5+02:00",
     "phase_rotation": {"PhaseL1": 1, "PhaseL2": 2, "PhaseL3": 0}},
    {"uuid": "w2", "label": "Yard", "slave_addr": "2", "modbus_interface": "APP2"},
    {"uuid": "w1", "label": "Garage, again", "slave_addr": "3", "modbus_interface": "APP1",
     "last_change": "2024-05-01T10:00:00.5+02:00"}
  ],
  "uuid": "list-1"
}
)";
    dir.write("config.json", text);
    const ino_t before = inode(path);
    start();
    EXPECT_EQ(handler->GetConfig().EVSE.size(), 3U);
    EXPECT_EQ(handler->GetConfig().UUID, "list-1");
    EXPECT_TRUE(handler->ListIsComplete());

    const auto r = awaitRetained("list-1");
    ASSERT_TRUE(r);
    const gdr::GCRs& m = *r;
    EXPECT_EQ(m.config_uuid, "list-1");
    ASSERT_EQ(m.gcrs.size(), 2U);
    const gdr::GCR& g = *m.gcrs.at("w1");
    EXPECT_EQ(g.id, "w1");
    EXPECT_EQ(g.label, "Garage, again");
    EXPECT_EQ(g.class_, gdr::Class::CLASS_CONSUMER);
    EXPECT_TRUE(g.sources.empty());
    std::vector<std::string> codes;
    for (uint64_t c : g.codes) codes.push_back(gdr::DecodeOBISCode(c).String());
    EXPECT_EQ(codes, (std::vector<std::string>{"1-0:1.4.0*255", "1-0:1.8.0*255", "1-0:31.4.0*255",
                                               "1-0:51.4.0*255", "1-0:71.4.0*255"}));
    EXPECT_EQ(g.devicetype, gdr::DeviceType::DEVICE_TYPE_ELECTRIC_VEHICLE);
    EXPECT_EQ(g.meta, (gdr::MetaMap{{"dbus_interface_name", "com.vela_group.vela_kor.evse_abl1"},
                                    {"dbus_path_name", "/com/vela_group/vela_kor/evse_abl1"},
                                    {"ip", ""},
                                    {"manufacturer", "abl"},
                                    {"slave_addr", "3"},
                                    {"modbus_interface", "APP1"}}));
    EXPECT_EQ(gdr::GetSeconds(g.timestamp.get()), 1714550400);
    EXPECT_EQ(gdr::GetNanos(g.timestamp.get()), 500000000);

    using FT = gdr::FlexValueType;
    using U = gdr::Unit;
    const std::map<std::string, gdr::FlexDefinition> flex = {
        {"evse_status", {"EVSE status", FT::FLEX_VALUE_TYPE_INTEGER, U::UNIT_UNKNOWN, 0}},
        {"evse_status_code", {"EVSE status code", FT::FLEX_VALUE_TYPE_INTEGER, U::UNIT_UNKNOWN, 0}},
        {"evse_session_duration",
         {"EVSE session duration", FT::FLEX_VALUE_TYPE_INTEGER, U::UNIT_SECOND, 0}},
        {"evse_hw_imax", {"EVSE hardware imax", FT::FLEX_VALUE_TYPE_INTEGER, U::UNIT_AMPERE, -3}},
        {"evse_serial", {"EVSE serial number", FT::FLEX_VALUE_TYPE_STRING, U::UNIT_UNKNOWN, 0}},
        {"evse_error_code", {"EVSE error code", FT::FLEX_VALUE_TYPE_INTEGER, U::UNIT_UNKNOWN, 0}},
        {"ev_imax_default",
         {"EVSE hardware imax no measurement", FT::FLEX_VALUE_TYPE_INTEGER, U::UNIT_AMPERE, -3}},
    };
    ASSERT_EQ(g.flexDefinitions.size(), flex.size());
    for (const auto& [name, def] : flex) {
        ASSERT_TRUE(g.flexDefinitions.count(name)) << name;
        EXPECT_EQ(*g.flexDefinitions.at(name), def) << name;
    }

    // No "last_change": the zero time.
    const gdr::GCR& y = *m.gcrs.at("w2");
    EXPECT_EQ(gdr::GetSeconds(y.timestamp.get()), -62135596800);
    EXPECT_EQ(gdr::GetNanos(y.timestamp.get()), 0);
    EXPECT_EQ(y.meta.at("modbus_interface"), "APP2");

    // The file holds the list: it is not rewritten at the end.
    handler.reset();
    EXPECT_EQ(readFile(path), text);
    EXPECT_EQ(inode(path), before);
}

TEST_F(EvseConfigHandler, ChangesGetANewIdentityAndReplaceTheRetainedRecords) {
    // A retained list from an earlier run: the empty list without identity
    // published at start replaces it. Seen live, it comes after the old one
    // once the handler's publisher has run.
    {
        gdr::GCRs old;
        old.config_uuid = "old";
        ASSERT_FALSE(client->Publish(kTopic, 2, true, old));
    }
    Observer live(broker, "live");
    ASSERT_EQ(live.at(0).config_uuid, "old");
    start();
    const gdr::GCRs atStart = live.at(1);
    EXPECT_EQ(atStart.config_uuid, "");
    EXPECT_TRUE(atStart.gcrs.empty());
    EXPECT_FALSE(retained());

    Config two;
    two.EVSE = {wallbox("w1", "Garage", "1"), wallbox("w2", "Yard", "2", "APP2")};
    two.UUID = "ignored";
    handler->SetConfig(two);
    const Config stored = handler->GetConfig();
    ASSERT_EQ(stored.UUID.size(), 36U);
    EXPECT_EQ(stored.EVSE, two.EVSE);
    EXPECT_EQ(readFile(path), *config::Marshal(stored) + "\n");
    gdr::GCRs m = awaitRetained(stored.UUID).value_or(gdr::GCRs{});
    EXPECT_EQ(m.config_uuid, stored.UUID);
    EXPECT_EQ(m.gcrs.size(), 2U);
    EXPECT_EQ(live.at(2).config_uuid, stored.UUID);
    const ino_t written = inode(path);

    // The same wallboxes with other times and rotations: nothing happens.
    Config same = two;
    for (auto& e : same.EVSE) {
        e.LastChange = Time{};
        e.PhaseRotation = {};
    }
    std::reverse(same.EVSE.begin(), same.EVSE.end());
    handler->SetConfig(same);
    EXPECT_EQ(handler->GetConfig(), stored);
    EXPECT_EQ(inode(path), written);

    // Renaming one: new identity, file and every record published again.
    Config renamed = two;
    renamed.EVSE[1].Label = "Carport";
    handler->SetConfig(renamed);
    const Config afterRename = handler->GetConfig();
    EXPECT_NE(afterRename.UUID, stored.UUID);
    EXPECT_EQ(readFile(path), *config::Marshal(afterRename) + "\n");
    m = live.at(3);
    EXPECT_EQ(m.config_uuid, afterRename.UUID);
    ASSERT_EQ(m.gcrs.size(), 2U);
    EXPECT_EQ(m.gcrs.at("w2")->label, "Carport");
    EXPECT_EQ(m.gcrs.at("w1")->label, "Garage");
    EXPECT_EQ(live.count(), 4U);  // first change and rename: nothing for the no-op

    // Deleting every wallbox: an empty list with a new identity replaces the
    // retained records.
    handler->SetConfig(Config{});
    const Config empty = handler->GetConfig();
    EXPECT_TRUE(empty.EVSE.empty());
    EXPECT_NE(empty.UUID, afterRename.UUID);
    EXPECT_EQ(readFile(path), R"({"evse":null,"uuid":")" + empty.UUID + "\"}\n");
    m = awaitRetained(empty.UUID).value_or(gdr::GCRs{});
    EXPECT_EQ(m.config_uuid, empty.UUID);
    EXPECT_TRUE(m.gcrs.empty());

    // Every change was written: the end does not write again.
    const ino_t last = inode(path);
    handler.reset();
    EXPECT_EQ(inode(path), last);
    EXPECT_TRUE(notifications().empty());
}

// A change while the broker is down, and a broker restarted without its
// retained messages: the next PublishIfDue brings the records back.
TEST_F(EvseConfigHandler, RecordsTheBrokerMissedArePublishedAgain) {
    mqtt::Options quick;
    quick.ackTimeout = std::chrono::seconds(2);
    client->Close();
    client = mqtt::NewClient(broker.host(), broker.port(), "kor-app-evse-abl", quick);
    ASSERT_NE(client, nullptr);
    start();
    handler->PublishIfDue();  // published at start on this connection: nothing more

    broker.stop();
    Config one;
    one.EVSE = {wallbox("w1", "Garage", "1")};
    handler->SetConfig(one);
    const std::string identity = handler->GetConfig().UUID;
    handler->PublishIfDue();  // still down: fails again, harmlessly
    broker.start();
    ASSERT_TRUE(waitFor([&] { return client->ConnectionCount() == 2; }));
    handler->PublishIfDue();
    awaitRetained(identity);

    broker.stop();
    broker.start();
    ASSERT_TRUE(waitFor([&] { return client->ConnectionCount() == 3; }));
    EXPECT_FALSE(retained());
    handler->PublishIfDue();
    const auto back = awaitRetained(identity);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->config_uuid, identity);
    EXPECT_EQ(back->gcrs.at("w1")->label, "Garage");
}

TEST_F(EvseConfigHandler, AMissingFileIsCreatedAtTheEndInNewDirectories) {
    const mode_t old = ::umask(0);
    path = (dir / "cfglog/apps/evse-abl/config.json").string();
    {
        StderrCapture log;
        start();
        EXPECT_EQ(log.countPrefix("Read configuration file failed: "), 1U);
    }
    EXPECT_EQ(handler->GetConfig(), Config{});
    EXPECT_FALSE(std::filesystem::exists(path));  // not written at start
    handler.reset();
    ::umask(old);
    EXPECT_EQ(readFile(path), "{\"evse\":null,\"uuid\":\"\"}\n");
    for (const char* d : {"cfglog", "cfglog/apps", "cfglog/apps/evse-abl"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / d).c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 0755U) << d;
    }
}

// Data saved elsewhere for wallboxes that a complete list lacks is dropped,
// so only a file read whole, without a copy of an earlier one kept aside,
// counts as complete.
TEST_F(EvseConfigHandler, OnlyAListReadWholeWithoutACopyAsideIsComplete) {
    const std::string wallboxes =
        R"({"evse":[{"uuid":"w1","label":"Garage","slave_addr":"1","modbus_interface":"APP1"}],)"
        R"("uuid":"list-1"})";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::string beside;               // a file beside it; none when empty
        bool complete;
    };
    const Case cases[] = {
        {"missing", std::nullopt, "", false},
        {"what the end of a run without a file writes", R"({"evse":null,"uuid":""})", "", false},
        {"every wallbox deleted", R"({"evse":null,"uuid":"list-2"})", "", true},
        {"wallboxes", wallboxes, "", true},
        {"wallboxes without identity",
         R"({"evse":[{"uuid":"w1","slave_addr":"1","modbus_interface":"APP1"}],"uuid":""})", "",
         true},
        {"copy aside", wallboxes, "config.json.bad", false},
        {"a later copy aside only", wallboxes, "config.json.bad.1", false},
        {"another file beside", wallboxes, "config.json.bak", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.text) dir.write("config.json", *c.text);
        if (!c.beside.empty()) dir.write(c.beside, "{");
        start();
        EXPECT_EQ(handler->ListIsComplete(), c.complete);
        handler.reset();
        if (!c.beside.empty()) std::filesystem::remove(dir / c.beside);
    }
}

TEST_F(EvseConfigHandler, AFileThatCannotBeUsedIsKeptAside) {
    struct Case {
        const char* name;
        std::string text;
        size_t decoded;  // wallboxes the handler goes on with
    };
    const Case cases[] = {
        {"cut short", R"({"evse":[{"uuid":"w1","label":"Gar)", 0},
        {"empty", "", 0},
        {"not an object", "[1,2]", 0},
        {"bad time", R"({"evse":[{"uuid":"w1","last_change":"yesterday"}],"uuid":"u"})", 1},
    };
    // Each kept beside the earlier ones: ".bad", ".bad.1", ...
    std::vector<std::string> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("config.json", c.text);
        const std::string aside =
            path + ".bad" + (kept.empty() ? "" : "." + std::to_string(kept.size()));
        {
            StderrCapture log;
            start();
            EXPECT_EQ(log.countPrefix("Configuration file " + path + " cannot be used"), 1U);
        }
        kept.push_back(c.text);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(readFile(aside), c.text);
        EXPECT_EQ(handler->GetConfig().EVSE.size(), c.decoded);
        EXPECT_FALSE(handler->ListIsComplete());
        // The end writes what the handler holds; the old file stays aside,
        // and the list read from it next is not known to be complete.
        handler.reset();
        Config back;
        EXPECT_FALSE(config::ReadJSON(path, back));
        EXPECT_EQ(back.EVSE.size(), c.decoded);
        start();
        EXPECT_FALSE(handler->ListIsComplete());
        handler.reset();
        for (size_t n = 0; n < kept.size(); ++n) {
            EXPECT_EQ(readFile(path + ".bad" + (n == 0 ? "" : "." + std::to_string(n))), kept[n]);
        }
        std::filesystem::remove(path);
    }

    EXPECT_TRUE(notifications().empty());
}

// A file that exists but cannot be read may read again at the next start:
// it stays in place, and changes of this run are kept but not written over
// it. A link to /proc/self/mem stands for a file whose every read fails
// (EIO, also for root); a directory for one that is no file.
TEST_F(EvseConfigHandler, AFileThatCannotBeReadIsLeftInPlaceAndNotWritten) {
    const std::filesystem::path file = path;
    for (const bool isDirectory : {false, true}) {
        SCOPED_TRACE(isDirectory ? "directory" : "read error");
        std::filesystem::remove_all(file);
        if (isDirectory) {
            std::filesystem::create_directory(file);
        } else {
            std::filesystem::create_symlink("/proc/self/mem", file);
        }
        StderrCapture log;
        start();
        EXPECT_EQ(log.countPrefix("Configuration file " + path + " cannot be read"), 1U);
        EXPECT_EQ(handler->GetConfig(), Config{});

        // Nothing at the end of a run without changes.
        handler.reset();
        EXPECT_EQ(log.countPrefix("Writing to configuration file failed: "), 0U);

        // A change is kept and published, and reported as not saved.
        start();
        Config one;
        one.EVSE = {wallbox("w1", "Garage", "1")};
        handler->SetConfig(one);
        EXPECT_EQ(handler->GetConfig().EVSE, one.EVSE);
        handler.reset();
        EXPECT_EQ(log.countPrefix("Writing to configuration file failed:  " + path +
                                  " could not be read at start"),
                  1U);
        if (isDirectory) {
            EXPECT_TRUE(std::filesystem::is_directory(file));
        } else {
            EXPECT_EQ(std::filesystem::read_symlink(file), "/proc/self/mem");
        }
        EXPECT_FALSE(std::filesystem::exists(path + ".bad"));
        EXPECT_FALSE(std::filesystem::exists(path + ".bad.1"));
    }
    ASSERT_TRUE(waitFor([&] { return notifications().size() == 2; }));
    EXPECT_EQ(notifications()[0][2], "evse-abl.notification.writeconfigfailed");
}

TEST_F(EvseConfigHandler, AFailedWriteIsLoggedAndNotifiedEachTime) {
    dir.write("plain", "a file where a directory should be\n");
    path = (dir / "plain/config.json").string();
    start();
    StderrCapture log;
    Config one;
    one.EVSE = {wallbox("w1", "Garage", "1")};
    handler->SetConfig(one);
    // Kept and published all the same.
    const Config stored = handler->GetConfig();
    EXPECT_EQ(stored.EVSE, one.EVSE);
    awaitRetained(stored.UUID);

    EXPECT_EQ(log.countPrefix("Writing to configuration file failed: "), 1U);
    auto sent = notifications();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0][0], "evse-abl");
    EXPECT_EQ(sent[0][1], 2);
    EXPECT_EQ(sent[0][2], "evse-abl.notification.writeconfigfailed");
    const std::string detail = sent[0][3];
    EXPECT_NE(detail.find("config.json"), std::string::npos) << detail;
    // On the console the two values are joined by a space.
    EXPECT_EQ(log.countLine("Writing to configuration file failed:  " + detail), 1U);

    // The file does not hold the list: the end tries again.
    handler.reset();
    EXPECT_EQ(log.countPrefix("Writing to configuration file failed: "), 2U);
    EXPECT_EQ(notifications().size(), 2U);
}

}  // namespace
}  // namespace kor::evse::configuration
