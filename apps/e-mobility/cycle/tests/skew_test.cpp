#include <gtest/gtest.h>

#include <sstream>

#include "world.hpp"

// The main fuse under real timing: the meter and the wallboxes measure at
// different moments, the driver's values arrive a poll or two late, vehicles
// take time to follow a setpoint. Each site runs through steps of the house
// load and is checked on every sample of the true grid current (house plus
// what the vehicles really draw).

namespace kor::emobility::cycle {
namespace {

using testing::kAllPhases;
using testing::kL1;
using types::MeterReading;

struct TimingCase {
    const char* name;
    Timing timing;
};

const TimingCase kTimings[] = {
    {"simultaneous", {}},
    {"values one cycle late", {.valuesLate = 1}},
    {"values two cycles late", {.valuesLate = 2}},
    {"meter one cycle late", {.meterLate = 1}},
    {"vehicles ramp at 6 A/s", {.ramp = 6000}},
    {"a real site: values a poll late, the meter half a cycle apart, ramping vehicles",
     {.valuesLate = 1, .meterHalfCycle = true, .ramp = 6000}},
    {"values two cycles late, ramping vehicles",
     {.valuesLate = 2, .meterHalfCycle = true, .ramp = 6000}},
    {"meter one cycle late, ramping vehicles", {.meterLate = 1, .ramp = 6000}},
};

struct Step {
    MeterReading house;
    int seconds;
};

struct CarPlan {
    std::string id;
    uint64_t min, max;
    types::UsedPhases phases;
};

struct Findings {
    std::vector<std::string> faults;
    uint64_t worstOver = 0;  // mA above the limit after the grace time
};

// Runs the site through the steps; the first step only brings the vehicles
// up and is not judged. For every later step: once the first cycle that saw
// it and the vehicles' ramp time have passed, the true grid current stays
// within 90 % of the fuse on every sample; each vehicle's offer changes
// direction at most once; no vehicle is offered less than its minimum
// (which would stop it, into its protective timeout: the steps always leave
// room for every minimum).
Findings RunSite(const types::Configuration& cfg, const Timing& timing,
                 const std::vector<CarPlan>& plans, const std::vector<Step>& steps) {
    World w(cfg);
    w.timing = timing;
    for (const CarPlan& p : plans) w.AddProbed(p.id, p.min, p.max, p.phases);
    const uint64_t limit = cfg.OverloadProtection.MainFuse[0] * 90 / 100;
    const int perTick = timing.meterHalfCycle || timing.ramp != 0 ? 2 : 1;
    // Ticks until the new setpoints are drawn: the cycle that first sees
    // the step, then the ramp (a whole fuse at most).
    const int rampTicks =
        timing.ramp == 0 ? 0 : static_cast<int>((limit + timing.ramp - 1) / timing.ramp);
    const int grace = timing.meterLate + 1 + rampTicks;
    Findings f;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        w.house = steps[s].house;
        std::vector<std::vector<uint64_t>> offers(w.cars.size());
        for (int t = 0; t < steps[s].seconds; ++t) {
            const std::size_t first = w.samples.size();
            w.Tick();
            if (s == 0) continue;
            for (std::size_t i = 0; i < w.cars.size(); ++i) {
                const uint64_t o = w.cars[i].evse->Offered();
                if (offers[i].empty() || offers[i].back() != o) offers[i].push_back(o);
                if (o < w.cars[i].startAt) {
                    std::ostringstream m;
                    m << "step " << s << " second " << t << ": " << w.cars[i].evse->GetID()
                      << " offered " << o;
                    f.faults.push_back(m.str());
                }
            }
            if (t < grace) continue;
            for (std::size_t k = first; k < w.samples.size(); ++k) {
                for (int x = 1; x <= 3; ++x) {
                    const uint64_t g = types::Phase(w.samples[k], x);
                    if (g <= limit) continue;
                    f.worstOver = std::max(f.worstOver, g - limit);
                    std::ostringstream m;
                    m << "step " << s << " second " << t << "." << (k - first) * 10 / perTick
                      << ": L" << x << " carries " << g << " mA";
                    f.faults.push_back(m.str());
                }
            }
        }
        for (std::size_t i = 0; i < offers.size() && s > 0; ++i) {
            int turns = 0;
            for (std::size_t k = 2; k < offers[i].size(); ++k) {
                const bool up = offers[i][k] > offers[i][k - 1];
                const bool upBefore = offers[i][k - 1] > offers[i][k - 2];
                if (up != upBefore) ++turns;
            }
            if (turns > 1) {
                std::ostringstream m;
                m << "step " << s << ": " << w.cars[i].evse->GetID() << " turned " << turns
                  << " times:";
                for (uint64_t o : offers[i]) m << ' ' << o;
                f.faults.push_back(m.str());
            }
        }
    }
    return f;
}

std::string Report(const Findings& f) {
    std::ostringstream m;
    for (std::size_t i = 0; i < f.faults.size() && i < 12; ++i) m << "\n  " << f.faults[i];
    if (f.faults.size() > 12) m << "\n  ... " << f.faults.size() << " in all";
    return m.str();
}

TEST(Skew, OneCarOnA16AFuseThroughHouseLoadSteps) {
    const std::vector<Step> steps = {{{0, 2000, 2000, 2000}, 30}, {{0, 7000, 5000, 3000}, 30},
                                     {{0, 2000, 2000, 2000}, 30}, {{0, 5000, 5000, 5000}, 30},
                                     {{0, 2000, 2000, 2000}, 30}, {{0, 8000, 2000, 2000}, 30}};
    for (const TimingCase& tc : kTimings) {
        const Findings f = RunSite(types::DefaultConfiguration(), tc.timing,
                                   {{"car", 6000, 16000, kAllPhases}}, steps);
        EXPECT_TRUE(f.faults.empty()) << tc.name << Report(f);
    }
}

TEST(Skew, TwoCarsShareA32AFuseThroughHouseLoadSteps) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {32000, 32000, 32000};
    const std::vector<Step> steps = {{{0, 0, 0, 0}, 40},
                                     {{0, 10000, 6000, 2000}, 40},
                                     {{0, 4000, 4000, 4000}, 40},
                                     {{0, 12000, 12000, 12000}, 40},
                                     {{0, 2000, 9000, 2000}, 40}};
    const std::vector<CarPlan> cars = {{"a", 6000, 16000, kAllPhases},
                                       {"b", 6000, 16000, kAllPhases}};
    for (const TimingCase& tc : kTimings) {
        const Findings f = RunSite(cfg, tc.timing, cars, steps);
        EXPECT_TRUE(f.faults.empty()) << tc.name << Report(f);
    }
}

// A single-phase car beside a three-phase one: their changes meet on L1 only.
TEST(Skew, ASinglePhaseCarBesideAThreePhaseCar) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {25000, 25000, 25000};  // 22.5 A
    const std::vector<Step> steps = {{{0, 1000, 1000, 1000}, 40},
                                     {{0, 6000, 1000, 1000}, 40},
                                     {{0, 3000, 8000, 1000}, 40},
                                     {{0, 9000, 2000, 2000}, 40}};
    const std::vector<CarPlan> cars = {{"three", 6000, 16000, kAllPhases},
                                       {"one", 6000, 32000, kL1}};
    for (const TimingCase& tc : kTimings) {
        const Findings f = RunSite(cfg, tc.timing, cars, steps);
        EXPECT_TRUE(f.faults.empty()) << tc.name << Report(f);
    }
}

}  // namespace
}  // namespace kor::emobility::cycle
