/*
 * Checks that a thread sleeping on FakeClock advances only when fake time passes its deadline, and
 * that wall time follows advance and can be set directly.
 */
#include "kor/testsupport/fake_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using kor::testsupport::FakeClock;

TEST(FakeClock, SleeperWakesOnlyWhenTimeIsAdvancedPastItsDeadline) {
    FakeClock clock;
    const auto start = clock.now();
    std::atomic<int> ticks{0};
    std::jthread worker([&](std::stop_token st) {
        auto next = clock.now();
        while (true) {
            next += 1s;
            // A false return ends the loop, which is how the stop request below lets the worker
            // exit.
            if (!clock.sleepUntil(next, st)) {
                return;
            }
            ++ticks;
        }
    });
    ASSERT_TRUE(clock.awaitSleepers(1));
    // Half a second passes no one-second deadline, so no tick yet.
    clock.advance(500ms);
    EXPECT_EQ(ticks.load(), 0);
    // Together with the first step, 3601 half-second steps make 1800.5 s, passing deadlines 1 s
    // through 1800 s: 1800 ticks.
    for (int i = 0; i < 3600; ++i) {
        ASSERT_TRUE(clock.awaitSleepers(1));
        clock.advance(500ms);
    }
    ASSERT_TRUE(clock.awaitSleepers(1));
    EXPECT_EQ(ticks.load(), 1800);
    // 1801 s - 1 s + 500 ms is the same 1800.5 s, or 3601 × 500 ms.
    EXPECT_EQ(clock.now() - start, 1801s - 1s + 500ms);
    worker.request_stop();
    worker.join();
    EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClock, WallTimeMovesWithAdvanceAndCanStep) {
    FakeClock clock(kor::WallTime(std::chrono::seconds(100)));
    clock.advance(2500ms);
    // Starts at 100 s and moves 2.5 s with advance.
    EXPECT_EQ(clock.wallNow(), kor::WallTime(2500ms + 100s));
    clock.setWall(kor::WallTime(std::chrono::seconds(5)));
    EXPECT_EQ(clock.wallNow(), kor::WallTime(5s));
}
