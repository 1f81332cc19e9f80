/*
 * Unit tests of the simulated wallbox driven through its Modbus handler: its states, registers,
 * ramp and measuring lag, each traced step by step in time. Further tests cover the option parser,
 * the control commands and the status file that wrap the wallbox. The helpers read() and write()
 * build raw requests, so each test exercises decoding as well as the wallbox's state.
 */
#include "kor/ablsim/wallbox.hpp"

#include <gtest/gtest.h>

#include "kor/ablsim/options.hpp"
#include "kor/ablsim/status.hpp"

using namespace kor::ablsim;
using kor::modbus::Bytes;

namespace {

// Builds a read-holding-registers request (function 3) with a one-byte quantity, so only counts
// below 256 fit; the answer data starts with the byte count.
Bytes read(Wallbox& w, std::uint16_t address, std::uint16_t quantity) {
    auto answer = w.handle(
        {3,
         {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF), 0,
          static_cast<std::uint8_t>(quantity)}});
    return answer.Data;
}

// Builds a write-multiple-registers request (function 16) for one register. Only the low address
// byte is sent, which is enough for 0x0008 and 0x0014. The test fails on an exception reply.
void write(Wallbox& w, std::uint16_t address, std::uint16_t value) {
    auto answer = w.handle(
        {16,
         {0, static_cast<std::uint8_t>(address), 0, 1, 2, static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value & 0xFF)}});
    ASSERT_EQ(answer.FunctionCode, 16);
}

}  // namespace

TEST(Wallbox, IdentityRegisters) {
    WallboxConfig c;
    c.hardwareCode = 1;
    c.firmware = 0x14;
    c.measures = false;
    Wallbox w(c);
    // Byte count 4, then hardware code 1 in bits 6 and 7 (0x0040), then firmware 0x14 in the high
    // byte with the measuring bit clear.
    EXPECT_EQ(read(w, 0x0001, 2), (Bytes{4, 0x00, 0x40, 0x14, 0x00}));
    Bytes serial = read(w, 0x0050, 8);
    // A byte count and 16 data bytes; the first two data bytes are register 0x0050, so the default
    // serial starts at byte 3.
    ASSERT_EQ(serial.size(), 17u);
    EXPECT_EQ(std::string(serial.begin() + 3, serial.end()), "2W2212345678AB");

    c.serial = "";
    // An empty serial fills the serial registers with 0xFF.
    EXPECT_EQ(read(*std::make_unique<Wallbox>(c), 0x0050, 8)[3], 0xFF);
}

TEST(Wallbox, VehicleFollowsTheDutyCycleAndTheTransitionRegister) {
    Wallbox w(WallboxConfig{});
    EXPECT_EQ(w.stateByte(), kStateA1);
    w.plugIn(Vehicle{3, 6000, 10000, false, kStateC2});
    EXPECT_EQ(w.stateByte(), kStateB1);  // duty 1000: no current offered
    // Not drawing, so each phase reports 1000.
    EXPECT_EQ(w.phaseCurrents(), (std::array<std::uint16_t, 3>{1000, 1000, 1000}));

    write(w, 0x0014, 266);  // 15960 mA offered, the vehicle takes its 10 A
    EXPECT_EQ(w.stateByte(), kStateC2);
    // With no ramp configured, the target shows at once: ten bytes holding state C2, duty 266, and
    // then phases 3, 2 and 1 at 100 each, which is 10000 mA / 100.
    EXPECT_EQ(read(w, 0x002E, 5), (Bytes{10, 0, 0xC2, 0x01, 0x0A, 0, 100, 0, 100, 0, 100}));

    write(w, 0x0014, 133);  // 7980 mA
    // 7980 mA / 100 truncates to 79.
    EXPECT_EQ(w.phaseCurrents(), (std::array<std::uint16_t, 3>{79, 79, 79}));
    write(w, 0x0014, 99);  // 5940 mA: below the vehicle's minimum
    // 99 × 60 = 5940 mA, which is below the 6000 mA minimum.
    EXPECT_EQ(w.stateByte(), kStateB2);

    write(w, 0x0014, 266);
    write(w, 0x0008, 0x0000);  // B1 to B2 forbidden
    EXPECT_EQ(w.stateByte(), kStateB1);
    // 0x0011 allows B1 to B2 again, so the offer is back and only the pause keeps the state at B2.
    write(w, 0x0008, 0x0011);
    w.setPaused(true);
    EXPECT_EQ(w.stateByte(), kStateB2);
    w.setPaused(false);

    // A one-phase vehicle with its own state 0xC3 replaces the first; duty 266 gives 15960 mA on
    // phase 1 only.
    w.plugIn(Vehicle{1, 6000, 32000, false, 0xC3});
    EXPECT_EQ(w.stateByte(), 0xC3);
    EXPECT_EQ(w.phaseCurrents(), (std::array<std::uint16_t, 3>{159, 0, 0}));
    w.setFault(0xF4);
    EXPECT_EQ(w.stateByte(), 0xF4);
    // The fault is cleared before unplugging, so the unplugged wallbox reads A1.
    w.setFault(0);
    w.unplug();
    EXPECT_EQ(w.stateByte(), kStateA1);
}

