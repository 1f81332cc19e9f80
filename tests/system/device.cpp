#include "device.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kor/gdr/gdr.hpp"
#include "kor/gdr/smartmeter.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::systemtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::waitFor;

namespace {

constexpr const char* kTokens = R"({"adm": {"user": "admin", "roles": ["admin", "user"]}})";

// Fixed strings per program: built goes to builtProgram, name forms the socket, config and log
// paths, and baseUrl plus readyGet form start()'s readiness probe.
struct ProgramInfo {
    const char* built;     // below the build tree
    const char* name;      // its directory below /cfglog/apps and /run/kor/apps
    const char* baseUrl;   // of its REST API
    const char* readyGet;  // a route that answers once it serves
};

ProgramInfo info(Program p) {
    switch (p) {
        case Program::Driver:
            return {"apps/evse-abl/service/kor-app-evse-abl", "evse-abl", "/api/evse-abl", "/evse"};
        case Program::Controller:
            return {"apps/e-mobility/app/kor-app-e-mobility", "e-mobility", "/api/e-mobility",
                    "/state"};
        case Program::Logger:
            return {"apps/datalogger/service/kor-app-datalogger", "datalogger", "/api/datalogger",
                    "/logging"};
    }
    // Reached only for a value outside the three enumerators, giving null fields.
    return {};
}

// The test process's group, passed with -g to the driver and logger; "root" when the gid has no
// group entry.
std::string groupName() {
    const group* g = ::getgrgid(::getgid());
    return g ? g->gr_name : "root";
}

// Every setup failure throws, so a throw in the constructor unwinds the members already built.
void fail(const std::string& what) { throw std::runtime_error(what); }

// Whether a whole line follows this offset of the file (an answer may be
// written in more than one piece).
bool lineAfter(const fs::path& file, std::size_t offset) {
    // The file is read whole on each call; offset is its size before the command, so only later
    // text counts, and a piece without '\n' does not. Example: 40 bytes before, "ok\n" appended,
    // '\n' found at 42.
    return readFile(file).find('\n', offset) != std::string::npos;
}

}  // namespace

// Shared through a shared_ptr that each subscription callback captures by value; the mutex guards
// both vectors, which the callbacks append to while gridSince and pollsSince copy them.
struct Device::GridLog {
    mutable std::mutex mutex;
    std::vector<GridSample> samples;
    std::vector<Steady::time_point> polls;  // of the driver's values messages

    void take(std::span<const uint8_t> payload) {
        namespace sm = gdr::smartmeter;
        gdr::GDRs msg;
        // A payload that Decode rejects (non-zero result) or that lacks the meter's entry is
        // dropped without a record.
        if (msg.Decode(payload)) return;
        auto it = msg.gdrs.find(std::string(sm::EntryKey));
        if (it == msg.gdrs.end() || !it->second) return;
        const gdr::ValuesMap& v = it->second->values;
        auto get = [&](uint64_t code) {
            auto f = v.find(code);
            // A code missing from the record reads as 0.
            return f == v.end() ? 0.0 : static_cast<double>(f->second);
        };
        // at is the arrival time on this side, not the record's own timestamp.
        GridSample s{Steady::now(), {}};
        for (std::size_t x = 0; x < 3; ++x) {
            const double a = get(sm::Currents[x]) / 1000;
            // The value is divided by 1000 into amps and negated on a phase with positive export
            // power: 3000 with export 500 gives -3.0.
            s.amps[x] = get(sm::ExportPowers[x]) > 0 ? -a : a;
        }
        // time stays 0 when the record carries no timestamp.
        if (it->second->timestamp) s.time = it->second->timestamp->seconds;
        // importMwh stays 0 when the record lacks this code.
        if (auto f = v.find(gdr::OBISCode{1, 0, 1, 8, 0, 255}.Encode()); f != v.end()) {
            s.importMwh = f->second;
        }
        std::lock_guard lock(mutex);
        samples.push_back(s);
    }
};

