#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "kor/base/clock.hpp"

namespace kor::testsupport {

// A wall clock of their own for the programs a test starts, set by the test
// as a time service sets the device's: the programs' CLOCK_REALTIME reads
// what the test set and runs on from there at the real rate; their monotonic
// clock is left alone. A small library of the build (preload/), preloaded
// into each program, adds the offset kept in a file of the test's, which the
// test may change while the programs run.
class ProgramWallClock {
public:
    // The offset's file goes into dir; the clock reads the real time until set.
    explicit ProgramWallClock(const std::filesystem::path& dir);

    // The programs' clock reads t now.
    void set(WallTime t);

    // What a program's environment needs for this clock (for
    // ChildProcess::Options::extraEnv), given the program's path: a program
    // that runs under qemu-arm gets the library through the emulator.
    std::map<std::string, std::string> environment(const std::string& program) const;

    // Whether the library was built.
    static bool available();

private:
    std::filesystem::path offsetFile_;
};

}  // namespace kor::testsupport