// What the vehicle draws moves towards each new offer at the ramp's rate,
// down as up, and the registers of a measuring wallbox show it on the way.
TEST(Wallbox, VehicleRampsToEachNewOfferAtItsRate) {
    using namespace std::chrono_literals;
    const kor::MonoTime t0{1h};
    WallboxConfig c;
    c.duty = 266;
    c.vehicle = Vehicle{3, 6000, 16000, false, kStateC2};
    // Ramp of 6000 mA/s, with monotonic time starting at t0 = 1 h.
    Wallbox w(c, 6000, t0);
    auto drawnAt = [&](std::chrono::milliseconds ms) {
        w.advance(t0 + ms);
        return w.drawnCurrentsMa()[0];
    };
    EXPECT_EQ(drawnAt(0ms), 15960u);  // there at the start: settled
    EXPECT_FALSE(w.ramping());

    write(w, 0x0014, 133);  // 7980 mA
    EXPECT_TRUE(w.ramping());
    // 500 ms at 6000 mA/s moves 3000 mA: 15960 mA falls to 12960 mA, and without a lag the
    // registers show 129.
    EXPECT_EQ(drawnAt(500ms), 12960u);
    EXPECT_EQ(w.phaseCurrents(), (std::array<std::uint16_t, 3>{129, 129, 129}));
    EXPECT_EQ(drawnAt(1000ms), 9960u);
    // (15960 − 7980) / 6000 ≈ 1.33 s, so by 2000 ms the draw sits on the target.
    EXPECT_EQ(drawnAt(2000ms), 7980u);  // reached after 1.33 s, and held
    EXPECT_FALSE(w.ramping());

    write(w, 0x0014, 266);
    // Rising again: 7980 mA plus 3000 mA over 500 ms.
    EXPECT_EQ(drawnAt(2500ms), 10980u);
    w.setPaused(true);  // the vehicle stops: down at the same rate
    EXPECT_EQ(w.stateByte(), kStateB2);
    // Paused, so the target is 0 and the draw falls from 10980 mA to 7980 mA. It still reads 79,
    // because phaseCurrents() shows a nonzero draw even outside a drawing state.
    EXPECT_EQ(drawnAt(3000ms), 7980u);
    EXPECT_EQ(w.phaseCurrents()[0], 79);
    EXPECT_EQ(drawnAt(5000ms), 0u);
    // At 0 mA and not drawing, the registers fall back to 1000.
    EXPECT_EQ(w.phaseCurrents()[0], 1000);

    w.setPaused(false);  // from nothing
    // From 0 mA, 1000 ms of ramp gives 6000 mA.
    EXPECT_EQ(drawnAt(6000ms), 6000u);
    w.setFault(0xF4);  // the wallbox cuts at once
    // Asked at the same instant, the fault cut shows at once, without a ramp.
    EXPECT_EQ(drawnAt(6000ms), 0u);
    w.setFault(0);
    EXPECT_EQ(drawnAt(7000ms), 6000u);
    w.unplug();
    EXPECT_EQ(drawnAt(7000ms), 0u);
    w.plugIn(Vehicle{1, 6000, 16000, false, kStateC2});  // a new one starts from nothing
    EXPECT_EQ(w.drawnCurrentsMa(), (std::array<std::uint32_t, 3>{0, 0, 0}));
    // 250 ms × 6000 mA/s = 1500 mA, on phase 1 only for a one-phase vehicle.
    EXPECT_EQ(drawnAt(7250ms), 1500u);
    EXPECT_EQ(w.drawnCurrentsMa(), (std::array<std::uint32_t, 3>{1500, 0, 0}));
}

