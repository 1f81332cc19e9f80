// The meter's physics and its command line, without time or I/O.
#include "kor/metersim/model.hpp"

#include <gtest/gtest.h>

#include <map>

#include "kor/gdr/smartmeter.hpp"
#include "kor/metersim/options.hpp"

namespace kor::metersim {
namespace {

using namespace std::chrono_literals;
namespace sm = gdr::smartmeter;

constexpr std::uint64_t code(std::uint8_t c, std::uint8_t d) {
    return gdr::OBISCode{1, 0, c, d, 0, 255}.Encode();
}

// The constant holds only while no curve is set. Once one is, the cases expect a half-sine over
// daylight: the time of day is (dayStart + scenario) mod 24h, and between sunrise and sunset the
// peak is scaled by the sine of that fraction of the arc, with zero outside it. For example 13h
// from 23h gives 36h, which wraps to noon and the full peak.
TEST(Profile, StepsReplaceTheCurveWhichFollowsTheTimeOfDay) {
    Profile pv;
    pv.constantMa = {1000, 1000, 1000};
    // With neither curve nor steps, the result does not depend on the scenario time or the day
    // start.
    EXPECT_EQ(pv.at(5h, 0ms), (Phases{1000, 1000, 1000}));

    // The peak is given per phase, so each phase follows the same arc at its own height; a zero
    // peak, as on L2, stays zero all day.
    pv.curve = DayCurve{{10000, 0, 4000}, 6h, 18h};
    struct Case {
        Millis scenario;
        Millis dayStart;
        Phases want;
    };
    const Case cases[] = {
        {0h, 0h, {0, 0, 0}},                // midnight
        {6h, 0h, {0, 0, 0}},                // sunrise
        {12h, 0h, {10000, 0, 4000}},        // noon: the peak
        {8h, 0h, {5000, 0, 2000}},          // a sixth of the day's arc: sin 30°
        {18h, 0h, {0, 0, 0}},               // sunset
        {13h, 23h, {10000, 0, 4000}},       // noon the next day: wraps
        {1h, 11h, {10000, 0, 4000}},        // started at 11:00
        {24h + 12h, 0h, {10000, 0, 4000}},  // every day the same
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pv.at(c.scenario, c.dayStart), c.want)
            << c.scenario.count() << " from " << c.dayStart.count();
    }

