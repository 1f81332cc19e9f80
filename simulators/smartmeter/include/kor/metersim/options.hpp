#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/metersim/meter.hpp"
#include "kor/metersim/model.hpp"

namespace kor::metersim {

// Bounds of the values on the command line and in commands.
inline constexpr std::int64_t kMaxCurrentMa = 1'000'000;  // 1000 A
inline constexpr std::int64_t kMaxVoltageMv = 1'000'000;  // 1000 V

// The command line of kor-meter-sim.
struct ProgramOptions {
    std::string brokerHost = "127.0.0.1";
    int brokerPort = 1883;
    MeterConfig meter;
    std::optional<std::filesystem::path> control;
    bool dayStartGiven = false;  // else the local time of day at start
    bool verbose = false;
    bool help = false;
};

std::string usage();

// Parses the arguments (without the program name).
Result<ProgramOptions> parseArgs(const std::vector<std::string>& args);

// "A" for all three phases or "A1,A2,A3", in units with up to three decimals
// (amperes, volts), non-negative and at most `max`; in thousandths.
Result<Phases> parsePhases(std::string_view text, std::int64_t max);
// "90", "90s", "15m", "2h".
Result<Millis> parseDuration(std::string_view text);
// "HH:MM" of a day, "24:00" included.
Result<Millis> parseTimeOfDay(std::string_view text);
// "TIME=A[,A,A]".
Result<Step> parseStep(std::string_view text);

// Thousandths as a decimal with three places: 12345 "12.345", -500 "-0.500".
std::string milli(std::int64_t v);

}  // namespace kor::metersim