// A wallbox whose meter reports late: its current registers show what the
// vehicle drew that long before, while what it draws (for the meter at the
// grid connection) is of the instant.
TEST(Wallbox, CurrentRegistersShowTheDrawOfTheMeasuringLagBefore) {
    using namespace std::chrono_literals;
    const kor::MonoTime t0{1h};
    WallboxConfig c;
    c.duty = 266;
    c.vehicle = Vehicle{3, 6000, 16000, false, kStateC2};
    // Same ramp as above, with a measuring lag of 1000 ms.
    Wallbox w(c, 6000, t0, 1000ms);
    auto at = [&](std::chrono::milliseconds ms) {
        w.advance(t0 + ms);
        return std::pair{w.drawnCurrentsMa()[0], w.phaseCurrents()[0]};
    };
    using Seen = std::pair<std::uint32_t, std::uint16_t>;
    EXPECT_EQ(at(0ms), (Seen{15960, 159}));
    write(w, 0x0014, 133);  // 7980 mA: reached 1.33 s later
    // The registers replay the draw of t − 1000 ms; before t0 they show the oldest entry, 15960
    // mA, which reads 159.
    EXPECT_EQ(at(500ms), (Seen{12960, 159}));
    EXPECT_EQ(at(1000ms), (Seen{9960, 159}));
    // At 1500 ms they show the draw of 500 ms, 12960 mA, which reads 129.
    EXPECT_EQ(at(1500ms), (Seen{7980, 129}));
    EXPECT_EQ(at(2000ms), (Seen{7980, 99}));
    // Between two looks the registers follow the ramp as it went.
    EXPECT_EQ(at(2250ms), (Seen{7980, 84}));
    EXPECT_EQ(at(2400ms), (Seen{7980, 79}));
    w.setFault(0xF4);  // the contactor opens: measured a second later
    // The draw is cut now, while the registers still show the draw of 1000 ms before.
    EXPECT_EQ(at(2400ms), (Seen{0, 79}));
    // A second later the lagged draw is 0 and the fault state is not a drawing one, so the
    // registers read 1000.
    EXPECT_EQ(at(3400ms).second, 1000);
}

TEST(Wallbox, RefusesWhatItDoesNotKnowWithExceptionReplies) {
    Wallbox w(WallboxConfig{});
    struct Case {
        kor::modbus::ProtocolDataUnit request;
        std::uint8_t code;
    };
    // In the range case 0x0032 exists but 0x0033 does not, so the whole read fails; transition
    // value 0x0012 is neither 0 nor 0x0011.
    const Case cases[] = {
        {{4, {0, 1, 0, 2}}, 1},                     // function not served
        {{3, {0, 0x40, 0, 1}}, 2},                  // unknown register
        {{3, {0, 0x32, 0, 2}}, 2},                  // range runs past the state block
        {{16, {0, 0x15, 0, 1, 2, 0, 1}}, 2},        // register not writable
        {{16, {0, 0x14, 0, 1, 2, 0x03, 0xE9}}, 3},  // duty above 1000
        {{16, {0, 0x08, 0, 1, 2, 0, 0x12}}, 3},
        {{16, {0, 0x14, 0, 1, 3, 0, 1}}, 3},  // count does not fit the data
    };
    for (const auto& c : cases) {
        auto answer = w.handle(c.request);
        EXPECT_EQ(answer.FunctionCode, c.request.FunctionCode | 0x80);
        EXPECT_EQ(answer.Data, Bytes{c.code});
    }
    // None of the refused writes changed the duty from its default.
    EXPECT_EQ(w.duty(), kDutyNoCurrent);
}

TEST(SimOptions, ParsesWallboxSpecsAndRefusesBadOnes) {
    auto w =
        parseWallboxSpec("id=7,serial=none,hw=1,fw=0x31,measures=0,duty=266,vehicle=1:6000:16000");
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->slaveId, 7);
    EXPECT_TRUE(w->serial.empty());
    EXPECT_EQ(w->firmware, 0x31);
    EXPECT_FALSE(w->measures);
    ASSERT_TRUE(w->vehicle);
    EXPECT_EQ(w->vehicle->phases, 1);
    for (const char* bad :
         {"serial=x", "id=0", "id=256", "id=1,vehicle=2:6000:16000", "id=1,hw=4", "id=1,foo=1"}) {
        EXPECT_FALSE(parseWallboxSpec(bad)) << bad;
    }
}

