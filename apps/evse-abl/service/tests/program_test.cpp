// kor-app-evse-abl itself: the built program on a private bus with the
// platform stand-in, a real mosquitto and simulated ABL wallboxes on two
// pseudo-terminal lines, operated over its UNIX socket and D-Bus.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "kor/ablsim/line.hpp"
#include "kor/base/clock.hpp"
#include "kor/config/config.hpp"
#include "kor/dbus/connection.hpp"
#include "kor/emobility/evsedbus/evsedbus.hpp"
#include "kor/evse/configuration/records.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::evseabl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace configuration = kor::evse::configuration;
using testsupport::ChildProcess;
using testsupport::readFile;
using testsupport::waitFor;

// Resolved by testsupport::builtProgram; SetUp skips every test when such a program cannot be
// started in this environment.
constexpr const char* kProgram = "apps/evse-abl/service/kor-app-evse-abl";
// The name the program claims on the bus; the version test checks that nobody owns it, and the
// D-Bus tests address it directly.
constexpr const char* kBusName = "com.vela_group.vela_kor.evse_abl1";
// The text Run logs once REST and D-Bus both serve; start() and the policy test poll the log for
// it.
constexpr const char* kReady = "SIGINT or SIGTERM to terminate the program";
// Keys of the token table given to standin below: kAdmin carries the roles admin and user, kUser
// only user, and any other token is unknown.
constexpr const char* kAdmin = "admin-token";
constexpr const char* kUser = "user-token";

// status stays 0 when the connection fails or the reply is too short to hold a status line.
struct Http {
    int status = 0;
    std::string body;
};

