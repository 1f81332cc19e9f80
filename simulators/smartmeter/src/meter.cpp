/*
 * Runs the simulated meter. start publishes the retained description and starts a thread whose run
 * loop calls tick once per period. Each tick reads the wallbox status files without the lock. It
 * then computes the reading under mu_, which also advances the energy counters and applies any
 * fault, and publishes after releasing mu_. command is called from the input loop on another
 * thread and changes overrides, voltage, delay and fault under the same mutex, so its changes show
 * from the next tick on. The description is published again after a failed publish or once
 * describeEvery has passed.
 */
#include "kor/metersim/meter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

#include "kor/ablsim/status.hpp"
#include "kor/gdr/smartmeter.hpp"
#include "kor/log/log.hpp"
#include "kor/metersim/options.hpp"

namespace kor::metersim {

namespace {

// Upper bound on a status file; a larger file counts as unreadable, so readWallboxes keeps the
// draw it read last.
constexpr std::size_t kMaxStatusFile = 64 * 1024;

// The whole file; nothing when there is none.
Result<std::optional<std::string>> readStatusFile(const std::filesystem::path& path) {
    // Not blocking: a named pipe in its place must not stop the meter.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A missing file is an empty optional rather than an error, so the caller can count it as
    // drawing nothing.
    if (fd < 0 && errno == ENOENT) {
        return std::optional<std::string>();
    }
    if (fd < 0) {
        return Error(std::strerror(errno));
    }
    std::string text;
    char buf[4096];
    Error err;
    // Reads until end of file and retries on EINTR; a read error or a size past the bound ends the
    // loop with err set.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = Error(std::strerror(errno));
        } else if (text.size() + static_cast<std::size_t>(n) > kMaxStatusFile) {
            err = Error("larger than 64 KiB");
        }
        if (n <= 0 || err) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (err) {
        return err;
    }
    return std::optional<std::string>(std::move(text));
}

// What the wallboxes of one status file draw on the grid phases; nothing
// when there is no file.
Result<std::optional<Phases>> drawnOnGrid(const std::filesystem::path& path, Wiring wiring) {
    // Sums the grid phases of every wallbox in the file. Example with straight wiring: boxes
    // drawing {6000,0,0} and {0,6000,0} mA give {6000,6000,0}.
    auto text = readStatusFile(path);
    if (!text) {
        return text.error();
    }
    if (!*text) {
        return std::optional<Phases>();
    }
    auto status = ablsim::parseStatus(**text);
    if (!status) {
        return status.error();
    }
    Phases drawn{};
    for (const auto& box : *status) {
        const Phases grid = toGrid(box.slaveId, box.drawnMa, wiring);
        for (std::size_t n = 0; n < 3; ++n) {
            drawn[n] += grid[n];
        }
    }
    return std::optional<Phases>(drawn);
}

// Three thousandths joined by commas; with sign set, values of 0 and above get a '+', so
// {1500,-200,0} gives "+1.500,-0.200,+0.000".
std::string phasesText(const Phases& p, bool sign) {
    std::string out;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            out += ',';
        }
        if (sign && p[i] >= 0) {
            out += '+';
        }
        out += milli(p[i]);
    }
    return out;
}

}  // namespace

// These names are the words of the fault command; parseFault finds a fault by comparing against
// them.
const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "none";
        case Fault::Silent:
            return "silent";
        case Fault::Garbage:
            return "garbage";
        case Fault::NoRecord:
            return "no-record";
    }
    // Reached only for a value outside the four enumerators.
    return "none";
}

// Leaves out untouched when no name matches.
bool parseFault(std::string_view name, Fault& out) {
    for (Fault f : {Fault::None, Fault::Silent, Fault::Garbage, Fault::NoRecord}) {
        if (name == faultName(f)) {
            out = f;
            return true;
        }
    }
    return false;
}

// wallboxLast_ and fileState_ get one entry per status path and are indexed in step with
// config_.wallboxStatus; the voltage starts from the scenario and the voltage command can change
// it.
Meter::Meter(const Clock& clock, mqtt::Client& client, MeterConfig config)
    : clock_(clock),
      client_(client),
      config_(std::move(config)),
      wallboxLast_(config_.wallboxStatus.size()),
      fileState_(config_.wallboxStatus.size()),
      voltageMv_(config_.scenario.voltageMv) {}

// Requests a stop and joins before the members that run uses are destroyed; when start never
// launched the thread, there is nothing to stop.
Meter::~Meter() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

