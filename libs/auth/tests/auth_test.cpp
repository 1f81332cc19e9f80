#include "kor/auth/auth.hpp"

#include <gtest/gtest.h>

#include "kor/dbus/connection.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/runnable.hpp"

using kor::auth::Role;
using kor::auth::User;

TEST(HasRole, MatchesANameOrAnyNameOfAList) {
    const User user{"installer", {"user", "service"}};
    struct Case {
        Role role;
        bool want;
    };
    // Matching is exact and case-sensitive: "User" misses "user", and an empty list or an empty
    // Role matches nothing.
    const Case cases[] = {
        {"user", true},
        {"service", true},
        {"admin", false},
        {"User", false},
        {"", false},
        {Role({"admin", "user"}), true},
        {Role({"admin"}), false},
        {Role(std::vector<std::string>{}), false},
        {Role(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user.HasRole(c.role), c.want);
    }
    // A user without roles fails even a plain name.
    EXPECT_FALSE(User{}.HasRole("user"));
}

namespace {

using kor::testsupport::PlatformStandin;
using kor::testsupport::PrivateBus;

class ValidateAuthToken : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kor::testsupport::canRunBuiltProgram("standins/platform/kor-platform-standin")) {
            GTEST_SKIP() << "built programs cannot be started here";
        }
    }
};

constexpr const char* kTokens =
    R"({"tok-1": {"user": "installer", "roles": ["user", "admin"]}, "tok-2": {"user": "guest", "roles": []}})";

TEST_F(ValidateAuthToken, AsksTheWebLoginEveryTime) {
    PrivateBus bus;
    PlatformStandin standin(PlatformStandin::Options{kTokens, {}});

    auto user = kor::auth::ValidateAuthToken("tok-1");
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->Name, "installer");
    EXPECT_EQ(user->Roles, (std::vector<std::string>{"user", "admin"}));

    user = kor::auth::ValidateAuthToken("tok-2");
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_TRUE(user->Roles.empty());

    EXPECT_FALSE(kor::auth::ValidateAuthToken("tok-3"));
    EXPECT_FALSE(kor::auth::ValidateAuthToken(""));

    // Nothing is cached: a token withdrawn in between no longer validates.
    standin.setTokens("{}");
    EXPECT_FALSE(kor::auth::ValidateAuthToken("tok-1"));
    EXPECT_EQ(standin.records().size(), 5u);
}

TEST_F(ValidateAuthToken, FailsWhenTheWebLoginIsAbsentOrAnswersAnotherShape) {
    PrivateBus bus;
    EXPECT_FALSE(kor::auth::ValidateAuthToken("tok-1"));

    PlatformStandin standin(
        PlatformStandin::Options{kTokens, {"--behave", "ValidateAuthToken=wrong-shape"}});
    EXPECT_FALSE(kor::auth::ValidateAuthToken("tok-1"));
}

TEST_F(ValidateAuthToken, AStalledWebLoginIsBounded) {
    PrivateBus bus;
    PlatformStandin standin(
        PlatformStandin::Options{kTokens, {"--behave", "ValidateAuthToken=stall"}});
    // The 200 ms bound turns the stall into a failed call instead of a hung test; setting it back
    // to zero afterwards keeps the short bound out of later tests in the process.
    kor::dbus::SetDefaultCallTimeout(std::chrono::milliseconds(200));
    EXPECT_FALSE(kor::auth::ValidateAuthToken("tok-1"));
    kor::dbus::SetDefaultCallTimeout(std::chrono::milliseconds(0));
}

}  // namespace
