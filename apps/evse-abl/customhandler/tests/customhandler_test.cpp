// Phase installation and saved control values on ABL wallboxes of a
// simulated line, reached through a real registry.
#include "kor/evseabl/customhandler/customhandler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "kor/ablsim/line.hpp"
#include "kor/config/config.hpp"
#include "kor/config/json.hpp"
#include "kor/evse/configuration/handler.hpp"
#include "kor/evse/evsehandler/handler.hpp"
#include "kor/evseabl/evse/evse.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::evseabl::customhandler {
namespace {

using namespace std::chrono_literals;
namespace evsehandler = kor::evse::evsehandler;
namespace configuration = kor::evse::configuration;
using nlohmann::json;
using testsupport::readFile;

// The device root of this test process, set before anything reads it.
testsupport::TempDir& root() {
    static testsupport::TempDir dir("kor-custom");
    return dir;
}
// Runs during static initialization, before any test, so the handler's default Files, built with
// devicePath, fall under the temporary root; SetUp asserts the flag so each test depends on it.
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

// The relative paths of kEvseConfigFile and kEvseDataFile below the root, where a handler with
// default Files reads and writes.
std::filesystem::path configFile() { return root() / "cfglog/apps/evse-abl/evseconfig.json"; }
std::filesystem::path dataFile() { return root() / "data/apps/evse-abl/evsedata.json"; }

// The ASSERT ends only this helper, so a failed write fails the test while the caller goes on.
template <class T>
void write(const std::filesystem::path& path, const T& value) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_FALSE(config::WriteJSON(path.string(), value));
}

// APP1 matches the ttyAPP1 device that SetUp links the simulated line to.
configuration::EVSEConfig wallbox(std::string uuid, std::string slave) {
    configuration::EVSEConfig e;
    e.UUID = std::move(uuid);
    e.Label = "wb" + slave;
    e.SlaveAddr = std::move(slave);
    e.ModbusInterface = "APP1";
    return e;
}

// u1 measures its currents, u2 does not, u9 never answers.
// One bus for the whole test program, as the process keeps one system-bus
// connection.
testsupport::PrivateBus& sharedBus() {
    static testsupport::PrivateBus bus;
    return bus;
}

class CustomHandlerTest : public ::testing::Test {
protected:
    // Slave 9 is configured but never added to the line, so u9 is registered yet never answers;
    // the configuration is written before start reads it.
    void SetUp() override {
        ASSERT_TRUE(kRootSet);
        log::InitLogger("debug", true);
        ablsim::LineOptions o;
        o.wireTiming = false;
        line = std::make_unique<ablsim::Line>(o);
        ablsim::WallboxConfig measuring;
        measuring.slaveId = 1;
        line->addWallbox(measuring);
        ablsim::WallboxConfig plain;
        plain.slaveId = 2;
        plain.measures = false;
        line->addWallbox(plain);
        ASSERT_FALSE(line->link(root() / "dev/ttyAPP1"));
        notificationClient = std::move(notification::NewClient("evse-abl").value());
        mqttClient = mqtt::NewClient(broker.host(), broker.port(), "custom-test");
        configuration::Config cfg;
        cfg.EVSE = {wallbox("u1", "1"), wallbox("u2", "2"), wallbox("u9", "9")};
        ASSERT_FALSE(config::WriteJSON((root() / "config.json").string(), cfg));
    }

    // stop saves the files even in a test that did not call it; after an explicit stop the handler
    // is already gone and nothing more runs.
    void TearDown() override {
        stop();
        mqttClient->Close();
    }

    // The registry and the handler as the program builds them.
    void start() {
        // The custom handler comes last: its constructor loads both files and applies them to the
        // registered wallboxes, so files a test writes must exist before start.
        config = configuration::NewHandler((root() / "config.json").string(), *notificationClient,
                                           *mqttClient, "abl");
        evsehandler::Options o;
        o.clock = &clock;
        registry = evsehandler::NewSerialEVSEHandler(
            *config,
            [this](const configuration::EVSEConfig& c, evsehandler::RS485Lock& lock,
                   const std::string&) {
                // Every wallbox shares the fake clock and turnUp and gets its own smart meter.
                evse::Environment env;
                env.clock = &clock;
                env.turnUp = turnUp;
                env.smartMeter = std::make_shared<evse::SmartMeter>();
                return evse::NewEVSEWith(c, &lock, env);
            },
            *mqttClient, nullptr, nullptr, "abl", o);
        custom = NewCustomEVSEHandler(registry.get(), *notificationClient);
    }