// start_ is set first so that scenario time counts from here. If the retained QoS 1 description
// cannot be published, no thread is started and the error is returned.
Error Meter::start() {
    const MonoTime now = clock_.now();
    {
        std::lock_guard lock(mu_);
        start_ = now;
    }
    const gdr::GCRs description = makeDescription(config_.configUuid, clock_.wallNow());
    if (auto err =
            client_.Publish(std::string(gdr::smartmeter::ConfigTopic), 1, true, description)) {
        return Error("cannot publish the description: " + err.message());
    }
    lastDescribed_ = now;
    // The thread is the last thing started, so it sees lastDescribed_ and start_ already set.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    return Error::none();
}

// Ticks at fixed targets: next moves by a period from the previous target, not from when tick
// ended, so the time tick takes does not add up. A delay is added once and then reset, so the
// shift holds for all later ticks; with a period of 1000 and delay 300, ticks fall at 0, 1300,
// 2300 ms.
void Meter::run(std::stop_token stop) {
    MonoTime next = clock_.now();
    while (!stop.stop_requested()) {
        tick();
        next += config_.period;
        {
            std::lock_guard lock(mu_);
            next += delay_;
            delay_ = Millis(0);
        }
        const MonoTime now = clock_.now();
        if (next <= now) {
            // The period ran late (a broker that held an acknowledgement):
            // go on from now rather than publish the missed ones in a burst.
            next = now + config_.period;
        }
        // A false result from sleepUntil ends the thread.
        if (!clock_.sleepUntil(next, stop)) {
            return;
        }
    }
}

// Called from tick before mu_ is taken, so slow file reads do not hold up commands.
Phases Meter::readWallboxes() {
    Phases sum{};
    for (std::size_t i = 0; i < config_.wallboxStatus.size(); ++i) {
        const auto& path = config_.wallboxStatus[i];
        std::string state = "ok";
        auto drawn = drawnOnGrid(path, config_.wiring);
        if (!drawn) {
            // Keep what was drawn last: the writer replaces the file whole,
            // so this is a foreign or unreadable file rather than a torn one.
            state = drawn.error().message();
        } else if (!*drawn) {
            // No file: no simulator runs there, so nothing is drawn.
            state = "missing";
            wallboxLast_[i] = Phases{};
        } else {
            wallboxLast_[i] = **drawn;
        }
        // Logs only when a file's state changes, so a file that stays missing is logged once
        // rather than every period.
        if (state != fileState_[i]) {
            log::Infof("wallbox status %s: %s", path.string(), state);
            fileState_[i] = state;
        }
        for (std::size_t n = 0; n < 3; ++n) {
            sum[n] += wallboxLast_[i][n];
        }
    }
    return sum;
}

// The caller holds mu_. Scenario time is the real time since start scaled by speed: 2.5 s at speed
// 60 gives 150000 ms. A house or pv override set by command replaces its profile.
Meter::Publication Meter::measureLocked(MonoTime now, WallTime wall, const Phases& wallboxMa) {
    const auto elapsed = std::chrono::duration<double, std::milli>(now - start_);
    const Millis scenarioTime(std::llround(elapsed.count() * config_.scenario.speed));
    const Scenario& s = config_.scenario;
    const Phases house = houseOverride_ ? *houseOverride_ : s.house.at(scenarioTime, s.dayStart);
    const Phases pv = pvOverride_ ? *pvOverride_ : s.pv.at(scenarioTime, s.dayStart);
    last_ = measure(house, pv, wallboxMa, voltageMv_);
    // Whole milliseconds of energy; the rest stays in the next period.
    if (lastTick_) {
        const auto dt = std::chrono::floor<Millis>(now - *lastTick_);
        counters_.add(last_, dt);
        *lastTick_ += dt;
    } else {
        // The first measurement only sets the reference; no energy is counted for it.
        lastTick_ = now;
    }
    ++measured_;

    // The fault is taken before the count goes down, so COUNT n applies to exactly n records. A
    // negative count is never decremented and lasts until fault none.
    const Fault fault = fault_;
    if (faultCount_ > 0 && --faultCount_ == 0) {
        fault_ = Fault::None;
    }
    Publication pub;
    switch (fault) {
        case Fault::Silent:
            // An empty payload tells tick to publish nothing; the reading and counters have still
            // advanced.
            return pub;
        case Fault::Garbage:
            pub.payload = garbagePayload();
            break;
        case Fault::NoRecord:
            pub.payload = makeRecordless(config_.configUuid).Encode();
            break;
        case Fault::None:
            pub.payload = makeRecord(last_, counters_, wall, config_.configUuid).Encode();
            break;
    }
    // Describes again after any failed publish or once describeEvery has passed since the last
    // description.
    pub.describe = publishFailed_ || now - lastDescribed_ >= config_.describeEvery;
    log::Debugf("grid %s A, house %s A, pv %s A, wallboxes %s A", phasesText(last_.netMa, true),
                phasesText(house, false), phasesText(pv, false), phasesText(wallboxMa, false));
    return pub;
}

