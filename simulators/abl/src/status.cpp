/*
 * Collects each wallbox's slave id, state byte, duty and drawn currents from a Line and writes
 * them as JSON in one fixed layout; parseStatus reads that layout back. StatusFile::update writes
 * the text to a ".tmp" sibling and renames it over the target, so a reader sees either the old
 * file or the new one, never a partial one. It also skips the write when the text equals the last
 * one written. A mutex guards this because both the line's thread and the main loop call update.
 * The destructor removes the file.
 */
#include "kor/ablsim/status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kor/ablsim/line.hpp"

namespace kor::ablsim {

namespace {
constexpr std::uint64_t kMaxMa = 1'000'000;  // far above any wallbox
}  // namespace

std::vector<WallboxStatus> lineStatus(Line& line) {
    std::vector<WallboxStatus> out;
    line.forEachWallbox([&](const Wallbox& w) {
        // Entries follow the order in which forEachWallbox visits the wallboxes.
        out.push_back({w.config().slaveId, w.stateByte(), w.duty(), w.drawnCurrentsMa()});
    });
    return out;
}

std::string formatStatus(const std::vector<WallboxStatus>& status) {
    std::string out = "{\"wallboxes\": [";
    for (std::size_t i = 0; i < status.size(); ++i) {
        const auto& s = status[i];
        char buf[160];
        // Even with ten-digit numbers, one entry stays near 100 bytes, well inside buf. The state
        // prints as two uppercase hex digits, so 0xC2 becomes "C2".
        std::snprintf(buf, sizeof buf,
                      "%s{\"slave_id\": %u, \"state\": \"%02X\", \"duty\": %u, "
                      "\"drawn_ma\": [%u, %u, %u]}",
                      i == 0 ? "" : ", ", unsigned{s.slaveId}, unsigned{s.stateByte},
                      unsigned{s.duty}, unsigned{s.drawnMa[0]}, unsigned{s.drawnMa[1]},
                      unsigned{s.drawnMa[2]});
        out += buf;
    }
    out += "]}\n";
    return out;
}

Result<std::vector<WallboxStatus>> parseStatus(std::string_view text) {
    std::vector<WallboxStatus> out;
    try {
        const auto j = nlohmann::json::parse(text);
        for (const auto& w : j.at("wallboxes")) {
            WallboxStatus s;
            const int id = w.at("slave_id").get<int>();
            if (id < 1 || id > 255) {
                return Error("slave_id must lie in 1..255");
            }
            s.slaveId = static_cast<std::uint8_t>(id);
            const std::string state = w.value("state", "00");
            // state is read as hex, so "C2" gives 194; text that does not start with hex digits
            // gives 0.
            s.stateByte = static_cast<std::uint8_t>(std::strtoul(state.c_str(), nullptr, 16));
            s.duty = w.value<std::uint16_t>("duty", 0);
            const auto& drawn = w.at("drawn_ma");
            if (!drawn.is_array() || drawn.size() != 3) {
                return Error("drawn_ma must hold three currents");
            }
            for (std::size_t i = 0; i < 3; ++i) {
                // Checking that the value is unsigned and at most kMaxMa rejects negative numbers
                // and fractions, so the narrowing to uint32 below is exact.
                if (!drawn[i].is_number_unsigned() || drawn[i].get<std::uint64_t>() > kMaxMa) {
                    return Error("drawn_ma must hold currents of 0.." + std::to_string(kMaxMa));
                }
                s.drawnMa[i] = drawn[i].get<std::uint32_t>();
            }
            out.push_back(s);
        }
    } catch (const std::exception& e) {
        return Error(std::string("bad wallbox status: ") + e.what());
    }
    return out;
}

StatusFile::StatusFile(std::filesystem::path path) : path_(std::move(path)) {}

StatusFile::~StatusFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

Error StatusFile::update(const std::vector<WallboxStatus>& status) {
    // Formatting happens before taking the lock, so the lock covers only the comparison and the
    // file work.
    const std::string text = formatStatus(status);
    std::lock_guard lock(mu_);
    if (text == written_) {
        return Error::none();
    }
    std::error_code ec;
    if (path_.has_parent_path()) {
        // A failure to create directories is ignored here, because open below reports it.
        std::filesystem::create_directories(path_.parent_path(), ec);
    }
    const std::string tmp = path_.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Error("open " + tmp + ": " + std::strerror(errno));
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const bool wrote = n == static_cast<ssize_t>(text.size());
    // A short write sets no errno, so EIO is reported for it.
    const int writeErrno = n < 0 ? errno : EIO;
    ::close(fd);
    if (!wrote) {
        ::unlink(tmp.c_str());
        return Error("write " + tmp + ": " + std::strerror(writeErrno));
    }
    // written_ changes only after a successful rename, so the next call retries a failed update.
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(tmp.c_str());
        return Error("rename " + tmp + ": " + std::strerror(renameErrno));
    }
    written_ = text;
    return Error::none();
}

}  // namespace kor::ablsim