// One request on a fresh connection, read until the server closes it.
Http request(const std::filesystem::path& socket, const std::string& method,
             const std::string& path, const std::string& token, const std::string& body = "") {
    // Any failure before a status line arrives leaves out untouched, so callers see status 0 and
    // an empty body.
    Http out;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa is zeroed and at most size - 1 bytes are copied, so the path always stays terminated.
    std::strncpy(sa.sun_path, socket.c_str(), sizeof(sa.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return out;
    }
    // Every path is sent below /api/evse-abl; Connection: close makes the server end the
    // connection after its answer, which is how the read loop knows the response is complete.
    std::string req = method + " /api/evse-abl" + path + " HTTP/1.1\r\nHost: localhost\r\n" +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n";
    // An empty token sends no Authorization header at all, the case the role test expects to be
    // answered 401 with an empty body.
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += "\r\n" + body;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    // Reads until EOF, an error, or 15 s without data; a server that stalls leaves whatever
    // arrived so far.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 15000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Needs at least "HTTP/1.1 200", 12 bytes; the code starts at offset 9, after "HTTP/1.1 ", so
    // "HTTP/1.1 204 No Content" gives 204.
    if (raw.size() < 12) return out;
    out.status = std::atoi(raw.c_str() + 9);
    const size_t head = raw.find("\r\n\r\n");
    // The body is everything after the blank line, taken as it came.
    if (head != std::string::npos) out.body = raw.substr(head + 4);
    return out;
}

// Gives the JSON form of an error text as the server sends it: quoted("Invalid label") is the 15
// characters "\"Invalid label\"".
std::string quoted(const std::string& s) { return json(s).dump(); }

// One register write as the line saw it.
struct Write {
    // Slave address, start register and first value of one write, compared as a whole by the
    // defaulted ==.
    int slave, address, value;
    friend bool operator==(const Write&, const Write&) = default;
};

// Parses n hex digits at pos; text that does not parse leaves 0.
int hexField(const std::string& s, size_t pos, size_t n) {
    int v = 0;
    std::from_chars(s.data() + pos, s.data() + pos + n, v, 16);
    return v;
}

// Keeps the line's requests at least 19 characters long whose function field, characters 3-4 after
// the ':' and slave address, reads "10"; it takes the slave from 1-2, the start register from 5-8
// and the first data value from 15-18. Only the first register of each write is kept, in the order
// the line saw them.
std::vector<Write> writes(const ablsim::Line& line) {
    std::vector<Write> w;
    for (const auto& e : line.exchanges()) {
        const std::string& r = e.request;
        if (r.size() >= 19 && r.substr(3, 2) == "10") {
            w.push_back({hexField(r, 1, 2), hexField(r, 5, 4), hexField(r, 15, 4)});
        }
    }
    return w;
}

// Both lines of the fixture use these options, with wireTiming switched off.
ablsim::LineOptions fastLine() {
    ablsim::LineOptions o;
    o.wireTiming = false;
    return o;
}

// The serial ends in the last decimal digit of id, so box(1) has serial 2W220000000001, the value
// the details and published-values tests expect. measures sets whether the wallbox reports current
// measurement; vehicle plugs one in from the start.
ablsim::WallboxConfig box(uint8_t id, bool measures = true, bool vehicle = false) {
    ablsim::WallboxConfig c;
    c.slaveId = id;
    c.measures = measures;
    c.serial = "2W22000000000" + std::to_string(id % 10);
    if (vehicle) c.vehicle = ablsim::Vehicle{};
    return c;
}

// The simulated device: its root, bus, services, broker and two RS485
// lines; the program is started on it as often as a test needs.
class Device : public ::testing::Test {
protected:
    // Every test starts with wallboxes 1 and 2 on APP1 and 3 on APP2, only 1 measuring and only 1
    // with a vehicle; link exposes each simulated line as a terminal under the device root and
    // returns a false value on success.
    void SetUp() override {
        if (!testsupport::canRunBuiltProgram(kProgram)) {
            GTEST_SKIP() << "built programs cannot be started here";
        }
        std::filesystem::create_directories(work());
        app1.addWallbox(box(1, true, true));
        app1.addWallbox(box(2, false));
        app2.addWallbox(box(3));
        ASSERT_FALSE(app1.link(root / "dev/ttyAPP1"));
        ASSERT_FALSE(app2.link(root / "dev/ttyAPP2"));
    }

    // A test that fails between start() and stop() still leaves no program running.
    void TearDown() override {
        if (program) program->stop();
    }

    std::filesystem::path work() const { return root / "work"; }
    // The default listen address below the temporary root, where the program puts it because
    // options() sets KOR_DEVICE_ROOT.
    std::filesystem::path socket() const { return root / "run/kor/apps/evse-abl/socket"; }
    std::filesystem::path evseConfigFile() const {
        return root / "cfglog/apps/evse-abl/evseconfig.json";
    }
    std::filesystem::path evseDataFile() const { return root / "data/apps/evse-abl/evsedata.json"; }
    std::filesystem::path configFile() const { return work() / "config.json"; }

    // The configuration file the next start reads.
    void configure(const std::vector<std::tuple<std::string, std::string, std::string>>& boxes) {
        // Each tuple is uuid, slave address and interface; labels become "wb" plus the slave, and
        // the list's own uuid "list-0" lets tests tell afterwards whether the program saved a
        // changed list.
        json list = json::array();
        for (const auto& [uuid, slave, iface] : boxes) {
            list.push_back({{"uuid", uuid},
                            {"label", "wb" + slave},
                            {"ip", ""},
                            {"slave_addr", slave},
                            {"modbus_interface", iface}});
        }
        std::ofstream(configFile()) << json{{"evse", list}, {"uuid", "list-0"}}.dump() << "\n";
    }

    // Common command line: console logging at debug, the test broker's port, an empty socket
    // group, and the configuration file relative to work(), the working directory. Extra arguments
    // come last and so override these; stderr goes to root/log and stdout to root/log.out.
    ChildProcess::Options options(std::vector<std::string> extra, const std::string& log) {
        ChildProcess::Options o;
        o.argv = {testsupport::builtProgram(kProgram).string(),
                  "--logconsole",
                  "--loglevel",
                  "debug",
                  "-m",
                  std::to_string(broker.port()),
                  "-g",
                  "",
                  "-c",
                  "config.json"};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        o.extraEnv = {{"KOR_DEVICE_ROOT", root.path().string()}};
        o.workDir = work();
        o.stderrFile = root / log;
        o.stdoutFile = root / (log + ".out");
        return o;
    }

    // Starts the program and waits until it serves.
    void start(std::vector<std::string> extra = {}) {
        // Each start gets its own numbered log, so a restart within a test does not find the
        // previous run's ready line.
        ++starts;
        logName = "program-" + std::to_string(starts) + ".log";
        program = std::make_unique<ChildProcess>(options(std::move(extra), logName));
        // Gives up after 30 s and prints the log so far.
        ASSERT_TRUE(waitFor([&] { return log().find(kReady) != std::string::npos; }, 30s)) << log();
    }

    // SIGTERM; the exit status.
    int stop() {
        // Returns -1 when the program did not exit within 30 s or ended by a signal instead of
        // exiting.
        program->signal(SIGTERM);
        auto status = program->waitExit(30s);
        EXPECT_TRUE(status) << "no orderly end";
        program.reset();
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // Always the log of the most recent start().
    std::string log() const { return readFile(root / logName); }

    Http call(const std::string& method, const std::string& path, const std::string& token = kAdmin,
              const std::string& body = "") {
        return request(socket(), method, path, token, body);
    }

    // Adds a wallbox over REST labelled "wb" plus the slave and returns the uuid the program
    // assigned, or an empty string when the answer was not 200.
    std::string addWallbox(const std::string& slave, const std::string& iface = "APP1") {
        Http r =
            call("POST", "/evse", kAdmin,
                 json{{"label", "wb" + slave}, {"slave_addr", slave}, {"modbus_interface", iface}}
                     .dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? json::parse(r.body)["uuid"].get<std::string>() : "";
    }

    // The device-settings calls so far, as "Method iface[ state]".
    std::vector<std::string> serialCalls() {
        // Reads every call standin recorded, keeps those to device_settings1 except
        // ListInterfaces, and renders them as method and interface, plus the state for
        // SetOperState: SetOperState("evse-abl", "APP1", 2) becomes "SetOperState APP1 2". Each
        // call must name the app first, and each BindInterface must carry "null" and false as its
        // third and fourth arguments.
        std::vector<std::string> out;
        for (const auto& line : standin.records()) {
            auto j = json::parse(line);
            if (j["service"] != "device_settings1" || j["method"] == "ListInterfaces") continue;
            EXPECT_EQ(j["args"][0], "evse-abl");
            std::string s = j["method"].get<std::string>() + " " + j["args"][1].get<std::string>();
            if (j["method"] == "SetOperState") s += " " + std::to_string(j["args"][2].get<int>());
            if (j["method"] == "BindInterface") {
                EXPECT_EQ(j["args"][2], "null");
                EXPECT_EQ(j["args"][3], false);
            }
            out.push_back(s);
        }
        return out;
    }

    // The wallboxes of the retained descriptions, as a client connecting now
    // receives them; empty when the broker holds none.
    std::set<std::string> described() {
        // A fresh client with a new id on each call, so each call gets the retained message on its
        // own subscription.
        auto c = mqtt::NewClient(broker.host(), broker.port(), "late-" + std::to_string(++late));
        if (!c) return {};
        std::mutex mutex;
        std::optional<std::set<std::string>> got;
        // The callback runs on the client's thread, hence the mutex; a payload that fails to
        // decode is ignored and the wait goes on.
        auto sub = c->Subscribe("gdr/local/config/abl/evse", [&](auto, auto payload) {
            gdr::GCRs m;
            if (m.Decode(payload)) return;
            std::set<std::string> ids;
            for (const auto& [uuid, record] : m.gcrs) ids.insert(uuid);
            std::lock_guard lock(mutex);
            got = std::move(ids);
        });
        // Waits at most 2 s; if nothing retained arrives, got stays empty and the result is the
        // empty set, the same as for a retained empty list.
        if (sub) {
            waitFor(
                [&] {
                    std::lock_guard lock(mutex);
                    return got.has_value();
                },
                2s);
            sub->reset();
        }
        c->Close();
        std::lock_guard lock(mutex);
        return got.value_or(std::set<std::string>{});
    }

    // The setpoint interface on the program's object, with a 5 s call timeout.
    static dbus::Target setpointObject() {
        return {kBusName, "/com/vela_group/vela_kor/evse_abl1",
                "com.vela_group.vela_kor.evse_abl1.MaxChargingCurrent", 5s};
    }

    // Temporary device root holding dev, run, cfglog, data and work; everything the program writes
    // lands below it.
    testsupport::TempDir root{"kor-evse-abl"};
    testsupport::PrivateBus bus;
    // Given the token table above; its records() and setBehaviour are used below to read and steer
    // the device-settings calls.
    testsupport::PlatformStandin standin{
        {R"({"admin-token": {"user": "admin", "roles": ["admin", "user"]},
             "user-token": {"user": "viewer", "roles": ["user"]}})",
         {}}};
    testsupport::MosquittoBroker broker;
    ablsim::Line app1{fastLine()};
    ablsim::Line app2{fastLine()};
    // Declared after the broker, bus and lines, so the program is destroyed before them should
    // TearDown not have stopped it already.
    std::unique_ptr<ChildProcess> program;
    int starts = 0;
    // Counts described() calls to keep each client id unique.
    int late = 0;
    std::string logName;
};

// ---------------------------------------------------------------- program --

TEST_F(Device, VersionHelpAndBadOptions) {
    // -v must print the version and exit 0 without making the socket or claiming the bus name, so
    // nothing is started before the version check.
    ChildProcess::Options o = options({"-v"}, "v.log");
    ChildProcess version(o);
    auto status = version.waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(readFile(root / "v.log.out"), "1.4.3\n");
    EXPECT_FALSE(std::filesystem::exists(socket()));
    auto owner = dbus::Call<bool>(
        dbus::Target{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", {}},
        "NameHasOwner", std::string(kBusName));
    ASSERT_TRUE(owner);
    EXPECT_FALSE(std::get<0>(*owner));

    // Each bad argument and --help must exit 2 with stderr beginning with the given text and
    // containing the complete usage, checked through its last line, the version option.
    const std::pair<const char*, const char*> bad[] = {
        {"--bogus", "unknown flag: --bogus\nUsage of "},
        {"--help", "Usage of "},
        {"-m=x", "invalid argument \"x\" for \"-m, --broker-port\" flag: "}};
    int n = 0;
    for (const auto& [option, begins] : bad) {
        const std::string name = "bad" + std::to_string(n++) + ".log";
        ChildProcess p(options({option}, name));
        status = p.waitExit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(WEXITSTATUS(*status), 2) << option;
        const std::string err = readFile(root / name);
        // rfind(begins, 0) == 0 is a starts-with test.
        EXPECT_EQ(err.rfind(begins, 0), 0U) << err;
        EXPECT_NE(err.find("  -v, --version                 Show version.\n"), std::string::npos);
    }
}

TEST_F(Device, RestListenerThatCannotOpenEndsWithStatusOne) {
    configure({{"u1", "1", "APP1"}});
    // A regular file named blocker makes the socket's directory impossible to create, so NewServer
    // fails after the wallbox is already set up.
    std::ofstream(work() / "blocker") << "a file where the socket's directory would be";
    ChildProcess p(options({"-l", "blocker/socket"}, "listen.log"));
    auto status = p.waitExit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string log = readFile(root / "listen.log");
    EXPECT_NE(log.find("Unable to serve the REST API; exiting"), std::string::npos) << log;
    // The wallbox was closed and its values saved on the way out.
    EXPECT_NE(log.find("Disconnecting from abl evse"), std::string::npos) << log;
    EXPECT_NE(readFile(evseDataFile()).find("u1"), std::string::npos);
}

TEST_F(Device, SecondInstanceEndsWithStatusOne) {
    start();
    // A different socket path, so only the bus name collides; the second instance must fail at the
    // bus, before it creates its socket.
    ChildProcess second(options({"-l", (root / "other.sock").string()}, "second.log"));
    auto status = second.waitExit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(readFile(root / "second.log").find("Name already taken"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root / "other.sock"));
    EXPECT_EQ(call("GET", "/evse").status, 200);  // the first one serves on
}

// A broker that takes the connection and never answers: the start gives up
// within the connection bound, and nothing serves.
TEST_F(Device, BrokerThatNeverAnswersEndsTheStartWithStatusOne) {
    configure({{"u1", "1", "APP1"}});
    ::kill(broker.pid(), SIGSTOP);
    // The stopped broker's port still accepts connections in the kernel, but nothing answers; the
    // program must give up on its own within 40 s.
    ChildProcess p(options({}, "nobroker.log"));
    auto status = p.waitExit(40s);
    ::kill(broker.pid(), SIGCONT);
    // The broker is resumed before any assertion can end the test.
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string log = readFile(root / "nobroker.log");
    EXPECT_NE(
        log.find("Unable to connect to MQTT broker 127.0.0.1:" + std::to_string(broker.port())),
        std::string::npos)
        << log;
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(Device, SigtermWritesBothFilesAndEndsWithStatusZero) {
    start();  // no configuration file: no wallboxes
    EXPECT_EQ(call("GET", "/evse").body, "[]");
    // Removing the data file shows that stop writes it anew: "{}" for no wallboxes, beside a list
    // with null evse and an empty uuid.
    std::filesystem::remove(evseDataFile());
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(readFile(configFile()), R"({"evse":null,"uuid":""})"
                                      "\n");
    EXPECT_EQ(readFile(evseDataFile()), "{}\n");
    const std::string log = readFile(root / logName);
    EXPECT_NE(log.find("exiting"), std::string::npos);
    EXPECT_NE(log.find("Startet http server"), std::string::npos);
}

// ------------------------------------------------------------------- REST --

TEST_F(Device, EveryRouteWithTheRoleItNeeds) {
    configure({{"u1", "1", "APP1"}, {"u2", "2", "APP1"}});
    start();
    struct Case {
        const char* method;
        std::string path;
        const char* body;
        bool admin;  // the route needs the role "admin"
        int status;  // with the admin token
    };
    // Cases run in order and build on each other: the PUT keeps u2, the POST adds a wallbox with
    // slave 3 on APP2, and the DELETE then removes u2, leaving u1 and the new one.
    const Case cases[] = {
        {"GET", "/device", "", false, 200},
        {"GET", "/evse", "", false, 200},
        {"GET", "/evse/u1/details", "", false, 200},
        {"GET", "/evse/u1", "", false, 200},
        {"PUT", "/evse/u2", R"({"label":"Yard","slave_addr":"2","modbus_interface":"APP1"})", true,
         200},
        {"POST", "/evse", R"({"label":"Shed","slave_addr":"3","modbus_interface":"APP2"})", true,
         200},
        {"POST", "/evse/u1/setPhaseInstallation", R"({"phase_installation":"one_phase"})", true,
         200},
        {"GET", "/evse/u1/getMeasSupport", "", true, 200},
        {"DELETE", "/evse/u2", "", true, 204},
    };
    // For each route: no token and an unknown token give 401, the user token gives 401 with an
    // empty body on admin routes and the normal answer elsewhere, and the admin token gives the
    // listed status.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Http none = call(c.method, c.path, "", c.body);
        EXPECT_EQ(none.status, 401);
        EXPECT_EQ(none.body, "");
        EXPECT_EQ(call(c.method, c.path, "wrong", c.body).status, 401);
        Http user = call(c.method, c.path, kUser, c.body);
        if (c.admin) {
            EXPECT_EQ(user.status, 401);
            EXPECT_EQ(user.body, "");
        } else {
            EXPECT_EQ(user.status, c.status) << user.body;
        }
        Http admin = call(c.method, c.path, kAdmin, c.body);
        EXPECT_EQ(admin.status, c.status) << admin.body;
    }
    // The changes the admin made.
    Http list = call("GET", "/evse", kUser);
    // The list's order is the program's own: the added wallbox comes first and u1 second.
    auto rows = json::parse(list.body);
    ASSERT_EQ(rows.size(), 2U) << list.body;
    EXPECT_EQ(rows[1]["uuid"], "u1");
    EXPECT_EQ(rows[1]["manufacturer"], "abl");
    EXPECT_EQ(rows[0]["slave_addr"], "3");
    EXPECT_EQ(
        call("GET", "/evse/u1/details").body,
        R"({"serial":"2W220000000001","model":"","version":"V02.03","hardware":"PCBA 170725"})");
    EXPECT_EQ(call("GET", "/evse/u1/getMeasSupport").body, R"({"current_meas_supported":true})");
    // Lines are bound by changes, not at start.
    EXPECT_EQ(call("GET", "/device").body, R"({"APP1":"unbound","APP2":"bound"})");
}

TEST_F(Device, AnswersAndTextsOfTheWallboxRoutes) {
    configure({{"u1", "1", "APP1"}});
    start();
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string answer;  // JSON text; empty: not checked
    };
    // Requests on an unknown uuid all answer 404 with the same text. For POST /evse, slave_addr
    // "01" collides with the existing "1" and gives 409, so the two count as one address; an empty
    // label, a missing interface, an IP address, an unknown interface and slave 0 each give 400
    // with their own text; a PUT with an unknown key "k" is still accepted.
    const Case cases[] = {
        {"GET", "/evse/nope", "", 404, quoted("Resource not found: nope")},
        {"GET", "/evse/nope/details", "", 404, quoted("Resource not found: nope")},
        {"PUT", "/evse/nope", R"({"label":"x"})", 404, quoted("Resource not found: nope")},
        {"DELETE", "/evse/nope", "", 404, quoted("Resource not found: nope")},
        {"POST", "/evse/nope/setPhaseInstallation", R"({"phase_installation":"one_phase"})", 404,
         quoted("Resource not found: nope")},
        {"GET", "/evse/nope/getMeasSupport", "", 404, quoted("Resource not found: nope")},
        {"POST", "/evse", "{", 400, ""},
        {"POST", "/evse", R"({"label":"x","slave_addr":"01","modbus_interface":"APP1"})", 409,
         quoted("Resource already exists")},
        {"POST", "/evse", R"({"label":"","slave_addr":"4","modbus_interface":"APP1"})", 400,
         quoted("Invalid label")},
        {"POST", "/evse", R"({"label":"x","slave_addr":"4"})", 400,
         quoted("New Evse has no IP address and no modbus interface")},
        {"POST", "/evse", R"({"label":"x","slave_addr":"4","ip":"192.168.1.9"})", 400,
         quoted("Wallboxes reached over IP are not supported")},
        {"POST", "/evse", R"({"label":"x","slave_addr":"4","modbus_interface":"APP9"})", 400,
         quoted("Invalid Modbus interface: APP9")},
        {"POST", "/evse", R"({"label":"x","slave_addr":"0","modbus_interface":"APP1"})", 400,
         quoted("Invalid Slave Address")},
        {"PUT", "/evse/u1", R"({"label":"x","slave_addr":"1","modbus_interface":"APP1"})", 200,
         R"({"uuid":"","label":"x","ip":"","slave_addr":"1","modbus_interface":"APP1",)"
         R"("last_change":"0001-01-01T00:00:00Z","phase_rotation":{"PhaseL1":0,"PhaseL2":0,"PhaseL3":0}})"},
        {"PUT", "/evse/u1", R"({"label":"x","slave_addr":"1","modbus_interface":"APP1","k":1})",
         200, ""},
        {"PUT", "/evse/u1", R"({"label":"x","slave_addr":"9","modbus_interface":"APP1"})", 400,
         ""},  // nobody answers there: the wallbox stays where it was
        {"POST", "/evse/u1/setPhaseInstallation", R"({"phase_installation":"two"})", 400,
         quoted("Invalid number of phases")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        Http r = call(c.method, c.path, kAdmin, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    // The refused PUT to slave 9 must have left u1 at slave 1.
    EXPECT_EQ(json::parse(call("GET", "/evse/u1").body)["slave_addr"], "1");

    // A wallbox that does not answer: 502 with the connect error, but listed
    // (no communication) and still configured after a restart.
    Http r = call("POST", "/evse", kAdmin,
                  R"({"label":"Ghost","slave_addr":"7","modbus_interface":"APP2"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body, "");
    ASSERT_TRUE(waitFor([&] {
        for (const auto& row : json::parse(call("GET", "/evse").body)) {
            if (row["label"] == "Ghost" && row["state"] == 21) return true;
        }
        return false;
    }));
    EXPECT_EQ(stop(), 0);
    start();
    EXPECT_EQ(json::parse(call("GET", "/evse").body).size(), 2U);
}

TEST_F(Device, BindingOrderAndTheLightOfEachInterface) {
    // Starts with no configuration, so every binding below comes from a REST change.
    start();
    const std::string a = addWallbox("1");
    // The first add must produce two device-settings calls before the next add, the first of them
    // binding APP1.
    ASSERT_TRUE(waitFor([&] { return serialCalls().size() >= 2; }));
    const std::string b = addWallbox("2");  // APP1 is ours already
    const std::string c = addWallbox("3", "APP2");
    // Waiting for APP2's state call makes sure both lines are bound and have reported before
    // counting.
    ASSERT_TRUE(waitFor([&] {
        auto calls = serialCalls();
        return std::count(calls.begin(), calls.end(), "SetOperState APP2 2") == 1;
    }));
    auto calls = serialCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "BindInterface APP1"), 1);
    EXPECT_EQ(calls.front(), "BindInterface APP1");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "BindInterface APP2"), 1);
    // wallbox 1 charges, 2 waits without vehicle: APP1 ok.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetOperState APP1 2"), 1);

    // A wallbox of APP1 stops answering: only APP1 changes.
    app1.injectFault(2, ablsim::Fault::NoAnswer, -1);
    // Waits up to 20 s for the silent wallbox to change the state reported for APP1.
    ASSERT_TRUE(waitFor(
        [&] {
            auto cs = serialCalls();
            return std::find(cs.begin(), cs.end(), "SetOperState APP1 4") != cs.end();
        },
        20s));

    // Moving c to APP1 binds nothing, then releases APP2, whose light goes
    // dark.
    const size_t before = serialCalls().size();
    Http r = call("PUT", "/evse/" + c, kAdmin,
                  R"({"label":"wb3","slave_addr":"3","modbus_interface":"APP1"})");
    EXPECT_EQ(r.status, 400) << r.body;  // no wallbox 3 on APP1: the move is refused
    app1.addWallbox(box(3));
    r = call("PUT", "/evse/" + c, kAdmin,
             R"({"label":"wb3","slave_addr":"3","modbus_interface":"APP1"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(waitFor([&] {
        auto cs = serialCalls();
        return std::find(cs.begin() + before, cs.end(), "SetOperState APP2 0") != cs.end();
    }));
    calls = serialCalls();
    // The first device-settings call after the move must release APP2; APP1 was already bound and
    // is not bound again.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.begin() + before + 1),
              (std::vector<std::string>{"UnbindInterface APP2"}));

    // Deleting: the line is released only with its last wallbox.
    ASSERT_EQ(call("DELETE", "/evse/" + a).status, 204);
    ASSERT_EQ(call("DELETE", "/evse/" + b).status, 204);
    // With c now on APP1, deleting a and b must not release the line.
    EXPECT_EQ(serialCalls().back().rfind("UnbindInterface", 0), std::string::npos);
    ASSERT_EQ(call("DELETE", "/evse/" + c).status, 204);
    // After the last wallbox of APP1 goes, its release must appear and the final call set its
    // state to 0.
    ASSERT_TRUE(waitFor([&] {
        auto cs = serialCalls();
        return std::find(cs.begin(), cs.end(), "UnbindInterface APP1") != cs.end() &&
               cs.back() == "SetOperState APP1 0";
    }));
    // A double space would mean a call rendered with an empty interface, since serialCalls() joins
    // method and interface with one space.
    for (const auto& call : serialCalls()) EXPECT_EQ(call.find("  "), std::string::npos) << call;
}