// Only the controller's binary is checked, standing for all three.
bool canRunPrograms() { return testsupport::canRunBuiltProgram(info(Program::Controller).built); }

Device::Device(DeviceOptions options) : options_(std::move(options)) {
    const fs::path root = dir_.path();
    // Handed to every program through extraEnv in start().
    env_["KOR_DEVICE_ROOT"] = root.string();
    for (const char* d : {"etc", "cfglog/system", "cfglog/apps", "data/apps", "run/kor/apps", "dev",
                          "sim", "logs"}) {
        fs::create_directories(root / d);
    }
    dir_.write("etc/boardident.conf",
               "serial=TEST0000001\nfirmware_version=1.0.0\nhardware_revision=A1\n"
               "product_name=Energy Manager Test\ndevice_type=em-test\n");
    dir_.write("cfglog/system/timezone.json", "\"Europe/Berlin\"");
    // Two wallboxes at slave addresses 1 and 2 on APP1, matching kBox1 and kBox2 and the
    // simulator's link at dev/ttyAPP1.
    dir_.write("cfglog/apps/evse-abl/config.json",
               std::string(R"({"evse":[)") + R"({"uuid":")" + kBox1 +
                   R"(","label":"Garage","ip":"","slave_addr":"1","modbus_interface":"APP1"},)" +
                   R"({"uuid":")" + kBox2 +
                   R"(","label":"Carport","ip":"","slave_addr":"2","modbus_interface":"APP1"})" +
                   R"(],"uuid":""})");

    bus_ = std::make_unique<testsupport::PrivateBus>();
    platform_ = std::make_unique<testsupport::PlatformStandin>(
        testsupport::PlatformStandin::Options{kTokens, {}});
    broker_ = std::make_unique<testsupport::MosquittoBroker>();
    // Every record of the meter, so that a test can judge each of them, and
    // when the driver's values arrived (its polls).
    gridLog_ = std::make_shared<GridLog>();
    // The tap connects before any simulator or program starts, so the first meter records are
    // already caught.
    tap_ = mqtt::NewClient(broker_->host(), broker_->port(), "system-test-tap");
    if (!tap_) fail("cannot connect to the broker");
    auto sub = tap_->Subscribe(
        std::string(gdr::smartmeter::ValuesTopic),
        [log = gridLog_](std::string_view, std::span<const uint8_t> p) { log->take(p); });
    if (!sub) fail("cannot subscribe the meter's topic: " + sub.error().message());
    tapSub_ = std::move(sub.value());
    // The + wildcard matches every wallbox's values topic; only the arrival time is kept.
    auto polls = tap_->Subscribe("gdr/local/values/+/evse",
                                 [log = gridLog_](std::string_view, std::span<const uint8_t>) {
                                     std::lock_guard lock(log->mutex);
                                     log->polls.push_back(Steady::now());
                                 });
    if (!polls) fail("cannot subscribe the driver's topic: " + polls.error().message());
    pollSub_ = std::move(polls.value());

    // The wallbox simulator reads commands on standard input: a named pipe
    // that this side holds open, so that it never sees its end.
    const fs::path ablIn = root / "sim/abl.in";
    if (::mkfifo(ablIn.c_str(), 0600) != 0) fail("mkfifo failed");
    // O_RDWR opens the FIFO without waiting for a reader and keeps a writer open for the Device's
    // lifetime, so the simulator never reads end-of-file.
    ablFifo_ = ::open(ablIn.c_str(), O_RDWR | O_CLOEXEC);
    testsupport::ChildProcess::Options abl;
    const auto sim = testsupport::programCommand(
        testsupport::builtProgram("simulators/abl/kor-abl-sim").string());
    // The shell redirects stdin from the FIFO and exec replaces itself with the simulator; "sh"
    // fills $0, so the appended command lands in "$@".
    abl.argv = {"/bin/sh", "-c", "exec \"$@\" < " + ablIn.string(), "sh"};
    abl.argv.insert(abl.argv.end(), sim.begin(), sim.end());
    abl.argv.insert(abl.argv.end(), {"--link", (root / "dev/ttyAPP1").string(), "--status",
                                     (root / "sim/abl.json").string()});
    for (const std::string& w : options_.wallboxes) {
        abl.argv.insert(abl.argv.end(), {"--wallbox", w});
    }
    abl.argv.insert(abl.argv.end(), options_.abl.begin(), options_.abl.end());
    abl.stdoutFile = root / "logs/abl.out";
    abl.stderrFile = root / "logs/abl.err";
    abl_ = std::make_unique<testsupport::ChildProcess>(std::move(abl));
    // Readiness is a "ready" prefix on the simulator's stdout; on timeout its stderr goes into the
    // exception.
    if (!waitFor([&] { return readFile(root / "logs/abl.out").starts_with("ready"); })) {
        fail("the wallbox simulator did not start: " + readFile(root / "logs/abl.err"));
    }

    testsupport::ChildProcess::Options meter;
    // The meter reads the wallbox simulator's status file, so it must start after that simulator
    // is ready.
    meter.argv = {testsupport::builtProgram("simulators/smartmeter/kor-meter-sim").string(),
                  "--broker-port",
                  std::to_string(broker_->port()),
                  "--abl-status",
                  (root / "sim/abl.json").string(),
                  "--control",
                  (root / "sim/meter.ctl").string()};
    meter.argv.insert(meter.argv.end(), options_.meter.begin(), options_.meter.end());
    meter.stdoutFile = root / "logs/meter.out";
    meter.stderrFile = root / "logs/meter.err";
    meter_ = std::make_unique<testsupport::ChildProcess>(std::move(meter));
    if (!waitFor([&] { return readFile(root / "logs/meter.out").starts_with("ready"); })) {
        fail("the meter simulator did not start: " + readFile(root / "logs/meter.err"));
    }
    // Opened only after the meter reports ready; a failed open leaves -1, and writeLine then fails
    // on write.
    meterFifo_ = ::open((root / "sim/meter.ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);

    // In the options' order, each start waiting for readiness; with the default options the driver
    // is up before the controller.
    for (Program p : options_.programs) start(p);
}

Device::~Device() {
    // The programs first, then their peers.
    for (Program p : {Program::Logger, Program::Controller, Program::Driver}) {
        if (programs_.count(p)) programs_[p]->stop();
    }
    // Simulators go next, then the subscriptions before the client is closed, and the pipes last.
    programs_.clear();
    meter_.reset();
    abl_.reset();
    pollSub_.reset();
    tapSub_.reset();
    if (tap_) tap_->Close();
    if (ablFifo_ >= 0) ::close(ablFifo_);
    if (meterFifo_ >= 0) ::close(meterFifo_);
}

fs::path Device::socket(Program p) const {
    // The controller listens on api.sock, the other two on socket.
    return root() / "run/kor/apps" / info(p).name /
           (p == Program::Controller ? "api.sock" : "socket");
}

fs::path Device::configFile(Program p) const {
    return root() / "cfglog/apps" / info(p).name / "config.json";
}

void Device::start(Program p) {
    const ProgramInfo pi = info(p);
    fs::create_directories(configFile(p).parent_path());
    const std::string port = std::to_string(broker_->port());
    testsupport::ChildProcess::Options o;
    o.argv = {testsupport::builtProgram(pi.built).string()};
    // Flag spellings differ per program; the controller takes single-dash options and a Unix
    // socket it is told to listen on.
    switch (p) {
        case Program::Driver:
            o.argv.insert(o.argv.end(), {"--logconsole", "--loglevel", "info", "-m", port, "-g",
                                         groupName(), "-c", configFile(p).string()});
            break;
        case Program::Controller:
            fs::create_directories(socket(p).parent_path());
            o.argv.insert(o.argv.end(), {"-logconsole", "-loglevel", "info", "-bp", port, "-c",
                                         configFile(p).string(), "-listenprotocol", "unix",
                                         "-listen", socket(p).string()});
            break;
        case Program::Logger:
            o.argv.insert(o.argv.end(), {"--logconsole", "--loglevel", "info", "--broker-port",
                                         port, "-g", groupName(), "-c", configFile(p).string()});
            break;
    }
    // The per-program launch count numbers the logs, so a second driver start writes evse-abl2.out
    // and keeps evse-abl1.out.
    const std::string n = std::to_string(++launches_[p]);
    o.stdoutFile = root() / "logs" / (std::string(pi.name) + n + ".out");
    o.stderrFile = root() / "logs" / (std::string(pi.name) + n + ".err");
    o.extraEnv = env_;
    o.workDir = root();
    programs_[p] = std::make_unique<testsupport::ChildProcess>(std::move(o));
    if (!waitFor(
            [&] {
                auto r = http(p, "GET", pi.readyGet);
                // A process that has died ends the wait early; the running() check after it tells
                // that case from readiness.
                return (r && r->status == 200) || !programs_[p]->running();
            },
            20s) ||
        !programs_[p]->running()) {
        fail(std::string(pi.name) + " did not start: " + log(p));
    }
}

int Device::stop(Program p) {
    auto it = programs_.find(p);
    // -1 for a program not running under this Device; erasing lets a later start() launch it
    // again.
    if (it == programs_.end()) return -1;
    const int status = it->second->stop(15s);
    programs_.erase(it);
    return status;
}

void Device::kill(Program p) {
    auto it = programs_.find(p);
    if (it == programs_.end()) return;
    it->second->signal(SIGKILL);
    // Dropped after at most 5 s, whether or not it exited.
    it->second->waitExit(5s);
    programs_.erase(it);
}

// at() throws std::out_of_range for a program not running.
testsupport::ChildProcess& Device::process(Program p) { return *programs_.at(p); }

std::string Device::log(Program p) const {
    const auto it = launches_.find(p);
    // Only the latest launch's logs are returned; empty when never started.
    if (it == launches_.end()) return "";
    const std::string base =
        root() / "logs" / (std::string(info(p).name) + std::to_string(it->second));
    return readFile(base + ".out") + readFile(base + ".err");
}

void Device::writeLine(const fs::path& fifo, const std::string& line) {
    // Any path other than the wallbox pipe goes to the meter's descriptor.
    const int fd = fifo == root() / "sim/abl.in" ? ablFifo_ : meterFifo_;
    const std::string text = line + "\n";
    // A short or failed write throws; nothing is retried.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        fail("cannot write to " + fifo.string());
    }
}

