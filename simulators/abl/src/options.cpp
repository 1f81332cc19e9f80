/*
 * Turns command-line arguments, an optional JSON config file and comma-separated wallbox specs
 * into SimOptions, and applies one-line text commands to a running Line. parseArgs walks the
 * arguments left to right: --config merges the file's settings into the options built so far and
 * appends its wallboxes, and --wallbox appends one spec, so line settings given later win and
 * wallboxes accumulate in the order given. Every number read from text goes through parseUnsigned,
 * which enforces an upper bound. applyCommand reads a verb and a slave id, handles "fault" itself
 * and runs every other verb inside line.withWallbox.
 */
#include "kor/ablsim/options.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kor::ablsim {

namespace {

// Far beyond any vehicle; keeps the ramp's arithmetic in range.
constexpr std::uint32_t kMaxRampMaPerSecond = 1'000'000;
// Far beyond any wallbox's meter.
constexpr long kMaxMeasureLagMs = 60'000;

// Base 0 lets std::stoul take "0x23" as hex (35), a leading 0 as octal and anything else as
// decimal. It fails on empty text, on trailing characters (for "12a", used is 2, not 3), on values
// above max and on a leading '-', which stoul would otherwise wrap to a huge value. Conversion
// exceptions also give false. For example, "08" fails because octal parsing stops at the 8.
bool parseUnsigned(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty()) {
        return false;
    }
    try {
        std::size_t used = 0;
        unsigned long v = std::stoul(text, &used, 0);
        if (used != text.size() || v > max || text[0] == '-') {
            return false;
        }
        out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The first two fields end at ':', and the third takes the rest of the text. So "3:6000:16000"
// gives 3 phases and 6000..16000 mA, while "3:6000:16000:5" fails because "16000:5" is not a
// number. Phases must be 1 or 3, and each current may be at most 100000 mA. Vehicle fields not
// named here keep their defaults.
Result<Vehicle> parseVehicle(const std::string& text) {
    // PHASES:MIN_MA:MAX_MA
    std::istringstream in(text);
    std::string phases, minMa, maxMa;
    unsigned long p = 0, lo = 0, hi = 0;
    if (!std::getline(in, phases, ':') || !std::getline(in, minMa, ':') ||
        !std::getline(in, maxMa) || !parseUnsigned(phases, 3, p) || (p != 1 && p != 3) ||
        !parseUnsigned(minMa, 100000, lo) || !parseUnsigned(maxMa, 100000, hi)) {
        return Error("bad vehicle '" + text + "' (want PHASES:MIN_MA:MAX_MA, phases 1 or 3)");
    }
    Vehicle v;
    v.phases = static_cast<int>(p);
    v.minCurrentMa = static_cast<std::uint32_t>(lo);
    v.maxCurrentMa = static_cast<std::uint32_t>(hi);
    return v;
}

// Missing keys default to 3 phases, 6000..16000 mA and not paused, and only the phase count is
// checked. A value of the wrong JSON type throws, and loadConfigFile's catch reports it.
Result<Vehicle> vehicleFromJson(const nlohmann::json& j) {
    Vehicle v;
    v.phases = j.value("phases", 3);
    v.minCurrentMa = j.value("min_ma", 6000u);
    v.maxCurrentMa = j.value("max_ma", 16000u);
    v.paused = j.value("paused", false);
    if (v.phases != 1 && v.phases != 3) {
        return Error("vehicle phases must be 1 or 3");
    }
    return v;
}

}  // namespace

// Printed alone for --help, and after the message when the arguments fail to parse.
std::string usage() {
    return R"(Usage: kor-abl-sim [options]
Serves simulated ABL wallboxes (Modbus ASCII, requests ':', answers '>') on a
pseudo-terminal and prints "ready <device>" on standard output once it serves.

Options:
  --link PATH         create a symbolic link PATH to the pseudo-terminal
                      (e.g. $KOR_DEVICE_ROOT/dev/ttyAPP1); parents are created
  --status FILE       keep FILE (parents are created) up to date with each
                      wallbox's state, duty and drawn currents (what the
                      vehicle draws at that instant, also while it ramps),
                      for the simulated smart meter (kor-meter-sim
                      --abl-status); replaced by a rename on every change,
                      removed at exit:
                      {"wallboxes": [{"slave_id": 1, "state": "C2",
                        "duty": 266, "drawn_ma": [15960, 15960, 15960]}]}
  --ramp MA_PER_S     how fast a vehicle follows a new offer, up and down, in
                      mA per second (default 6000, about a second like a real
                      car); 0 follows at once. A vehicle plugged in at start
                      draws its settled current, one plugged in later starts
                      from nothing
  --measure-lag MS    the current registers show what a vehicle drew MS
                      milliseconds before (a wallbox whose meter reports
                      late); default 0
  --config FILE       read wallboxes and line settings from a JSON file:
                      {"wire_timing": true, "turnaround_us": 1000, "late_ms": 250,
                       "ramp_ma_per_s": 6000, "measure_lag_ms": 0,
                       "wallboxes": [{"slave_id": 1, "serial": "2W2212345678AB",
                         "hardware": 2, "firmware": 35, "measures": true,
                         "duty": 1000, "vehicle": {"phases": 3, "min_ma": 6000,
                         "max_ma": 16000, "paused": false}}]}
  --wallbox WALLBOX   add a wallbox (repeatable) from a comma-separated list:
                        id=N          slave id (1..255, required)
                        serial=TEXT   14 characters; "none" reports no serial
                        hw=N          hardware code 0..3 (default 2)
                        fw=N          firmware byte, e.g. 0x23 for V02.03
                        measures=0|1  measures its phase currents (default 1)
                        duty=N        duty cycle at start in 0.1 % (default 1000)
                        vehicle=P:MIN:MAX  a vehicle plugged in on P (1 or 3)
                                      phases drawing MIN..MAX mA
  --no-timing         answer at once instead of at wire speed (38400 baud, 8E1)
  --turnaround US     turnaround before an answer, in microseconds (default 1000)
  --late-ms MS        delay of a late answer (fault "late"), default 250
  --verbose           write every exchange to standard error
  --help              show this text

Commands on standard input, one a line (answered with "ok" or "error ..."):
  plug ID PHASES MIN_MA MAX_MA   plug a vehicle in
  unplug ID                      unplug it
  pause ID | resume ID           the vehicle stops or resumes drawing
  state ID HEX                   report a fixed state byte (E0, F1..FB); 0 clears
  fault ID NAME [COUNT]          the next COUNT answers (default 1, -1 always)
                                 commit a fault: no-answer, late, bad-lrc,
                                 wrong-slave, garbage, exception, short,
                                 wrong-echo, none
  show ID                        print state byte, duty and currents
)";
}