    // Steps are keyed by scenario time, not time of day. Before the first step the curve still
    // rules; each step holds until the next, and the last one holds forever, hence zero at 5h.
    pv.steps = {{10min, {2000, 2000, 2000}}, {20min, {0, 0, 0}}};
    // The start is chosen so that 9 minutes of scenario time lands exactly on noon (11:51 + 9 min
    // = 12:00), showing the peak just before the first step replaces it.
    const Millis start = 11h + 51min;
    EXPECT_EQ(pv.at(9min, start), (Phases{10000, 0, 4000}));
    EXPECT_EQ(pv.at(10min, start), (Phases{2000, 2000, 2000}));
    EXPECT_EQ(pv.at(19min, start), (Phases{2000, 2000, 2000}));
    EXPECT_EQ(pv.at(5h, start), (Phases{0, 0, 0}));
}

// BySlaveId rotates a wallbox's phases onto the grid by its id, repeating every three ids. Id 1 is
// straight, id 2 puts its phase 1 on L2, id 3 puts it on L3, and id 4 is straight again. Straight
// ignores the id.
TEST(Wiring, WallboxPhasesReachTheGridAsInstalledBySlaveId) {
    const std::array<std::uint32_t, 3> onePhase = {16000, 0, 0};
    // Distinct values per phase make each rotation visible in the result.
    const std::array<std::uint32_t, 3> three = {1, 2, 3};
    struct Case {
        std::uint8_t slave;
        Wiring wiring;
        std::array<std::uint32_t, 3> drawn;
        Phases want;
    };
    const Case cases[] = {
        {1, Wiring::BySlaveId, three, {1, 2, 3}},
        {2, Wiring::BySlaveId, three, {3, 1, 2}},
        {3, Wiring::BySlaveId, three, {2, 3, 1}},
        {4, Wiring::BySlaveId, three, {1, 2, 3}},
        {2, Wiring::BySlaveId, onePhase, {0, 16000, 0}},  // a single-phase car on L2
        {3, Wiring::BySlaveId, onePhase, {0, 0, 16000}},
        {2, Wiring::Straight, onePhase, {16000, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toGrid(c.slave, c.drawn, c.wiring), c.want) << int{c.slave};
    }
}

// The net current per phase is house minus pv plus wallboxes: L1 10000 − 16000 = −6000, L2 6000 +
// 10000 = 16000, L3 3000 − 3000 = 0. The record then reports the magnitude as the current, so 6000
// appears for L1.
TEST(Record, EachPhaseFeedsInOrDrawsByItsOwnBalance) {
    // L1 feeds 6 A in, L2 draws 16 A of which 10 A for a car, L3 is balanced.
    const Reading r =
        measure({10000, 6000, 3000}, {16000, 0, 3000}, {0, 10000, 0}, {230000, 229000, 231000});
    EXPECT_EQ(r.netMa, (Phases{-6000, 16000, 0}));
    EnergyCounters counters;
    // Counting over exactly one hour makes each energy in mWh equal the power in mW, so the
    // counters below can be checked against the powers.
    counters.add(r, 1h);

    // A time with a fractional second checks that the timestamp is split into whole seconds and
    // nanoseconds.
    const WallTime at{std::chrono::seconds(1'700'000'000) + 250ms};
    const auto bytes = makeRecord(r, counters, at, "uuid-1").Encode();
    gdr::GDRs msg;
    ASSERT_FALSE(msg.Decode(bytes));
    EXPECT_EQ(msg.config_uuid, "uuid-1");
    ASSERT_EQ(msg.gdrs.count("smart-meter"), 1u);
    const gdr::GDR& rec = *msg.gdrs.at("smart-meter");
    EXPECT_EQ(rec.id, "smart-meter");
    EXPECT_EQ(rec.status, gdr::Status::STATUS_OK);
    ASSERT_TRUE(rec.timestamp);
    EXPECT_EQ(rec.timestamp->seconds, 1'700'000'000);
    EXPECT_EQ(rec.timestamp->nanos, 250'000'000);

    // The totals net the phases: 3,664,000 drawn on L2 minus 1,380,000 fed in on L1 gives
    // 2,284,000 imported and nothing exported in total.
    const std::map<std::uint64_t, std::uint64_t> want = {
        {sm::CurrentL1, 6000},
        {sm::CurrentL2, 16000},
        {sm::CurrentL3, 0},
        {sm::VoltageL1, 230000},
        {sm::VoltageL2, 229000},
        {sm::VoltageL3, 231000},
        {sm::ExportPowerL1, 1'380'000},  // 6 A at 230 V
        {sm::ExportPowerL2, 0},
        {sm::ExportPowerL3, 0},
        {code(21, 4), 0},
        {code(41, 4), 3'664'000},  // 16 A at 229 V
        {code(61, 4), 0},
        {code(1, 4), 2'284'000},  // netted over the phases
        {code(2, 4), 0},
        {code(14, 4), 50'000},
        {code(21, 8), 0},
        {code(22, 8), 1'380'000},  // one hour
        {code(41, 8), 3'664'000},
        {code(42, 8), 0},
        {code(61, 8), 0},
        {code(62, 8), 0},
        {code(1, 8), 2'284'000},
        {code(2, 8), 0},
    };
    // Copying into an ordered map makes the comparison independent of the order rec.values keeps.
    const std::map<std::uint64_t, std::uint64_t> got(rec.values.begin(), rec.values.end());
    EXPECT_EQ(got, want);

    // The description names exactly the codes of the record.
    gdr::GCRs description;
    ASSERT_FALSE(description.Decode(makeDescription("uuid-1", at).Encode()));
    EXPECT_EQ(description.config_uuid, "uuid-1");
    const gdr::GCR& gcr = *description.gcrs.at("smart-meter");
    std::vector<std::uint64_t> keys;
    // std::map iterates by ascending key, so the description is expected to list its codes sorted
    // by encoded value.
    for (const auto& [key, value] : want) {
        keys.push_back(key);
    }
    EXPECT_EQ(gcr.codes, keys);
    EXPECT_EQ(gcr.id, "smart-meter");
    EXPECT_EQ(gcr.devicetype, gdr::DeviceType::DEVICE_TYPE_GRID_CONNECTION_POINT);
    ASSERT_TRUE(gcr.timestamp);

    // A recordless message carries the config uuid but no record, and the garbage payload does not
    // decode at all.
    gdr::GDRs recordless;
    ASSERT_FALSE(recordless.Decode(makeRecordless("uuid-1").Encode()));
    EXPECT_TRUE(recordless.gdrs.empty());
    EXPECT_EQ(recordless.config_uuid, "uuid-1");
    gdr::GDRs garbage;
    EXPECT_EQ(garbage.Decode(garbagePayload()).message(), "unexpected EOF");
}

// Each one-second step adds 1/3600 mWh. Only a counter that carries the fraction below one mWh
// reaches 1 after the hour; dropping it at each step would leave 0.
TEST(EnergyCounters, CarryWhatIsBelowOneMilliwattHour) {
    EnergyCounters c;
    // 1 mW drawn on L1 (1 mA at 1 V) for an hour in steps of a second.
    const Reading tiny = measure({1, 0, 0}, {}, {}, {1'000, 0, 0});
    for (int i = 0; i < 3600; ++i) {
        c.add(tiny, 1s);
    }
    EXPECT_EQ(c.importMwh(0), 1u);
    EXPECT_EQ(c.totalImportMwh(), 1u);

    // 2.3 kW fed in on L2 and drawn on L3 for 90 minutes: the phases count,
    // the totals net them out.
    const Reading balanced = measure({0, 0, 10000}, {0, 10000, 0}, {}, {230000, 230000, 230000});
    c.add(balanced, 90min);
    EXPECT_EQ(c.exportMwh(1), 3'450'000u);
    EXPECT_EQ(c.importMwh(2), 3'450'000u);
    EXPECT_EQ(c.totalImportMwh(), 1u);
    EXPECT_EQ(c.totalExportMwh(), 0u);
    // A negative duration leaves every counter unchanged.
    c.add(balanced, -5s);  // a clock that went back adds nothing
    EXPECT_EQ(c.exportMwh(1), 3'450'000u);
}

// The second argument bounds each value in thousandths, so "1001" A (1,001,000 mA) is refused. A
// single value sets all three phases, and at most three decimals are accepted.
TEST(MeterOptions, ParseValuesAndRefuseBadOnes) {
    EXPECT_EQ(*parsePhases("16", 1'000'000), (Phases{16000, 16000, 16000}));
    EXPECT_EQ(*parsePhases("2.5,0,0.125", 1'000'000), (Phases{2500, 0, 125}));
    for (const char* bad : {"", "1,2", "1,2,3,4", "-1", "1.2345", "1.", "x", "1001", "1,,2"}) {
        EXPECT_FALSE(parsePhases(bad, 1'000'000)) << bad;
    }
    // A bare number is seconds; only the m and h suffixes are accepted.
    EXPECT_EQ(*parseDuration("90"), 90s);
    EXPECT_EQ(*parseDuration("15m"), 15min);
    EXPECT_EQ(*parseDuration("2h"), 2h);
    EXPECT_FALSE(parseDuration("2d"));
    EXPECT_FALSE(parseDuration("m"));
    // Hours must have two digits, and 24:00 is the only time past 23:59 that is accepted.
    EXPECT_EQ(*parseTimeOfDay("06:30"), 6h + 30min);
    EXPECT_EQ(*parseTimeOfDay("24:00"), 24h);
    for (const char* bad : {"6:30", "24:01", "12:60", "12-00"}) {
        EXPECT_FALSE(parseTimeOfDay(bad)) << bad;
    }
    EXPECT_EQ(milli(-500), "-0.500");
    EXPECT_EQ(milli(12345), "12.345");

    // The steps are given out of order on purpose; giving --abl-status once yields one wallbox
    // status path.
    auto o = parseArgs(
        {"--broker-port", "1884",     "--house",   "1,2,3",       "--house-step", "10m=20",
         "--house-step",  "5m=10",    "--pv-day",  "8",           "--sunrise",    "07:00",
         "--day-start",   "06:00",    "--speed",   "60",          "--abl-status", "/x/abl.json",
         "--wiring",      "straight", "--control", "/x/meter.ctl"});
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->brokerPort, 1884);
    const Scenario& s = o->meter.scenario;
    EXPECT_EQ(s.house.constantMa, (Phases{1000, 2000, 3000}));
    ASSERT_EQ(s.house.steps.size(), 2u);
    EXPECT_EQ(s.house.steps[0].at, 5min);  // sorted
    ASSERT_TRUE(s.pv.curve);
    EXPECT_EQ(s.pv.curve->sunrise, 7h);
    EXPECT_EQ(s.pv.curve->sunset, 20h);
    EXPECT_EQ(s.dayStart, 6h);
    EXPECT_TRUE(o->dayStartGiven);
    EXPECT_EQ(s.speed, 60.0);
    EXPECT_EQ(o->meter.wallboxStatus.size(), 1u);
    EXPECT_EQ(o->meter.wiring, Wiring::Straight);
    EXPECT_EQ(o->control, std::filesystem::path("/x/meter.ctl"));

    // Each case fails for one reason: a missing or non-numeric value, a zero speed, a port above
    // 65535, a period, wiring or sunrise that is refused, a step without "=value", an unknown
    // option, or a stray argument.
    const std::vector<std::vector<std::string>> bad = {
        {"--house"},
        {"--house", "x"},
        {"--speed", "0"},
        {"--speed", "fast"},
        {"--broker-port", "70000"},
        {"--period", "5"},
        {"--wiring", "crossed"},
        {"--pv-day", "5", "--sunrise", "21:00"},
        {"--pv-step", "10m"},
        {"--frobnicate", "1"},
        {"stray"},
    };
    for (const auto& args : bad) {
        EXPECT_FALSE(parseArgs(args)) << args[0];
    }
}

}  // namespace
}  // namespace kor::metersim
