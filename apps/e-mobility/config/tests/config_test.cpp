/*
 * Exercises the configuration handler end to end against a real MQTT broker, a private bus and a
 * platform program started for the tests, all under a temporary device root. That program takes
 * the two bearer tokens and records the notification calls. ConfigTest gives each test a fresh
 * broker, fake clock and configuration directory, and start() builds the handler with chosen
 * branding flags. RestTest serves the routes over a Unix socket and checks status and body case by
 * case. The tests cover start-up loading, the quota rules, the REST and D-Bus surfaces, failed
 * writes, and republishing after a broker restart or freeze.
 */
#include "kor/emobility/config/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "kor/dbus/service.hpp"
#include "kor/emobility/branding/branding.hpp"
#include "kor/evse/emobilityconfig/emobilityconfig.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::emobility::config {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::waitFor;

// Two bearer tokens, one with the user role and one with admin; routes that require admin answer
// 401 to the user token.
constexpr const char* kTokens = R"({"tok-user": {"user": "anna", "roles": ["user"]},)"
                                R"( "tok-admin": {"user": "ben", "roles": ["admin"]}})";
// The exact text the handler writes for the defaults, key order and spelling included; the file
// tests compare against it plus a newline.
constexpr const char* kDefaultsJson =
    R"({"charge_mode":{"mode":"grid","mincharginpowerquota":0,"minpvpowerquota":0,)"
    R"("lastminchargingpowerquota":0,"lastminpvpowerquota":0},"evse_limit":{"limit":5},)"
    R"("overload_protection":{"grid_type":3,"main_fuse":[16000,16000,16000],)"
    R"("deactivate_frontend_cfg":false},"probing_parameters":{"min_step_index":0}})";
// The two retained payloads of the defaults, as a subscriber receives them.
constexpr const char* kDefaultChargeModeJson =
    R"({"mode":"grid","mincharginpowerquota":0,"minpvpowerquota":0,)"
    R"("lastminchargingpowerquota":0,"lastminpvpowerquota":0})";
constexpr const char* kDefaultOpJson =
    R"({"grid_type":3,"main_fuse":[16000,16000,16000],"deactivate_frontend_cfg":false})";
// Differs from the defaults in every section (mode, limit, grid type, step index), so a test can
// tell which source was taken.
constexpr const char* kPresetJson =
    R"({"charge_mode":{"mode":"pv","mincharginpowerquota":0,"minpvpowerquota":100,)"
    R"("lastminchargingpowerquota":0,"lastminpvpowerquota":0},"evse_limit":{"limit":3},)"
    R"("overload_protection":{"grid_type":1,"main_fuse":[25000,0,0],)"
    R"("deactivate_frontend_cfg":true},"probing_parameters":{"min_step_index":1}})";

// One device root, bus and platform stand-in per process (the device root
// and the bus are read once), started by the first test that needs them.
class Environment : public ::testing::Environment {
public:
    static void Start() {
        // A second call returns early once the bus exists, and nothing starts when the program
        // cannot run, which makes every ConfigTest skip.
        if (bus || !testsupport::canRunBuiltProgram("standins/platform/kor-platform-standin")) {
            return;
        }
        ::setenv("KOR_DEVICE_ROOT", root.path().c_str(), 1);
        log::InitLogger("debug", true);
        bus = std::make_unique<testsupport::PrivateBus>();
        standin = std::make_unique<testsupport::PlatformStandin>(
            testsupport::PlatformStandin::Options{kTokens, {}});
    }
    void TearDown() override {
        standin.reset();
        bus.reset();
    }
    static inline testsupport::TempDir root{"kor-emobility-root"};
    static inline std::unique_ptr<testsupport::PrivateBus> bus;
    static inline std::unique_ptr<testsupport::PlatformStandin> standin;
};
// Registration with gtest makes TearDown run once, after all tests.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// The leading slash is dropped because appending an absolute path would replace the root instead
// of extending it.
fs::path presetPath() { return Environment::root.path() / std::string(kPresetFile).substr(1); }