    // Program end, as the program runs it.
    void stop() {
        // DestroyEvses reads the registry's wallboxes and the handler holds a raw pointer to the
        // registry, so teardown reverses start: handler, registry, then configuration.
        if (custom) custom->DestroyEvses();
        custom.reset();
        registry.reset();
        config.reset();
    }

    std::shared_ptr<evse::Evse> abl(const std::string& uuid) {
        // Null when the uuid is not registered or its driver is no ABL Evse.
        return std::dynamic_pointer_cast<evse::Evse>(registry->GetEVSE(uuid));
    }

    rest::Response post(std::string_view uuid, std::string_view body) {
        rest::Request r;
        // The uuid travels as a path variable, where PathUUID reads it.
        r.vars = {{"uuid", uuid}};
        r.body = body;
        return custom->SetHTTPhaseInstallation(r);
    }
    rest::Response meas(std::string_view uuid) {
        rest::Request r;
        r.vars = {{"uuid", uuid}};
        return custom->GetHTTPMeasSupport(r);
    }

    testsupport::PrivateBus& bus = sharedBus();
    testsupport::PlatformStandin standin;
    testsupport::MosquittoBroker broker;
    testsupport::FakeClock clock;
    std::shared_ptr<evse::ablevses::TurnUp> turnUp =
        std::make_shared<evse::ablevses::TurnUp>(clock);
    std::unique_ptr<ablsim::Line> line;
    std::unique_ptr<notification::Client> notificationClient;
    std::unique_ptr<mqtt::Client> mqttClient;
    std::unique_ptr<configuration::Handler> config;
    std::unique_ptr<evsehandler::Handler> registry;
    std::unique_ptr<CustomHandler> custom;
};

std::string body(const rest::Response& r) { return r.Body.value_or(""); }

TEST_F(CustomHandlerTest, MissingFilesAndDirectoriesAreCreatedEmpty) {
    std::filesystem::remove_all(root() / "data");
    std::filesystem::remove_all(root() / "cfglog");
    // With umask 0 the directories show exactly the mode the handler asks for, 0755.
    const mode_t umask = ::umask(0);
    start();
    ::umask(umask);
    // A missing file is created holding an empty object and a trailing newline.
    EXPECT_EQ(readFile(dataFile()), "{}\n");
    EXPECT_EQ(readFile(configFile()), "{}\n");
    // Not world-writable, whatever the umask.
    for (const char* d : {"data", "data/apps", "data/apps/evse-abl", "cfglog", "cfglog/apps",
                          "cfglog/apps/evse-abl"}) {
        EXPECT_EQ(std::filesystem::status(root() / d).permissions(), std::filesystem::perms(0755))
            << d;
    }
}

TEST_F(CustomHandlerTest, PhaseInstallationAndMeasurementSupportOverRest) {
    start();
    // A valid post applies the phase count at once, answers the text as a JSON string and writes
    // the whole config map.
    auto r = post("u1", R"({"phase_installation":"one_phase"})");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(body(r), R"("one_phase")");
    EXPECT_EQ(abl("u1")->NumberOfPhases(), 1);
    EXPECT_EQ(readFile(configFile()), R"({"u1":{"phase_installation":"one_phase"}})"
                                      "\n");
    r = post("u1", R"({"phase_installation":"three_phase"})");
    EXPECT_EQ(body(r), R"("three_phase")");
    EXPECT_EQ(abl("u1")->NumberOfPhases(), 3);

    struct Case {
        std::string uuid, body;
        int status;
        std::string text;
    };
    // The handler checks registry and body first (502), then the uuid (404), then the body's type
    // and value (400); each refused post must leave the file and the phase count unchanged.
    const Case refused[] = {
        {"u1", R"({"phase_installation":"two_phase"})", 400, "Invalid number of phases"},
        {"u1", R"({"phase_installation":""})", 400, "Invalid number of phases"},
        {"u1", R"({"phase_installation":3})", 400,
         "json: cannot unmarshal number into field phase_installation of type string"},
        {"u1", "", 502, "Internal error"},
        {"nope", R"({"phase_installation":"one_phase"})", 404, "Resource not found: nope"},
    };
    const std::string before = readFile(configFile());
    for (const Case& c : refused) {
        r = post(c.uuid, c.body);
        EXPECT_EQ(r.Status, c.status) << c.body;
        EXPECT_EQ(body(r), json(c.text).dump()) << c.body;
    }
    EXPECT_EQ(readFile(configFile()), before);
    EXPECT_EQ(abl("u1")->NumberOfPhases(), 3);

    // The answer follows the simulated wallbox's measures flag: true for u1, false for u2.
    EXPECT_EQ(body(meas("u1")), R"({"current_meas_supported":true})");
    EXPECT_EQ(body(meas("u2")), R"({"current_meas_supported":false})");
    r = meas("u9");  // never answered: no measurement handler
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(body(r), json("Unable to read measurement supported status").dump());
    EXPECT_EQ(body(meas("x")), json("Resource not found: x").dump());

    // Without a registry the handler still loads the files, but both routes answer 502 before the
    // request is read.
    auto orphan = NewCustomEVSEHandler(nullptr, *notificationClient);
    rest::Request req;
    req.vars = {{"uuid", "u1"}};
    req.body = R"({"phase_installation":"one_phase"})";
    EXPECT_EQ(orphan->SetHTTPhaseInstallation(req).Status, 502);
    EXPECT_EQ(body(orphan->GetHTTPMeasSupport(req)), json("Internal error").dump());
}

