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
// A vehicle that was cut draws no more than its new setpoint once a record
// can show it followed (kMeterLag after the cut and its ramp): values still
// showing it above are late, and leave no room; but values of after the cut
// that show it on its way down (within kFollowTime) are its own: a car may
// take seconds to follow. Cut again before it can have
// ramped down to the last cut, it may still draw what it drew before that.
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
// A vehicle offered current that draws none (it waits for its own timer)
// may start at any moment, and the meter may show its start before its
// values do. When the readings would raise the house load on a phase such a
// vehicle draws on, it may have started: for kMeterSkew (longer while its
// values show it rising) it may draw anything up to what it was offered, as
// far as its ramp (kVehicleRamp) since can take it, and the estimate stays
// where it was. Values of after that which show it idle (arrived kMeterSkew
// after the rise: they may be two polls late) end the belief: the house load
// rose, and is taken in full; the vehicle is not taken to start again for
// kStartRest, so that a house load that keeps rising is cut (but for a rise
// faster than the readings' last). Values that end the belief may still
// predate the start: while the estimate was held, it is taken up again once,
// ramped from their poll (up to kMeterSkew before they arrived). The window
// lasts until values end it: values that show the vehicle on its way up
// extend it however late after its end they come, and open one where the
// meter showed no start (its phase fed the grid).
//
// A vehicle whose values show it below its setpoint long after it got it
// draws what it wants (at its own maximum): a raise lifts it by no more than
// the raise.
//
// A house load that keeps rising is ahead of its estimate by what the
// readings' lag lets them explain. Where the estimate was forced up in two of
// the last three cycles, the last one among them, it is taken to lie at the
// high end of what the readings allow and to rise on at the rises' mean pace
// for two cycles more (Lead), so that the vehicles can be cut ahead of it;
// the lead is gone as soon as the rise stops.
//
// A vehicle whose driver sent no values for a while is observed with what it
// is taken to draw (Source::Estimated), or, where nothing can be said of it,
// not at all (Source::Unknown): then it draws what it draws, part of what the
// meter shows beside the others as the house load is, and it counts as house
// load here.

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
// The most a house load that keeps rising is taken to rise ahead of its
// estimate: a step that two readings show in parts is no ramp.
inline constexpr uint64_t kLeadMost = 3000;  // mA
// How fast a vehicle follows a new current, up and down.
inline constexpr uint64_t kVehicleRamp = 6000;  // mA per second
// How long after a setpoint change the readings may still show the vehicle
// on its way to it: a vehicle follows within about 2 s (about 3 s from 16 A
// to 0 at 6 A/s), and the driver's values arrive up to two polls late.
inline constexpr Nanos kFollowTime = std::chrono::seconds(5);
// The least current per terminal a vehicle charges with.
inline constexpr uint64_t kLeastStart = 6000;  // mA
// After values showed a vehicle idle that may have started, how long it is
// not taken to start again.
inline constexpr Nanos kStartRest = std::chrono::seconds(5);

class VehicleDraw {
public:
    // Where an EVSE's currents come from.
    enum class Source {
        Measured,   // its driver's values
        Estimated,  // what its vehicle is taken to draw while its driver is silent
        Unknown,    // its driver is silent: part of the house load
    };
    // Once per cycle, for each EVSE of the priority list: its currents as the
    // grid carries them and when they arrived.
    void Observe(types::Time now, const std::string& id, const types::MeterReading& currents,
                 types::Time currentsAt, Source source = Source::Measured);
    // A setpoint went out to the EVSE (or was tried: it may have arrived);
    // allowance is what its vehicle may draw on each phase from now on,
    // before what it could draw under the setpoint it replaces as it is
    // budgeted now (its terminals may have become known since that went
    // out); none: what was last sent, else its currents.
    void Sent(types::Time now, const std::string& id, const types::MeterReading& allowance,
              const std::optional<types::MeterReading>& before = std::nullopt);

    // Once per cycle before Paired, for each EVSE with a setpoint: the most
    // its vehicle can draw under it as it is budgeted now, none where that
    // is not known (its terminals are not; without it nothing caps it), and
    // the current per terminal it lets the vehicle draw.
    void Budgeted(const std::string& id, const std::optional<types::MeterReading>& most,
                  uint64_t perTerminal);

    // The vehicles' current to pair with the raw grid currents r, per phase,
    // over the EVSEs observed in this cycle; the others are forgotten. The
    // meter's record arrived at meterAt (now where not given). Starts the
    // next cycle.
    types::MeterReading Paired(types::Time now, const types::MeterReading& r,
                               std::optional<types::Time> meterAt = std::nullopt);

    // The phases on which no setpoint may rise in this cycle; the meter's
    // last record arrived at meterAt. Ask after Paired.
    types::UsedPhases RisesHeld(types::Time now, types::Time meterAt) const;

    // What the EVSE's vehicle drew per grid phase when its values last
    // arrived; none for an EVSE not observed.
    std::optional<types::MeterReading> LastDraw(const std::string& id) const;
    // The most it may draw as far as its values and setpoints tell: its
    // values (its setpoint, where lower), where they arrived after its last
    // raise; else that setpoint, or no more than the raise above values that
    // showed it at its own maximum. None for an EVSE not observed.
    std::optional<types::MeterReading> Drawn(const std::string& id) const;
    // Whether the last Paired took it to draw up to more than its currents
    // (a setpoint or a cut the record may predate, values that stopped).
    bool Spans(const std::string& id) const;

    // The house load per phase as the last Paired estimated it.
    types::MeterReading HouseLoad() const;
    // The same had no waiting vehicle been taken to start: a rise that a
    // heard one's start may explain may be a silent one's.
    const types::MeterReading& HouseLoadWithoutStarts() const { return withoutStarts_; }