void Device::meter(const std::string& command) {
    const std::size_t before = readFile(root() / "logs/meter.out").size();
    writeLine(root() / "sim/meter.ctl", command);
    // Answered on its standard output.
    if (!waitFor([&] { return lineAfter(root() / "logs/meter.out", before); }, 5s)) {
        fail("the meter did not answer " + command);
    }
}

void Device::abl(const std::string& command) {
    const std::size_t before = readFile(root() / "logs/abl.out").size();
    writeLine(root() / "sim/abl.in", command);
    if (!waitFor([&] { return lineAfter(root() / "logs/abl.out", before); }, 5s)) {
        fail("the wallbox simulator did not answer " + command);
    }
}

std::map<std::string, std::array<double, 3>> Device::measurement() {
    const std::size_t before = readFile(root() / "logs/meter.out").size();
    meter("show");
    // Only the answer to this "show" is parsed, as the text after the earlier size.
    const std::string out = readFile(root() / "logs/meter.out").substr(before);
    // "ok grid A,A,A house A,A,A pv A,A,A wallboxes A,A,A A, ..."
    std::map<std::string, std::array<double, 3>> m;
    for (const char* name : {"grid", "house", "pv", "wallboxes"}) {
        const auto at = out.find(std::string(" ") + name + " ");
        if (at == std::string::npos) fail("no " + std::string(name) + " in " + out);
        // Skips " name " (length + 2), so s points at the first value.
        const char* s = out.c_str() + at + std::strlen(name) + 2;
        for (double& v : m[name]) {
            char* end = nullptr;
            v = std::strtod(s, &end);
            // Skips the single separator after each number: "1.5,-2,0 " gives 1.5, -2, 0.
            s = end + 1;  // past the comma
        }
    }
    return m;
}