TEST_F(CustomHandlerTest, SavedValuesSurviveARestartForEveryWallbox) {
    // gone is not in the configuration, so it is dropped at start; u9 is configured but never
    // connects, so its entry must survive the run.
    write(dataFile(), std::map<std::string, EvseData>{{"gone", {10, 60}}, {"u9", {70, 60}}});
    start();
    ASSERT_EQ(post("u1", R"({"phase_installation":"one_phase"})").Status, 200);
    // u2 has no phase-installation entry; its values count all the same.
    abl("u2")->LastControlValue()->Set(100);
    abl("u2")->IMinValue()->Set(60);
    // stop calls UpdateEvseData, which takes each registered wallbox's values and writes the data
    // file.
    stop();
    std::map<std::string, EvseData> saved;
    ASSERT_FALSE(config::ReadJSON(dataFile().string(), saved));
    EXPECT_EQ(saved, (std::map<std::string, EvseData>{
                         {"u1", {0, 0}},      // measuring: nothing to keep, but listed
                         {"u2", {100, 60}},   //
                         {"u9", {70, 60}}}))  // never connected: its entry stays
        << readFile(dataFile());

    testsupport::StderrCapture log;
    // On the second start u1's one-phase installation and u2's values come from the files; only
    // u9, which never answers, cannot take its values, giving one log line.
    start();
    EXPECT_EQ(abl("u1")->NumberOfPhases(), 1);
    EXPECT_EQ(abl("u2")->LastControlValue()->Get(), 100U);
    EXPECT_EQ(abl("u2")->IMinValue()->Get(), 60U);
    EXPECT_EQ(log.countLine("EVSE Data wrapper functions are nil"), 1U);  // u9
}

TEST_F(CustomHandlerTest, EntriesOfDeletedWallboxesAreDroppedAtStartAndGoneAfterTheEnd) {
    // Neither gone nor old is configured, so both count as gone: the constructor drops them, and
    // the data file written at stop lacks gone.
    write(dataFile(), std::map<std::string, EvseData>{{"gone", {10, 60}}});
    write(configFile(), std::map<std::string, EvseConfig>{{"old", {"one_phase"}}});
    testsupport::StderrCapture log;
    start();
    EXPECT_EQ(log.countLine("Delete from data gone"), 1U);
    EXPECT_EQ(log.countLine("Delete from config old"), 1U);
    stop();
    EXPECT_EQ(readFile(dataFile()).find("gone"), std::string::npos);
}

TEST_F(CustomHandlerTest, UnreadableFilesAreKeptAsideAndWhatCouldBeReadIsWrittenBack) {
    std::filesystem::remove_all(root() / "data");
    std::filesystem::remove_all(root() / "cfglog");
    std::filesystem::create_directories(dataFile().parent_path());
    std::filesystem::create_directories(configFile().parent_path());
    // Whole decoding fails, so completeMembers keeps the text up to the comma after u2's object
    // and closes it with }, holding just u2.
    const std::string cut = R"({"u2": {"last_control_value": 90, "i_min_value": 60}, "u1": {"la)";
    // This text decodes, but entry u2 is a number, so only it is left out and u1 is kept.
    const std::string mistyped = R"({"u1": {"phase_installation": "one_phase"}, "u2": 7})";
    {
        std::ofstream(dataFile()) << cut;
        std::ofstream(configFile()) << mistyped;
    }
    testsupport::StderrCapture log;
    start();
    // Both files failed to decode, so each is moved to .bad and its readable entries are written
    // back at once.
    EXPECT_EQ(log.countPrefix("File " + dataFile().string() + " cannot be used"), 1U);
    EXPECT_EQ(readFile(dataFile().string() + ".bad"), cut);
    EXPECT_EQ(readFile(configFile().string() + ".bad"), mistyped);
    // What could be read is used and written at once: the complete entries
    // of the file cut short, the decodable ones of the other.
    EXPECT_EQ(abl("u1")->NumberOfPhases(), 1);
    EXPECT_EQ(abl("u2")->IMinValue()->Get(), 60U);
    EXPECT_EQ(readFile(dataFile()), R"({"u2":{"last_control_value":90,"i_min_value":60}})"
                                    "\n");
    // The mistyped entry is left out (the copy aside keeps it), not taken as
    // an empty one, which would count as three phases: u2 has no current
    // measurement, and without an installation it reports one phase.
    EXPECT_EQ(readFile(configFile()), R"({"u1":{"phase_installation":"one_phase"}})"
                                      "\n");
    EXPECT_EQ(abl("u2")->NumberOfPhases(), 1);
    stop();

    // A second broken file keeps the first one's copy.
    std::ofstream(configFile()) << "{";
    // A lone { neither decodes nor holds a complete member; .bad is taken, so this copy goes to
    // .bad.1 and the file restarts as {}.
    start();
    EXPECT_EQ(readFile(configFile().string() + ".bad"), mistyped);
    EXPECT_EQ(readFile(configFile().string() + ".bad.1"), "{");
    EXPECT_EQ(readFile(configFile()), "{}\n");
}