    // How far, per phase, the house load is taken to lie and rise beyond its
    // estimate (as of the last Paired, which leaves it out).
    const types::MeterReading& Lead() const { return lead_; }
    // How far it rose a cycle while it rose three cycles on end and the
    // meter still shows it rise, no start believed: the middle of the rises
    // (cuts split them unevenly, a step beside them is no pace), and where
    // they carry cycles that hid theirs, no more than the estimate's mean
    // rise over all of them; 0 elsewhere.
    const types::MeterReading& Rate() const { return rate_; }
    // How far, per phase, the house load may lie above its estimate where
    // the vehicles' values still show them above a cut that the meter may
    // already show followed (as of the last Paired).
    const types::MeterReading& Spread() const { return spread_; }
    // And how far it rose a cycle, once it rose three cycles on end at a
    // steady pace (0 elsewhere).
    const types::MeterReading& Pace() const { return pace_; }

    // Control stopped, or the limits are fixed ("lock"): the house load is
    // estimated afresh next time.
    void ResetEstimate() {
        house_ = {};
        fellAt_ = {};
        falls_ = {};
        rises_ = {};
        spans_ = {};
        rawHouse_ = {};
        rawRises_ = {};
        rawOver_ = {};
        lastDrawn_ = {};
        cutBefore_ = {};
        noStart_ = {};
        drawMoved_ = {};
        gridMoved_ = {};
        meterBehind_ = {};
        lead_ = {};
        withoutStarts_ = {};
        pace_ = {};
        spread_ = {};
        rate_ = {};
    }

private:
    struct Sample {
        types::Time at;
        types::MeterReading value;
        bool setpoint = false;     // a setpoint sent, else measured currents
        types::MeterReading from;  // a setpoint's: the allowance it replaced; a cut's: its setpoint
        // What an estimated vehicle was taken to draw before a cut: the
        // meter's record shows it until it can show the cut.
        bool cut = false;
        // A raise of a vehicle at its own maximum: the most it may draw.
        std::optional<types::MeterReading> own;
    };
    struct Track {
        std::vector<Sample> samples;  // oldest first
        types::MeterReading current;  // this cycle's currents
        types::Time currentsAt{};
        std::optional<types::MeterReading> allowance;  // the last setpoint's
        types::MeterReading before;                    // the one it replaced
        std::optional<types::MeterReading> budgeted;   // the most under it, as budgeted now
        uint64_t perTerminal = 0;                      // what it lets it draw per terminal
        types::Time changedAt{};
        types::Time raisedAt{};  // the last change that raised it on a phase
        // That raise's: the most it may draw, where it drew less at its own
        // maximum (Sample::own).
        std::optional<types::MeterReading> own;
        // What it drew before the change that changedAt replaced, while the
        // meter may show it still (until earlierUntil).
        types::MeterReading earlier;
        types::Time earlierUntil{};
        types::UsedPhases changed;  // phases the last change moved
        bool observed = false;
        Source source = Source::Measured;
        // Idle while offered current, it may have started until startUntil
        // (from startFrom); not again before restUntil.
        types::Time startFrom{}, startUntil{}, restUntil{};
        types::Time idleAt{};     // the latest the readings showed it idle in that window
        bool startAgain = false;  // the belief was taken up again as one ended
        bool spans = false;       // the last Paired took it up to more than its currents
    };

    std::map<std::string, Track, std::less<>> tracks_;
    // Phases on which what the vehicles may have drawn at the meter's
    // instant spans more than kFollowed (as of the last Paired).
    types::UsedPhases uncertain_;
    std::array<std::optional<int64_t>, 3> house_;
    types::MeterReading lastGrid_;  // the grid currents the last Paired was given
    std::array<std::optional<types::Time>, 3> fellAt_;  // when the readings last put it lower
    // Per phase, how many Paireds on end put it lower (up to 3), and by how
    // much the last did.
    struct Fall {
        int run = 0;
        int64_t last = 0;
    };
    std::array<Fall, 3> falls_{};
    // Per phase, how far the estimate was forced up in the last three
    // cycles, the newest last.
    std::array<std::array<uint64_t, 3>, 3> rises_{};
    // Per phase, for the rises and the one before them: the cycles each
    // spans (0: none yet) and the estimate after it; and the cycles since.
    struct Span {
        std::array<int, 4> cycles{};
        std::array<int64_t, 4> house{};
        int pending = 0;
    };
    std::array<Span, 3> spans_{};
    std::array<std::optional<int64_t>, 3> rawHouse_;  // the grid less the vehicles' measured
    // Per phase, how far that rose the last three Paireds, the newest last.
    std::array<std::array<int64_t, 3>, 3> rawRises_{};
    std::array<int64_t, 3> rawOver_{};  // how far that rose beyond the estimate's rise then
    types::MeterReading lastDrawn_;     // the vehicles' measured the last Paired was given
    std::array<bool, 3> cutBefore_{};   // the vehicles' measured fell the last Paired
    std::array<uint8_t, 3> noStart_{};  // Paireds (up to 3) since the vehicles' measured rose
    // Per phase, how far the vehicles' measured and the grid current moved the
    // last Paired, and whether the meter was last seen a cycle behind them.
    std::array<int64_t, 3> drawMoved_{}, gridMoved_{};
    std::array<bool, 3> meterBehind_{};
    types::MeterReading lead_;
    types::MeterReading withoutStarts_;
    types::MeterReading pace_;
    types::MeterReading spread_;
    types::MeterReading rate_;
};

}  // namespace kor::emobility::overloadprotection
