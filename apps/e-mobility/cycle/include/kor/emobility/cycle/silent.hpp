#pragma once

// The vehicles whose drivers fell silent: what each is taken to draw.
//
// What a silent vehicle draws is not measured. It takes part in the
// distribution as the others do, so that an excess is cut once and shared
// as the distribution shares, but it is never offered more than the setpoint
// it was last sent. For the limits it counts as drawing what it is taken to
// draw (VehicleDraw takes that as its currents):
//
// - What it drew when its values stopped, no more than its setpoint lets it.
// - Taken to draw less than its minimum (it waits for its own timer), it
//   may start. Where the house load with what it is taken to draw then
//   rises by at least its minimum on each phase it draws through (and on
//   some by no more than it keeps), and not on the others, it is taken to
//   draw that rise, and what is added to it for kFollowTime. Its values
//   came late before they stopped: it may have drawn anything up to its
//   setpoint then, and the house load was taken as low as that allowed. The
//   rise counts from the house load as its values last saw it settled, and
//   is judged once the house load no longer takes it up to more than it is
//   taken to draw: the estimate moves by that as it lets go.
// - A cut below what it is taken to draw should free the difference. Where
//   the house load with what it is taken to draw fell by less than half of
//   that once a reading can show the cut in full, it freed less: it draws
//   less than it was taken to (it tapered off, or never started). It is taken to draw that
//   shortfall less than its new setpoint, twice as much less after each such cut in a row, so that
//   an overload ends within a few cuts whatever it draws. Each cut is judged
//   on its own, however soon the next follows.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kor/emobility/types/load.hpp"

namespace kor::emobility::cycle {

class SilentVehicles {
public:
    // One silent vehicle of the distribution.
    struct Vehicle {
        std::string ID;
        types::Vehicle Car;
        types::Setpoints Kept;  // what it was last sent
        // What it drew per grid phase when its values last arrived.
        std::optional<types::MeterReading> LastDraw;
        // The house load as its values, still in time, last saw it settled.
        std::optional<types::MeterReading> HouseHeard = std::nullopt;
        // The house load given may still take it to draw up to more than it
        // is taken to (values that came late, a setpoint or cut in flight).
        bool Spans = false;
    };

    // Once per cycle with control, before the limits, with the silent
    // vehicles and the house load as the last cycle estimated it (in which
    // they counted at what they were taken to draw); the meter's last record
    // arrived at meterAt. Returns what each is taken to draw per grid phase.
    // A vehicle no longer among them (its values arrive again, or it left)
    // is forgotten. A start is watched for in houseSeen where given: the
    // house load without the starts of heard vehicles that waited.
    std::map<std::string, types::MeterReading, std::less<>> Draws(
        const std::vector<Vehicle>& vehicles, const types::OverloadProtection& site,
        const types::MeterReading& house, types::Time meterAt, types::Time now,
        const std::optional<types::MeterReading>& houseSeen = std::nullopt);

    // A setpoint went out to a silent vehicle; perTerminal is what it lets
    // it draw.
    void Sent(const std::string& id, uint64_t perTerminal, types::Time now);

private:
    // A cut that the readings may not show yet.
    struct Round {
        types::Time at;
        uint64_t to = 0;     // per terminal
        uint64_t freed = 0;  // what it should free per terminal
        types::MeterReading signalAt;
    };
    struct State {
        uint64_t draw = 0;  // per terminal
        // The house load with what it was taken to draw, as of this cycle.
        types::MeterReading signal;
        types::UsedPhases floored;  // where the house load is taken to be none
        types::Weights weights;
        uint64_t min = 0, cap = 0;
        // While it is taken to wait: the lowest house load since.
        std::optional<types::MeterReading> low;
        // Taken to have started then, from that house load.
        std::optional<types::Time> startedAt;
        types::MeterReading startedFrom;
        std::deque<Round> rounds;  // oldest first
        int unfreed = 0;           // cuts in a row that freed less than half
    };

    void learn(State& s);
    void watchStart(State& s, const types::OverloadProtection& site, types::Time now,
                    const types::MeterReading& house);

    std::map<std::string, State, std::less<>> states_;
};

}  // namespace kor::emobility::cycle
