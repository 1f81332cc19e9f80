/*
 * Parses the command line into ProgramOptions, and parses the value syntaxes that the runtime
 * commands share. Numbers go through parseInt, which accepts only plain non-negative decimals
 * within a bound. parseMilli builds fixed-point thousandths on top of it, and parsePhases splits
 * one or three comma-separated values. parseArgs applies each option in turn and reports the first
 * bad value with its option name. At the end it builds the PV day curve and sorts the step lists,
 * which Profile::at needs in time order.
 */
#include "kor/metersim/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kor::metersim {

namespace {

// Ten years of 366 days in seconds, the bound for step times.
constexpr std::int64_t kMaxSeconds = 10LL * 366 * 24 * 3600;

bool parseInt(std::string_view text, std::int64_t max, std::int64_t& out) {
    // At most 18 digits stays within int64. from_chars accepts a leading '-', which the v < 0
    // check rejects; a leading '+' fails to parse.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max) {
        return false;
    }
    out = v;
    return true;
}

// "12", "12.5", "0.125": thousandths, up to three decimals.
bool parseMilli(std::string_view text, std::int64_t max, std::int64_t& out) {
    const auto dot = text.find('.');
    std::int64_t whole = 0;
    if (!parseInt(text.substr(0, dot), max / 1000, whole)) {
        return false;
    }
    std::int64_t fraction = 0;
    if (dot != std::string_view::npos) {
        std::string_view digits = text.substr(dot + 1);
        if (digits.empty() || digits.size() > 3 || !parseInt(digits, 999, fraction)) {
            return false;
        }
        // Pads the fraction to thousandths: "12.5" gives fraction 500 and a result of 12500.
        for (std::size_t i = digits.size(); i < 3; ++i) {
            fraction *= 10;
        }
    }
    out = whole * 1000 + fraction;
    return out <= max;
}

}  // namespace

std::string usage() {
    return R"(Usage: kor-meter-sim [options]
Simulates the smart meter at the grid connection: once a period (1 s) it
measures each phase's house load, PV production and the currents that the
simulated wallboxes draw, and publishes the record "smart-meter" on
"gdr/local/values/smart-meter"; its description stays retained on
"gdr/local/config/smart-meter". Prints "ready" on standard output once the
description is published.

Per phase L1, L2, L3 the record carries the current (the magnitude of house +
wallboxes - PV; 1-0:31.4.0, 51.4.0, 71.4.0 in mA), the voltage (32.4.0, 52.4.0,
72.4.0 in mV), the active power drawn from the grid (21.4.0, 41.4.0, 61.4.0)
and fed into it (22.4.0, 42.4.0, 62.4.0, in mW: above 0 only on a phase that
feeds in), their energy counters (21.8.0, 22.8.0, ... in mWh, from 0 at
start), the totals netted over the phases (1.4.0, 2.4.0, 1.8.0, 2.8.0) and
the frequency (14.4.0, 50 Hz).

Currents are in amperes and voltages in volts, with up to three decimals; one
value applies to all three phases, or three are given as A1,A2,A3.

Options:
  --broker HOST            MQTT broker host (default 127.0.0.1)
  --broker-port PORT       MQTT broker port (default 1883)
  --house A[,A,A]          house load (default 0)
  --house-step T=A[,A,A]   from scenario time T on the house load is A
                           (repeatable); T is 90, 90s, 15m or 2h
  --pv A[,A,A]             constant PV production (default 0)
  --pv-day PEAK[,PEAK,PEAK]  PV production over a day: half a sine wave from
                           sunrise to sunset with its peak between them
  --sunrise HH:MM          (default 06:00)
  --sunset HH:MM           (default 20:00)
  --pv-step T=A[,A,A]      from scenario time T on the PV production is A
                           (repeatable); a step replaces the day curve
  --day-start HH:MM        time of day at scenario time 0 (default: the local
                           time of day at start)
  --speed F                scenario time runs F times as fast as real time
                           (default 1); 60 shows a day in 24 minutes. Records
                           still leave once a period with real time stamps.
  --voltage V[,V,V]        phase voltages (default 230)
  --abl-status FILE        add what the wallboxes of a kor-abl-sim line draw,
                           read from its --status FILE each period
                           (repeatable; a missing file adds nothing)
  --wiring by-slave|straight
                           how wallbox phases 1, 2, 3 reach the grid: by-slave
                           (default) as installed in turn by slave id, as the
                           wallbox driver expects (id % 3 == 1: L1, L2, L3;
                           == 2: L2, L3, L1; == 0: L3, L1, L2); straight: L1,
                           L2, L3 for every wallbox
  --period MS              measuring period in milliseconds (default 1000)
  --config-uuid TEXT       the description's config_uuid
  --control PATH           create a named pipe at PATH and read commands from
                           it as from standard input (removed at exit)
  --verbose                log every measurement on standard error
  --help                   show this text

Commands on standard input (or the named pipe), one a line, answered on
standard output with "ok ..." or "error ...":
  house A[,A,A]            the house load from now on
  house profile            back to the house load of the options
  pv A[,A,A] | pv profile  the same for the PV production
  voltage V[,V,V]          the phase voltages
  fault NAME [COUNT]       the next COUNT records (default: until fault none):
                           silent (nothing is published), garbage (bytes that
                           are no bus message), no-record (the message without
                           its "smart-meter" record), none
  delay MS                 the next record leaves MS milliseconds later, and
                           the ones after it keep the new schedule (sets
                           when the meter measures against other devices)
  show                     the last measurement
)";
}