// Each comma-separated item must be key=value with a known key and a valid value. Otherwise the
// whole spec fails with that item quoted, so "hw=4" reports "bad wallbox item 'hw=4'". A repeated
// key keeps its last value, and fields not given keep the WallboxConfig defaults. Example:
// "id=2,fw=0x23,vehicle=1:6000:32000".
Result<WallboxConfig> parseWallboxSpec(const std::string& spec) {
    WallboxConfig c;
    bool haveId = false;
    std::istringstream in(spec);
    std::string item;
    while (std::getline(in, item, ',')) {
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            return Error("bad wallbox item '" + item + "'");
        }
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        unsigned long n = 0;
        // id=0 fails the n > 0 test and falls through to the bad-item error.
        if (key == "id" && parseUnsigned(value, 255, n) && n > 0) {
            c.slaveId = static_cast<std::uint8_t>(n);
            haveId = true;
        } else if (key == "serial") {
            // "none" clears the serial, so no serial is reported; any other serial must have
            // exactly 14 characters.
            c.serial = value == "none" ? "" : value;
            if (!c.serial.empty() && c.serial.size() != 14) {
                return Error("serial must have 14 characters");
            }
        } else if (key == "hw" && parseUnsigned(value, 3, n)) {
            c.hardwareCode = static_cast<std::uint8_t>(n);
        } else if (key == "fw" && parseUnsigned(value, 255, n)) {
            c.firmware = static_cast<std::uint8_t>(n);
        } else if (key == "measures" && (value == "0" || value == "1")) {
            c.measures = value == "1";
        } else if (key == "duty" && parseUnsigned(value, 1000, n)) {
            c.duty = static_cast<std::uint16_t>(n);
        } else if (key == "vehicle") {
            auto v = parseVehicle(value);
            if (!v) {
                return v.error();
            }
            c.vehicle = *v;
        } else {
            return Error("bad wallbox item '" + item + "'");
        }
    }
    // The id check waits until every item is read, so id may appear anywhere in the list.
    if (!haveId) {
        return Error("wallbox needs id=N (1..255)");
    }
    return c;
}