std::optional<Wallbox> Device::wallbox(int slaveId) const {
    const std::string text = readFile(root() / "sim/abl.json");
    // Parsing without exceptions: a malformed or half-written status file gives nullopt rather
    // than a throw.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("wallboxes")) return std::nullopt;
    for (const auto& w : j["wallboxes"]) {
        // An entry without slave_id reads as 0 and matches no id from 1 up.
        if (w.value("slave_id", 0) != slaveId) continue;
        Wallbox b;
        b.state = w.value("state", "");
        b.duty = w.value("duty", 0);
        const auto& d = w["drawn_ma"];
        // Up to three phases; missing ones stay 0.
        for (std::size_t i = 0; i < 3 && i < d.size(); ++i) b.drawnMa[i] = d[i].get<int64_t>();
        return b;
    }
    return std::nullopt;
}

// A copy under the lock, filtered by arrival time, so callers can iterate while records keep
// arriving.
std::vector<GridSample> Device::gridSince(Steady::time_point from) const {
    std::lock_guard lock(gridLog_->mutex);
    std::vector<GridSample> out;
    for (const GridSample& s : gridLog_->samples) {
        if (s.at >= from) out.push_back(s);
    }
    return out;
}

std::vector<Steady::time_point> Device::pollsSince(Steady::time_point from) const {
    std::lock_guard lock(gridLog_->mutex);
    std::vector<Steady::time_point> out;
    for (Steady::time_point t : gridLog_->polls) {
        if (t >= from) out.push_back(t);
    }
    return out;
}

