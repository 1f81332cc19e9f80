/*
 * Checks the configuration records' text forms: parsing and writing timestamps with zone offsets,
 * and marshalling a Config with one EVSEConfig and decoding it back. It also checks what decoding
 * gives for missing or null keys.
 */
#include "kor/evse/configuration/records.hpp"

#include <gtest/gtest.h>

#include "kor/config/json.hpp"

namespace kor::evse::configuration {
namespace {

TEST(EvseRecords, TimeTextForms) {
    struct Case {
        const char* text;
        int64_t seconds;
        int32_t nanos;
        const char* written;
    };
    // Each case is parsed and written back in UTC, with the offset removed. For example, 10:00 at
    // -02:30 becomes 12:30Z. The fraction loses its trailing zeros, so .500 is written as .5. A
    // time just before 1970 keeps Nanos non-negative: Seconds is -1 and Nanos is 1.
    const Case cases[] = {
        {"0001-01-01T00:00:00Z", Time::kZeroSeconds, 0, "0001-01-01T00:00:00Z"},
        {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
        {"2024-02-29T23:59:59.123456789+01:00", 1709247599, 123456789,
         "2024-02-29T22:59:59.123456789Z"},
        {"2024-05-01T10:00:00.500-02:30", 1714566600, 500000000, "2024-05-01T12:30:00.5Z"},
        {"1969-12-31T23:59:59.000000001Z", -1, 1, "1969-12-31T23:59:59.000000001Z"},
    };
    for (const Case& c : cases) {
        Result<Time> t = ParseTime(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().message();
        EXPECT_EQ(t->Seconds, c.seconds) << c.text;
        EXPECT_EQ(t->Nanos, c.nanos) << c.text;
        EXPECT_EQ(FormatTime(*t), c.written) << c.text;
    }
    // These are rejected: empty text, impossible dates (30 February, and 29 February in a non-leap
    // year), a space instead of T, no zone, hour 24, an empty fraction and an offset without a
    // colon.
    for (const char* bad : {"", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z",
                            "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T24:00:00Z",
                            "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100"}) {
        EXPECT_FALSE(ParseTime(bad)) << bad;
    }
    EXPECT_TRUE(Time{}.IsZero());
}

TEST(EvseRecords, ConfigFileForm) {
    Config empty;
    // An empty EVSE list marshals as null, not [].
    EXPECT_EQ(*config::Marshal(empty), R"({"evse":null,"uuid":""})");

    Config c;
    c.UUID = "list";
    EVSEConfig e;
    e.UUID = "a";
    e.Label = "Garage";
    e.SlaveAddr = "1";
    e.ModbusInterface = "APP1";
    e.PhaseRotation = {1, 2, 0};
    c.EVSE.push_back(e);
    const std::string text = *config::Marshal(c);
    EXPECT_EQ(text, R"({"evse":[{"uuid":"a","label":"Garage","ip":"","slave_addr":"1",)"
                    R"("modbus_interface":"APP1","last_change":"0001-01-01T00:00:00Z",)"
                    R"("phase_rotation":{"PhaseL1":1,"PhaseL2":2,"PhaseL3":0}}],"uuid":"list"})");
    Config back;
    // Unmarshal returns an error value that is false on success.
    ASSERT_FALSE(config::Unmarshal(text, back));
    EXPECT_EQ(back, c);

    // A record without "last_change" has the zero time; null lists are empty.
    Config partial;
    ASSERT_FALSE(config::Unmarshal(R"({"evse":[{"uuid":"b"}],"uuid":"x"})", partial));
    ASSERT_EQ(partial.EVSE.size(), 1U);
    EXPECT_TRUE(partial.EVSE[0].LastChange.IsZero());
    // Decoding into the same object replaces its list, so a null list leaves it empty.
    ASSERT_FALSE(config::Unmarshal(R"({"evse":null,"uuid":""})", partial));
    EXPECT_TRUE(partial.EVSE.empty());
    // An unparsable last_change makes Unmarshal return an error.
    EXPECT_TRUE(config::Unmarshal(R"({"evse":[{"last_change":"yesterday"}]})", partial));
}

}  // namespace
}  // namespace kor::evse::configuration
