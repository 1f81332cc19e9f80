#include "kor/auth/auth.hpp"

#include <gtest/gtest.h>

using kor::auth::Role;
using kor::auth::User;

TEST(HasRole, MatchesANameOrAnyNameOfAList) {
    const User user{"installer", {"user", "service"}};
    struct Case {
        Role role;
        bool want;
    };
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
    EXPECT_FALSE(User{}.HasRole("user"));
}
