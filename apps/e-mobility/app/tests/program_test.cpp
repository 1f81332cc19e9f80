// kor-app-e-mobility as the device starts it: the real program beside a
// broker, a private bus with the platform stand-in and a simulated driver.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include "http_client.hpp"
#include "kor/dbus/service.hpp"
#include "kor/emobility/testing/bus_environment.hpp"
#include "kor/emobility/testing/simdriver.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/network.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::emobility::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::BusEnvironment;
using testsupport::readFile;
using testsupport::waitFor;

// A path relative to the build tree, resolved by builtProgram.
constexpr const char* kProgram = "apps/e-mobility/app/kor-app-e-mobility";
constexpr const char* kTokens =
    R"({"adm": {"user": "admin", "roles": ["admin", "user"]}, "usr": {"user": "u", "roles": ["user"]}})";

// Returns -1 when the child gave no status or did not exit normally.
int exitStatus(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test in this fixture and in Running is skipped where built programs cannot be
        // started.
        if (!testsupport::canRunBuiltProgram(kProgram)) {
            GTEST_SKIP() << "built programs cannot be started here";
        }
    }

    // Starts the program with these options (and -logconsole), its output in
    // the temp dir.
    std::unique_ptr<testsupport::ChildProcess> Launch(std::vector<std::string> args,
                                                      std::map<std::string, std::string> env = {}) {
        testsupport::ChildProcess::Options o;
        // Every launch adds -logconsole, so the log lines reach the captured stderr that the tests
        // search.
        o.argv = {testsupport::builtProgram(kProgram).string(), "-logconsole"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        // Files of their own: the child appends.
        ++launches;
        // Numbered files per launch keep runs apart; Out and Err read only the latest launch.
        o.stdoutFile = dir / ("out" + std::to_string(launches) + ".txt");
        o.stderrFile = dir / ("err" + std::to_string(launches) + ".txt");
        // A relative configuration file lands here.
        o.workDir = dir.path();
        o.extraEnv = std::move(env);
        // emplace keeps a KOR_DEVICE_ROOT the caller passed; otherwise the variable points under
        // the temp dir.
        o.extraEnv.emplace("KOR_DEVICE_ROOT", (dir / "root").string());
        return std::make_unique<testsupport::ChildProcess>(std::move(o));
    }
    // Call these after the Run or Launch whose output is wanted, since a later launch moves them
    // on.
    std::string Out() const { return readFile(dir / ("out" + std::to_string(launches) + ".txt")); }
    std::string Err() const { return readFile(dir / ("err" + std::to_string(launches) + ".txt")); }

    // Runs the program to its end.
    int Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        auto p = Launch(std::move(args), std::move(env));
        // Waits at most 20 seconds; exitStatus turns a missing status into -1.
        return exitStatus(p->waitExit(20s));
    }

    testsupport::TempDir dir{"kor-emobility-program"};
    int launches = 0;
};

TEST_F(Program, VersionHelpAndInvalidCommandLines) {
    // Version wins over help, so stdout holds only the empty version line.
    EXPECT_EQ(Run({"-version", "-help"}), 0);
    EXPECT_EQ(Out(), "\n");
    // --help writes the usage to stderr and nothing to stdout.
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_NE(Err().find("  -bp int\n    \tMQTT broker port (default 1883)\n"), std::string::npos);
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Run({"-h"}), 0);
    EXPECT_NE(Err().find("Usage of "), std::string::npos);
    EXPECT_EQ(Run({"-bp", "x"}), 2);
    // rfind with position 0 checks that the error line opens stderr and that the usage follows at
    // once.
    EXPECT_EQ(Err().rfind("invalid value \"x\" for flag -bp: parse error\nUsage of ", 0), 0u)
        << Err();
    // An unknown flag also ends with 2.
    EXPECT_EQ(Run({"-nope"}), 2);
}

