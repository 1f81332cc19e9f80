#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kor/ablsim/line.hpp"
#include "kor/ablsim/wallbox.hpp"
#include "kor/base/error.hpp"

namespace kor::ablsim {

// The command line of kor-abl-sim.
struct SimOptions {
    std::optional<std::filesystem::path> link;
    std::optional<std::filesystem::path> status;
    LineOptions line;
    std::vector<WallboxConfig> wallboxes;
    bool verbose = false;
    bool help = false;
};

std::string usage();

// Parses the arguments (without the program name). A --config file is read
// where it stands, so later options override it.
Result<SimOptions> parseArgs(const std::vector<std::string>& args);

// "id=1,serial=2W2212345678AB,hw=2,fw=0x23,measures=1,duty=1000,vehicle=3:6000:16000"
Result<WallboxConfig> parseWallboxSpec(const std::string& spec);

// Reads the JSON form: {"wire_timing": true, "turnaround_us": 1000,
// "late_ms": 250, "wallboxes": [{"slave_id": 1, "serial": "...",
// "hardware": 2, "firmware": 35, "measures": true, "duty": 1000,
// "vehicle": {"phases": 3, "min_ma": 6000, "max_ma": 16000, "paused": false}}]}
Error loadConfigFile(const std::filesystem::path& file, SimOptions& options);

// Applies one control line (see usage()) to the line; the answer text
// begins with "ok" or "error".
std::string applyCommand(Line& line, const std::string& command);

}  // namespace kor::ablsim