// The notification keys sent so far.
std::vector<std::string> notifications() {
    // Each record is one JSON line; for Send calls the third argument holds the notification key
    // that the tests compare.
    std::vector<std::string> keys;
    for (const std::string& line : Environment::standin->records()) {
        auto j = nlohmann::json::parse(line);
        if (j["method"] == "Send") keys.push_back(j["args"][2]);
    }
    return keys;
}

// The last retained payload of each topic, as a subscriber sees it.
class Retained {
public:
    explicit Retained(const testsupport::MosquittoBroker& broker)
        : client_(mqtt::NewClient(broker.host(), broker.port(), "observer")) {
        EXPECT_NE(client_, nullptr);
        if (!client_) return;
        // The wildcard covers both topics, and MQTT delivers retained messages on subscribe, so an
        // observer created late still sees the current values.
        auto sub = client_->Subscribe(
            "json/local/config/e-mobility/+", [this](std::string_view t, auto payload) {
                std::lock_guard lock(mutex_);
                last_[std::string(t)] = std::string(payload.begin(), payload.end());
            });
        EXPECT_TRUE(sub) << sub.error().message();
        if (sub) sub_ = std::move(*sub);
    }
    std::string get(const std::string& topic) const {
        std::lock_guard lock(mutex_);
        auto it = last_.find(topic);
        return it == last_.end() ? std::string() : it->second;
    }
    bool waitFor(const std::string& topic, const std::string& payload) const {
        // Polls until the topic's last payload equals the expected text, or until waitFor gives
        // up.
        return testsupport::waitFor([&] { return get(topic) == payload; });
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> last_;
    std::unique_ptr<mqtt::Client> client_;
    std::unique_ptr<mqtt::Subscription> sub_;
};

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        Environment::Start();
        if (!Environment::standin) GTEST_SKIP() << "built programs cannot be started here";
        // Removes any preset that an earlier test left in the shared root.
        fs::remove_all(Environment::root.path() / "apps");
        mqtt::Options o;
        o.ackTimeout = std::chrono::milliseconds(1500);
        o.closeTimeout = std::chrono::milliseconds(1500);
        mqttClient = mqtt::NewClient(broker.host(), broker.port(), "e-mobility", o);
        ASSERT_NE(mqttClient, nullptr);
        auto n = notification::NewClient("e-mobility", clock);
        ASSERT_TRUE(n) << n.error().message();
        notifier = std::move(*n);
        // Only the directory is made; each test decides whether the file exists.
        fs::create_directories(configFile.parent_path());
    }
    void TearDown() override {
        // The handler goes first, so its publisher stops before the MQTT client it uses is closed.
        handler.reset();
        if (mqttClient) mqttClient->Close();
    }

    void start(branding::Flags flags = {}) {
        // The flags decide both the probing routes and whether the hybrid charging quota is taken.
        brandingHandler = branding::NewHandler(std::move(flags));
        handler = NewHandler(configFile.string(), *notifier, *mqttClient, *brandingHandler, clock);
    }
    static void writePreset(const std::string& text) {
        fs::create_directories(presetPath().parent_path());
        std::ofstream(presetPath()) << text;
    }
    std::string fileText() const { return readFile(configFile); }

    testsupport::MosquittoBroker broker;
    testsupport::FakeClock clock;
    testsupport::TempDir dir{"kor-emobility-config"};
    // The file sits two directories deep, so tests can remove or replace its own directory.
    fs::path configFile = dir / "cfglog/e-mobility/config.json";
    std::unique_ptr<mqtt::Client> mqttClient;
    std::unique_ptr<notification::Client> notifier;
    std::unique_ptr<branding::Handler> brandingHandler;
    std::unique_ptr<Handler> handler;
};

TEST_F(ConfigTest, WithoutFileAndPresetTheDefaultsAreWrittenAndPublished) {
    testsupport::StderrCapture log;
    fs::remove_all(configFile.parent_path());  // the directory is made too
    start();
    // The file equals the defaults text exactly, followed by one newline.
    EXPECT_EQ(fileText(), std::string(kDefaultsJson) + "\n");
    EXPECT_EQ(handler->GetConfiguration(), types::DefaultConfiguration());
    // One line each, for the file and then for the preset; a missing file produces no error line
    // and no .bad copy.
    EXPECT_EQ(log.countPrefix("Read configuration file failed. Using default values. "), 1u);
    EXPECT_EQ(log.countPrefix("Reading preset file "
                              "/apps/installed/presets/apps/e-mobility/config.json failed: "),
              1u);

    // Created after start, so the observer relies on the messages being retained.
    Retained retained(broker);
    EXPECT_TRUE(retained.waitFor(kChargeModeTopic, kDefaultChargeModeJson));
    EXPECT_TRUE(retained.waitFor(kOverloadProtectionTopic, kDefaultOpJson));
}

