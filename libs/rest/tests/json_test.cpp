#include "kor/rest/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

using nlohmann::ordered_json;

TEST(MarshalJSON, CompactWithHtmlCharactersEscaped) {
    struct Case {
        ordered_json value;
        std::string want;
    };
    const Case cases[] = {
        {ordered_json::array({1, 2}), "[1,2]"},
        {ordered_json{{"zeta", 1}, {"alpha", "x"}}, R"({"zeta":1,"alpha":"x"})"},
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {ordered_json{{"<k>", "&"}}, R"({"\u003ck\u003e":"\u0026"})"},
        {"line\nquote\"", R"("line\nquote\"")"},
        {"\xC3\xA4", "\"\xC3\xA4\""},
        {std::string("bad\xFF"), "\"bad\xEF\xBF\xBD\""},
        {ordered_json::array(), "[]"},
        {nullptr, "null"},
        {1.5, "1.5"},
        {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
    };
    for (const auto& c : cases) {
        auto got = kor::rest::MarshalJSON(c.value);
        ASSERT_TRUE(got) << c.want;
        EXPECT_EQ(*got, c.want);
    }
    EXPECT_FALSE(kor::rest::MarshalJSON(ordered_json::array({1.0, std::nan("")})));
    EXPECT_FALSE(kor::rest::MarshalJSON(std::numeric_limits<double>::infinity()));
}

TEST(NewJSONResponse, TakesAnythingTheJsonLibraryConverts) {
    const std::map<std::string, std::vector<int>> value{{"b", {1}}, {"a", {}}};
    auto r = kor::rest::NewJSONResponse(value);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.ContentType, "application/json");
    EXPECT_EQ(r.Body, R"({"a":[],"b":[1]})");

    r = kor::rest::NewJSONResponseWithStatus(404, "Not found");
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Body, R"("Not found")");
}
