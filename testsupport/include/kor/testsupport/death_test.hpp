#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kor/testsupport/runnable.hpp"

namespace kor::testsupport {

// Makes the death tests that follow run in a fresh process: GoogleTest's
// "threadsafe" style, which starts the test program anew (by execv of its
// argv[0]), through qemu-arm where the kernel cannot run it (the armhf build's
// tests). Header-only: the test support itself does not link GoogleTest.
inline void useFreshDeathTestProcess() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<std::string> argv = ::testing::internal::GetArgvs();
    if (argv.empty()) {
        return;
    }
    const auto command = programCommand(argv[0]);
    argv.erase(argv.begin());
    argv.insert(argv.begin(), command.begin(), command.end());
    ::testing::internal::SetInjectableArgvs(argv);
}

}  // namespace kor::testsupport