TEST_F(ConfigTest, AMissingFileTakesThePresetAndALimitOfZeroIsRaisedToFive) {
    writePreset(kPresetJson);
    start();
    // The preset is copied to the file as it stands; its limit 3 is kept, since only 0 is raised.
    EXPECT_EQ(fileText(), std::string(kPresetJson) + "\n");
    handler.reset();

    // A file of its own wins over the preset; a limit of 0 becomes 5 in the
    // file too. Keys the file lacks stay zero.
    std::ofstream(configFile) << R"({"charge_mode":{"mode":"lock"},"evse_limit":{"limit":0},)"
                                 R"("overload_protection":{"grid_type":3,)"
                                 R"("main_fuse":[1,10000000,20000]}} trailing text)";
    // The text after the object does not make the file unusable here, as the absent .bad file
    // below confirms.
    start();
    const Config c = handler->GetConfiguration();
    // The missing quota keys leave the charge mode equal to one built from the mode alone.
    EXPECT_EQ(c.ChargeMode, types::ChargeMode{.Mode = "lock"});
    EXPECT_EQ(c.EvseLimit.Limit, 5);
    EXPECT_EQ(c.OverloadProtection.MainFuse, (std::vector<uint64_t>{1, 10000000, 20000}));
    EXPECT_NE(fileText().find(R"("evse_limit":{"limit":5})"), std::string::npos);
    // A usable file, even one rewritten for its limit, is never kept aside.
    EXPECT_FALSE(fs::exists(configFile.string() + ".bad"));
}

TEST_F(ConfigTest, AnUnusableFileIsKeptAsideAndNotifiedThenThePresetOrTheDefaultsServe) {
    const std::string valid = kDefaultsJson;
    // Builds a variant of the defaults text with one fragment replaced, so each case breaks a
    // single rule.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = valid;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each text fails the decoder or a validator: empty or cut-off JSON, an unknown or differently
    // cased mode, a quota of 300, grid type 2, wrong fuse counts, a zero or too-large fuse, grid
    // type 1 with one fuse or a second fuse set, step index 5, and a limit given as a string.
    const std::string bad[] = {
        "",
        "{\"charge_mode\":",
        with(R"("mode":"grid")", R"("mode":"turbo")"),
        with(R"("mode":"grid")", R"("mode":"Grid")"),
        with(R"("mincharginpowerquota":0)", R"("mincharginpowerquota":300)"),
        with(R"("grid_type":3)", R"("grid_type":2)"),
        with("[16000,16000,16000]", "[16000,16000]"),
        with("[16000,16000,16000]", "[16000,16000,16000,16000]"),
        with("[16000,16000,16000]", "[16000,0,16000]"),
        with("[16000,16000,16000]", "[10000001,16000,16000]"),
        with(R"("grid_type":3,"main_fuse":[16000,16000,16000])",
             R"("grid_type":1,"main_fuse":[32000])"),
        with(R"("grid_type":3,"main_fuse":[16000,16000,16000])",
             R"("grid_type":1,"main_fuse":[32000,1,0])"),
        with(R"("min_step_index":0)", R"("min_step_index":5)"),
        with(R"("limit":5)", R"("limit":"5")"),
    };
    // The cases run twice: first without a preset, so the defaults serve, then with the preset,
    // which stays in place for the whole second pass.
    for (bool preset : {false, true}) {
        if (preset) writePreset(kPresetJson);
        for (const std::string& text : bad) {
            SCOPED_TRACE(text);
            testsupport::StderrCapture log;
            // The previous case's copy is removed so that this case's kept text can be compared.
            fs::remove(configFile.string() + ".bad");
            std::ofstream(configFile) << text;
            const size_t sent = notifications().size();
            start();
            // The kept copy holds the unusable text byte for byte.
            EXPECT_EQ(readFile(configFile.string() + ".bad"), text);
            EXPECT_EQ(
                log.countPrefix("Configuration file " + configFile.string() + " cannot be used ("),
                1u);
            // The notification may arrive after start returns, so the count is polled.
            ASSERT_TRUE(waitFor([&] { return notifications().size() == sent + 1; }));
            EXPECT_EQ(notifications().back(), kReadFailedKey);
            const std::string expected = preset ? kPresetJson : kDefaultsJson;
            // The replacement source is then written over the file.
            EXPECT_EQ(fileText(), expected + "\n");
            // Reset before the next case so that the next start reads the file anew.
            handler.reset();
        }
    }

    // What cannot be kept aside is not overwritten either; the defaults serve.
    fs::remove(configFile);
    // A directory stands where the file should be: stat succeeds but the path is not a regular
    // file, so keepAside refuses and load must not write.
    fs::create_directories(configFile / "x");
    // With the preset gone, the defaults serve.
    fs::remove(presetPath());
    start();
    EXPECT_EQ(handler->GetConfiguration(), types::DefaultConfiguration());
    // The child entry shows the directory was neither moved nor replaced.
    EXPECT_TRUE(fs::is_directory(configFile / "x"));
}