// A move whose old line cannot be released is refused as a whole: the
// wallbox stays on its line, and the line bound for the move is handed back.
TEST_F(Device, MoveWhoseOldLineCannotBeReleasedIsRolledBack) {
    configure({{"u3", "3", "APP2"}});
    // Wallbox 3 now exists on both lines, so the move finds it on APP1 and a rollback still finds
    // it on APP2.
    app1.addWallbox(box(3));  // answers on both lines
    start();
    // From here every UnbindInterface fails with "busy", which makes the move fail after APP1 has
    // been bound.
    standin.setBehaviour("UnbindInterface", "fail", "busy");
    Http r = call("PUT", "/evse/u3", kAdmin,
                  R"({"uuid":"u3","label":"wb3","slave_addr":"3","modbus_interface":"APP1"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, quoted("Unable to unbind RS485 interface"));
    EXPECT_EQ(json::parse(call("GET", "/evse/u3").body)["modbus_interface"], "APP2");
    std::vector<std::string> bindings;
    for (const auto& c : serialCalls()) {
        if (c.find("Interface") != std::string::npos) bindings.push_back(c);
    }
    // Expected order: bind the new line, try to release the old one, and on failure hand the new
    // one back.
    EXPECT_EQ(bindings, (std::vector<std::string>{"BindInterface APP1", "UnbindInterface APP2",
                                                  "UnbindInterface APP1"}));
    // Polled on its old line again.
    const size_t polls = app2.exchanges().size();
    // At least two more exchanges on APP2 show that polling resumed on the old line.
    EXPECT_TRUE(waitFor([&] { return app2.exchanges().size() >= polls + 2; }));
    EXPECT_EQ(stop(), 0);
    // The configuration saved at stop must still name APP2.
    configuration::Config cfg;
    ASSERT_FALSE(config::ReadJSON(configFile().string(), cfg));
    ASSERT_EQ(cfg.EVSE.size(), 1U);
    EXPECT_EQ(cfg.EVSE[0].ModbusInterface, "APP2");
}

// A move whose old line cannot be released, and whose wallbox no longer
// answers there: the move stands as a whole, is saved, and is answered as
// done.
TEST_F(Device, MoveThatCannotBeRolledBackStandsAndIsAnsweredSo) {
    configure({{"u3", "3", "APP2"}});
    app1.addWallbox(box(3));
    start();
    standin.setBehaviour("UnbindInterface", "fail", "busy");
    // Wallbox 3 stops answering on APP2, so going back there is impossible and the move must stand
    // despite the failed release.
    app2.injectFault(3, ablsim::Fault::NoAnswer, -1);
    const std::string moved =
        R"({"uuid":"u3","label":"Moved","slave_addr":"3","modbus_interface":"APP1"})";
    Http r = call("PUT", "/evse/u3", kAdmin, moved);
    EXPECT_EQ(r.status, 200) << r.body;
    // The answer itself, not only the later GET, must show the new interface.
    EXPECT_EQ(json::parse(r.body)["modbus_interface"], "APP1") << r.body;
    auto now = json::parse(call("GET", "/evse/u3").body);
    EXPECT_EQ(now["modbus_interface"], "APP1");
    EXPECT_EQ(now["label"], "Moved");
    EXPECT_EQ(stop(), 0);
    configuration::Config cfg;
    ASSERT_FALSE(config::ReadJSON(configFile().string(), cfg));
    ASSERT_EQ(cfg.EVSE.size(), 1U);
    EXPECT_EQ(cfg.EVSE[0].ModbusInterface, "APP1");
    EXPECT_EQ(cfg.EVSE[0].Label, "Moved");
}

// ------------------------------------------------------------------ D-Bus --

TEST_F(Device, SetpointReachesTheRegisterWrite) {
    configure({{"u1", "1", "APP1"}});
    start();
    // The charging controller's client, made from what the driver announces
    // in its retained description.
    std::mutex mutex;
    std::map<std::string, std::string> meta;
    auto watcher = mqtt::NewClient(broker.host(), broker.port(), "controller");
    // The description's meta carries the D-Bus interface and path names; the watcher keeps the
    // latest set for u1 under the mutex because the callback runs on the client's thread.
    auto sub = watcher->Subscribe("gdr/local/config/abl/evse", [&](auto, auto payload) {
        gdr::GCRs m;
        if (!m.Decode(payload) && m.gcrs.contains("u1")) {
            std::lock_guard lock(mutex);
            meta.clear();
            for (const auto& [key, value] : m.gcrs.at("u1")->meta) meta[key] = value;
        }
    });
    ASSERT_TRUE(sub);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return meta.contains("dbus_path_name");
    }));
    // Built while holding the mutex, so meta cannot change under meta.at.
    auto client = [&] {
        std::lock_guard lock(mutex);
        return emobility::evsedbus::NewClient(meta.at("dbus_interface_name"),
                                              meta.at("dbus_path_name"));
    }();
    ASSERT_TRUE(client) << client.error().message();
    // Counting writes before the call tells the setpoint's write apart from earlier ones.
    const size_t before = writes(app1).size();
    Error sent = (*client)->SetMaxChargingCurrent("u1", 16000, 10000, 13000, true, false, true);
    ASSERT_FALSE(sent) << sent.message();
    ASSERT_TRUE(waitFor([&] { return writes(app1).size() > before; }));
    // The last write must go to slave 1, register 0x0014, with value 216, and the simulated
    // wallbox must show 216 as its duty afterwards.
    EXPECT_EQ(writes(app1).back(), (Write{1, 0x0014, 216}));
    int duty = 0;
    app1.withWallbox(1, [&](ablsim::Wallbox& w) { duty = w.duty(); });
    EXPECT_EQ(duty, 216);
    // An unknown uuid gives the text "EVSE not found", both through the client and through the raw
    // calls below.
    EXPECT_EQ((*client)->SetStateOverride("nope", true, 11).message(), "EVSE not found");
    sub->reset();
    watcher->Close();

    // Raw calls with the wire types: a string, three uint64 values and three booleans for
    // SetMaxChargingCurrent; a string, a boolean and a uint64 for SetStateOverride.
    auto r = dbus::Call<>(setpointObject(), "SetMaxChargingCurrent", std::string("nope"),
                          uint64_t{6000}, uint64_t{6000}, uint64_t{6000}, true, true, true);
    EXPECT_EQ(r.error().message(), "EVSE not found");
    r = dbus::Call<>(setpointObject(), "SetStateOverride", std::string("nope"), true, uint64_t{11});
    EXPECT_EQ(r.error().message(), "EVSE not found");

    // An override shows in the wallbox list.
    r = dbus::Call<>(setpointObject(), "SetStateOverride", std::string("u1"), true,
                     (uint64_t{1} << 32) + 14);
    // The value has bit 32 set above 14, and the list must show state 14, so only the low part
    // reaches the listed state.
    ASSERT_TRUE(r);
    ASSERT_TRUE(waitFor([&] { return json::parse(call("GET", "/evse").body)[0]["state"] == 14; }));
}

