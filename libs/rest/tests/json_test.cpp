/*
 * Checks the JSON response builders from the outside. Each case compares status, content type and
 * exact body bytes against a fixed expectation, and one case gives a value JSON cannot represent.
 */
#include "kor/rest/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

TEST(NewJSONResponse, CompactJsonWithHtmlCharactersEscaped) {
    struct Case {
        kor::rest::Response got;
        std::string want;
    };
    const Case cases[] = {
        {kor::rest::NewJSONResponse(std::vector<int>{1, 2}), "[1,2]"},
        {kor::rest::NewJSONResponse(std::map<std::string, std::vector<int>>{{"b", {1}}, {"a", {}}}),
         R"({"a":[],"b":[1]})"},
        {kor::rest::NewJSONResponse(nlohmann::ordered_json{{"zeta", 1}, {"<k>", "a&b"}}),
         R"({"zeta":1,"\u003ck\u003e":"a\u0026b"})"},
        {kor::rest::NewJSONResponse("line\n\"<b>\""), R"("line\n\"\u003cb\u003e\"")"},
        {kor::rest::NewJSONResponse(std::vector<std::string>{}), "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.Status, 200);
        EXPECT_EQ(c.got.ContentType, "application/json");
        EXPECT_EQ(c.got.Body, c.want);
    }

    // The given status is kept, and a plain string becomes a quoted JSON string.
    auto r = kor::rest::NewJSONResponseWithStatus(404, "Not found");
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Body, R"("Not found")");
}

TEST(NewJSONResponse, AValueJsonCannotHoldIsAnInternalError) {
    // The NaN is the value JSON cannot hold. The expected answer is 500 with no content type and a
    // Body that tests false.
    const auto r = kor::rest::NewJSONResponse(std::vector<double>{1.0, std::nan("")});
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(r.ContentType, "");
    EXPECT_FALSE(r.Body);
}
