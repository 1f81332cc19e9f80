#pragma once

// A simulated installation around one ControlCycle: a house load and PV
// production per phase, vehicles that follow the setpoints their wallboxes
// last received, a grid meter that sees the sum, and a fake clock. Each Tick
// is one second: the vehicles draw, the meter and the wallboxes measure, one
// cycle runs. Timing switches make the readings come from different moments,
// as on a real site.

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "kor/emobility/cycle/cycle.hpp"
#include "kor/emobility/testing/fakes.hpp"
#include "kor/testsupport/fake_clock.hpp"

namespace kor::emobility::cycle {

using namespace std::chrono_literals;

struct Car {
    std::shared_ptr<testing::FakeEVSE> evse;
    uint64_t startAt = 6000;  // smallest offer it starts charging with
    uint64_t max = 16000;     // largest current it takes
    types::UsedPhases phases = testing::kAllPhases;
    bool plugged = true;
    bool silent = false;  // its driver sends no values
    bool waits = false;   // plugged in, it draws nothing of any offer (its own timer)
    // Behind an ABL wallbox: the offer is applied in 60 mA steps of the duty
    // cycle below it, and what the vehicle draws is reported in 0.1 A, cut
    // down (an offer of 12.4 A: it draws 12.36 A, its values say 12.3 A).
    bool ablSteps = false;
    uint64_t draw = 0;  // what it draws now on each of its phases

    // What the wallbox measured at its polls, newest last.
    std::deque<std::pair<uint64_t, bool>> polls;  // draw, plugged
};

// When readings are taken. All off: the meter and the wallboxes measure in
// the same instant right before each cycle, and vehicles follow at once.
struct Timing {
    int valuesLate = 0;           // the driver's values show its polls this many cycles ago
    int meterLate = 0;            // the meter's records show the grid this many cycles ago
    bool meterHalfCycle = false;  // the meter measures half a cycle before the driver polls
    uint64_t ramp = 0;            // mA per second a vehicle moves towards its offer; 0: at once
};
inline constexpr Timing kSimultaneous{};
// A real site: the driver's values a poll late, the meter half a cycle
// apart, vehicles that ramp at 6 A/s.
inline constexpr Timing kRealSite{.valuesLate = 1, .meterHalfCycle = true, .ramp = 6000};
// The timings a site is tried under: both of the above, the driver's values
// two polls late, and the meter's records a cycle late.
inline constexpr Timing kSiteTimings[] = {kSimultaneous,
                                          kRealSite,
                                          {.valuesLate = 2, .meterHalfCycle = true, .ramp = 6000},
                                          {.meterLate = 1, .ramp = 6000}};

class World {
public:
    static constexpr uint64_t kDutyStep = 60;     // mA per 0.1 % of an ABL wallbox's duty
    static constexpr uint64_t kReportStep = 100;  // mA, its current registers' unit

    explicit World(types::Configuration c = types::DefaultConfiguration())
        : cfg(std::move(c)),
          cycle(reg, grid, clock, cfg, [this](std::string_view l) { lines.emplace_back(l); }) {}

    // A vehicle whose parameters are known (probed before), in the priority list.
    Car& AddProbed(const std::string& id, uint64_t min, uint64_t max,
                   types::UsedPhases phases = testing::kAllPhases) {
        Car& car = addCar(id, min, max, phases);
        car.evse->params = testing::Vehicle(min, max, phases);
        car.evse->probingState = types::ProbingStateDone;
        return car;
    }

    // A vehicle just plugged in: unknown, queued for probing.
    Car& AddNew(const std::string& id, uint64_t startAt, uint64_t max,
                types::UsedPhases phases = testing::kAllPhases) {
        Car& car = addCar(id, startAt, max, phases);
        car.evse->params = {};
        car.evse->probingState = types::ProbingStateInitial;
        cycle.NewChargingProcess(id);
        return car;
    }