TEST_F(Device, ValuesArePublishedEverySecond) {
    configure({{"u1", "1", "APP1"}, {"u2", "2", "APP1"}});
    std::mutex mutex;
    std::vector<gdr::GDRs> seen;
    auto client = mqtt::NewClient(broker.host(), broker.port(), "watch");
    // Subscribed before start so the first published values are seen too.
    auto sub = client->Subscribe("gdr/local/values/abl/evse", [&](auto, auto payload) {
        gdr::GDRs m;
        if (!m.Decode(payload)) {
            std::lock_guard lock(mutex);
            seen.push_back(std::move(m));
        }
    });
    ASSERT_TRUE(sub);
    start();
    // Waits for at least three messages, the latest holding both wallboxes with u1, which has a
    // vehicle, at status 12; u2, without one, must report 1.
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard lock(mutex);
            return seen.size() >= 3 && seen.back().gdrs.size() == 2 &&
                   seen.back().gdrs.at("u1")->flexValues.at("evse_status")->int_value == 12;
        },
        20s));
    std::lock_guard lock(mutex);
    const gdr::GDR& u1 = *seen.back().gdrs.at("u1");
    EXPECT_EQ(u1.flexValues.at("evse_serial")->string_value, "2W220000000001");
    EXPECT_EQ(u1.status, gdr::Status::STATUS_OK);
    EXPECT_EQ(seen.back().gdrs.at("u2")->flexValues.at("evse_status")->int_value, 1);
    sub->reset();
    client->Close();
}