TEST(ChargeModeRules, HybridQuotasAreKeptAcrossOtherModesAndChangedOnlyFromHybrid) {
    using CM = types::ChargeMode;
    // One stored value runs through all steps, so each expectation depends on the steps before it.
    CM stored{.Mode = "grid"};
    struct Step {
        CM request;
        CM after;
    };
    // In order: enter hybrid, set 40/60, leave for pv (40/60 saved), return (restored, 10/10
    // ignored), set 10/10, set 150/101 (cut to 100), leave for grid (the requested last quotas 1/2
    // ignored), lock, and an unknown mode that changes nothing.
    const Step steps[] = {
        // From "grid" the requested quotas are not used: the last ones (0) are.
        {{.Mode = "hybrid", .MinChargingPowerQuota = 40, .MinPVPowerQuota = 60},
         {.Mode = "hybrid"}},
        {{.Mode = "hybrid", .MinChargingPowerQuota = 40, .MinPVPowerQuota = 60},
         {"hybrid", 40, 60, 40, 60}},
        {{.Mode = "pv", .MinChargingPowerQuota = 7, .MinPVPowerQuota = 7}, {"pv", 0, 100, 40, 60}},
        {{.Mode = "hybrid", .MinChargingPowerQuota = 10, .MinPVPowerQuota = 10},
         {"hybrid", 40, 60, 40, 60}},
        {{.Mode = "hybrid", .MinChargingPowerQuota = 10, .MinPVPowerQuota = 10},
         {"hybrid", 10, 10, 10, 10}},
        {{.Mode = "hybrid", .MinChargingPowerQuota = 150, .MinPVPowerQuota = 101},
         {"hybrid", 100, 100, 100, 100}},
        {{.Mode = "grid", .LastMinChargingPowerQuota = 1, .LastMinPVPowerQuota = 2},
         {"grid", 0, 0, 100, 100}},
        {{.Mode = "lock"}, {"lock", 0, 0, 100, 100}},
        {{.Mode = "turbo", .MinChargingPowerQuota = 5}, {"lock", 0, 0, 100, 100}},
    };
    for (const Step& s : steps) {
        SetChargeMode(stored, s.request);
        EXPECT_EQ(stored, s.after) << s.request.Mode;
    }
}

class RestTest : public ConfigTest {
protected:
    void serve() {
        // Serves the handler's own route table under "/api/e-mobility" on a Unix socket in the
        // temporary directory.
        server = rest::NewServer("/api/e-mobility", {sock, "unix", ""}, handler->Routes());
        ASSERT_TRUE(server);
        server->Start();
    }
    void TearDown() override {
        // The server stops before the handler, so no request runs during the handler's teardown.
        server.reset();
        ConfigTest::TearDown();
    }

