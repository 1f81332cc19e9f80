#include <gtest/gtest.h>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"
#include "kor/base/paths.hpp"

using namespace std::chrono_literals;

TEST(DevicePath, ResolvesAbsolutePathsUnderTheRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"/", "/cfglog/system/timezone.json", "/cfglog/system/timezone.json"},
        {"/tmp/dev", "/data/apps/x.db", "/tmp/dev/data/apps/x.db"},
        {"/tmp/dev/", "/dev/ttyAPP1", "/tmp/dev/dev/ttyAPP1"},
        {"/tmp/dev", "config.json", "config.json"},
        {"/tmp/dev", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kor::devicePathUnder(c.root, c.path), c.want) << c.root << " " << c.path;
    }
}

TEST(SystemClock, SleepEndsEarlyOnStopRequest) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(kor::SystemClock::instance().sleepFor(1h, stop.get_token()));
    EXPECT_TRUE(kor::SystemClock::instance().sleepFor(1ms, std::stop_token{}));
}

TEST(Error, NoneIsFalseAndCarriesNoText) {
    kor::Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.message(), "");
    kor::Error e("Name already taken");
    EXPECT_TRUE(e);
    EXPECT_EQ(e.message(), "Name already taken");

    kor::Result<int> good(5);
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    EXPECT_FALSE(good.error());
    kor::Result<int> bad(kor::Error("unexpected EOF"));
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "unexpected EOF");
}
