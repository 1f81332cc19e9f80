/*
 * Checks the JSON side of the gdr codec: enum values are written and read as their names. Values
 * without a name are written as quoted digits, and digit strings are refused on reading. Further
 * tests cover how the device type revision changes which names exist, how OBIS codes pack into 48
 * bits and print, and how time points convert to seconds-and-nanos timestamps. The last test
 * checks that ToJSON writes every key of a record in schema order, with null for absent parts. The
 * revision test changes a setting that outlives the call, so it puts the setting back to Current
 * before checking.
 */
#include "kor/gdr/json.hpp"

#include <gtest/gtest.h>

#include "kor/gdr/smartmeter.hpp"

namespace gdr = kor::gdr;

namespace {

// Values without a name, here 99 and -1 cast into DeviceType, come out as their number in quotes,
// sign included, so the output stays a JSON string either way.
TEST(EnumJSON, WritesNamesOrDigits) {
    EXPECT_EQ(gdr::MarshalJSON(gdr::Unit::UNIT_WATT), "\"UNIT_WATT\"");
    EXPECT_EQ(gdr::MarshalJSON(gdr::Status::STATUS_ERROR), "\"STATUS_ERROR\"");
    EXPECT_EQ(gdr::MarshalJSON(gdr::Class::CLASS_HYBRID), "\"CLASS_HYBRID\"");
    EXPECT_EQ(gdr::MarshalJSON(gdr::FlexValueType::FLEX_VALUE_TYPE_STRING),
              "\"FLEX_VALUE_TYPE_STRING\"");
    EXPECT_EQ(gdr::MarshalJSON(static_cast<gdr::DeviceType>(99)), "\"99\"");
    EXPECT_EQ(gdr::MarshalJSON(static_cast<gdr::DeviceType>(-1)), "\"-1\"");
    EXPECT_EQ(gdr::MarshalJSON(gdr::DeviceType::DEVICE_TYPE_INVERTER_HYBRID),
              "\"DEVICE_TYPE_INVERTER_HYBRID\"");
}

TEST(EnumJSON, ReadsOnlyNames) {
    struct Case {
        const char* json;
        const char* error;  // empty: accepted
    };
    // Each case is read into a Unit preset to UNIT_HOUR. An empty expected error means the read
    // must succeed, and any failure must leave the preset in place. Names are matched exactly, so
    // lower case and the digit string "3" fail. null fails with an empty name in the message, the
    // same as the empty string.
    const Case units[] = {
        {R"("UNIT_WATT")", ""},
        {R"("UNIT_DEGREE_FAHRENHEIT")", ""},
        {R"("unit_watt")", "invalid unit: unit_watt"},
        {R"("")", "invalid unit: "},
        {"null", "invalid unit: "},
        {R"("3")", "invalid unit: 3"},
    };
    for (const auto& c : units) {
        gdr::Unit u = gdr::Unit::UNIT_HOUR;
        const auto err = gdr::UnmarshalJSON(c.json, &u);
        EXPECT_EQ(err.message(), c.error) << c.json;
        if (err) {
            EXPECT_EQ(u, gdr::Unit::UNIT_HOUR) << "left unchanged: " << c.json;
        }
    }
    gdr::Unit u{};
    ASSERT_FALSE(gdr::UnmarshalJSON(R"("UNIT_WATT")", &u));
    EXPECT_EQ(u, gdr::Unit::UNIT_WATT);

    gdr::Status s{};
    EXPECT_EQ(gdr::UnmarshalJSON("null", &s).message(), "invalid status: ");
    gdr::Class c{};
    EXPECT_EQ(gdr::UnmarshalJSON(R"("x")", &c).message(), "invalid class: x");
    gdr::DeviceType d{};
    // The string "99" is refused even though MarshalJSON writes DeviceType 99 as "99", so unnamed
    // values do not come back through JSON.
    EXPECT_EQ(gdr::UnmarshalJSON(R"("99")", &d).message(), "invalid device type: 99");
    gdr::FlexValueType f{};
    EXPECT_EQ(gdr::UnmarshalJSON(R"("INTEGER")", &f).message(),
              "invalid flexible value type: INTEGER");

    // Values that are no strings fail with the JSON decoder's type error.
    for (const char* json : {"3", "{}", "[]", "true"}) {
        gdr::Status st = gdr::Status::STATUS_WARNING;
        const auto err = gdr::UnmarshalJSON(json, &st);
        EXPECT_TRUE(err) << json;
        // Only this part of the decoder's message is checked, and the target must keep its
        // STATUS_WARNING preset.
        EXPECT_NE(err.message().find("type must be string"), std::string::npos) << err.message();
        EXPECT_EQ(st, gdr::Status::STATUS_WARNING);
    }

    // Through nlohmann: records holding enums read and write names.
    nlohmann::ordered_json j = {{"unit", gdr::Unit::UNIT_VOLT}};
    EXPECT_EQ(j.dump(), R"({"unit":"UNIT_VOLT"})");
    EXPECT_EQ(j["unit"].get<gdr::Unit>(), gdr::Unit::UNIT_VOLT);
    // A plain number is not read as an enum value through nlohmann's get either, which throws
    // instead of returning an error.
    EXPECT_THROW((void)nlohmann::json(2).get<gdr::Unit>(), std::exception);
}

TEST(EnumJSON, DeviceTypeRevisionDecidesTheNames) {
    gdr::SetDeviceTypeRevision(gdr::DeviceTypeRevision::UpToFridge);
    const auto old56 = gdr::MarshalJSON(gdr::DeviceType::DEVICE_TYPE_GRID_CONNECTION_POINT);
    const auto old55 = gdr::MarshalJSON(gdr::DeviceType::DEVICE_TYPE_FRIDGE);
    gdr::DeviceType d{};
    const auto oldErr = gdr::UnmarshalJSON(R"("DEVICE_TYPE_INVERTER_HYBRID")", &d);
    // All results are captured first and the revision is restored before any check, so a failing
    // ASSERT_FALSE below, which returns early, cannot leave UpToFridge in force for later tests.
    gdr::SetDeviceTypeRevision(gdr::DeviceTypeRevision::Current);
    // Under UpToFridge the grid connection point has no name and is written as "56", while
    // DEVICE_TYPE_FRIDGE keeps its name and the hybrid inverter name is refused.
    EXPECT_EQ(old56, "\"56\"");
    EXPECT_EQ(old55, "\"DEVICE_TYPE_FRIDGE\"");
    EXPECT_EQ(oldErr.message(), "invalid device type: DEVICE_TYPE_INVERTER_HYBRID");
    ASSERT_FALSE(gdr::UnmarshalJSON(R"("DEVICE_TYPE_INVERTER_HYBRID")", &d));
    EXPECT_EQ(d, gdr::DeviceType::DEVICE_TYPE_INVERTER_HYBRID);
}

TEST(OBIS, PacksPrintsAndUnpacks) {
    const gdr::OBISCode code{1, 0, 1, 8, 0, 255};
    // The six groups 1, 0, 1, 8, 0 and 255 take one byte each, the first group highest, in the low
    // 48 bits: 01 00 01 08 00 FF.
    EXPECT_EQ(code.Encode(), 0x0100010800FFu);
    EXPECT_EQ(code.Encode(), 1099528929535u);
    EXPECT_EQ(gdr::DecodeOBISCode(0x0100010800FF), code);
    // Bits above the low 48 are ignored on decoding, so the extra 0xFFFF on top yields the same
    // code.
    EXPECT_EQ(gdr::DecodeOBISCode(0xFFFF0100010800FF), code);
    // String prints the groups in decimal as A-B:C.D.E*F.
    EXPECT_EQ(code.String(), "1-0:1.8.0*255");
    const gdr::OBISCode high{255, 255, 255, 255, 255, 255};
    EXPECT_EQ(high.Encode(), 0xFFFFFFFFFFFFu);
    EXPECT_EQ(high.String(), "255-255:255.255.255*255");
    EXPECT_EQ(gdr::smartmeter::VoltageL1, 0x0100200400FFu);
    EXPECT_EQ(gdr::DecodeOBISCode(gdr::smartmeter::ExportPowerL3).String(), "1-0:62.4.0*255");
    EXPECT_EQ(gdr::DecodeOBISCode(gdr::smartmeter::CurrentL2).String(), "1-0:51.4.0*255");
}

TEST(Time, TimestampOfAPointInTime) {
    using namespace std::chrono;
    const auto t = system_clock::time_point(milliseconds(1500));
    const auto ts = gdr::TimeToTimestamp(t);
    // 1500 ms splits into 1 s and 500000000 ns, and converting back gives the same time point.
    EXPECT_EQ(*ts, (gdr::Timestamp{1, 500000000}));
    EXPECT_EQ(gdr::TimestampToTime(*ts), t);
    // Before the epoch the seconds round down and the nanos stay non-negative, so -1 ms becomes -1
    // s plus 999000000 ns.
    EXPECT_EQ(*gdr::TimeToTimestamp(system_clock::time_point(milliseconds(-1))),
              (gdr::Timestamp{-1, 999000000}));
    // Seconds from the bus beyond the clock's range clamp to its ends.
    EXPECT_EQ(gdr::TimestampToTime(gdr::Timestamp{INT64_MAX, INT32_MAX}),
              system_clock::time_point::max());
    EXPECT_EQ(gdr::TimestampToTime(gdr::Timestamp{INT64_MIN, INT32_MIN}),
              system_clock::time_point::min());
    // Seconds inside the clock's range convert exactly, so -5 s stays -5 s.
    EXPECT_EQ(gdr::TimestampToTime(gdr::Timestamp{-5, 0}), system_clock::time_point(seconds(-5)));
}

TEST(RecordJSON, EveryKeyInSchemaOrder) {
    gdr::GDRs m;
    auto rec = std::make_unique<gdr::GDR>();
    rec->id = "smart-meter";
    rec->status = gdr::Status::STATUS_OK;
    rec->timestamp = std::make_unique<gdr::Timestamp>(gdr::Timestamp{5, 0});
    rec->values = {{20, 1}, {3, 2}};
    rec->flexValues["a"] = nullptr;
    rec->flexValues["b"] = std::make_unique<gdr::FlexValue>(gdr::FlexValue{-1, ""});
    m.gdrs["smart-meter"] = std::move(rec);
    m.gdrs["x"] = std::make_unique<gdr::GDR>();
    // Every key is written even when empty. The default record x shows null for an absent
    // timestamp and for empty maps, a null flex value is written as null, and b writes its empty
    // string_value next to int_value. A timestamp with zero nanos writes only seconds.
    EXPECT_EQ(gdr::ToJSON(m).dump(),
              R"({"GDRs":{"smart-meter":{"id":"smart-meter","status":"STATUS_OK",)"
              R"("timestamp":{"seconds":5},"values":{"20":1,"3":2},)"
              R"("flexValues":{"a":null,"b":{"int_value":-1,"string_value":""}}},)"
              R"("x":{"id":"","status":"STATUS_UNKNOWN","timestamp":null,"values":null,)"
              R"("flexValues":null}},"config_uuid":""})");

    gdr::GCR c;
    c.codes = {7};
    c.devicetype = static_cast<gdr::DeviceType>(99);
    c.timestamp = std::make_unique<gdr::Timestamp>();
    auto def = std::make_unique<gdr::FlexDefinition>();
    def->decimalpower = -3;
    c.flexDefinitions["d"] = std::move(def);
    // A timestamp that is present but all zero writes {}, and the unnamed device type 99 goes out
    // as "99".
    EXPECT_EQ(gdr::ToJSON(c).dump(),
              R"({"id":"","label":"","class":"CLASS_UNKNOWN","sources":null,"codes":[7],)"
              R"("devicetype":"99","meta":null,"timestamp":{},"flexDefinitions":{"d":)"
              R"({"label":"","type":"FLEX_VALUE_TYPE_INTEGER","unit":"UNIT_UNKNOWN",)"
              R"("decimalpower":-3}}})");
    // An empty GCRs writes its map as null and still writes config_uuid.
    EXPECT_EQ(gdr::ToJSON(gdr::GCRs{}).dump(), R"({"GCRs":null,"config_uuid":""})");
}

}  // namespace
