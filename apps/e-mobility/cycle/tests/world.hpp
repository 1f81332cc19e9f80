#pragma once

// A simulated installation around one ControlCycle: a house load and PV
// production per phase, vehicles that follow the setpoints their wallboxes
// last received, a grid meter that sees the sum, and a fake clock. Each Tick
// is one second: the vehicles draw, the meter measures, one cycle runs.

#include <gtest/gtest.h>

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
};

class World {
public:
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
        clock.advance(1s);
        types::MeterReading ev;
        for (Car& car : cars) {
            const uint64_t offered = car.evse->Offered();
            const uint64_t draw =
                car.plugged && offered >= car.startAt ? std::min(offered, car.max) : 0;
            types::MeterReading c;
            for (int x = 1; x <= 3; ++x) {
                if (types::Phase(car.phases, x)) types::Phase(c, x) = draw;
            }
            car.evse->currents = c;
            ev.L1 += c.L1;
            ev.L2 += c.L2;
            ev.L3 += c.L3;
            // The wallbox's view, unless the controller overrides it.
            const types::State s = car.evse->state;
            if (!car.plugged) {
                car.evse->state = evse::evsehandler::StateNoVehicle;
            } else if (s != evse::evsehandler::StateProbing &&
                       s != evse::evsehandler::StatePaused) {
                car.evse->state =
                    draw > 0 ? evse::evsehandler::StateCharging : evse::evsehandler::StateConnected;
            }
        }
        for (int x = 1; x <= 3; ++x) {
            types::Phase(gridCurrent, x) = types::Phase(house, x) + types::Phase(ev, x);
        }
        grid.SetNet(net(1, ev), net(2, ev), net(3, ev));
        cycle.DetermineAndSendSetpoints(cfg, hold);
    }

    void Ticks(int n) {
        for (int i = 0; i < n; ++i) Tick();
    }

    testsupport::FakeClock clock;
    testing::FakeRegistry reg;
    testing::FakeGrid grid;
    types::Configuration cfg;
    bool hold = false;  // the grid meter fell silent
    std::vector<std::string> lines;
    ControlCycle cycle;

    types::MeterReading house;        // consumption per phase
    types::MeterReading pv;           // production per phase
    std::deque<Car> cars;             // references stay valid
    types::MeterReading gridCurrent;  // house + vehicles, as the last tick measured

private:
    Car& addCar(const std::string& id, uint64_t startAt, uint64_t max, types::UsedPhases phases) {
        Car car;
        car.evse = reg.Add(id);
        car.startAt = startAt;
        car.max = max;
        car.phases = phases;
        cars.push_back(car);
        return cars.back();
    }

    int64_t net(int x, const types::MeterReading& ev) const {
        return static_cast<int64_t>(types::Phase(house, x) + types::Phase(ev, x)) -
               static_cast<int64_t>(types::Phase(pv, x));
    }
};

}  // namespace kor::emobility::cycle