// A fourth item fails at n == 3, and empty items such as in "1,,2" fail in parseMilli. One value
// is copied to all phases, and two values are rejected. "16" gives {16000,16000,16000}; "6,0,10.5"
// gives {6000,0,10500}.
Result<Phases> parsePhases(std::string_view text, std::int64_t max) {
    Phases out{};
    std::size_t n = 0;
    std::size_t pos = 0;
    for (;;) {
        const auto comma = text.find(',', pos);
        const auto item =
            text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
        if (n == 3 || !parseMilli(item, max, out[n])) {
            return Error("bad value '" + std::string(text) + "' (want X or X1,X2,X3, at most " +
                         milli(max) + ")");
        }
        ++n;
        if (comma == std::string_view::npos) {
            break;
        }
        pos = comma + 1;
    }
    if (n == 1) {
        out[1] = out[2] = out[0];
    } else if (n != 3) {
        return Error("bad value '" + std::string(text) + "' (want X or X1,X2,X3)");
    }
    return out;
}

// The suffix sets the unit and is removed. The bound is divided by the unit, so the result stays
// within kMaxSeconds; "15m" gives 900000 ms.
Result<Millis> parseDuration(std::string_view text) {
    std::int64_t unit = 1;
    if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
        unit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
        text.remove_suffix(1);
    }
    std::int64_t v = 0;
    if (!parseInt(text, kMaxSeconds / unit, v)) {
        return Error("bad time '" + std::string(text) + "' (want 90, 90s, 15m or 2h)");
    }
    return Millis(v * unit * 1000);
}

// Exactly two digits, a colon and two digits. 24:00 is allowed as the end of a day, but 24:30 is
// not. "06:30" gives 23,400,000 ms.
Result<Millis> parseTimeOfDay(std::string_view text) {
    std::int64_t h = 0, m = 0;
    if (text.size() != 5 || text[2] != ':' || !parseInt(text.substr(0, 2), 24, h) ||
        !parseInt(text.substr(3), 59, m) || (h == 24 && m != 0)) {
        return Error("bad time of day '" + std::string(text) + "' (want HH:MM)");
    }
    return Millis((h * 60 + m) * 60'000);
}

// Splits at the first '=': a duration before it, currents after it. "15m=2.5" gives a step at
// 900000 ms of {2500,2500,2500}.
Result<Step> parseStep(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        return Error("bad step '" + std::string(text) + "' (want TIME=A[,A,A])");
    }
    auto at = parseDuration(text.substr(0, eq));
    if (!at) {
        return at.error();
    }
    auto ma = parsePhases(text.substr(eq + 1), kMaxCurrentMa);
    if (!ma) {
        return ma.error();
    }
    return Step{*at, *ma};
}

// The magnitude is taken in unsigned arithmetic, so even the lowest int64 converts without
// overflow. The fraction is zero-padded, so 5 gives "0.005".
std::string milli(std::int64_t v) {
    const bool negative = v < 0;
    const std::uint64_t a = negative ? 0 - static_cast<std::uint64_t>(v) : v;
    std::string frac = std::to_string(a % 1000);
    frac.insert(0, 3 - frac.size(), '0');
    return (negative ? "-" : "") + std::to_string(a / 1000) + "." + frac;
}

