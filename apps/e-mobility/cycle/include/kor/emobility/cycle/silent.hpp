#pragma once

// The vehicles whose drivers fell silent: why each gets the current it gets.
//
// What a silent vehicle draws is not measured. It keeps the setpoint it was
// last sent and is never raised; the meter alone shows whether the grid is
// over the limit. While it is, the silent vehicles are cut by the excess,
// the lowest priority first, each on the phases that lowering it relieves
// (the terminals it was measured drawing on):
//
// - Each vehicle is taken to draw what it drew when its values stopped, no
//   more than its setpoint lets it; every cut takes it down to its new
//   setpoint. The vehicles taken to draw are cut first; where they cannot
//   cover the excess, one taken to draw less than its minimum (it waits for
//   its own timer) may have started meanwhile, and is cut from its setpoint.
//   Where that frees nothing, it is taken to wait again.
// - A cut frees what the vehicle is taken to draw above the new setpoint.
//   Until a meter reading may show it in full (the reading's lag and the
//   vehicle's ramp after the cut), what it frees counts as still to come,
//   and only the rest of the excess is cut again; a reading that shows it
//   in full counts it no more, so a rising house load is cut as it rises.
// - A cut that freed less than half of what it should have says the vehicle
//   draws less than it was taken to (it tapered off, or waits at its own
//   maximum): it is taken to draw the shortfall less than its new setpoint,
//   so that the next cut does not repeat the mistake. Where the excess grew
//   meanwhile, the reading cannot tell the cut's share and nothing is learnt.
// - A vehicle whose draw above its minimum covers the excess keeps at least
//   its minimum; one that cannot is told 0 mA (below its minimum it stops
//   anyway).
//
// The other vehicles count a silent one as house load (VehicleDraw): their
// room follows from the meter and their own currents, however the two split.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kor/emobility/cycle/sending.hpp"
#include "kor/emobility/types/load.hpp"

namespace kor::emobility::cycle {

// How fast a vehicle follows a new current, up and down.
inline constexpr uint64_t kVehicleRamp = 6000;  // mA per second

class SilentVehicles {
public:
    // One silent vehicle of the distribution.
    struct Vehicle {
        std::string ID;
        types::Vehicle Car;
        types::Setpoints Kept;  // what it was last sent
        // What it drew per grid phase when its values last arrived.
        std::optional<types::MeterReading> LastDraw;
    };
    struct Hold {
        SetpointMap Setpoints;         // what each keeps after this cycle's cut
        types::MeterReading Reserved;  // what they take per grid phase
    };

    // Once per cycle with control, with the silent vehicles in priority
    // order and the meter's raw grid currents, whose record arrived at
    // meterAt. A vehicle no longer among them (its values arrive again, or
    // it left) is forgotten.
    Hold Cut(const std::vector<Vehicle>& vehicles, const types::OverloadProtection& site,
             const types::MeterReading& rawGrid, types::Time meterAt, types::Time now);

private:
    struct OneCut {
        std::string ID;
        bool Waited = false;        // it was taken to wait, and cut from its setpoint
        uint64_t To = 0;            // its new setpoint per terminal
        types::Weights Weights;     // of the terminals it relieves
        types::MeterReading Freed;  // what it should free per grid phase
    };
    // The cuts of one cycle.
    struct Round {
        types::Time At;
        Nanos Follow{};             // how long the largest cut takes to be drawn
        types::MeterReading Aimed;  // the excess it was to free
        types::MeterReading Freed;  // what it should free
        std::vector<OneCut> Cuts;   // the lowest priority first
    };

    void learn(const Round& round, const types::MeterReading& excess);

    std::map<std::string, uint64_t, std::less<>>
        draws_;                  // per terminal, what each is taken to draw
    std::vector<Round> rounds_;  // the readings may not show them in full yet, oldest first
};

}  // namespace kor::emobility::cycle