    struct Case {
        const char* method;
        const char* path;
        const char* token;  // "" for none
        std::string body;
        int status;
        std::string answer;  // "*" for any
    };
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::map<std::string, std::string> headers;
            // An empty token sends no Authorization header at all, which yields 401.
            if (*c.token != '\0') headers["Authorization"] = std::string("Bearer ") + c.token;
            auto r = rest::testing::request(sock, c.method, std::string("/api/e-mobility") + c.path,
                                            headers, c.body);
            ASSERT_TRUE(r) << c.method << " " << c.path;
            EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body;
            if (c.answer != "*") {
                EXPECT_EQ(r->body, c.answer) << c.method << " " << c.path << " " << c.body;
            }
            // Any 200 that carries a body must be JSON; an empty 200, such as the probing PUT's,
            // is not checked.
            if (c.status == 200 && !r->body.empty()) {
                EXPECT_EQ(r->header("content-type"), "application/json");
            }
        }
    }

    std::string sock = (dir / "api.sock").string();
    std::unique_ptr<rest::Server> server;
};

TEST_F(RestTest, RoutesAnswerWithTheirCodesAndTexts) {
    start();
    serve();
    // Validation errors come back as JSON strings, hence the quotes.
    const std::string fuse = R"("invalid main fuse current")";
    // The cases share state in order; for example, the hybrid PUT without quotas comes from "grid"
    // and restores the saved 0/0, and the refused overload bodies leave the defaults that the
    // following GET shows.
    check({
        {"GET", "/config/chargemode", "", "", 401, ""},
        {"GET", "/config/chargemode", "tok-user", "", 200,
         R"({"mode":"grid","mincharginpowerquota":0,"minpvpowerquota":0,)"
         R"("lastminchargingpowerquota":0,"lastminpvpowerquota":0})"},
        {"GET", "/config/overloadprotection", "tok-user", "", 200,
         R"({"grid_type":3,"main_fuse":[16000,16000,16000],"deactivate_frontend_cfg":false})"},
        {"GET", "/evselimit", "tok-user", "", 200, R"({"limit":5})"},
        {"PUT", "/evselimit", "tok-admin", R"({"limit":9})", 405, "*"},
        // Without "AdvancedSettingsEnable" the probing routes do not exist.
        {"GET", "/config/probingparameters", "tok-admin", "", 404, "*"},
        {"PUT", "/config/probingparameters", "tok-admin", R"({"min_step_index":1})", 404, "*"},

        {"PUT", "/config/chargemode", "tok-user", R"({"mode":"pv"})", 401, ""},
        {"PUT", "/config/chargemode", "tok-admin", R"({"mode":"turbo"})", 400,
         R"("invalid charge mode")"},
        {"PUT", "/config/chargemode", "tok-admin", "null", 400, R"("invalid charge mode")"},
        {"PUT", "/config/chargemode", "tok-admin", "not json", 400, "*"},
        {"PUT", "/config/chargemode", "tok-admin", R"({"mode":"pv","minpvpowerquota":300})", 400,
         "*"},
        {"PUT", "/config/chargemode", "tok-admin", R"({"mode":"hybrid"})", 204, ""},
        // Without "HybridTargetChargePowerEnable" the charging quota stays 0;
        // a quota above 100 is cut.
        {"PUT", "/config/chargemode", "tok-admin",
         R"({"mode":"hybrid","mincharginpowerquota":50,"minpvpowerquota":150})", 204, ""},
        {"GET", "/config/chargemode", "tok-user", "", 200,
         R"({"mode":"hybrid","mincharginpowerquota":0,"minpvpowerquota":100,)"
         R"("lastminchargingpowerquota":0,"lastminpvpowerquota":100})"},

        {"PUT", "/config/overloadprotection", "tok-user", R"({"grid_type":3})", 401, ""},
        {"PUT", "/config/overloadprotection", "tok-admin",
         R"({"grid_type":3,"main_fuse":[16000,16000,0]})", 400, fuse},
        {"PUT", "/config/overloadprotection", "tok-admin",
         R"({"grid_type":2,"main_fuse":[16000,16000,16000]})", 400, R"("invalid grid type")"},
        {"PUT", "/config/overloadprotection", "tok-admin",
         R"({"grid_type":3,"main_fuse":[16000,16000]})", 400, fuse},
        {"PUT", "/config/overloadprotection", "tok-admin", R"({"grid_type":3,"main_fuse":[]})", 400,
         fuse},
        {"PUT", "/config/overloadprotection", "tok-admin", R"({"grid_type":1,"main_fuse":[32000]})",
         400, fuse},
        {"PUT", "/config/overloadprotection", "tok-admin",
         R"({"grid_type":3,"main_fuse":[10000001,16000,16000]})", 400, fuse},
        {"PUT", "/config/overloadprotection", "tok-admin", R"({"grid_type":3,"main_fuse":[-1]})",
         400, "*"},
        {"PUT", "/config/overloadprotection", "tok-admin", "{", 400, "*"},
        {"GET", "/config/overloadprotection", "tok-user", "", 200,
         R"({"grid_type":3,"main_fuse":[16000,16000,16000],"deactivate_frontend_cfg":false})"},
        {"PUT", "/config/overloadprotection", "tok-admin",
         R"({"grid_type":3,"main_fuse":[1,10000000,16000]})", 204, ""},
        {"PUT", "/config/overloadprotection", "tok-admin",
         R"({"grid_type":1,"main_fuse":[32000,0,0],"deactivate_frontend_cfg":true})", 204, ""},
        {"GET", "/config/overloadprotection", "tok-user", "", 200,
         R"({"grid_type":1,"main_fuse":[32000,0,0],"deactivate_frontend_cfg":true})"},
    });
    // Accepted changes reach the file as well as memory.
    EXPECT_NE(fileText().find(R"("grid_type":1,"main_fuse":[32000,0,0])"), std::string::npos);
    Retained retained(broker);
    EXPECT_TRUE(retained.waitFor(
        kOverloadProtectionTopic,
        R"({"grid_type":1,"main_fuse":[32000,0,0],"deactivate_frontend_cfg":true})"));

    // A server that outlives the handler answers 503.
    handler.reset();
    // Once the gate is closed, the route still answers, with 503 and no body.
    check({{"GET", "/evselimit", "tok-user", "", 503, ""}});
}