TEST(SimOptions, RampLikeARealCarUnlessToldOtherwise) {
    auto o = parseArgs({});
    ASSERT_TRUE(o);
    // Without --ramp the vehicle ramps at 6000 mA/s.
    EXPECT_EQ(o->line.rampMaPerSecond, 6000u);
    o = parseArgs({"--ramp", "0"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->line.rampMaPerSecond, 0u);
    for (const char* bad : {"-1", "x", "1000001"}) {
        EXPECT_FALSE(parseArgs({"--ramp", bad})) << bad;
    }
    EXPECT_NE(usage().find("--ramp MA_PER_S"), std::string::npos);
    // The current registers show the draw of the instant unless told to lag.
    EXPECT_EQ(parseArgs({})->line.measureLag, std::chrono::milliseconds(0));
    o = parseArgs({"--measure-lag", "1000"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->line.measureLag, std::chrono::milliseconds(1000));
    // Values above 60000 ms are refused, as are negative and non-numeric ones.
    for (const char* bad : {"-1", "x", "60001"}) {
        EXPECT_FALSE(parseArgs({"--measure-lag", bad})) << bad;
    }
}

TEST(SimOptions, CommandsDriveTheWallboxes) {
    Line line(LineOptions{});
    ASSERT_TRUE(line.error().isNone());
    line.addWallbox(WallboxConfig{});
    EXPECT_EQ(applyCommand(line, "plug 1 3 6000 16000"), "ok");
    // The default duty offers nothing, so the vehicle just plugged into slave 1 sits in B1 and its
    // currents read 1000.
    EXPECT_EQ(applyCommand(line, "show 1"), "ok state B1 duty 1000 currents 1000 1000 1000");
    EXPECT_EQ(applyCommand(line, "state 1 F1"), "ok");
    EXPECT_EQ(applyCommand(line, "show 1").substr(0, 11), "ok state F1");
    EXPECT_EQ(applyCommand(line, "fault 1 late 2"), "ok");
    EXPECT_EQ(applyCommand(line, "fault 1 nonsense"), "error: unknown fault nonsense");
    EXPECT_EQ(applyCommand(line, "unplug 9"), "error: no wallbox 9");
}

TEST(WallboxStatus, ShowsWhatTheVehiclesDrawAlsoWhereNothingIsMeasured) {
    Line line(LineOptions{});
    ASSERT_TRUE(line.error().isNone());
    WallboxConfig three;
    three.slaveId = 2;
    three.duty = 266;
    three.vehicle = Vehicle{3, 6000, 16000, false, kStateC2};
    WallboxConfig blind;  // a single-phase vehicle behind a wallbox that does not measure
    blind.slaveId = 1;
    blind.measures = false;
    blind.duty = 133;
    blind.vehicle = Vehicle{1, 6000, 16000, false, 0xC3};
    line.addWallbox(three);
    line.addWallbox(blind);
    WallboxConfig empty;
    empty.slaveId = 3;
    line.addWallbox(empty);

    // Wallboxes are listed by ascending slave id, even though they were added as 2, 1, 3.
    const auto status = lineStatus(line);
    const std::vector<WallboxStatus> want = {
        {1, 0xC3, 133, {7980, 0, 0}},
        {2, 0xC2, 266, {15960, 15960, 15960}},
        {3, kStateA1, kDutyNoCurrent, {0, 0, 0}},
    };
    EXPECT_EQ(status, want);
    line.withWallbox(1, [](Wallbox& w) {
        EXPECT_EQ(w.phaseCurrents(), (std::array<std::uint16_t, 3>{1000, 1000, 1000}));
    });

    const std::string text = formatStatus(status);
    EXPECT_EQ(
        text.substr(0, 84),
        R"({"wallboxes": [{"slave_id": 1, "state": "C3", "duty": 133, "drawn_ma": [7980, 0, 0]})");
    auto parsed = parseStatus(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, want);

    // Must fail: empty text, no wallboxes key, slave id 0, two currents instead of three, and
    // currents that are negative, fractional or above 1000000 mA.
    for (const char* bad : {"", "{}", R"({"wallboxes": [{"slave_id": 0, "drawn_ma": [0, 0, 0]}]})",
                            R"({"wallboxes": [{"slave_id": 1, "drawn_ma": [0, 0]}]})",
                            R"({"wallboxes": [{"slave_id": 1, "drawn_ma": [0, -5, 0]}]})",
                            R"({"wallboxes": [{"slave_id": 1, "drawn_ma": [0, 1.5, 0]}]})",
                            R"({"wallboxes": [{"slave_id": 1, "drawn_ma": [0, 1000001, 0]}]})"}) {
        EXPECT_FALSE(parseStatus(bad)) << bad;
    }
}
