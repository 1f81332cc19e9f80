/*
 * Checks three things: only the six listed spellings become true; a default build leaves both
 * flags off and logs them once, in name order; and IsSet answers false for a flag that is off,
 * absent or unknown.
 */
#include "kor/emobility/branding/branding.hpp"

#include <gtest/gtest.h>

#include "kor/log/log.hpp"
#include "kor/testsupport/stderr_capture.hpp"

namespace kor::emobility::branding {
namespace {

TEST(Branding, TextsBecomeBooleansAsTheBuildToolsWriteThem) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_TRUE(ConvertToBool(t)) << t;
    }
    // Matching is exact and case-sensitive, so "tRUE", " true" with a leading space, and the empty
    // text are all false.
    for (const char* t :
         {"0", "f", "F", "FALSE", "false", "False", "", "yes", "on", "tRUE", " true", "2"}) {
        EXPECT_FALSE(ConvertToBool(t)) << t;
    }
}

TEST(Branding, BothFlagsAreOffByDefaultAndAreLoggedInNameOrder) {
    log::InitLogger("info", true);
    testsupport::StderrCapture log;
    auto h = NewHandler();
    EXPECT_EQ(h->GetBrandingFlags(),
              (Flags{{"AdvancedSettingsEnable", false}, {"HybridTargetChargePowerEnable", false}}));
    EXPECT_EQ(log.countLine("Branding specification: map[AdvancedSettingsEnable:false "
                            "HybridTargetChargePowerEnable:false]"),
              1u);

    // Only one flag is given, so the other is absent from the map and IsSet reports false for it
    // instead of failing.
    auto on = NewHandler(Flags{{"AdvancedSettingsEnable", true}});
    EXPECT_TRUE(on->IsSet(AdvancedSettingsEnable));
    EXPECT_FALSE(on->IsSet(HybridTargetChargePowerEnable));
    EXPECT_FALSE(on->IsSet("NoSuchFlag"));
}

}  // namespace
}  // namespace kor::emobility::branding