// ----------------------------------------------------------------- broker --

// A wallbox added while the broker is down is stored at once (200) and
// described to the charging controller once the broker is back.
TEST_F(Device, WallboxAddedWhileTheBrokerIsDownIsDescribedOnceItIsBack) {
    configure({{"u1", "1", "APP1"}});
    start();
    // u1 must be described before the broker goes away, so the later set shows the added wallbox
    // joined it.
    ASSERT_TRUE(waitFor([&] { return described().count("u1") == 1; }));
    broker.stop();
    // The add must succeed with the broker down; addWallbox returns an empty uuid otherwise.
    const std::string added = addWallbox("3", "APP2");
    ASSERT_FALSE(added.empty());
    broker.start();
    EXPECT_TRUE(waitFor([&] { return described() == std::set<std::string>{"u1", added}; }, 20s));
}

// A broker restarted without persistence has lost the retained descriptions;
// the driver publishes them again.
TEST_F(Device, BrokerRestartedWithoutItsRetainedMessagesGetsTheDescriptionsAgain) {
    configure({{"u1", "1", "APP1"}, {"u3", "3", "APP2"}});
    start();
    ASSERT_TRUE(waitFor([&] { return described().size() == 2; }));
    broker.stop();
    broker.start();
    // Both uuids must be described again within 20 s.
    EXPECT_TRUE(waitFor([&] { return described() == std::set<std::string>{"u1", "u3"}; }, 20s));
}

// A broker that keeps the connection and stops answering during a change:
// the change is answered at once, and while the description waits for the
// broker's acknowledgement (given up after 10 s, with a debug line) the
// wallbox is polled every second and setpoints reach it. The description
// arrives once the broker answers again.
TEST_F(Device, StalledBrokerDelaysOnlyTheDescriptions) {
    configure({{"u1", "1", "APP1"}});
    std::mutex mutex;
    std::string label;
    auto watcher = mqtt::NewClient(broker.host(), broker.port(), "controller");
    auto sub = watcher->Subscribe("gdr/local/config/abl/evse", [&](auto, auto payload) {
        gdr::GCRs m;
        if (m.Decode(payload) || !m.gcrs.contains("u1")) return;
        std::lock_guard lock(mutex);
        label = m.gcrs.at("u1")->label;
    });
    ASSERT_TRUE(sub);
    // Shadows the fixture's described() with the latest u1 label this watcher saw.
    auto described = [&] {
        std::lock_guard lock(mutex);
        return label;
    };
    start();
    ASSERT_TRUE(waitFor([&] { return described() == "wb1"; }));
    // The poll reads the state block (0x002E) of each wallbox once; when
    // each read began on the line.
    auto polls = [&] {
        std::vector<MonoTime> begun;
        for (const auto& e : app1.exchanges()) {
            // Requests starting ":0103002E" read that block from slave 1; their start times are
            // what the gaps are measured on.
            if (e.request.rfind(":0103002E", 0) == 0) begun.push_back(e.start);
        }
        return begun;
    };

    ASSERT_TRUE(waitFor([&] { return !polls().empty(); }));

    ::kill(broker.pid(), SIGSTOP);
    // The broker is stopped, so the PUT's description cannot be acknowledged, yet the PUT must be
    // answered 200 at once.
    const size_t before = polls().size();
    EXPECT_EQ(call("PUT", "/evse/u1", kAdmin,
                   R"({"uuid":"u1","label":"Carport","slave_addr":"1","modbus_interface":"APP1"})")
                  .status,
              200);
    const size_t written = writes(app1).size();
    auto sent = dbus::Call<>(setpointObject(), "SetMaxChargingCurrent", std::string("u1"),
                             uint64_t{10000}, uint64_t{10000}, uint64_t{10000}, true, true, true);
    EXPECT_TRUE(sent) << sent.error().message();
    // A setpoint sent while the broker stalls must still reach the line.
    EXPECT_TRUE(waitFor([&] { return writes(app1).size() > written; }));
    // Five polls while the description waits for the broker, a second
    // apart: a poll that waited for the broker, even for less than the 10 s
    // bound of an acknowledgement, leaves a gap as long as its wait. Two
    // seconds mean a poll left out. The poll keeps the program's own clock,
    // emulated or not, so the bound is not scaled with the test time factor.
    constexpr auto kGap = std::chrono::seconds(2);
    ASSERT_TRUE(waitFor([&] { return polls().size() >= before + 5; }, 30s))
        << polls().size() - before;
    const std::vector<MonoTime> begun = polls();
    // i starts at before, so the first gap measured is from the last poll before the stall.
    for (size_t i = before; i < before + 5; ++i) {
        EXPECT_LT(begun[i] - begun[i - 1], kGap)
            << "poll " << i - before << " came "
            << std::chrono::duration_cast<std::chrono::milliseconds>(begun[i] - begun[i - 1])
                   .count()
            << " ms after the one before";
    }
    EXPECT_EQ(log().find("Publishing the wallbox descriptions failed"), std::string::npos)
        << "the polls waited for the broker";
    ::kill(broker.pid(), SIGCONT);
    // After the broker resumes, the new label must reach the watcher.
    EXPECT_TRUE(waitFor([&] { return described() == "Carport"; }, 20s));
    sub->reset();
    watcher->Close();
}

