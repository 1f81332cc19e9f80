#pragma once

// The vehicles' current that the smart meter's reading contains.
//
// Overload protection takes the house load as the grid current R minus the
// vehicles' current E. The two come from different moments: the meter and
// the wallbox driver measure on schedules of their own, the driver's values
// can be a poll or two old, a vehicle takes a second or two to follow a new
// setpoint, and a wallbox without current measurement reports its setpoint
// rather than the draw. Paired across such a gap, R - E is off by whatever
// the vehicles changed in between: after a cut an old, high E makes room
// that is not there (the vehicles are raised into an overload, or offered
// the whole fuse when E exceeds R), and after a raise an old, low E cuts
// them deep (to 0, and so into their protective timeout).
//
// So the house load is followed as a value that moves only as far as the
// readings force it to. What a vehicle may have drawn at the meter's instant
// spans its currents of the last kMeterSkew and the setpoints it was sent in
// the last kFollowTime (until its currents show that it got there, within
// kFollowed: for kMeterSkew more the setpoint counts as a current); the house
// load lies between R minus the highest and R minus the lowest of those sums
// (below R minus the lowest only, while the phase feeds the grid: the meter
// then reads no consumption at all). The last estimate is kept while it lies
// in that range and moved to its nearer end otherwise. When nothing changed
// within the two windows, the range is the single value R - E: the result is
// the measured E and overload protection computes exactly as before. An
// overload that the vehicles' following cannot explain (the house load rose
// beyond it) is cut at once, and never from a stale E below what the vehicles
// may still draw; an overload that it explains (a meter record taken before
// the last cut took effect) is not cut a second time.
//
// Rises are held besides (RisesHeld): after a setpoint change on a phase, no
// setpoint on it rises until a values message of every EVSE changed on it has
// arrived after the change and a meter record more than kMeterLag after it
// (a record can show the grid of a cycle before), or kFollowTime has passed;
// nor while what the vehicles may have drawn at the meter's instant spans
// more than kFollowed on it (a reading of before the change may still be in
// its window, and the house load between the ends of the range).
// A rise on readings of before the change would be taken again from the
// same room; and the filtered limit, which follows the vehicles' own changes
// a cycle late, would swing them up and down.
//
// A vehicle whose driver sent no values for a while (Observe with silent)
// draws what it draws: that is part of what the meter shows beside the
// vehicles whose values arrive, as the house load is. So it counts as house
// load here; the room of the others follows from the meter and their own
// currents, however the two split.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kor/emobility/types/types.hpp"

namespace kor::emobility::overloadprotection {

// How far the meter's reading may lag behind the driver's values: its own
// 1 s schedule apart from the driver's poll, plus a cycle.
inline constexpr Nanos kMeterSkew = std::chrono::milliseconds(2500);
// A vehicle's currents this close to a setpoint (and closer to it than to
// the one before) show that it got there.
inline constexpr uint64_t kFollowed = 500;  // mA per phase
// How old the grid current in a meter record can be when it arrives.
inline constexpr Nanos kMeterLag = std::chrono::milliseconds(1500);
// How long after a setpoint change the readings may still show the vehicle
// on its way to it: a vehicle follows within about 2 s (about 3 s from 16 A
// to 0 at 6 A/s), and the driver's values arrive up to two polls late.
inline constexpr Nanos kFollowTime = std::chrono::seconds(5);

class VehicleDraw {
public:
    // Once per cycle, for each EVSE of the priority list: its currents as the
    // grid carries them and when they arrived; silent when its driver's
    // values are too old to tell what it draws now.
    void Observe(types::Time now, const std::string& id, const types::MeterReading& currents,
                 types::Time currentsAt, bool silent = false);
    // A setpoint went out to the EVSE (or was tried: it may have arrived);
    // allowance is what its vehicle may draw on each phase from now on,
    // before what it could draw under the setpoint it replaces as it is
    // budgeted now (its terminals may have become known since that went
    // out); none: what was last sent, else its currents.
    void Sent(types::Time now, const std::string& id, const types::MeterReading& allowance,
              const std::optional<types::MeterReading>& before = std::nullopt);

    // The vehicles' current to pair with the raw grid currents r, per phase,
    // over the EVSEs observed in this cycle; the others are forgotten.
    // Starts the next cycle.
    types::MeterReading Paired(types::Time now, const types::MeterReading& r);

    // The phases on which no setpoint may rise in this cycle; the meter's
    // last record arrived at meterAt. Ask after Paired.
    types::UsedPhases RisesHeld(types::Time now, types::Time meterAt) const;

    // What the EVSE's vehicle drew per grid phase when its values last
    // arrived; none for an EVSE not observed.
    std::optional<types::MeterReading> LastDraw(const std::string& id) const;

    // Control stopped, or the limits are fixed ("lock"): the house load is
    // estimated afresh next time.
    void ResetEstimate() { house_ = {}; }

private:
    struct Sample {
        types::Time at;
        types::MeterReading value;
        bool setpoint = false;     // a setpoint sent, else measured currents
        types::MeterReading from;  // a setpoint's: the allowance it replaced
    };
    struct Track {
        std::vector<Sample> samples;  // oldest first
        types::MeterReading current;  // this cycle's currents
        types::Time currentsAt{};
        std::optional<types::MeterReading> allowance;  // the last setpoint's
        types::Time changedAt{};
        types::UsedPhases changed;  // phases the last change moved
        bool observed = false;
        bool silent = false;  // its values are missing: part of the house load
    };

    std::map<std::string, Track, std::less<>> tracks_;
    // Phases on which what the vehicles may have drawn at the meter's
    // instant spans more than kFollowed (as of the last Paired).
    types::UsedPhases uncertain_;
    std::array<std::optional<int64_t>, 3> house_;
};

}  // namespace kor::emobility::overloadprotection
