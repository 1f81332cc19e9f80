/*
 * Tests device-path resolution, the stop-aware sleep of SystemClock, the truth values of Error and
 * Result, and base64 round trips and fault reporting.
 */
#include <gtest/gtest.h>

#include "kor/base/base64.hpp"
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
    // A stop that was already requested makes even an hour's sleep return false at once; a 1 ms
    // sleep with a token that can never be stopped returns true.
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
    // A Result that holds a value carries a none error, so error() tests false.
    EXPECT_FALSE(good.error());
    kor::Result<int> bad(kor::Error("unexpected EOF"));
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "unexpected EOF");
}

TEST(Base64, RoundTripsEveryRemainder) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(kor::base64::Encode(plain), coded);
        std::string back;
        EXPECT_FALSE(kor::base64::Decode(coded, back)) << coded;
        EXPECT_EQ(back, plain);
    }
    std::string back;
    // CR and LF between groups and after the last one are skipped.
    EXPECT_FALSE(kor::base64::Decode("Zm9v\r\nYg==\n", back));
    EXPECT_EQ(back, "foob");
}

TEST(Base64, MalformedInputKeepsTheCompleteGroupsBeforeTheFault) {
    struct Case {
        std::string text;
        std::string prefix;
        std::string error;
    };
    const Case cases[] = {
        {"Zm9vYmFy!!!!", "foobar", "illegal base64 data at input byte 8"},
        {"Zm9vY", "foo", "illegal base64 data at input byte 4"},
        {"Zm9v=mFy", "foo", "illegal base64 data at input byte 4"},
        {"Zg==Zg==", "", "illegal base64 data at input byte 4"},
        {"Zg=x", "", "illegal base64 data at input byte 3"},
        {"ab cd", "", "illegal base64 data at input byte 2"},
    };
    for (const auto& c : cases) {
        std::string out;
        const kor::Error err = kor::base64::Decode(c.text, out);
        EXPECT_EQ(err.message(), c.error) << c.text;
        EXPECT_EQ(out, c.prefix) << c.text;
    }
}
