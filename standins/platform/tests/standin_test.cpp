#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "kor/dbus/connection.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"

namespace kor {
namespace {

using testsupport::PlatformStandin;
using States = std::map<std::string, std::uint8_t>;

// The empty trailing member is left at its default.
dbus::Target serialControl() {
    return dbus::Target{PlatformStandin::kDeviceSettingsName,
                        PlatformStandin::kDeviceSettingsPath,
                        "com.vela_group.vela_kor.device_settings1.SerialControl",
                        {}};
}

Result<States> list(const std::string& app) {
    auto r = dbus::Call<States>(serialControl(), "ListInterfaces", app);
    if (!r) {
        return r.error();
    }
    return std::get<0>(*r);
}

TEST(PlatformStandin, DeviceSettingsKeepsTheBindStatePerApplication) {
    testsupport::PrivateBus bus;
    PlatformStandin standin({"{}", {"--bind", "APP2=modem"}});

    // For the caller, 0 means free and 2 means bound by another application: APP2 was bound to
    // "modem" by the `--bind` option.
    EXPECT_EQ(*list("evse-abl"), (States{{"APP1", 0}, {"APP2", 2}}));
    ASSERT_FALSE(
        dbus::Call<>(serialControl(), "BindInterface", "evse-abl", "APP1", "null", false).error());
    EXPECT_EQ(*list("evse-abl"), (States{{"APP1", 1}, {"APP2", 2}}));
    // The same state reads differently per caller: APP1 is owned by "evse-abl", so it shows as 2
    // for "modem", while APP2 shows as 1.
    EXPECT_EQ(*list("modem"), (States{{"APP1", 2}, {"APP2", 1}}));
    auto settings = dbus::Call<std::string>(serialControl(), "GetInterface", "evse-abl", "APP1");
    ASSERT_TRUE(settings);
    EXPECT_EQ(std::get<0>(*settings), "null");

    // Taken by another application, or not there at all.
    EXPECT_TRUE(
        dbus::Call<>(serialControl(), "BindInterface", "evse-abl", "APP2", "null", false).error());
    EXPECT_TRUE(
        dbus::Call<>(serialControl(), "SetOperState", "evse-abl", "APP9", std::uint8_t{2}).error());

    ASSERT_FALSE(
        dbus::Call<>(serialControl(), "SetOperState", "evse-abl", "APP1", std::uint8_t{4}).error());
    ASSERT_FALSE(dbus::Call<>(serialControl(), "UnbindInterface", "evse-abl", "APP1").error());
    EXPECT_EQ(*list("evse-abl"), (States{{"APP1", 0}, {"APP2", 2}}));

    // Every call is recorded with its arguments, failed ones too.
    auto lines = standin.records();
    ASSERT_EQ(lines.size(), 10U);
    auto bind = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(bind["service"], "device_settings1");
    EXPECT_EQ(bind["method"], "BindInterface");
    EXPECT_EQ(bind["args"], nlohmann::json::array({"evse-abl", "APP1", "null", false}));
    // Index 7 is the eighth call, SetOperState on APP1; its uint8 argument is recorded as the JSON
    // number 4.
    EXPECT_EQ(nlohmann::json::parse(lines[7])["args"],
              nlohmann::json::array({"evse-abl", "APP1", 4}));

    // Switched at run time.
    standin.setBehaviour("ListInterfaces", "fail", "settings service busy");
    auto failed = list("evse-abl");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "settings service busy");
    // Release clears every behaviour, so ListInterfaces answers normally again.
    standin.release();
    EXPECT_TRUE(list("evse-abl"));
}

}  // namespace
}  // namespace kor