void Device::meterAfterPoll(std::chrono::milliseconds after) {
    using std::chrono::milliseconds;
    // How far each record now leaves after the poll before it, over some
    // seconds (arrivals on the broker, whose delays are alike for both).
    auto offset = [&] {
        const Steady::time_point from = Steady::now();
        std::vector<GridSample> records;
        if (!waitFor([&] { return (records = gridSince(from)).size() >= 3; }, 10s)) {
            fail("no records of the meter");
        }
        const std::vector<Steady::time_point> polls = pollsSince(from - 2s);
        std::vector<int64_t> seen;
        for (const GridSample& r : records) {
            auto before = std::find_if(polls.rbegin(), polls.rend(),
                                       [&](Steady::time_point p) { return p <= r.at; });
            if (before == polls.rend()) continue;
            seen.push_back(std::chrono::duration_cast<milliseconds>(r.at - *before).count() % 1000);
        }
        if (seen.empty()) fail("no values of the driver");
        std::sort(seen.begin(), seen.end());
        return seen[seen.size() / 2];
    };
    const int64_t now = offset();
    const Steady::time_point told = Steady::now();
    // The shift from the measured offset to the wanted one, kept in 0..999: after 100 with offset
    // 250 gives -150, then 850.
    meter("delay " + std::to_string(((after.count() - now) % 1000 + 1000) % 1000));
    // The record under way leaves on the old schedule.
    if (!waitFor([&] { return gridSince(told).size() >= 2; }, 10s)) fail("no records of the meter");
    const int64_t moved = offset();
    // The new offset must lie within 100 ms of the target.
    if (std::abs(moved - after.count()) > 100) {
        fail("the meter's records leave " + std::to_string(moved) + " ms after a poll, not " +
             std::to_string(after.count()));
    }
}

std::optional<rest::testing::RawResponse> Device::http(Program p, const std::string& method,
                                                       const std::string& path,
                                                       const std::string& body) const {
    // Over the program's Unix socket, prefixed with its base URL: Controller "GET /state" requests
    // /api/e-mobility/state on e-mobility/api.sock.
    return rest::testing::request(socket(p).string(), method, info(p).baseUrl + path,
                                  {{"Authorization", "Bearer adm"}}, body);
}

}  // namespace kor::systemtest