    void Tick() {
        const bool fine = timing.meterHalfCycle || timing.ramp != 0;
        const int steps = fine ? 2 : 1;
        const Nanos dt = Nanos(std::chrono::seconds(1)) / steps;
        for (int step = 1; step <= steps; ++step) {
            clock.advance(dt);
            types::MeterReading ev;
            for (Car& car : cars) {
                const uint64_t offered = car.evse->Offered();
                uint64_t target = car.plugged && !car.waits && offered >= car.startAt
                                      ? std::min(offered, car.max)
                                      : 0;
                if (car.ablSteps) target = target / kDutyStep * kDutyStep;
                const uint64_t move = timing.ramp * static_cast<uint64_t>(dt.count()) / 1000000000;
                if (timing.ramp == 0 || !car.plugged) {
                    car.draw = target;
                } else if (car.draw < target) {
                    car.draw = std::min(target, car.draw + move);
                } else {
                    car.draw = car.draw - std::min(car.draw - target, move);
                }
                for (int x = 1; x <= 3; ++x) {
                    if (types::Phase(car.phases, x)) types::Phase(ev, x) += car.draw;
                }
            }
            // On a single-phase connection every wallbox is wired to L1,
            // whatever phase its driver reports.
            if (cfg.OverloadProtection.GridType == 1) ev = {0, ev.L1 + ev.L2 + ev.L3, 0, 0};
            for (int x = 1; x <= 3; ++x) {
                types::Phase(gridCurrent, x) = types::Phase(house, x) + types::Phase(ev, x);
            }
            samples.push_back(gridCurrent);
            const bool meterNow = timing.meterHalfCycle ? step == 1 : step == steps;
            if (meterNow) {
                meterPolls.push_back({net(1, ev), net(2, ev), net(3, ev)});
                const auto& m = late(meterPolls, timing.meterLate);
                grid.SetNet(m[0], m[1], m[2]);
                grid.recordAt = clock.now();
            }
        }
        for (Car& car : cars) {
            car.polls.emplace_back(car.draw, car.plugged);
            const auto [draw, plugged] = late(car.polls, timing.valuesLate);
            if (car.silent) continue;
            const uint64_t reported = car.ablSteps ? draw / kReportStep * kReportStep : draw;
            types::MeterReading c;
            for (int x = 1; x <= 3; ++x) {
                if (types::Phase(car.phases, x)) types::Phase(c, x) = reported;
            }
            car.evse->Measure(c, clock.now());
            // The wallbox's view, unless the controller overrides it.
            const types::State s = car.evse->state;
            if (!plugged) {
                car.evse->state = evse::evsehandler::StateNoVehicle;
                car.evse->phaseUsage.Forget();  // as the record does
            } else if (s != evse::evsehandler::StateProbing &&
                       s != evse::evsehandler::StatePaused) {
                car.evse->state =
                    draw > 0 ? evse::evsehandler::StateCharging : evse::evsehandler::StateConnected;
            }
        }
        cycle.DetermineAndSendSetpoints(cfg, hold);
    }

    void Ticks(int n) {
        for (int i = 0; i < n; ++i) Tick();
    }

    Timing timing;
    testsupport::FakeClock clock;
    testing::FakeRegistry reg;
    testing::FakeGrid grid;
    types::Configuration cfg;
    bool hold = false;  // the grid meter fell silent
    std::vector<std::string> lines;
    ControlCycle cycle;

    types::MeterReading house;  // consumption per phase
    types::MeterReading pv;     // production per phase
    std::deque<Car> cars;       // references stay valid
    std::deque<std::array<int64_t, 3>> meterPolls;
    types::MeterReading gridCurrent;  // house + vehicles, now
    // What the grid carried at every sample (each half second with a timing
    // switch on, else each second).
    std::vector<types::MeterReading> samples;

private:
    Car& addCar(const std::string& id, uint64_t startAt, uint64_t max, types::UsedPhases phases) {
        Car car;
        car.evse = reg.Add(id);
        car.evse->currentsAt = clock.now();  // as a new record: not silent yet
        car.startAt = startAt;
        car.max = max;
        car.phases = phases;
        cars.push_back(car);
        return cars.back();
    }

    // The entry n places before the newest (the oldest while there are
    // fewer); keeps no more than it needs.
    template <class T>
    static const T& late(std::deque<T>& history, int n) {
        while (history.size() > static_cast<std::size_t>(n) + 1) history.pop_front();
        return history.front();
    }

    int64_t net(int x, const types::MeterReading& ev) const {
        return static_cast<int64_t>(types::Phase(house, x) + types::Phase(ev, x)) -
               static_cast<int64_t>(types::Phase(pv, x));
    }
};

}  // namespace kor::emobility::cycle