// Each top-level key is optional and defaults to the value already in options, so settings given
// before --config survive when the file omits them. An early return can leave options partly
// updated, but parseArgs gives up on any error anyway.
Error loadConfigFile(const std::filesystem::path& file, SimOptions& options) {
    std::ifstream in(file);
    if (!in) {
        return Error("cannot read " + file.string());
    }
    try {
        const auto j = nlohmann::json::parse(in);
        options.line.wireTiming = j.value("wire_timing", options.line.wireTiming);
        options.line.turnaround = std::chrono::microseconds(
            j.value("turnaround_us", static_cast<long>(options.line.turnaround.count())));
        options.line.lateDelay = std::chrono::milliseconds(
            j.value("late_ms", static_cast<long>(options.line.lateDelay.count())));
        options.line.rampMaPerSecond = j.value("ramp_ma_per_s", options.line.rampMaPerSecond);
        if (options.line.rampMaPerSecond > kMaxRampMaPerSecond) {
            return Error("ramp_ma_per_s must lie in 0.." + std::to_string(kMaxRampMaPerSecond));
        }
        const long lag =
            j.value("measure_lag_ms", static_cast<long>(options.line.measureLag.count()));
        if (lag < 0 || lag > kMaxMeasureLagMs) {
            return Error("measure_lag_ms must lie in 0.." + std::to_string(kMaxMeasureLagMs));
        }
        options.line.measureLag = std::chrono::milliseconds(lag);
        // The file's wallboxes are appended after any already collected from earlier --wallbox or
        // --config arguments.
        for (const auto& w : j.value("wallboxes", nlohmann::json::array())) {
            WallboxConfig c;
            // at() throws when slave_id is missing, and the catch below turns that into an error
            // naming the file.
            const int id = w.at("slave_id").get<int>();
            if (id < 1 || id > 255) {
                return Error("slave_id must lie in 1..255");
            }
            c.slaveId = static_cast<std::uint8_t>(id);
            c.serial = w.value("serial", c.serial);
            // The hardware code is masked to its low two bits, not rejected, so 5 becomes 1 (5 &
            // 3), whereas --wallbox hw=5 is an error.
            c.hardwareCode = static_cast<std::uint8_t>(w.value("hardware", 2) & 0x03);
            c.firmware = static_cast<std::uint8_t>(w.value("firmware", 0x23));
            c.measures = w.value("measures", true);
            c.duty = static_cast<std::uint16_t>(w.value("duty", 1000));
            if (w.contains("vehicle")) {
                auto v = vehicleFromJson(w.at("vehicle"));
                if (!v) {
                    return v.error();
                }
                c.vehicle = *v;
            }
            options.wallboxes.push_back(c);
        }
    } catch (const std::exception& e) {
        return Error(file.string() + ": " + e.what());
    }
    return Error::none();
}

// A --help flag does not stop parsing, so a later bad option still returns an error instead of the
// help text.
Result<SimOptions> parseArgs(const std::vector<std::string>& args) {
    SimOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // next() increments the loop index, captured by reference, so the value it returns is not
        // read again as an option.
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            return args[++i];
        };
        unsigned long n = 0;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--no-timing") {
            o.line.wireTiming = false;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--link" || a == "--status" || a == "--config" || a == "--wallbox" ||
                   a == "--turnaround" || a == "--late-ms" || a == "--ramp" ||
                   a == "--measure-lag") {
            auto v = next();
            if (!v) {
                return Error(a + " needs a value");
            }
            if (a == "--link") {
                o.link = *v;
            } else if (a == "--status") {
                o.status = *v;
            } else if (a == "--config") {
                if (auto err = loadConfigFile(*v, o)) {
                    return err;
                }
            } else if (a == "--wallbox") {
                auto w = parseWallboxSpec(*v);
                if (!w) {
                    return w.error();
                }
                o.wallboxes.push_back(*w);
            } else if (a == "--turnaround" && parseUnsigned(*v, 10'000'000, n)) {
                o.line.turnaround = std::chrono::microseconds(n);
            } else if (a == "--late-ms" && parseUnsigned(*v, 60'000, n)) {
                o.line.lateDelay = std::chrono::milliseconds(n);
            } else if (a == "--ramp" && parseUnsigned(*v, kMaxRampMaPerSecond, n)) {
                o.line.rampMaPerSecond = static_cast<std::uint32_t>(n);
            } else if (a == "--measure-lag" && parseUnsigned(*v, kMaxMeasureLagMs, n)) {
                o.line.measureLag = std::chrono::milliseconds(n);
            } else {
                return Error("bad value for " + a + ": " + *v);
            }
        } else {
            return Error("unknown option " + a);
        }
    }
    return o;
}