TEST_F(Program, StartUpFailuresEndWithStatus1) {
    // A real broker, so only the case that names an unused port fails at MQTT.
    testsupport::MosquittoBroker broker;
    const std::string port = std::to_string(broker.port());

    // No bus at all.
    EXPECT_EQ(Run({"-bp", port}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}), 1);
    // The notification client is created first, so it reports the missing bus.
    EXPECT_NE(Err().find("error creating notification client: "), std::string::npos) << Err();

    // The bus name is owned already.
    {
        // Holding the name for this scope makes the program's own NewService for the same name
        // fail.
        auto taken = dbus::NewService("com.vela_group.vela_kor.e_mobility1");
        ASSERT_TRUE(taken);
        EXPECT_EQ(Run({"-bp", port}), 1);
        EXPECT_NE(Err().find("error creating dbus service: Name already taken"), std::string::npos)
            << Err();
    }

    // No broker.
    const uint16_t nobody = testsupport::freeTcpPort();
    // freeTcpPort gives a port that nothing listens on, so the client's message names that host
    // and port.
    EXPECT_EQ(Run({"-bp", std::to_string(nobody)}), 1);
    EXPECT_NE(Err().find("Unable to connect to MQTT broker 127.0.0.1:" + std::to_string(nobody)),
              std::string::npos)
        << Err();

    // The REST listener cannot be opened.
    EXPECT_EQ(Run({"-bp", port, "-listenprotocol", "unix", "-listen",
                   (dir / "no/such/dir/socket").string(), "-c", (dir / "c.json").string()}),
              1);
}

class Running : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) return;
        platform = std::make_unique<testsupport::PlatformStandin>(
            testsupport::PlatformStandin::Options{kTokens, {}});
        driver = std::make_unique<testing::SimDriver>(broker.host(), broker.port());
    }

    void Start(const std::string& configJson = "") {
        // Without configJson no file is written, and the program starts with a path that need not
        // exist.
        if (!configJson.empty()) dir.write("config.json", configJson);
        // Debug logging and a Unix socket in the temp dir, so parallel runs do not clash on a TCP
        // port.
        program = Launch({"-loglevel", "debug", "-bp", std::to_string(broker.port()), "-c",
                          (dir / "config.json").string(), "-listenprotocol", "unix", "-listen",
                          socket()});
        // The "CTRL+C" line follows the REST start and D-Bus serving, so both can be called
        // afterwards.
        ASSERT_TRUE(waitFor([&] {
            return Err().find("CTRL+C to terminate the program") != std::string::npos;
        })) << Err();
    }
    std::string socket() const { return (dir / "api.sock").string(); }

    std::optional<rest::testing::RawResponse> Http(const std::string& method,
                                                   const std::string& path,
                                                   const std::string& token = "adm",
                                                   const std::string& body = "") {
        std::map<std::string, std::string> headers;
        // An empty token sends no Authorization header, as the 401 cases need.
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        // Paths are given relative to the program's base path.
        return rest::testing::request(socket(), method, "/api/e-mobility" + path, headers, body);
    }

    // SIGTERM: "Exiting..." and status 0.
    void Stop() {
        // The program must exit with 0 within 15 seconds, and the "Exiting..." line framed by
        // newlines shows it left through the signal wait.
        program->signal(SIGTERM);
        EXPECT_EQ(exitStatus(program->waitExit(15s)), 0) << Err();
        EXPECT_NE(Err().find("\nExiting...\n"), std::string::npos);
    }

    // Declared before the other members, so the broker is up before SetUp creates the driver and
    // is destroyed after the program and the driver.
    testsupport::MosquittoBroker broker;
    std::unique_ptr<testsupport::PlatformStandin> platform;
    std::unique_ptr<testing::SimDriver> driver;
    std::unique_ptr<testsupport::ChildProcess> program;
};

