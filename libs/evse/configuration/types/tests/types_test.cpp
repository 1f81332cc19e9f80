/*
 * Tests the settings records' JSON: the exact encoding of the defaults, decoding of typical
 * controller messages, and that any bad value or malformed text fails the whole decode and leaves
 * the object unchanged.
 */
#include "kor/evse/types/types.hpp"

#include <gtest/gtest.h>

namespace kor::evse::types {
namespace {

TEST(SettingsTypes, DefaultsAndTheirJson) {
    EXPECT_EQ(Marshal(DefaultChargeMode()),
              R"({"mode":"grid","mincharginpowerquota":0,"minpvpowerquota":0,)"
              R"("lastminchargingpowerquota":0,"lastminpvpowerquota":0})");
    EXPECT_EQ(Marshal(DefaultEvseLimit()), R"({"limit":5})");
    EXPECT_EQ(Marshal(DefaultOverloadProtection()),
              R"({"grid_type":3,"main_fuse":[16000,16000,16000],"deactivate_frontend_cfg":false})");
    // A zero-value record writes its empty fuse list as [].
    EXPECT_EQ(Marshal(OverloadProtection{}),
              R"({"grid_type":0,"main_fuse":[],"deactivate_frontend_cfg":false})");
}

TEST(SettingsTypes, DecodesWhatTheControllerPublishes) {
    ChargeMode cm;
    ASSERT_FALSE(Unmarshal(R"({"mode":"hybrid","mincharginpowerquota":40,"minpvpowerquota":60,)"
                           R"("lastminchargingpowerquota":0,"lastminpvpowerquota":100})",
                           cm));
    // The aggregate initializer follows member order: mode, then the four quotas.
    EXPECT_EQ(cm, (ChargeMode{"hybrid", 40, 60, 0, 100}));

    OverloadProtection op;
    ASSERT_FALSE(
        Unmarshal(R"({"grid_type":1,"main_fuse":[25000,0,0],"deactivate_frontend_cfg":true})", op));
    EXPECT_EQ(op, (OverloadProtection{1, {25000, 0, 0}, true}));
}

// A value that does not fit its field fails the whole object, which keeps its
// old value.
TEST(SettingsTypes, OutOfRangeNumbersFailTheWholeObject) {
    // Each text fails for its own reason. 256 exceeds uint8_t, -1 and -16000 are negative for
    // unsigned fields, 16000.5 and 1.5 are fractions, and "3" is a string. 2^64 exceeds uint64_t,
    // and the last two texts are truncated or empty.
    const char* bad[] = {
        R"({"grid_type":256,"main_fuse":[1,2,3]})",
        R"({"grid_type":-1,"main_fuse":[1,2,3]})",
        R"({"grid_type":1,"main_fuse":[16000.5]})",
        R"({"grid_type":1,"main_fuse":[-16000]})",
        R"({"grid_type":1.5})",
        R"({"grid_type":"3"})",
        R"({"grid_type":1,"main_fuse":[18446744073709551616]})",
        R"({"grid_type":1)",
        "",
    };
    for (const char* text : bad) {
        OverloadProtection op = DefaultOverloadProtection();
        EXPECT_TRUE(Unmarshal(text, op)) << text;
        EXPECT_EQ(op, DefaultOverloadProtection()) << text;
    }
    ChargeMode cm = DefaultChargeMode();
    // The valid mode "pv" is not applied because 300 exceeds the uint8_t quota, so the whole
    // record keeps its defaults.
    EXPECT_TRUE(Unmarshal(R"({"mode":"pv","minpvpowerquota":300})", cm));
    EXPECT_EQ(cm, DefaultChargeMode());
    EvseLimit lim = DefaultEvseLimit();
    EXPECT_TRUE(Unmarshal(R"({"limit":-5})", lim));
    EXPECT_EQ(lim.Limit, 5);
}

}  // namespace
}  // namespace kor::evse::types