// An empty or blank line answers "ok" and does nothing. The id may be 0..255 in any base
// parseUnsigned accepts, and whether such a wallbox exists is decided by withWallbox.
std::string applyCommand(Line& line, const std::string& command) {
    std::istringstream in(command);
    std::string verb, idText;
    in >> verb >> idText;
    if (verb.empty()) {
        return "ok";
    }
    unsigned long id = 0;
    if (!parseUnsigned(idText, 255, id)) {
        return "error: bad slave id";
    }
    const auto slave = static_cast<std::uint8_t>(id);
    std::string answer = "ok";
    if (verb == "fault") {
        std::string name;
        int count = 1;
        in >> name;
        // A failed numeric extraction stores 0 in count, so count is set back to 1. This way
        // "fault 3 late" and "fault 3 late x" both mean one answer.
        if (!(in >> count)) {
            count = 1;
        }
        Fault f{};
        if (!parseFault(name, f)) {
            return "error: unknown fault " + name;
        }
        // fault skips the withWallbox lookup, so this function answers "ok" for any slave id once
        // the fault name parses.
        line.injectFault(slave, f, count);
        return "ok";
    }
    std::string rest;
    // rest is everything after the id, leading space included; the plug and state handlers parse
    // it.
    std::getline(in, rest);
    bool known = line.withWallbox(slave, [&](Wallbox& w) {
        if (verb == "plug") {
            std::istringstream args(rest);
            int phases = 0;
            std::uint32_t lo = 0, hi = 0;
            if (!(args >> phases >> lo >> hi) || (phases != 1 && phases != 3)) {
                answer = "error: plug ID PHASES MIN_MA MAX_MA";
                return;
            }
            w.plugIn(Vehicle{phases, lo, hi, false, kStateC2});
        } else if (verb == "unplug") {
            w.unplug();
        } else if (verb == "pause" || verb == "resume") {
            w.setPaused(verb == "pause");
        } else if (verb == "state") {
            unsigned long b = 0;
            // Leading spaces are skipped and "0x" is prefixed, so the byte is always read as hex.
            // For example, "state 1 F1" becomes "0xF1", which is 241. Empty or space-only text
            // gives "0x", which fails, and so does a trailing space.
            std::string t = rest.substr(rest.find_first_not_of(' ') == std::string::npos
                                            ? rest.size()
                                            : rest.find_first_not_of(' '));
            if (!parseUnsigned("0x" + t, 255, b)) {
                answer = "error: state ID HEX";
                return;
            }
            w.setFault(static_cast<std::uint8_t>(b));
        } else if (verb == "show") {
            auto cur = w.phaseCurrents();
            std::ostringstream out;
            // The state byte prints in uppercase hex without padding; std::dec switches back
            // before the duty and the currents, which print in decimal.
            out << "ok state " << std::hex << std::uppercase << int{w.stateByte()} << std::dec
                << " duty " << w.duty() << " currents " << cur[0] << ' ' << cur[1] << ' ' << cur[2];
            answer = out.str();
        } else {
            answer = "error: unknown command " + verb;
        }
    });
    // When withWallbox returns false, the answer is "no wallbox" whatever the verb, even an
    // unknown one.
    if (!known) {
        return "error: no wallbox " + std::to_string(id);
    }
    return answer;
}

}  // namespace kor::ablsim