TEST_F(RestTest, FlagsOpenTheProbingRoutesAndTheChargingQuota) {
    start({{"AdvancedSettingsEnable", true}, {"HybridTargetChargePowerEnable", true}});
    serve();
    // With HybridTargetChargePowerEnable the requested charging quota 50 survives, whereas without
    // the flag the previous test saw it become 0.
    check({
        {"GET", "/config/probingparameters", "tok-user", "", 200, R"({"min_step_index":0})"},
        {"PUT", "/config/probingparameters", "tok-user", R"({"min_step_index":4})", 401, ""},
        {"PUT", "/config/probingparameters", "tok-admin", R"({"min_step_index":5})", 400,
         R"("minimum index of charging current steps out of bounds")"},
        {"PUT", "/config/probingparameters", "tok-admin", R"({"min_step_index":256})", 400,
         R"("minimum index of charging current steps out of bounds")"},
        {"PUT", "/config/probingparameters", "tok-admin", "[]", 400, "*"},
        {"GET", "/config/probingparameters", "tok-user", "", 200, R"({"min_step_index":0})"},
        {"PUT", "/config/probingparameters", "tok-admin", R"({"min_step_index":4})", 200, ""},
        {"GET", "/config/probingparameters", "tok-user", "", 200, R"({"min_step_index":4})"},
        {"PUT", "/config/chargemode", "tok-admin", R"({"mode":"hybrid"})", 204, ""},
        {"PUT", "/config/chargemode", "tok-admin",
         R"({"mode":"hybrid","mincharginpowerquota":50,"minpvpowerquota":20})", 204, ""},
        {"GET", "/config/chargemode", "tok-user", "", 200,
         R"({"mode":"hybrid","mincharginpowerquota":50,"minpvpowerquota":20,)"
         R"("lastminchargingpowerquota":50,"lastminpvpowerquota":20})"},
    });
    // The 200 of the probing PUT carries neither body nor content type.
    auto r =
        rest::testing::request(sock, "PUT", "/api/e-mobility/config/probingparameters",
                               {{"Authorization", "Bearer tok-admin"}}, R"({"min_step_index":3})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->header("content-type"));
    EXPECT_EQ(r->body, "");
    // The last accepted index is in the file even though the answer had no body.
    EXPECT_NE(fileText().find(R"("probing_parameters":{"min_step_index":3})"), std::string::npos);
}

TEST_F(RestTest, AChangeWhoseWriteFailsIsNotTakenNorPublished) {
    start();
    serve();
    Retained retained(broker);
    ASSERT_TRUE(retained.waitFor(kChargeModeTopic, kDefaultChargeModeJson));

    // The directory of the file turns into a file: nothing can be written.
    const fs::path cfgDir = configFile.parent_path();
    fs::rename(cfgDir, dir / "away");
    std::ofstream(cfgDir.string()) << "";
    // Counted first, so that exactly three new notifications can be awaited: one for the REST
    // change and one for each of the two handler calls.
    const size_t sent = notifications().size();
    check({{"PUT", "/config/chargemode", "tok-admin", R"({"mode":"pv"})", 400, "*"}});
    EXPECT_EQ(handler->SetConfigOverloadProtection({3, {1000, 1000, 1000}, false}).isNone(), false);
    EXPECT_EQ(handler->SetChargeMode("lock").isNone(), false);
    // None of the three refused changes is in force.
    EXPECT_EQ(handler->GetConfiguration(), types::DefaultConfiguration());
    ASSERT_TRUE(waitFor([&] { return notifications().size() == sent + 3; }));
    EXPECT_EQ(notifications().back(), kWriteFailedKey);

    // Once the file can be written again, changes are taken and published.
    fs::remove(cfgDir);
    fs::rename(dir / "away", cfgDir);
    // Restoring the directory is enough: the next change is written and published.
    check({{"PUT", "/config/chargemode", "tok-admin", R"({"mode":"pv"})", 204, ""}});
    EXPECT_TRUE(retained.waitFor(kChargeModeTopic,
                                 R"({"mode":"pv","mincharginpowerquota":0,"minpvpowerquota":100,)"
                                 R"("lastminchargingpowerquota":0,"lastminpvpowerquota":0})"));
    // Only the charge-mode message changed; the overload message still holds the defaults.
    EXPECT_EQ(retained.get(kOverloadProtectionTopic), kDefaultOpJson);
}

TEST_F(ConfigTest, TheDbusMethodsChangeTheModeAloneAndRefuseWhatRestRefuses) {
    start();
    auto service = dbus::NewService("com.vela_group.vela_kor.e_mobility1");
    ASSERT_TRUE(service) << service.error().message();
    const char* path = "/com/vela_group/vela_kor/e_mobility1";
    const char* iface = "com.vela_group.vela_kor.e_mobility1.Config";
    (*service)->Export(path, iface, handler->ConfigMethods());
    // Serve answers with an error value that is empty on success.
    ASSERT_FALSE((*service)->Serve());
    // Returns the error text, or an empty string when the call succeeded.
    auto call = [&](const char* method, const auto& arg) {
        auto r = dbus::Call<>("com.vela_group.vela_kor.e_mobility1", path, iface, method, arg);
        return r ? std::string() : r.error().message();
    };
    using Op = OverloadProtectionArg;

    // Hybrid quotas set before stay with a switch to "hybrid" over D-Bus.
    ASSERT_FALSE(handler->SetConfigChargeMode({.Mode = "hybrid"}));
    ASSERT_FALSE(handler->SetConfigChargeMode(
        {.Mode = "hybrid", .MinChargingPowerQuota = 40, .MinPVPowerQuota = 60}));
    // Leaving "hybrid" for "pv" saves 40/60 as the last quotas and sets 0/100.
    EXPECT_EQ(call("SetChargeMode", std::string("pv")), "");
    EXPECT_EQ(handler->GetConfiguration().ChargeMode, (types::ChargeMode{"pv", 0, 100, 40, 60}));
    EXPECT_EQ(call("SetChargeMode", std::string("hybrid")), "");
    EXPECT_EQ(handler->GetConfiguration().ChargeMode,
              (types::ChargeMode{"hybrid", 40, 60, 40, 60}));
    // A second "hybrid" passes the stored quotas along, so the hybrid-to-hybrid rule leaves them
    // at 40/60.
    EXPECT_EQ(call("SetChargeMode", std::string("hybrid")), "");
    EXPECT_EQ(handler->GetConfiguration().ChargeMode,
              (types::ChargeMode{"hybrid", 40, 60, 40, 60}));
    EXPECT_EQ(call("SetChargeMode", std::string("turbo")), "invalid charge mode");
    // An empty mode is refused like an unknown one.
    EXPECT_EQ(call("SetChargeMode", std::string("")), "invalid charge mode");

    EXPECT_EQ(call("SetOverloadProtection", Op{3, {16000, 16000}, false}),
              "invalid main fuse current");
    EXPECT_EQ(call("SetOverloadProtection", Op{1, {16000}, false}), "invalid main fuse current");
    EXPECT_EQ(call("SetOverloadProtection", Op{0, {16000, 16000, 16000}, false}),
              "invalid grid type");
    // The refused settings leave the defaults in place.
    EXPECT_EQ(handler->GetConfiguration().OverloadProtection,
              evse::types::DefaultOverloadProtection());
    EXPECT_EQ(call("SetOverloadProtection", Op{1, {20000, 0, 0}, true}), "");
    EXPECT_EQ(handler->GetConfiguration().OverloadProtection,
              (types::OverloadProtection{1, {20000, 0, 0}, true}));

    // A service that outlives the handler answers, without touching it.
    handler.reset();
    // The gate answers without reaching the destroyed handler.
    EXPECT_EQ(call("SetChargeMode", std::string("pv")), "the configuration handler has stopped");
    service->reset();
}

TEST_F(ConfigTest, RetainedMessagesComeBackAfterABrokerRestartAndAfterAFrozenBroker) {
    start();
    {
        Retained retained(broker);
        ASSERT_TRUE(retained.waitFor(kChargeModeTopic, kDefaultChargeModeJson));
    }
    ASSERT_FALSE(handler->SetConfigChargeMode({.Mode = "pv"}));

    // A broker without persistence forgets retained messages when it stops.
    broker.stop();
    // A change while the broker is away is taken (and written) all the same.
    ASSERT_FALSE(handler->SetConfigOverloadProtection({1, {32000, 0, 0}, false}));
    broker.start();
    // A count of 2 shows the client reconnected once, which makes the publisher clear its record
    // and send both messages again.
    ASSERT_TRUE(waitFor([&] { return mqttClient->ConnectionCount() == 2; }));

    // The wallbox driver's listener sees both values once the publisher has
    // looked again (it may still wait for a publish that the stop cut off).
    auto driverClient = mqtt::NewClient(broker.host(), broker.port(), "driver");
    ASSERT_NE(driverClient, nullptr);
    // The driver-side listener reads the two retained messages, so equality means both reached the
    // restarted broker.
    auto listener = evse::emobilityconfig::NewEmobilityConfigHandler(*driverClient);
    const types::ChargeMode pv{"pv", 0, 100, 0, 0};
    const types::OverloadProtection op{1, {32000, 0, 0}, false};
    EXPECT_TRUE(waitFor([&] {
        // Each poll advances the fake clock by one check period, ending the publisher's sleep so
        // it can notice the new connection and retry.
        clock.advance(kPublishCheckPeriod);
        return listener->GetChargeModeConfig() == pv &&
               listener->GetOverloadProtectionConfig() == op;
    }));

    // A broker that takes the connection but answers nothing holds up neither
    // the change nor its readers; the value goes out once the broker answers.
    ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
    EXPECT_FALSE(handler->SetConfigChargeMode({.Mode = "lock"}));
    EXPECT_FALSE(handler->SetConfigChargeMode({.Mode = "grid"}));
    // Both changes returned, and the reader sees the last one while the broker is still frozen.
    EXPECT_EQ(handler->GetConfiguration().ChargeMode.Mode, "grid");
    ASSERT_EQ(::kill(broker.pid(), SIGCONT), 0);
    EXPECT_TRUE(waitFor([&] {
        clock.advance(kPublishCheckPeriod);
        // Only the final value is awaited: the publisher sends the value in force when it looks,
        // so "lock" may never go out.
        return listener->GetChargeModeConfig() == types::ChargeMode{.Mode = "grid"};
    }));
    // The listener goes before the client it uses is closed.
    listener.reset();
    driverClient->Close();
}

}  // namespace
}  // namespace kor::emobility::config