// ------------------------------------------------------------------ files --

TEST_F(Device, FilesSurviveARestart) {
    configure({{"u1", "1", "APP1"}, {"u2", "2", "APP1"}});
    // A vehicle waits at u2 (without one its start current would be forgotten).
    app1.withWallbox(2, [](ablsim::Wallbox& w) { w.plugIn(ablsim::Vehicle{}); });
    std::filesystem::create_directories(evseDataFile().parent_path());
    // Saved values for u2 before the first start; they must come back into the wallbox and be
    // written again at stop.
    std::ofstream(evseDataFile()) << R"({"u2":{"last_control_value":100,"i_min_value":60}})";
    start();
    ASSERT_EQ(call("POST", "/evse/u2/setPhaseInstallation", kAdmin,
                   R"({"phase_installation":"one_phase"})")
                  .status,
              200);
    ASSERT_EQ(call("PUT", "/evse/u1", kAdmin,
                   R"({"label":"Garage","slave_addr":"1","modbus_interface":"APP1"})")
                  .status,
              200);
    EXPECT_EQ(stop(), 0);
    configuration::Config cfg;
    ASSERT_FALSE(config::ReadJSON(configFile().string(), cfg));
    // A uuid other than list-0 shows the list was saved with a new id after the change.
    EXPECT_NE(cfg.UUID, "list-0");
    // The values came back into the wallbox and were saved again, with the
    // measuring wallbox's entry beside them.
    EXPECT_EQ(
        readFile(evseDataFile()),
        R"({"u1":{"last_control_value":0,"i_min_value":0},"u2":{"last_control_value":100,"i_min_value":60}})"
        "\n");
    // The second run takes the label and the phase installation from the files the first one
    // wrote.
    start();
    EXPECT_EQ(json::parse(call("GET", "/evse/u1").body)["label"], "Garage");
    EXPECT_EQ(readFile(evseConfigFile()), R"({"u2":{"phase_installation":"one_phase"}})"
                                          "\n");
    EXPECT_EQ(stop(), 0);
}

// A wallbox without current measurement that is silent at start gets its
// measurement handler at a later poll; its saved values wait for it and are
// saved again at the end, not replaced by the new handler's zeros.
TEST_F(Device, WallboxSilentAtStartKeepsItsSavedValues) {
    configure({{"u2", "2", "APP1"}});
    app1.withWallbox(2, [](ablsim::Wallbox& w) { w.plugIn(ablsim::Vehicle{}); });
    std::filesystem::create_directories(evseDataFile().parent_path());
    std::ofstream(evseDataFile()) << R"({"u2":{"last_control_value":100,"i_min_value":60}})";
    // The probe's two reads, the manufacturer data and two polls go unanswered.
    app1.injectFault(2, ablsim::Fault::NoAnswer, 5);
    start();
    // The log line shows the handler for a wallbox without measurement was made once it answered.
    ASSERT_TRUE(waitFor(
        [&] {
            return log().find("Creating new measurement NOT supported handler") !=
                   std::string::npos;
        },
        20s));
    EXPECT_EQ(stop(), 0);
    // The data file must be unchanged, not overwritten with the new handler's zeros.
    EXPECT_EQ(readFile(evseDataFile()), R"({"u2":{"last_control_value":100,"i_min_value":60}})"
                                        "\n");
}

// A stored wallbox refused at start (slave address 0, the broadcast
// address) stays out of the registry and out of the descriptions, but it and
// its entries stay in the files when other wallboxes change, until it is
// deleted.
TEST_F(Device, RefusedWallboxStaysInTheFilesUnannouncedUntilDeleted) {
    // u0, with slave address 0, has entries in both value files, beside an ordinary u1.
    configure({{"u0", "0", "APP1"}, {"u1", "1", "APP1"}});
    std::filesystem::create_directories(evseConfigFile().parent_path());
    std::ofstream(evseConfigFile()) << R"({"u0":{"phase_installation":"one_phase"}})";
    std::filesystem::create_directories(evseDataFile().parent_path());
    std::ofstream(evseDataFile()) << R"({"u0":{"last_control_value":100,"i_min_value":60}})";
    start();
    // Only u1 is served and described.
    EXPECT_EQ(json::parse(call("GET", "/evse").body).size(), 1U);
    EXPECT_TRUE(waitFor([&] { return described() == std::set<std::string>{"u1"}; }));
    ASSERT_EQ(call("PUT", "/evse/u1", kAdmin,
                   R"({"uuid":"u1","label":"Garage","slave_addr":"1","modbus_interface":"APP1"})")
                  .status,
              200);
    ASSERT_EQ(call("POST", "/evse/u1/setPhaseInstallation", kAdmin,
                   R"({"phase_installation":"three_phase"})")
                  .status,
              200);
    EXPECT_EQ(stop(), 0);
    configuration::Config cfg;
    ASSERT_FALSE(config::ReadJSON(configFile().string(), cfg));
    EXPECT_NE(cfg.UUID, "list-0");  // the change was saved
    std::map<std::string, std::string> labels;
    for (const auto& e : cfg.EVSE) labels[e.UUID] = e.Label + "/" + e.SlaveAddr;
    // Both wallboxes stay in the saved list, u0 with its original label and address.
    EXPECT_EQ(labels, (std::map<std::string, std::string>{{"u0", "wb0/0"}, {"u1", "Garage/1"}}));
    EXPECT_EQ(
        readFile(evseConfigFile()),
        R"({"u0":{"phase_installation":"one_phase"},"u1":{"phase_installation":"three_phase"}})"
        "\n");
    // u0's saved values are kept untouched.
    EXPECT_NE(readFile(evseDataFile()).find(R"("u0":{"last_control_value":100,"i_min_value":60})"),
              std::string::npos)
        << readFile(evseDataFile());

    // Deleted as a registered one is, with nothing to release.
    start();
    // u0 can be deleted although it was never registered; the second DELETE then reports it as not
    // found.
    EXPECT_EQ(call("DELETE", "/evse/u0").status, 204);
    EXPECT_EQ(call("DELETE", "/evse/u0").body, quoted("Resource not found: u0"));
    EXPECT_EQ(stop(), 0);
    // u0 never bound a line, so deleting it released nothing.
    for (const auto& c : serialCalls()) EXPECT_EQ(c.rfind("UnbindInterface", 0), std::string::npos);
    ASSERT_FALSE(config::ReadJSON(configFile().string(), cfg));
    ASSERT_EQ(cfg.EVSE.size(), 1U);
    EXPECT_EQ(cfg.EVSE[0].UUID, "u1");
    EXPECT_EQ(readFile(evseConfigFile()), R"({"u1":{"phase_installation":"three_phase"}})"
                                          "\n");
    // u0 is gone from all three files.
    EXPECT_EQ(readFile(evseDataFile()).find("u0"), std::string::npos) << readFile(evseDataFile());
}

