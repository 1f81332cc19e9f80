#include "kor/testsupport/wall_clock.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/runnable.hpp"

namespace kor::testsupport {

namespace {

std::filesystem::path library() { return builtProgram("testsupport/libkor_wall_clock.so"); }

}  // namespace

ProgramWallClock::ProgramWallClock(const std::filesystem::path& dir)
    : offsetFile_(dir / "wall-clock-offset") {}

void ProgramWallClock::set(WallTime t) {
    const auto offset = std::chrono::duration_cast<Nanos>(t - WallClock::now()).count();
    // Replaced whole: a program reading it meanwhile sees the old number or the new.
    const std::filesystem::path next = offsetFile_.string() + ".new";
    std::ofstream(next, std::ios::trunc) << offset << "\n";
    std::filesystem::rename(next, offsetFile_);
}

std::map<std::string, std::string> ProgramWallClock::environment(const std::string& program) const {
    std::map<std::string, std::string> env;
    env["KOR_TEST_WALL_CLOCK_OFFSET"] = offsetFile_.string();
    // The emulator takes its own preload from LD_PRELOAD; QEMU_SET_ENV sets
    // the program's.
    if (programCommand(program).size() > 1) {
        env["QEMU_SET_ENV"] = "LD_PRELOAD=" + library().string();
    } else {
        env["LD_PRELOAD"] = library().string();
    }
    // AddressSanitizer wants its runtime first among the libraries; the
    // preloaded one uses none of its own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    return env;
}

bool ProgramWallClock::available() {
    std::error_code ec;
    return std::filesystem::exists(library(), ec);
}

}  // namespace kor::testsupport