// Files that exist but cannot be read may read again at the next start: they
// stay in place and are not written in this run; the saves say so. A link to
// /proc/self/mem stands for a file whose every read fails (EIO, also for
// root); a directory for one that is no file.
TEST_F(CustomHandlerTest, FilesThatCannotBeReadAreLeftInPlaceAndNotWritten) {
    std::filesystem::remove_all(root() / "data");
    std::filesystem::remove_all(root() / "cfglog");
    std::filesystem::create_directories(dataFile().parent_path());
    // stat follows the link and finds something, so the file is not created as missing; only the
    // read fails, which keeps it unwritten for this run.
    std::filesystem::create_symlink("/proc/self/mem", dataFile());
    std::filesystem::create_directories(configFile());
    testsupport::StderrCapture log;
    start();
    EXPECT_EQ(log.countPrefix("File " + dataFile().string() + " cannot be read"), 1U);
    EXPECT_EQ(log.countPrefix("File " + configFile().string() + " cannot be read"), 1U);
    // The change applies; it cannot be saved.
    EXPECT_EQ(post("u1", R"({"phase_installation":"one_phase"})").Status, 200);
    EXPECT_EQ(abl("u1")->NumberOfPhases(), 1);
    stop();
    // One line per file: the config failure is logged at the post, the data failure at stop.
    EXPECT_EQ(log.countPrefix("Writing to config file failed:  " + configFile().string() +
                              " could not be read at start"),
              1U);
    EXPECT_EQ(log.countPrefix("Writing to data file failed:  " + dataFile().string() +
                              " could not be read at start"),
              1U);
    // Neither path was replaced or kept aside.
    EXPECT_EQ(std::filesystem::read_symlink(dataFile()), "/proc/self/mem");
    EXPECT_TRUE(std::filesystem::is_directory(configFile()));
    for (const auto& f : {dataFile(), configFile()}) {
        EXPECT_FALSE(std::filesystem::exists(f.string() + ".bad")) << f;
    }
    // Polls the standin's records until the recorded Send calls carry exactly the two failure
    // keys, one per file.
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::set<std::string> keys;
        for (const auto& line : standin.records()) {
            auto j = json::parse(line);
            if (j["method"] == "Send") keys.insert(j["args"][2].get<std::string>());
        }
        return keys == std::set<std::string>{"evse-abl.notification.writeconfigfailed",
                                             "evse-abl.notification.writedatafailed"};
    }));
    // The root is shared by every test in the process, so the link and the directory must go
    // before the next test starts a handler.
    std::filesystem::remove_all(root() / "data");
    std::filesystem::remove_all(root() / "cfglog");
}

TEST_F(CustomHandlerTest, FailedWritesAreNotified) {
    start();
    // The data file read fine at start, so it stays writable; a directory at its path makes the
    // next write fail instead.
    std::filesystem::remove_all(root() / "data");
    std::filesystem::create_directories(root() / "data/apps/evse-abl/evsedata.json");  // in the way
    testsupport::StderrCapture log;
    // UpdateEvseData saves directly, logging the failure and sending the writedatafailed
    // notification.
    custom->UpdateEvseData();
    EXPECT_EQ(log.countPrefix("Writing to data file failed: "), 1U);
    ASSERT_TRUE(testsupport::waitFor([&] {
        for (const auto& line : standin.records()) {
            if (line.find("evse-abl.notification.writedatafailed") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    // Later tests need the data path free again.
    std::filesystem::remove_all(root() / "data");
}

}  // namespace
}  // namespace kor::evseabl::customhandler