TEST_F(Running, ServesItsRoutesAndDBusMethods) {
    Start();
    auto evses = Http("GET", "/evses");
    ASSERT_TRUE(evses);
    EXPECT_EQ(evses->status, 200);
    // No EVSE has been announced yet, so the list is empty.
    EXPECT_EQ(evses->body, "[]");
    EXPECT_EQ(Http("GET", "/evses", "")->status, 401);
    // A token that holds only "user" is also refused with 401 on the admin route.
    EXPECT_EQ(Http("PUT", "/evse/a/setcharging", "usr", R"({"pause":true})")->status, 401);
    // Without the branding flag the probing routes do not exist.
    EXPECT_EQ(Http("GET", "/probing/currentsteps")->status, 404);
    EXPECT_EQ(Http("GET", "/evselimit")->body, R"({"limit":5})");
    EXPECT_EQ(Http("GET", "/state")->body,
              R"({"EvChargingPower":{"total":0,"l1":0,"l2":0,"l3":0},)"
              R"("CurtailmentSetpoint":{"total":0,"l1":0,"l2":0,"l3":0},)"
              R"("OverloadProtectionActive":false})");

    // An EVSE from the driver's description.
    ASSERT_FALSE(driver->Announce({"a"}));
    // Announce returns no error; the EVSE appears only once the program has handled the
    // description, hence the polling.
    ASSERT_TRUE(waitFor(
        [&] { return Http("GET", "/evselist")->body.find(R"("uuid":"a")") != std::string::npos; }));
    // An unknown EVSE ID gives 404.
    EXPECT_EQ(Http("GET", "/evse/b/ev")->status, 404);
    EXPECT_EQ(Http("GET", "/evse/a/ischarging")->body, "false");
    auto paused = Http("PUT", "/evse/a/setcharging", "adm", R"({"pause":true})");
    // The pause request is accepted with 204, and the driver records exactly one override for EVSE
    // "a".
    EXPECT_EQ(paused->status, 204);
    ASSERT_EQ(driver->Overrides("a").size(), 1u);
    EXPECT_EQ(driver->Overrides("a")[0].state, 14u);
    // After Fail, driver errors reach the REST caller as 502 with the driver's message in the
    // body.
    driver->Fail("modbus: timeout");
    auto failed = Http("PUT", "/evse/a/setcharging", "adm", R"({"pause":false})");
    EXPECT_EQ(failed->status, 502);
    EXPECT_NE(failed->body.find("modbus: timeout"), std::string::npos) << failed->body;

    // The D-Bus methods for other device services.
    const std::string name = "com.vela_group.vela_kor.e_mobility1";
    const std::string path = "/com/vela_group/vela_kor/e_mobility1";
    // D-Bus calls go to the program's bus name and object path, with one interface per feature.
    const dbus::Target config{name, path, name + ".Config", {}};
    EXPECT_FALSE(dbus::Call<>(config, "SetChargeMode", std::string("pv")).error());
    // A change made over D-Bus is visible through REST.
    EXPECT_NE(Http("GET", "/config/chargemode")->body.find(R"("mode":"pv")"), std::string::npos);
    using Op = std::tuple<uint8_t, std::vector<uint64_t>, bool>;
    // A grid type of 3 with two currents is refused with this message; type 1 with three currents
    // is accepted, and REST then shows grid_type 1.
    auto bad = dbus::Call<>(config, "SetOverloadProtection",
                            Op{3, std::vector<uint64_t>{16000, 16000}, false});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid main fuse current");
    EXPECT_FALSE(dbus::Call<>(config, "SetOverloadProtection",
                              Op{1, std::vector<uint64_t>{32000, 0, 0}, false})
                     .error());
    EXPECT_NE(Http("GET", "/config/overloadprotection")->body.find(R"("grid_type":1)"),
              std::string::npos);
    const dbus::Target pv{name, path, name + ".PvCurrentModifier", {}};
    // The PV current modifier method accepts a 64-bit value.
    EXPECT_FALSE(dbus::Call<>(pv, "SetPvCurrentModifier", uint64_t{3000}).error());
    Stop();
}

TEST_F(Running, SigtermDuringASlowCycleEndsTheProgram) {
    Start();
    ASSERT_FALSE(driver->Announce({"a", "b"}));
    // Vehicles arrive while the driver hangs: calls to it wait for their bound.
    driver->Hang();
    // Vehicles on both EVSEs start work that calls the hung driver.
    ASSERT_FALSE(driver->Publish({{"a", {.state = 12}}, {"b", {.state = 12}}}));
    // Waits until at least one call has reached the driver, so SIGTERM arrives in the middle of a
    // cycle.
    ASSERT_TRUE(driver->WaitFor([](const auto& calls) { return !calls.empty(); }));
    // Stop still demands exit 0 within 15 seconds despite the hung call.
    Stop();
    // Released only after the program has gone, so the simulated driver can finish.
    driver->Release();
}

TEST_F(Running, ACorruptConfigurationFileIsKeptAsideAndTheDefaultsServe) {
    // Truncated JSON that cannot be parsed.
    Start("{\"charge_mode\": {\"mode\": ");
    // The unreadable file is moved aside under the ".bad" suffix.
    EXPECT_TRUE(fs::exists(dir / "config.json.bad"));
    EXPECT_NE(Http("GET", "/config/chargemode")->body.find(R"("mode":"grid")"), std::string::npos);
    // A fresh file with the defaults is written in its place.
    EXPECT_NE(readFile(dir / "config.json").find(R"("main_fuse":[16000,16000,16000])"),
              std::string::npos);
    Stop();
}