Result<ProgramOptions> parseArgs(const std::vector<std::string>& args) {
    ProgramOptions o;
    std::optional<Phases> pvDay;
    // The sunrise and sunset are gathered apart because --pv-day, --sunrise and --sunset may come
    // in any order; the curve is built after the loop.
    Millis sunrise = DayCurve{}.sunrise;
    Millis sunset = DayCurve{}.sunset;
    Scenario& s = o.meter.scenario;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
            continue;
        }
        if (a == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (!a.starts_with("--")) {
            return Error("unexpected argument " + a);
        }
        // Every remaining option takes a value, and the next argument is taken as that value even
        // if it starts with "--".
        if (i + 1 >= args.size()) {
            return Error(a + " needs a value");
        }
        const std::string& v = args[++i];
        Error err;
        // Stores a successful value, or records the error, which is checked after the branch; on
        // error the target keeps its value.
        auto take = [&err](auto result, auto& target) {
            if (result) {
                target = *result;
            } else {
                err = result.error();
            }
        };
        std::int64_t n = 0;
        if (a == "--broker") {
            o.brokerHost = v;
        } else if (a == "--broker-port") {
            // Accepts ports 1 to 65535.
            if (!parseInt(v, 65535, n) || n == 0) {
                return Error("bad port " + v);
            }
            o.brokerPort = static_cast<int>(n);
        } else if (a == "--house") {
            take(parsePhases(v, kMaxCurrentMa), s.house.constantMa);
        } else if (a == "--pv") {
            take(parsePhases(v, kMaxCurrentMa), s.pv.constantMa);
        } else if (a == "--house-step" || a == "--pv-step") {
            Step step;
            take(parseStep(v), step);
            (a == "--house-step" ? s.house : s.pv).steps.push_back(step);
        } else if (a == "--pv-day") {
            Phases peak{};
            take(parsePhases(v, kMaxCurrentMa), peak);
            pvDay = peak;
        } else if (a == "--sunrise") {
            take(parseTimeOfDay(v), sunrise);
        } else if (a == "--sunset") {
            take(parseTimeOfDay(v), sunset);
        } else if (a == "--day-start") {
            take(parseTimeOfDay(v), s.dayStart);
            // Stops main from replacing the day start with the local time of day.
            o.dayStartGiven = true;
        } else if (a == "--speed") {
            char* end = nullptr;
            const double f = std::strtod(v.c_str(), &end);
            // strtod must use up the whole text; infinities, NaN, zero, negatives and factors
            // above 1e6 are rejected.
            if (v.empty() || *end != '\0' || !std::isfinite(f) || f <= 0 || f > 1e6) {
                return Error("bad speed " + v + " (want a factor above 0, at most 1e6)");
            }
            s.speed = f;
        } else if (a == "--voltage") {
            take(parsePhases(v, kMaxVoltageMv), s.voltageMv);
        } else if (a == "--abl-status") {
            o.meter.wallboxStatus.emplace_back(v);
        } else if (a == "--wiring") {
            if (v != "by-slave" && v != "straight") {
                return Error("bad wiring " + v + " (want by-slave or straight)");
            }
            o.meter.wiring = v == "by-slave" ? Wiring::BySlaveId : Wiring::Straight;
        } else if (a == "--period") {
            // Accepts 10 to 60000 ms.
            if (!parseInt(v, 60'000, n) || n < 10) {
                return Error("bad period " + v + " (want 10..60000 ms)");
            }
            o.meter.period = Millis(n);
        } else if (a == "--config-uuid") {
            if (v.empty()) {
                return Error("the config uuid must not be empty");
            }
            o.meter.configUuid = v;
        } else if (a == "--control") {
            o.control = v;
        } else {
            return Error("unknown option " + a);
        }
        if (err) {
            return Error(a + ": " + err.message());
        }
    }
    if (pvDay) {
        // A curve across midnight, with the sunset before the sunrise, is rejected, so
        // DayCurve::at always has a positive span.
        if (sunrise >= sunset) {
            return Error("the sunrise must come before the sunset");
        }
        s.pv.curve = DayCurve{*pvDay, sunrise, sunset};
    }
    // A stable sort keeps the command-line order among steps at the same time, so of two such
    // steps Profile::at uses the one given later.
    for (Profile* p : {&s.house, &s.pv}) {
        std::stable_sort(p->steps.begin(), p->steps.end(),
                         [](const Step& x, const Step& y) { return x.at < y.at; });
    }
    return o;
}

}  // namespace kor::metersim