// mu_ is held only while measuring; publishing happens outside it so a slow broker does not block
// commands or show.
void Meter::tick() {
    const Phases wallboxMa = readWallboxes();
    const MonoTime now = clock_.now();
    Publication pub;
    {
        std::lock_guard lock(mu_);
        pub = measureLocked(now, clock_.wallNow(), wallboxMa);
    }
    if (pub.payload.empty()) {
        return;
    }
    Error err;
    // If the description cannot be published, the values are not sent this period, and
    // publishFailed_ forces another description next tick.
    if (pub.describe) {
        // Again after a lost connection: a restarted broker has lost it.
        err = client_.Publish(std::string(gdr::smartmeter::ConfigTopic), 1, true,
                              makeDescription(config_.configUuid, clock_.wallNow()));
        if (!err) {
            lastDescribed_ = now;
        }
    }
    if (!err) {
        err = client_.PublishRaw(std::string(gdr::smartmeter::ValuesTopic), 0, false, pub.payload);
    }
    // Warns once when publishing starts to fail and logs once when it works again, rather than
    // every period.
    if (err && !publishFailed_) {
        log::Warning("cannot publish: ", err.message());
    } else if (!err && publishFailed_) {
        log::Info("publishing again");
    }
    publishFailed_ = static_cast<bool>(err);
    if (!err) {
        std::lock_guard lock(mu_);
        ++published_;
    }
}

// Splits the line into a verb and one argument; extra catches trailing words so they can be
// rejected. A blank line is answered with "ok". mu_ is held for the whole command, so show reads a
// consistent state.
std::string Meter::command(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::string verb, arg, extra;
    in >> verb >> arg;
    if (verb.empty()) {
        return "ok";
    }
    std::lock_guard lock(mu_);
    if (verb == "show") {
        return show();
    }
    if (verb == "house" || verb == "pv") {
        // A reference to the chosen override lets house and pv share the same parsing.
        auto& override = verb == "house" ? houseOverride_ : pvOverride_;
        if (arg == "profile") {
            override.reset();
            return "ok";
        }
        auto value = parsePhases(arg, kMaxCurrentMa);
        // A further word that can be read means trailing text, which is rejected.
        if (!value || (in >> extra)) {
            return "error: " + verb + " A[,A,A] | " + verb + " profile";
        }
        override = *value;
        return "ok";
    }
    if (verb == "voltage") {
        auto value = parsePhases(arg, kMaxVoltageMv);
        if (!value || (in >> extra)) {
            return "error: voltage V[,V,V]";
        }
        voltageMv_ = *value;
        return "ok";
    }
    if (verb == "delay") {
        std::int64_t ms = 0;
        // The whole argument must be a number from 0 to 60000. Delays add up until run uses them:
        // two "delay 300" before a tick give 600 ms.
        const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), ms);
        if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size() || ms < 0 ||
            ms > 60'000 || (in >> extra)) {
            return "error: delay MS (0 to 60000)";
        }
        delay_ += Millis(ms);
        return "ok";
    }
    if (verb == "fault") {
        Fault fault{};
        if (!parseFault(arg, fault)) {
            return "error: unknown fault " + arg + " (silent, garbage, no-record, none)";
        }
        // Without COUNT the fault lasts until fault none. An explicit 0 is rejected, and any
        // negative count behaves like the default.
        int count = -1;
        if (in >> extra) {
            const auto [end, ec] =
                std::from_chars(extra.data(), extra.data() + extra.size(), count);
            if (ec != std::errc() || end != extra.data() + extra.size() || count == 0 ||
                (in >> extra)) {
                return "error: fault NAME [COUNT] (COUNT periods, -1 until fault none)";
            }
        }
        fault_ = fault;
        // fault none also clears the count, so the next fault starts with its own count.
        faultCount_ = fault == Fault::None ? 0 : count;
        return "ok";
    }
    return "error: unknown command " + verb;
}

// Runs under mu_, taken by command, its only caller here.
std::string Meter::show() const {
    return "ok grid " + phasesText(last_.netMa, true) + " house " +
           phasesText(last_.houseMa, false) + " pv " + phasesText(last_.pvMa, false) +
           " wallboxes " + phasesText(last_.wallboxMa, false) + " A, voltage " +
           phasesText(last_.voltageMv, false) + " V, fault " + faultName(fault_);
}

// These accessors take mu_ because the tick thread writes these values.
Reading Meter::lastReading() const {
    std::lock_guard lock(mu_);
    return last_;
}

std::uint64_t Meter::measured() const {
    std::lock_guard lock(mu_);
    return measured_;
}

std::uint64_t Meter::published() const {
    std::lock_guard lock(mu_);
    return published_;
}

}  // namespace kor::metersim
