#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kor/base/error.hpp"

namespace kor::ablsim {

class Line;

// What one wallbox of a line shows from outside: for the simulated smart
// meter, which adds the drawn currents to the grid currents.
struct WallboxStatus {
    std::uint8_t slaveId = 0;
    std::uint8_t stateByte = 0;
    std::uint16_t duty = 0;                  // 0.1 %
    std::array<std::uint32_t, 3> drawnMa{};  // wallbox phases 1, 2, 3

    friend bool operator==(const WallboxStatus&, const WallboxStatus&) = default;
};

// The status of every wallbox of the line, by slave id.
std::vector<WallboxStatus> lineStatus(Line& line);

// The status file's text, one JSON object:
// {"wallboxes": [{"slave_id": 1, "state": "C2", "duty": 266,
//   "drawn_ma": [15960, 15960, 15960]}]}
std::string formatStatus(const std::vector<WallboxStatus>& status);
Result<std::vector<WallboxStatus>> parseStatus(std::string_view text);

// Keeps the status file of a line up to date. Each change replaces the file
// by a rename, so a reader sees the old or the new status, never a part.
// Not flushed to storage: the file lives as long as the simulator.
class StatusFile {
public:
    explicit StatusFile(std::filesystem::path path);
    ~StatusFile();  // removes the file
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    // Writes the status when it differs from what was written last; from
    // any thread.
    Error update(const std::vector<WallboxStatus>& status);

private:
    std::filesystem::path path_;
    std::mutex mu_;
    std::string written_;
};

}  // namespace kor::ablsim
