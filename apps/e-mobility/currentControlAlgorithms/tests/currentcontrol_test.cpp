/*
 * Checks that a handler without an algorithm returns zero setpoints and logs its error line
 * exactly once.
 */
#include "kor/emobility/currentcontrolalgorithms/currentcontrol.hpp"

#include <gtest/gtest.h>

#include "kor/log/log.hpp"
#include "kor/testsupport/stderr_capture.hpp"

namespace kor::emobility::currentcontrolalgorithms {
namespace {

TEST(CurrentControl, WithoutAnAlgorithmLogsTheErrorAndGivesZeroSetpoints) {
    // Error level is the level the handler logs at, so its message gets through.
    log::InitLogger("error", true);
    testsupport::StderrCapture log;
    Handler h;
    EXPECT_EQ(h.DetermineControlAlgorithmResult(), types::Setpoints{});
    EXPECT_EQ(log.countLine("Error updating algorithm: unknown algorithm"), 1u);
}

}  // namespace
}  // namespace kor::emobility::currentcontrolalgorithms