// The device's bus: only root (and the group of the callers file) may call
// the controller's methods.
TEST_F(Program, OnlyRootCallsTheControllersMethods) {
    // setpriv needs root to run busctl as another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    testsupport::MosquittoBroker broker;
    const fs::path policies = testsupport::sourceDir() / "dist/dbus-1/system.d";
    // The callers policy is a template that holds a group placeholder.
    auto callers = readFile(policies / "com.vela_group.vela_kor.callers.conf.in");
    // The primary group of "nobody", whose name replaces the placeholder.
    const group* g = ::getgrgid(::getpwnam("nobody")->pw_gid);
    ASSERT_NE(g, nullptr);
    // As the installer's sed does, on every line.
    const std::string placeholder = "@KOR_DBUS_CALLER_GROUP@";
    // Replaces every occurrence; the search resumes at the replaced position.
    for (auto at = callers.find(placeholder); at != std::string::npos;
         at = callers.find(placeholder, at)) {
        callers.replace(at, placeholder.size(), g->gr_name);
    }

    // Each pass gets its own private bus and launch: first root alone, then root plus the callers
    // file.
    for (bool withCallers : {false, true}) {
        SCOPED_TRACE(withCallers ? "with the callers file" : "root only");
        testsupport::PrivateBus::Options o;
        // A system-like default policy; the bus is not exported, so the program finds it only
        // through the environment variable passed below.
        o.defaultPolicy = testsupport::PrivateBus::kSystemLikePolicy;
        o.exportAsSystemBus = false;
        o.policyFiles = {policies / "com.vela_group.vela_kor.e_mobility1.conf"};
        // The filled-in callers file is written and added only in the second pass.
        if (withCallers) o.policyFiles.push_back(dir.write("callers.conf", callers));
        testsupport::PrivateBus bus(o);
        auto p = Launch({"-bp", std::to_string(broker.port()), "-c", (dir / "c.json").string(),
                         "-listenprotocol", "unix", "-listen", (dir / "s.sock").string()},
                        {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
        // The program is ready once both REST and D-Bus serve.
        ASSERT_TRUE(waitFor([&] {
            return Err().find("CTRL+C to terminate the program") != std::string::npos;
        })) << Err();
        // Runs busctl against the private bus, as nobody when asked, and returns the exit status
        // and the combined stdout and stderr.
        auto call = [&](bool asNobody, const std::string& iface, const std::string& method,
                        const std::string& args) {
            std::string cmd = "busctl --address=" + bus.address() +
                              " call com.vela_group.vela_kor.e_mobility1 "
                              "/com/vela_group/vela_kor/e_mobility1 "
                              "com.vela_group.vela_kor.e_mobility1." +
                              iface + " " + method + " " + args + " 2>&1";
            if (asNobody) cmd = "setpriv --reuid=nobody --regid=nogroup --init-groups " + cmd;
            FILE* f = ::popen(cmd.c_str(), "r");
            std::string out;
            char buf[256];
            while (f && std::fgets(buf, sizeof buf, f)) out += buf;
            // -1 when popen failed.
            const int status = f ? ::pclose(f) : -1;
            return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
        };
        // Checks one method on each of the two interfaces.
        for (auto [iface, method, args] :
             {std::tuple{"Config", "SetChargeMode", "s grid"},
              std::tuple{"PvCurrentModifier", "SetPvCurrentModifier", "t 3000"}}) {
            auto [rootStatus, rootOut] = call(false, iface, method, args);
            // Root may call in both passes.
            EXPECT_EQ(rootStatus, 0) << rootOut;
            auto [status, out] = call(true, iface, method, args);
            // nobody may call only with the callers file; otherwise the refusal text contains
            // "denied".
            if (withCallers) {
                EXPECT_EQ(status, 0) << out;
            } else {
                EXPECT_NE(status, 0);
                EXPECT_NE(out.find("denied"), std::string::npos) << out;
            }
        }
        // Ended by SIGTERM with status 0 before the next pass starts its own bus.
        p->signal(SIGTERM);
        EXPECT_EQ(exitStatus(p->waitExit(15s)), 0) << Err();
    }
}

}  // namespace
}  // namespace kor::emobility::app