// A configuration file that does not decode is kept aside and the driver
// starts without its wallboxes; their saved values and phase installations
// stay in the files, run after run, while that copy lies beside the list.
// A wallbox the user deletes meanwhile loses its entries.
TEST_F(Device, ConfigurationThatDoesNotDecodeCostsNoSavedValue) {
    // A list cut off in the middle of the second entry, so it cannot be decoded.
    const std::string broken =
        R"({"evse":[{"uuid":"u1","label":"wb1","slave_addr":"1","modbus_interface":"APP1"},)"
        R"({"uuid":"u2","label":"wb2","slave_addr":"2","modb)";
    std::ofstream(configFile()) << broken;
    const std::string saved =
        R"({"u1":{"last_control_value":100,"i_min_value":60},"u2":{"last_control_value":90,"i_min_value":70}})";
    std::filesystem::create_directories(evseDataFile().parent_path());
    std::ofstream(evseDataFile()) << saved;
    std::filesystem::create_directories(evseConfigFile().parent_path());
    std::ofstream(evseConfigFile()) << R"({"u1":{"phase_installation":"one_phase"}})";

    // The broken list is set aside at start and no wallbox is served.
    start();
    EXPECT_EQ(call("GET", "/evse").body, "[]");
    // kept is added on APP2 and stays; gone is added on APP1 with a phase installation and deleted
    // again, so its entries must vanish.
    const std::string kept = addWallbox("3", "APP2");
    ASSERT_EQ(call("POST", "/evse/" + kept + "/setPhaseInstallation", kAdmin,
                   R"({"phase_installation":"three_phase"})")
                  .status,
              200);
    const std::string gone = addWallbox("1");
    ASSERT_EQ(call("POST", "/evse/" + gone + "/setPhaseInstallation", kAdmin,
                   R"({"phase_installation":"one_phase"})")
                  .status,
              200);
    ASSERT_EQ(call("DELETE", "/evse/" + gone).status, 204);
    EXPECT_EQ(stop(), 0);
    // The broken text is kept byte for byte beside the list.
    EXPECT_EQ(readFile(configFile().string() + ".bad"), broken);

    // Expected data: kept with zero values, then both saved entries, spliced in by dropping
    // saved's opening brace.
    const std::string data =
        R"({")" + kept + R"(":{"last_control_value":0,"i_min_value":0},)" + saved.substr(1) + "\n";
    // (A uuid sorts before "u1".)
    const std::string phases = R"({")" + kept +
                               R"(":{"phase_installation":"three_phase"},)"
                               R"("u1":{"phase_installation":"one_phase"}})"
                               "\n";
    EXPECT_EQ(readFile(evseDataFile()), data);
    EXPECT_EQ(readFile(evseConfigFile()), phases);

    // The list written at the end lacks u1 and u2; the copy beside it does
    // not, whatever its number.
    for (const char* aside : {".bad", ".bad.1"}) {
        SCOPED_TRACE(aside);
        std::filesystem::rename(configFile().string() + ".bad", configFile().string() + aside);
        start();
        EXPECT_EQ(json::parse(call("GET", "/evse").body).size(), 1U);
        EXPECT_EQ(stop(), 0);
        EXPECT_EQ(readFile(evseDataFile()), data);
        EXPECT_EQ(readFile(evseConfigFile()), phases);
        std::filesystem::rename(configFile().string() + aside, configFile().string() + ".bad");
    }
}

// A configuration file that is missing (moved, renamed, or looked for in
// another working directory) says nothing of the wallboxes whose values are
// saved: they stay, in the run that finds no file and in the next, which
// reads the empty list the first one wrote at its end. A wallbox the user
// deletes meanwhile loses its entries.
TEST_F(Device, MissingConfigurationCostsNoSavedValue) {
    const std::string data =
        R"({"u1":{"last_control_value":100,"i_min_value":60},"u2":{"last_control_value":90,"i_min_value":70}})"
        "\n";
    const std::string phases = R"({"u1":{"phase_installation":"one_phase"}})"
                               "\n";
    std::filesystem::create_directories(evseDataFile().parent_path());
    std::ofstream(evseDataFile()) << data;
    std::filesystem::create_directories(evseConfigFile().parent_path());
    std::ofstream(evseConfigFile()) << phases;

    // First run: no file, so an empty list is served and written at stop, while both value files
    // keep their entries.
    start();
    EXPECT_EQ(call("GET", "/evse").body, "[]");
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(readFile(configFile()), R"({"evse":null,"uuid":""})"
                                      "\n");
    EXPECT_EQ(readFile(evseDataFile()), data);
    EXPECT_EQ(readFile(evseConfigFile()), phases);

    start();
    // The second run reads that empty list; gone's phase installation is written at once and
    // removed again with the wallbox.
    const std::string gone = addWallbox("3", "APP2");
    ASSERT_EQ(call("POST", "/evse/" + gone + "/setPhaseInstallation", kAdmin,
                   R"({"phase_installation":"three_phase"})")
                  .status,
              200);
    ASSERT_NE(readFile(evseConfigFile()).find(gone), std::string::npos);
    ASSERT_EQ(call("DELETE", "/evse/" + gone).status, 204);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(readFile(evseDataFile()), data);
    EXPECT_EQ(readFile(evseConfigFile()), phases);
    // No log line reports deleting a saved entry for a uuid starting with u, so u1 and u2 were
    // never removed.
    EXPECT_EQ(log().find("Delete from data u"), std::string::npos) << log();
}

// A phase-installation file cut short: what could be read is written back
// at once, so the second start still has it; the broken file stays aside.
TEST_F(Device, TruncatedPhaseInstallationFileGivesBackWhatCouldBeRead) {
    configure({{"u1", "1", "APP1"}, {"u2", "2", "APP1"}});
    const std::string cut = R"({"u1":{"phase_installation":"one_phase"},"u2":{"phase_inst)";
    std::filesystem::create_directories(evseConfigFile().parent_path());
    std::ofstream(evseConfigFile()) << cut;
    // Two runs: the first recovers u1 and writes it back, the second finds a file that decodes, so
    // no second aside copy is made.
    for (int run = 0; run < 2; ++run) {
        start();
        EXPECT_EQ(stop(), 0);
    }
    EXPECT_EQ(readFile(evseConfigFile()), R"({"u1":{"phase_installation":"one_phase"}})"
                                          "\n");
    EXPECT_EQ(readFile(evseConfigFile().string() + ".bad"), cut);
    EXPECT_FALSE(std::filesystem::exists(evseConfigFile().string() + ".bad.1"));
}

TEST_F(Device, KillDuringWritesLeavesReadableFiles) {
    configure({{"u1", "1", "APP1"}});
    start();
    std::atomic<bool> run = true;
    // Alternates phase installations and labels on u1 as fast as the server answers, so writes are
    // frequent when the kill comes.
    std::thread writer([&] {
        for (int i = 0; run; ++i) {
            call("POST", "/evse/u1/setPhaseInstallation", kAdmin,
                 i % 2 ? R"({"phase_installation":"one_phase"})"
                       : R"({"phase_installation":"three_phase"})");
            call("PUT", "/evse/u1", kAdmin,
                 json{{"label", "wb" + std::to_string(i)},
                      {"slave_addr", "1"},
                      {"modbus_interface", "APP1"}}
                     .dump());
        }
    });
    std::mt19937 random(std::random_device{}());
    // Kills after 300 to 699 ms, a different moment on each run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 400));
    // SIGKILL skips the destructor, so only what was already written reaches the files.
    program->signal(SIGKILL);
    ASSERT_TRUE(program->waitExit(10s));
    program.reset();
    // Stopped only after the kill; the writer's calls then fail to connect, and the loop ends.
    run = false;
    writer.join();

    std::map<std::string, std::map<std::string, std::string>> phases;
    // Both files must still decode, whatever moment the kill hit.
    EXPECT_FALSE(config::ReadJSON(evseConfigFile().string(), phases)) << readFile(evseConfigFile());
    configuration::Config cfg;
    EXPECT_FALSE(config::ReadJSON(configFile().string(), cfg)) << readFile(configFile());
    ASSERT_EQ(cfg.EVSE.size(), 1U);
    start();
    EXPECT_EQ(json::parse(call("GET", "/evse").body).size(), 1U);
}

