// The pure conversions of the wallbox driver.
#include "kor/evseabl/evse/registers.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace kor::evseabl::evse;
using kor::evse::configuration::PhaseMapping;

namespace {

TEST(ConvertStateTest, StateBytesOverrideAndPause) {
    struct Case {
        std::uint8_t byte;
        bool override;
        int overrideState;
        bool paused;
        int want;
    };
    // Each case is a status byte, the override flag and state, the pause flag and the result; the
    // override applies to some bytes only (0xA1 with override 11 still gives 1), and several
    // bytes, 0x00 even with override and pause set, give 0.
    const Case cases[] = {
        {0xA1, false, 0, false, 1},  {0xA1, true, 11, false, 1},  {0xB1, false, 0, false, 12},
        {0xB2, true, 11, false, 11}, {0xC2, false, 0, false, 10}, {0xC3, false, 0, true, 12},
        {0xC4, true, 11, true, 11},  {0xC2, true, 14, false, 14}, {0xE0, true, 11, false, 13},
        {0xF1, false, 0, false, 20}, {0xFB, false, 0, false, 20}, {0xFF, true, 11, false, 21},
        {0xC1, false, 0, false, 0},  {0xFC, false, 0, false, 0},  {0xA2, false, 0, false, 0},
        {0xB0, false, 0, false, 0},  {0xF0, false, 0, false, 0},  {0x00, true, 14, true, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertState(c.byte, c.override, c.overrideState, c.paused), c.want)
            << std::hex << int{c.byte};
    }
}

TEST(SlaveAddressTest, DecimalTextWithOptionalSignLowEightBits) {
    // Only the low eight bits count: 300 is 256 + 44 and gives 44, 257 gives 1, -1 gives 255.
    const std::pair<const char*, int> ids[] = {{"12", 12},  {"300", 44}, {"257", 1},
                                               {"-1", 255}, {"+7", 7},   {"0", 0}};
    for (auto [text, id] : ids) {
        auto r = SlaveId(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(*r, id) << text;
    }
    // Anything but an optional sign and decimal digits fails with one message, including blanks,
    // hex, a bare sign and a value beyond 64 bits.
    for (const char* bad : {"x", "", " 1", "1 ", "0x10", "+", "-", "1.5", "99999999999999999999"}) {
        auto r = SlaveId(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "Invalid Slave Address");
    }
    // ParseDecimal itself takes the full signed 64-bit range and reports one past it as out of
    // range.
    EXPECT_EQ(*ParseDecimal("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*ParseDecimal("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ParseDecimal("9223372036854775808").error().message(),
              "parsing \"9223372036854775808\": value out of range");
    EXPECT_EQ(ParseDecimal("x").error().message(), "parsing \"x\": invalid syntax");
}

TEST(PhaseRotationTest, ThreePhaseWallboxesRotateBySlaveAddress) {
    struct Case {
        int phases;
        const char* slave;
        PhaseMapping want;
    };
    // Each case is phase count, slave text and mapping. A one-phase wallbox gets the identity
    // mapping without its text being parsed, so "x" succeeds; a count of 0 rotates like 3, and
    // slaves 3 and 6 share a mapping.
    const Case cases[] = {
        {3, "3", {1, 2, 0}},  {3, "4", {0, 1, 2}},  {3, "5", {2, 0, 1}}, {0, "6", {1, 2, 0}},
        {3, "-1", {2, 0, 1}}, {3, "-2", {2, 0, 1}}, {1, "3", {0, 1, 2}}, {1, "x", {0, 1, 2}},
    };
    for (const auto& c : cases) {
        auto r = PhaseRotation(static_cast<std::uint8_t>(c.phases), c.slave);
        ASSERT_TRUE(r) << c.slave;
        EXPECT_EQ(*r, c.want) << c.phases << " " << c.slave;
    }
    // With three phases the text is parsed, so bad text fails with the parser's message.
    EXPECT_EQ(PhaseRotation(3, "x").error().message(), "parsing \"x\": invalid syntax");
}

TEST(ActivePowerTest, VoltagesTimesCurrentsWithPowerFactorSaturating) {
    const std::array<std::uint64_t, 3> grid{230000, 230000, 230000};
    // Each phase contributes 0.095 × voltage × current: 230000 × 160 × 0.095 is 3496000, three
    // such phases 10488000.
    EXPECT_EQ(ActivePower(grid, {160, 0, 0}).milliwatts, 3496000u);
    EXPECT_EQ(ActivePower(grid, {160, 160, 160}).milliwatts, 10488000u);
    EXPECT_EQ(ActivePower({0, 0, 0}, {160, 160, 160}).milliwatts, 0u);
    // A phase counts only when both factors are non-zero: L2 has no voltage, L3 no current,
    // leaving L1's 3496000.
    EXPECT_EQ(ActivePower({230000, 0, 229000}, {160, 160, 0}).milliwatts, 3496000u);

    // Beyond 2^32 tenths of a mW the estimate saturates instead of wrapping,
    // also when a product leaves 64 bits.
    const auto max = std::numeric_limits<std::uint32_t>::max() / 10;
    // The first set exceeds only the limit, the second the 64-bit product itself, the third does
    // so on all three phases.
    for (const std::array<std::uint64_t, 3> v :
         {std::array<std::uint64_t, 3>{1'000'000'000, 0, 0},
          std::array<std::uint64_t, 3>{std::numeric_limits<std::uint64_t>::max(), 0, 0},
          std::array<std::uint64_t, 3>{4'000'000, 4'000'000, 4'000'000}}) {
        const Power p = ActivePower(v, {0xFFFF, 0xFFFF, 0xFFFF});
        EXPECT_EQ(p.milliwatts, max);
        EXPECT_TRUE(p.saturated);
    }
    EXPECT_FALSE(ActivePower(grid, {160, 0, 0}).saturated);
}

TEST(ManufacturerDataTest, IdentificationAndSerialNumber) {
    const std::vector<std::uint8_t> ident{0x00, 0x80, 0x23, 0x20};
    EXPECT_EQ(FirmwareVersion(ident), "V02.03");
    EXPECT_EQ(HardwareName(ident), "PCBA 170725");
    EXPECT_TRUE(MeasuresCurrents(ident));
    // The unused hardware code gives an empty name and no current measurement.
    const std::vector<std::uint8_t> unused{0x00, 0xC0, 0x23, 0x00};
    EXPECT_EQ(HardwareName(unused), "");
    EXPECT_FALSE(MeasuresCurrents(unused));
    EXPECT_EQ(HardwareName(std::vector<std::uint8_t>{0x00, 0x00, 0x12, 0x00}), "PCBA 141215");
    EXPECT_EQ(HardwareName(std::vector<std::uint8_t>{0x00, 0x40, 0x12, 0x00}), "PCBA 160307");
    EXPECT_EQ(FirmwareVersion(std::vector<std::uint8_t>{0x00, 0x40, 0xFA, 0x00}), "V15.10");

    // The serial takes bytes 2 to 15 behind two leading bytes; printable text comes back
    // unchanged.
    std::vector<std::uint8_t> block{0x00, 0x00};
    for (char c : std::string("2W2212345678AB")) {
        block.push_back(static_cast<std::uint8_t>(c));
    }
    EXPECT_EQ(SerialNumber(block), "2W2212345678AB");
    // 0x01, 0x7F and 0xC3 each become '?', while the printable quote is kept.
    block[3] = 0x01;
    block[4] = '"';
    block[5] = 0x7F;
    block[15] = 0xC3;
    EXPECT_EQ(SerialNumber(block), "2?\"?12345678A?");
    // A short serial padded with NULs or blanks: the padding goes, not what
    // lies before it.
    struct Case {
        std::string field;  // bytes 2 to 15
        std::string serial;
    };
    // Interior NULs become '?' like other unprintable bytes; an all-NUL field gives an empty
    // serial.
    const Case padded[] = {
        {std::string("ABC\0\0\0\0\0\0\0\0\0\0\0", 14), "ABC"},
        {std::string("ABC  \0 \0\0\0\0\0\0", 14), "ABC"},
        {std::string("A\0C\0\0\0\0\0\0\0\0\0\0\0", 14), "A?C"},
        {std::string(14, '\0'), ""},
    };
    for (const Case& c : padded) {
        std::vector<std::uint8_t> b{0x00, 0x00};
        b.insert(b.end(), c.field.begin(), c.field.end());
        EXPECT_EQ(SerialNumber(b), c.serial) << c.serial;
    }
    // A first serial byte of 0xFF replaces the whole serial with "-".
    block[2] = 0xFF;
    EXPECT_EQ(SerialNumber(block), "-");
}

}  // namespace