// ------------------------------------------------------------ concurrency --

// REST changes, setpoints at 10 Hz, polling and settings messages together;
// the program must end in order afterwards. KOR_SOAK_SECONDS makes it longer.
TEST_F(Device, SoakEndsWithoutAHang) {
    configure({{"u1", "1", "APP1"}, {"u2", "2", "APP1"}, {"u3", "3", "APP2"}});
    app2.addWallbox(box(4));
    start({"--loglevel", "info"});
    const char* env = std::getenv("KOR_SOAK_SECONDS");
    // Default 3 s; a value atoi cannot read gives 0, and the threads stop at once.
    const auto duration = std::chrono::seconds(env != nullptr ? std::atoi(env) : 3);
    const auto end = std::chrono::steady_clock::now() + duration;
    std::mutex failedMutex;
    std::vector<std::string> failed;  // what went wrong, in order
    auto fail = [&](std::string what) {
        std::lock_guard lock(failedMutex);
        failed.push_back(std::move(what));
    };
    std::atomic<int> setpoints = 0;

    std::thread rest([&] {
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            // fail() records the failure under a mutex; all failures are reported together after
            // the joins.
            auto expect = [&](const char* what, int want, const Http& r) {
                if (r.status != want) {
                    fail(std::string(what) + " " + std::to_string(r.status) + " " + r.body);
                }
            };
            expect("PUT", 200,
                   call("PUT", "/evse/u2", kAdmin,
                        json{{"label", "wb2-" + std::to_string(i)},
                             {"slave_addr", "2"},
                             {"modbus_interface", "APP1"}}
                            .dump()));
            // Slave 4 was added to APP2 above, so each add should succeed and is deleted again in
            // the same round.
            const std::string id = addWallbox("4", "APP2");
            expect("GET", 200, call("GET", "/evse"));
            if (!id.empty()) expect("DELETE", 204, call("DELETE", "/evse/" + id));
            (void)call("GET", "/evse/u3/details");
        }
    });
    std::thread dbusCalls([&] {
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            // sleep_until against a deadline fixed before the calls keeps the rate at 10 Hz
            // however long the calls take, as long as they stay under 100 ms.
            const auto next = std::chrono::steady_clock::now() + 100ms;
            const std::string id = i % 2 ? "u1" : "u3";
            // Alternates u1 and u3 and walks the first current from 6000 to 10900 in steps of 100,
            // repeating every 50 rounds.
            auto r = dbus::Call<>(setpointObject(), "SetMaxChargingCurrent", id,
                                  uint64_t(6000 + 100 * (i % 50)), uint64_t{16000}, uint64_t{16000},
                                  true, true, true);
            if (!r) fail("SetMaxChargingCurrent: " + r.error().message());
            (void)dbus::Call<>(setpointObject(), "SetStateOverride", id, i % 3 == 0, uint64_t{11});
            ++setpoints;
            std::this_thread::sleep_until(next);
        }
    });
    std::thread settings([&] {
        auto client = mqtt::NewClient(broker.host(), broker.port(), "controller");
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            // Settings published every 50 ms, with grid_type alternating between 1 and 3.
            const std::string op = json{
                {"grid_type", i % 2 ? 1 : 3},
                {"main_fuse", {16000, 16000, 16000}},
                {"deactivate_frontend_cfg",
                 false}}.dump();
            const std::vector<uint8_t> bytes(op.begin(), op.end());
            (void)client->PublishRaw("json/local/config/e-mobility/op", 2, true, bytes);
            std::this_thread::sleep_for(50ms);
        }
        client->Close();
    });
    rest.join();
    dbusCalls.join();
    settings.join();
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
    EXPECT_GT(setpoints, 0);
    EXPECT_EQ(stop(), 0);
    // A sanitizer build writes these texts to stderr, which is the log file.
    EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
    EXPECT_EQ(log().find("runtime error"), std::string::npos) << log();
}

// -------------------------------------------------------------- bus policy --

// On a bus that denies what a Debian system bus denies, with the policy files
// installed: nobody else may call the setpoint methods, the callers' group
// may.
TEST_F(Device, OnlyRootAndTheCallersGroupReachTheSetpointMethods) {
    auto run = [](const std::string& command) {
        std::string out;
        FILE* p = ::popen((command + " 2>&1").c_str(), "r");
        char buf[512];
        while (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
        return std::pair<int, std::string>{p != nullptr ? WEXITSTATUS(::pclose(p)) : -1, out};
    };
    // Runs the command that follows as user nobody with group nogroup.
    const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --init-groups ";
    // Both rounds must switch users, so the test runs only as root with a working setpriv.
    if (::geteuid() != 0 || run(asNobody + "true").first != 0) {
        GTEST_SKIP() << "needs root and setpriv";
    }
    const auto dist = testsupport::sourceDir() / "dist/dbus-1/system.d";
    auto text = readFile(dist / "com.vela_group.vela_kor.callers.conf.in");
    const group* g = ::getgrgid(::getpwnam("nobody")->pw_gid);
    ASSERT_NE(g, nullptr);
    const std::string group = g->gr_name;
    // Replaces every placeholder with the group of nobody; 23 is the placeholder's length.
    for (auto at = text.find("@KOR_DBUS_CALLER_GROUP@"); at != std::string::npos;
         at = text.find("@KOR_DBUS_CALLER_GROUP@")) {
        text.replace(at, 23, group);
    }
    // First with only the service's own policy file, then with the callers file added.
    for (const bool withGroup : {false, true}) {
        SCOPED_TRACE(withGroup ? "with the callers file" : "policy file alone");
        testsupport::PrivateBus::Options o;
        o.defaultPolicy = testsupport::PrivateBus::kSystemLikePolicy;
        o.exportAsSystemBus = false;
        o.policyFiles = {dist / "com.vela_group.vela_kor.evse_abl1.conf"};
        if (withGroup) o.policyFiles.push_back(root.write("callers.conf", text));
        testsupport::PrivateBus strict(o);
        const std::string logFile = withGroup ? "strict-group.log" : "strict.log";
        ChildProcess::Options po = options({"-l", (root / "strict.sock").string()}, logFile);
        // The program reaches the strict bus as its system bus through this variable.
        po.extraEnv["DBUS_SYSTEM_BUS_ADDRESS"] = strict.address();
        ChildProcess p(po);
        ASSERT_TRUE(waitFor(
            [&] { return readFile(root / logFile).find(kReady) != std::string::npos; }, 30s))
            << readFile(root / logFile);
        // busctl signature stttbbb: the uuid string, three uint64 currents and three booleans; the
        // uuid "nope" makes a call that gets through fail with "EVSE not found".
        const std::string callCmd =
            "busctl --address=" + strict.address() + " call " + kBusName +
            " /com/vela_group/vela_kor/evse_abl1 "
            "com.vela_group.vela_kor.evse_abl1.MaxChargingCurrent"
            " SetMaxChargingCurrent stttbbb nope 6000 6000 6000 true true true";
        // Root reaches the method in both rounds.
        auto [rootStatus, rootOut] = run(callCmd);
        EXPECT_NE(rootOut.find("EVSE not found"), std::string::npos) << rootOut;
        auto [status, out] = run(asNobody + callCmd);
        // Nonzero in both rounds: either denied, or let through and failed on the unknown uuid.
        EXPECT_NE(status, 0);
        if (withGroup) {
            EXPECT_NE(out.find("EVSE not found"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("denied"), std::string::npos) << out;
        }
        p.stop();
    }
}

}  // namespace
}  // namespace kor::evseabl
