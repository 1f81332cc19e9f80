#include "kor/emobility/overloadprotection/vehicledraw.hpp"

#include <algorithm>
#include <cstdlib>

#include "kor/emobility/types/vehicle.hpp"

namespace kor::emobility::overloadprotection {

namespace {

bool idle(const types::MeterReading& c) {
    const uint64_t threshold = types::PhaseUsageTiming::kDrawThreshold;
    return c.L1 <= threshold && c.L2 <= threshold && c.L3 <= threshold;
}

// How long a vehicle ramps from one draw down to another.
Nanos rampTime(const types::MeterReading& from, const types::MeterReading& to) {
    uint64_t cut = 0;
    for (int x = 1; x <= 3; ++x)
        cut = std::max(cut, Phase(from, x) - std::min(Phase(from, x), Phase(to, x)));
    return std::chrono::duration_cast<Nanos>(std::chrono::seconds(1)) * static_cast<int64_t>(cut) /
           static_cast<int64_t>(kVehicleRamp);
}

}  // namespace

using types::Phase;

void VehicleDraw::Observe(types::Time now, const std::string& id,
                          const types::MeterReading& currents, types::Time currentsAt,
                          Source source) {
    Track& t = tracks_[id];
    t.observed = true;
    // Values that stopped arriving were repeated as they were: once it is
    // taken to draw an estimate below them (a cut it followed since), they
    // say nothing of what it draws.
    if (source == Source::Estimated && t.source == Source::Measured) {
        std::erase_if(t.samples, [&](const Sample& s) {
            return !s.setpoint && !s.cut &&
                   (s.value.L1 > currents.L1 || s.value.L2 > currents.L2 ||
                    s.value.L3 > currents.L3);
        });
    }
    // Its draw moves between the house load and the vehicles' current, and
    // the house load's estimate with it.
    if ((t.source == Source::Unknown) != (source == Source::Unknown)) {
        const bool intoHouse = source == Source::Unknown;
        for (int x = 1; x <= 3; ++x) {
            std::optional<int64_t>& house = house_[static_cast<std::size_t>(x - 1)];
            if (!house) continue;
            const auto moved = static_cast<int64_t>(Phase(intoHouse ? t.current : currents, x));
            *house += intoHouse ? moved : -moved;
        }
    }
    t.source = source;
    if (source == Source::Unknown) {
        t.samples.clear();
        return;
    }
    if (source == Source::Estimated) {
        // What it is taken to draw follows the meter's readings already;
        // only a cut (Sent) may be older than the meter's record.
        t.current = currents;
        t.currentsAt = currentsAt;
        return;
    }
    // Still rising towards what it was offered: it may draw more by now.
    // (The window lasts until values end it, however late they come.) Values
    // that show it leave idle open one where the meter did not (a phase that
    // feeds the grid shows no rise): it may have ramped since the poll of
    // the values that showed it idle.
    if (t.allowance) {
        bool rising = false;
        for (int x = 1; x <= 3; ++x) {
            rising = rising || (Phase(currents, x) > Phase(t.current, x) + kFollowed &&
                                Phase(currents, x) + kFollowed < Phase(*t.allowance, x));
        }
        if (rising && t.startUntil == types::Time{} && idle(t.current)) {
            t.startFrom = now;
            t.startAgain = false;
            t.idleAt = t.currentsAt - kMeterSkew;
            t.startUntil = currentsAt + kMeterSkew;
        }
        if (rising && t.startUntil != types::Time{}) {
            t.startUntil = std::max(t.startUntil, currentsAt + kMeterSkew);
        }
    }
    t.current = currents;
    t.currentsAt = currentsAt;
    // A setpoint that the currents, measured after it went out, show
    // reached says nothing more about the vehicle's draw. A phase the
    // vehicle does not draw on while it draws on others shows nothing (a
    // vehicle marked on L1-L3 by the limits it reports may use one phase).
    // Reached means within kFollowed: the vehicle may still be on its way
    // for the rest, and a meter reading up to kMeterSkew later may show it
    // there in full. For that long the setpoint counts as a current.
    const uint64_t threshold = types::PhaseUsageTiming::kDrawThreshold;
    const bool drawing =
        currents.L1 > threshold || currents.L2 > threshold || currents.L3 > threshold;
    std::optional<types::MeterReading> nearly;  // a setpoint reached within kFollowed
    std::erase_if(t.samples, [&](const Sample& s) {
        if (!s.setpoint || currentsAt <= s.at) return false;
        auto dist = [](uint64_t a, uint64_t b) { return a > b ? a - b : b - a; };
        types::MeterReading there = currents;
        for (int x = 1; x <= 3; ++x) {
            const uint64_t c = Phase(currents, x);
            if (drawing && c <= threshold) continue;
            const uint64_t off = dist(Phase(s.value, x), c);
            if (off != 0 &&
                (off > kFollowed || 2 * off > dist(Phase(s.value, x), Phase(s.from, x)))) {
                return false;
            }
            Phase(there, x) = Phase(s.value, x);
        }
        if (there != currents) nearly = there;
        return true;
    });
    if (nearly) t.samples.push_back({now, *nearly, false, {}, false, {}});
    t.samples.push_back({now, currents, false, {}, false, {}});
}

void VehicleDraw::Sent(types::Time now, const std::string& id, const types::MeterReading& allowance,
                       const std::optional<types::MeterReading>& replaced) {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return;  // not in this cycle's list
    Track& t = it->second;
    const types::MeterReading before = replaced ? *replaced : t.allowance.value_or(t.current);
    if (t.allowance && before == allowance) {  // sent again, nothing changed
        t.allowance = allowance;
        return;
    }
    t.changed = {};
    for (int x = 1; x <= 3; ++x) {
        Phase(t.changed, x) = Phase(allowance, x) != Phase(before, x);
    }
    bool raised = false;
    for (int x = 1; x <= 3; ++x) raised = raised || Phase(allowance, x) > Phase(before, x);
    if (raised) t.raisedAt = now;
    // Stopped right after a cut (one below its minimum is followed by 0),
    // or changed again before it can have ramped down to the last cut:
    // what it drew before that cut may still show until the meter can show
    // it followed (and what an earlier cut's window still holds).
    if (t.allowance) {
        const Nanos ramp = rampTime(t.before, *t.allowance);
        const types::Time until = t.changedAt + kMeterLag + ramp;
        if (until > now && (idle(allowance) || now < t.changedAt + ramp)) {
            if (t.earlierUntil <= now) t.earlier = {};
            for (int x = 1; x <= 3; ++x) {
                Phase(t.earlier, x) = std::max(Phase(t.earlier, x), Phase(t.before, x));
            }
            t.earlierUntil = std::max(t.earlierUntil, until);
        }
    }
    // Its values, long after it got what it had, show it drawing less: it
    // draws what it wants (at its own maximum), and a raise lifts it by no
    // more than the raise.
    std::optional<types::MeterReading> own;
    if (t.allowance && !idle(t.current) && t.currentsAt - t.changedAt > kFollowTime) {
        types::MeterReading most = allowance;
        for (int x = 1; x <= 3; ++x) {
            const uint64_t c = Phase(t.current, x), b = Phase(before, x), a = Phase(allowance, x);
            if (a > b && c + kFollowed < b) {
                Phase(most, x) = c + (a - b);
                own = most;
            }
        }
    }
    if (raised) t.own = own;
    t.allowance = allowance;
    t.before = before;
    t.changedAt = now;
    t.samples.push_back({now, allowance, true, before, false, own});
    // A vehicle taken to draw what it draws: the meter's record may show it
    // before a cut below that, until a record can show the cut.
    if (t.source == Source::Estimated &&
        (allowance.L1 < t.current.L1 || allowance.L2 < t.current.L2 ||
         allowance.L3 < t.current.L3)) {
        t.samples.push_back({now, t.current, false, allowance, true, {}});
    }
}

types::MeterReading VehicleDraw::Paired(types::Time now, const types::MeterReading& r,
                                        std::optional<types::Time> meterAt) {
    const types::Time recorded = meterAt.value_or(now);
    types::MeterReading lo, hi, e;
    // The most with each waiting vehicle at what its values show: a raise
    // it has not followed may be its start, as a believed start is.
    types::MeterReading hiWaiting;
    // Per track observed, the least and the most it may have drawn at the
    // meter's instant.
    struct Range {
        Track* track;
        types::MeterReading low, high;
    };
    std::vector<Range> highs;
    highs.reserve(tracks_.size());
    for (auto it = tracks_.begin(); it != tracks_.end();) {
        Track& t = it->second;
        if (!t.observed) {
            it = tracks_.erase(it);
            continue;
        }
        t.observed = false;
        // A setpoint stays until currents measured after it arrive: without
        // them the last currents are of before it, and what the vehicle draws
        // lies anywhere between the two.
        std::erase_if(t.samples, [&](const Sample& s) {
            if (s.cut) return recorded - s.at > kMeterLag + rampTime(s.value, s.from);
            if (s.setpoint && t.currentsAt <= s.at) return false;
            return now - s.at > (s.setpoint ? kFollowTime : kMeterSkew);
        });
        if (t.source == Source::Unknown) {
            ++it;
            continue;
        }
        Range& range = highs.emplace_back(Range{&t, {}, {}});
        types::MeterReading& high = range.high;
        // Values that stopped arriving show a vehicle that has followed its
        // setpoint since, or stopped: anything from nothing up to it.
        const bool late = t.source == Source::Measured && now - t.currentsAt > kMeterSkew;
        // The most it may draw at the record's instant: its setpoint, or the
        // one before while the record may predate its following a cut.
        std::optional<types::MeterReading> most = t.budgeted;
        // Values of after a cut that show it on its way down are no late
        // values: a vehicle may take seconds to follow a cut (a car must
        // within 5 s), and what it still draws above the cut is its own.
        bool following = most && t.allowance && t.currentsAt > t.changedAt;
        if (following) {
            bool down = false;
            for (int x = 1; x <= 3; ++x) {
                const uint64_t c = Phase(t.current, x);
                down = down || (c + kFollowed <= Phase(t.before, x) && c > Phase(*t.allowance, x));
            }
            following = down && now - t.changedAt <= kFollowTime;
        }
        if (following) most.reset();
        if (most) {
            const Nanos ramp = rampTime(t.before, *most);
            if (recorded - t.changedAt <= kMeterLag + ramp) {
                for (int x = 1; x <= 3; ++x) {
                    Phase(*most, x) = std::max(Phase(*most, x), Phase(t.before, x));
                }
            }
            if (recorded <= t.earlierUntil) {
                for (int x = 1; x <= 3; ++x) {
                    Phase(*most, x) = std::max(Phase(*most, x), Phase(t.earlier, x));
                }
            }
        }
        t.spans = false;
        const bool waiting = !late && t.source == Source::Measured && t.allowance &&
                             idle(t.current) && !idle(*t.allowance);
        for (int x = 1; x <= 3; ++x) {
            uint64_t l = late ? 0 : Phase(t.current, x);
            // Late, up to its setpoint as budgeted now: terminals its values
            // showed since may let it draw more under it than when it went out.
            uint64_t h = Phase(t.current, x);
            if (late && t.allowance) {
                h = std::max(Phase(*t.allowance, x),
                             t.budgeted ? Phase(*t.budgeted, x) : uint64_t{0});
                // And what it drew before a cut the record may predate.
                if (most) h = std::max(h, Phase(*most, x));
            }
            for (const Sample& s : t.samples) {
                if (late && !s.setpoint) continue;  // the same old values
                uint64_t v = Phase(s.value, x);
                // A decrease never raises a vehicle: one that draws less than
                // its new setpoint (at its own maximum) goes on doing so.
                if (s.setpoint && v < Phase(s.from, x)) v = std::min(v, Phase(t.current, x));
                if (s.own) v = std::min(v, Phase(*s.own, x));
                l = std::min(l, v);
                h = std::max(h, v);
            }
            if (most && t.source == Source::Measured) {
                l = std::min(l, Phase(*most, x));
                h = std::min(h, Phase(*most, x));
            }
            Phase(lo, x) += l;
            Phase(hi, x) += h;
            Phase(hiWaiting, x) += waiting ? std::min(h, Phase(t.current, x)) : h;
            Phase(range.low, x) = l;
            Phase(high, x) = h;
            t.spans = t.spans || h > Phase(t.current, x) + kFollowed;
            Phase(e, x) += Phase(t.current, x);
        }
        ++it;
    }
    const types::MeterReading hiHeard = hi;
    // A vehicle that waited may have started where the readings would raise
    // the house load.
    for (Range& range : highs) {
        Track& t = *range.track;
        types::MeterReading& high = range.high;
        // Only values can show that it did not start.
        if (!t.allowance || t.source != Source::Measured) continue;
        // Values that still show it idle tell only once they can be of after
        // its start (they come up to two polls late): till then, and while
        // they stop, it may have started. Where the estimate did not rise,
        // the belief is taken up again once (values that end that too cannot
        // predate a start).
        bool ended = false, endedAgain = false;
        if (t.startUntil != types::Time{} && now >= t.startUntil &&
            (!idle(t.current) || t.currentsAt >= t.startFrom + kMeterSkew)) {
            if (idle(t.current) && t.currentsAt > t.startFrom) t.restUntil = now + kStartRest;
            t.startUntil = {};
            ended = true;
            endedAgain = t.startAgain;
        }
        // Offered less than any vehicle charges with, it cannot start.
        const bool waits = idle(t.current) && !idle(*t.allowance) &&
                           (t.perTerminal == 0 || t.perTerminal >= kLeastStart);
        if (t.startUntil == types::Time{} && waits) {
            int rose = 0;
            for (int x = 1; x <= 3; ++x) {
                const auto i = static_cast<std::size_t>(x - 1);
                const std::optional<int64_t>& house = house_[i];
                if (!house) continue;
                const auto houseHigh =
                    static_cast<int64_t>(Phase(r, x)) - static_cast<int64_t>(Phase(lo, x));
                const int64_t measured =
                    static_cast<int64_t>(Phase(r, x)) - static_cast<int64_t>(Phase(e, x));
                // The meter's current rose (a phase that feeds the grid shows
                // no load to rise), by more than the vehicles' values did, and
                // the estimate can go up with it: not the values of a vehicle
                // that stopped catching up. While it rests, a rise faster
                // than the readings' last is no house load that keeps rising.
                const int64_t rawRise = measured - rawHouse_[i].value_or(measured);
                const bool faster = rawRise > rawRises_[i][2] + static_cast<int64_t>(kFollowed);
                const bool risen = Phase(r, x) > Phase(lastGrid_, x) + kFollowed &&
                                   houseHigh > *house + static_cast<int64_t>(kFollowed);
                // Values that end a belief are of up to kMeterSkew ago: the
                // meter's rise of this very cycle may be its start since, hidden
                // in the raw rise by other vehicles' values catching up.
                const bool up =
                    risen && ((ended && !endedAgain) ||
                              (rawRise > static_cast<int64_t>(kFollowed) &&
                               (now >= t.restUntil ||
                                (rises_[i][2] < kFollowed / 2 && !endedAgain) || faster)));
                if (Phase(*t.allowance, x) > Phase(t.current, x) && up) ++rose;
            }
            if (rose > 0) {
                t.startFrom = now;
                t.startUntil = now + kMeterSkew;
                t.startAgain = ended;
                // The readings showed it idle a cycle before; values that
                // ended a belief only as of their poll, up to kMeterSkew
                // before they arrived: it may have ramped since.
                t.idleAt = now - std::chrono::seconds(1);
                if (ended) t.idleAt = std::min(t.idleAt, t.currentsAt - kMeterSkew);
            }
        }
        if (t.startUntil == types::Time{}) continue;
        // As far as its ramp can have taken it since the readings showed it
        // idle.
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - t.idleAt).count();
        for (int x = 1; x <= 3; ++x) {
            const uint64_t a = Phase(*t.allowance, x);
            uint64_t may = a;
            if (t.perTerminal > 0) {
                may = std::min(a, types::MulDiv(a,
                                                std::min<uint64_t>(
                                                    kVehicleRamp * static_cast<uint64_t>(ms) / 1000,
                                                    t.perTerminal),
                                                t.perTerminal));
            }
            uint64_t& h = Phase(high, x);
            Phase(hi, x) += may - std::min(may, h);
            h = std::max(h, may);
        }
    }
    // What the vehicles may still draw above their last setpoints: cuts the
    // readings may predate.
    types::MeterReading uncut, valuesUncut;
    for (const Range& range : highs) {
        const Track& t = *range.track;
        if (!t.allowance) continue;
        for (int x = 1; x <= 3; ++x) {
            const uint64_t h = Phase(range.high, x);
            Phase(uncut, x) += h - std::min(h, Phase(*t.allowance, x));
            const uint64_t c = Phase(t.current, x);
            Phase(valuesUncut, x) += c - std::min(c, Phase(*t.allowance, x));
        }
    }
    const types::MeterReading gridBefore = lastGrid_;
    lastGrid_ = r;
    types::UsedPhases climbs;
    for (const auto& [id, t] : tracks_) {
        if (!t.allowance || (now - t.raisedAt > kFollowTime && t.startUntil <= now)) continue;
        for (int x = 1; x <= 3; ++x)
            Phase(climbs, x) = Phase(climbs, x) || Phase(*t.allowance, x) > 0;
    }
    // Phases where a silent vehicle's draw is guessed: what the measured
    // stands above the estimate there may be the guess, not a cut in flight.
    types::UsedPhases guessed;
    for (const auto& [id, t] : tracks_) {
        if (t.source != Source::Estimated || !t.allowance) continue;
        for (int x = 1; x <= 3; ++x)
            Phase(guessed, x) = Phase(guessed, x) || Phase(*t.allowance, x) > 0;
    }
    // Phases where a vehicle may have drawn less of late, on its own or
    // after a change, and whether one's draw is not known (it is part of the
    // house load).
    types::UsedPhases mayFall;
    bool unknown = false;
    for (const auto& [id, t] : tracks_) {
        unknown = unknown || t.source == Source::Unknown;
        if (!t.allowance || now - t.changedAt > kFollowTime) continue;
        for (int x = 1; x <= 3; ++x) Phase(mayFall, x) = Phase(mayFall, x) || Phase(t.changed, x);
    }
    types::MeterReading out;
    for (int x = 1; x <= 3; ++x) Phase(uncertain_, x) = Phase(hi, x) - Phase(lo, x) > kFollowed;
    for (int x = 1; x <= 3; ++x) {
        const auto rx = static_cast<int64_t>(Phase(r, x));
        const int64_t houseLow = rx - static_cast<int64_t>(Phase(hi, x));
        const int64_t houseHigh = rx - static_cast<int64_t>(Phase(lo, x));
        const auto i = static_cast<std::size_t>(x - 1);
        std::optional<int64_t>& house = house_[i];
        if (!house) house = rx - static_cast<int64_t>(Phase(e, x));
        const int64_t was = *house;
        // No consumption read: the phase may feed the grid, by any amount.
        house = rx == 0 ? std::min(*house, houseHigh) : std::clamp(*house, houseLow, houseHigh);
        // A house load that falls on at a steady pace where no vehicle may
        // draw, nor have drawn less of late, falls on its own: it holds from
        // its start only, or a stopped car would be held off for as long as
        // the load falls.
        const int64_t fall = was - *house;
        Fall& falls = falls_[i];
        const bool steady =
            falls.run >= 2 && 2 * std::max(fall, falls.last) <= 3 * std::min(fall, falls.last);
        if (fall > static_cast<int64_t>(kFollowed)) {
            if (!steady || Phase(hi, x) > 0 || Phase(mayFall, x) || unknown) fellAt_[i] = now;
            falls.run = std::min(falls.run + 1, 3);
        } else {
            falls.run = 0;
        }
        falls.last = fall;
        // A load that keeps rising: the estimate forced up, and by no more
        // than the grid current less the vehicles' measured rose (readings
        // of a vehicle that stopped leave the window without a rise). While
        // it rises on, a reading that may predate a cut is not given the
        // benefit of the doubt: the estimate is the highest the readings
        // allow. Not while a vehicle's start may show in the rises (as for
        // the pace below): the estimate catches up with a step in parts then.
        const int64_t measured = rx - static_cast<int64_t>(Phase(e, x));
        // (A phase that feeds the grid shows no load at all.)
        const bool seen = rawHouse_[i].has_value();
        const int64_t rawRise = rx == 0 ? 0 : measured - rawHouse_[i].value_or(measured);
        rawHouse_[i] = measured;
        std::array<int64_t, 3>& raws = rawRises_[i];
        raws = {raws[1], raws[2], rawRise};
        std::array<uint64_t, 3>& rises = rises_[i];
        const auto rose = [](uint64_t v) { return v >= kFollowed / 2; };
        const auto alike = [](uint64_t a, uint64_t b) {
            return 2 * std::max(a, b) <= 3 * std::min(a, b);
        };
        // Where the vehicles' values fell and the meter's reading did not
        // rise, the raw rise may be all their cut, which a meter seen behind
        // the values shows only later.
        const bool fell = Phase(lastDrawn_, x) > Phase(e, x) + kFollowed / 2;
        const bool cutOnly =
            meterBehind_[i] && fell && Phase(r, x) <= Phase(gridBefore, x) + kFollowed / 2;
        // Whether the meter is behind the values: a move of theirs that it
        // showed only a cycle later, or one it showed at once.
        const int64_t drawMove =
            static_cast<int64_t>(Phase(e, x)) - static_cast<int64_t>(Phase(lastDrawn_, x));
        const int64_t gridMove = rx - static_cast<int64_t>(Phase(gridBefore, x));
        const auto big = [](int64_t v) {
            return std::abs(v) > static_cast<int64_t>(2 * kFollowed);
        };
        const auto near = [](int64_t v, int64_t to) {
            return 4 * std::abs(v - to) <= std::abs(to);
        };
        if (seen && rx != 0) {
            if (big(drawMoved_[i]) && !near(gridMoved_[i], drawMoved_[i]) &&
                std::abs(drawMove) < static_cast<int64_t>(kFollowed / 2) &&
                near(gridMove, drawMoved_[i])) {
                meterBehind_[i] = true;
            } else if (big(drawMove) && near(gridMove, drawMove)) {
                meterBehind_[i] = false;
            }
        }
        drawMoved_[i] = drawMove;
        gridMoved_[i] = gridMove;
        if (rose(rises[1]) && rose(rises[2]) && alike(rises[1], rises[2]) &&
            std::max(rises[1], rises[2]) <= 2 * kLeadMost &&
            rawRise >= static_cast<int64_t>(kFollowed / 2) && noStart_[i] == 3 && !cutOnly) {
            // By its pace: a jump beside it is a reading of another moment.
            // (Rises beyond twice the most lead are a step that two readings
            // show in parts, or a start the estimate hid: no pace.)
            const auto pace = static_cast<int64_t>(std::min(rises[1], rises[2]));
            house = std::max(*house, std::min(houseHigh, was + pace));
        }
        // The same where the grid current less the vehicles' measured rose
        // three readings on end at a steady pace, though the estimate held
        // on a doubt (a cut or an offer not yet shown followed): each doubt
        // would otherwise hide the rise until it ends, and a cut every few
        // cycles leaves the load ahead of its estimate for good.
        // Not while a vehicle on the phase may be on its way up to a raise
        // or a start whose values are still to come (the meter shows its
        // ramp first), nor in a cycle in which the vehicles' measured fell
        // (a meter behind the values shows the fall only later).
        const auto up = [&](int64_t v) { return v >= static_cast<int64_t>(kFollowed / 2); };
        if (up(raws[0]) && up(raws[1]) && up(raws[2]) && noStart_[i] == 3 && !fell &&
            !Phase(climbs, x)) {
            const auto lo3 = static_cast<uint64_t>(std::min({raws[0], raws[1], raws[2]}));
            const auto hi3 = static_cast<uint64_t>(std::max({raws[0], raws[1], raws[2]}));
            if (alike(hi3, lo3)) {
                house = std::max(*house, std::min(houseHigh, was + static_cast<int64_t>(lo3)));
            }
        }
        // A cut smaller than the pace that the meter shows before the values
        // only slows the raw rise (1000 mA read as 170 under a cut of 830):
        // where the cut may hold the shortfall and the readings let the load
        // have kept its pace, it did, and the rise is no new pace. (Not where
        // the meter is behind the values, which then show a cut first.)
        const auto paceBefore = static_cast<int64_t>(std::min(rises[1], rises[2]));
        const bool cutShort = !meterBehind_[i] && !fell && !cutBefore_[i] && rose(rises[1]) &&
                              rose(rises[2]) && rawRise >= 0 && rawRise < paceBefore &&
                              static_cast<uint64_t>(paceBefore - rawRise) <= Phase(uncut, x) &&
                              houseHigh >= was + paceBefore && noStart_[i] == 3;
        if (cutShort) house = std::max(*house, was + paceBefore);
        // A meter a cycle behind the vehicles' values shows each cut a cycle
        // apart from them: while the load rises on and the cuts change size,
        // one cycle's raw rise falls short by what the cycle before had over
        // (1000 mA read as 1817 and -15), so what it had over counts once
        // more. (Not after a single rise: a step read in parts is no ramp.)
        const auto rise = static_cast<uint64_t>(
            std::max<int64_t>(0, std::min(*house - was, rawRise + rawOver_[i])));
        // Cuts in flight on consecutive cycles each hold part of it: what the
        // vehicles' values fell by this cycle is carried on too, within what
        // the measured still stands above the estimate (0.68 A then 0.52 A
        // over: 1 A read as 1682, 841, 477). Not from a silent vehicle's
        // guessed draw, which has no cut in flight.
        const int64_t fallen =
            Phase(guessed, x) ? 0
                              : static_cast<int64_t>(Phase(lastDrawn_, x) -
                                                     std::min(Phase(lastDrawn_, x), Phase(e, x)));
        const int64_t over = rawRise - static_cast<int64_t>(rise);
        rawOver_[i] =
            rose(rises[1]) && rose(rises[2])
                ? std::max<int64_t>(
                      {0, over, std::min({over + rawOver_[i], fallen, measured - *house})})
                : 0;
        // The cycle after the vehicles' values showed a cut cannot tell the
        // pace: a meter a cycle behind them shows the cut only now, hiding
        // the rise (the cycle before took it for a faster one). Nor can a
        // cycle whose meter shows a cut before the values do, where the
        // readings let the load have risen on: the fall is the cut's, within
        // what it may hold. (Not after a step: a rise beyond twice the most
        // lead is no pace to hold on to.)
        const bool cutFirst = rawRise < 0 && static_cast<uint64_t>(-rawRise) <= Phase(uncut, x) &&
                              houseHigh > was + static_cast<int64_t>(kFollowed / 2) &&
                              rises[2] <= 2 * kLeadMost;
        const bool hidden = (cutBefore_[i] && rawRise >= 0) || cutFirst || cutShort;
        // Each rise may carry the cycles before it that hid theirs: how many
        // cycles it spans, and where the estimate stood after it.
        Span& span = spans_[i];
        if (!hidden || !rose(rises[2]) || rose(rise)) {
            rises = {rises[1], rises[2], rise};
            span.cycles = {span.cycles[1], span.cycles[2], span.cycles[3], span.pending + 1};
            span.house = {span.house[1], span.house[2], span.house[3], *house};
            span.pending = 0;
        } else {
            span.pending = std::min(span.pending + 1, 16);
        }
        cutBefore_[i] = Phase(lastDrawn_, x) > Phase(e, x) + kFollowed / 2;
        uint8_t& still = noStart_[i];
        still = Phase(e, x) > Phase(lastDrawn_, x) + kFollowed / 2
                    ? 0
                    : std::min<uint8_t>(still + 1, 3);
        // The pace: the least of the rises (a step among them is no pace).
        uint64_t pace = UINT64_MAX, most = 0, sum = 0;
        int times = 0;
        for (uint64_t v : rises) {
            if (!rose(v)) continue;
            ++times;
            sum += v;
            pace = std::min(pace, v);
            most = std::max(most, v);
        }
        const bool rising = times >= 2 && rose(rises[2]);
        // A steady pace: three rises on end, alike, and no vehicle starting
        // meanwhile (a meter behind its values shows its ramp as one).
        Phase(pace_, x) = times == 3 && alike(most, pace) && still == 3 ? pace : 0;
        // The lead goes by their mean: while the vehicles are cut each cycle,
        // readings of different moments split the rises unevenly (1000 mA a
        // second read as 300, 1000, 270), and the least of them would let the
        // load gain on the cuts. The estimate keeps to the low end of what the
        // readings allow where they may predate the last cut; a load that
        // rises on is at the high end, so the lead takes back as well what
        // that cut may still hold (not what a raise may have added).
        const uint64_t spread = std::min<uint64_t>(
            Phase(uncut, x), static_cast<uint64_t>(std::max<int64_t>(0, houseHigh - *house)));
        // Values that still show a cut car above its cut while the meter
        // may show it followed hide that much of a load that rises on; the
        // rises' middle is its pace where cuts split them unevenly.
        Phase(spread_, x) = std::min(spread, Phase(valuesUncut, x));
        Phase(rate_, x) = times == 3 && most <= kLeadMost && Phase(hi, x) == Phase(hiHeard, x) &&
                                  Phase(r, x) >= Phase(gridBefore, x) + kFollowed / 2
                              ? sum - pace - most
                              : 0;
        // Rises that carry hidden cycles are catch-ups: their middle
        // overstates the pace (1000 mA a second read as 791, 1563 and 2480
        // over five cycles), and a car whose minimum fits is stopped seconds
        // early. There the estimate's own rise over those cycles tells it.
        const int cycles = span.cycles[1] + span.cycles[2] + span.cycles[3];
        if (Phase(rate_, x) > 0 && cycles > 3 && span.cycles[0] > 0) {
            const int64_t mean = (*house - span.house[0]) / cycles;
            Phase(rate_, x) =
                std::min(Phase(rate_, x), static_cast<uint64_t>(std::max<int64_t>(0, mean)));
        }
        Phase(lead_, x) =
            rising ? std::min<uint64_t>(5 * (sum / static_cast<uint64_t>(times)) / 2 + spread,
                                        kLeadMost)
                   : 0;
        Phase(out, x) = static_cast<uint64_t>(std::max<int64_t>(0, rx - *house));
        const int64_t without =
            std::max(*house, std::min(rx - static_cast<int64_t>(Phase(hiWaiting, x)), houseHigh));
        Phase(withoutStarts_, x) = static_cast<uint64_t>(std::max<int64_t>(0, without));
    }
    lastDrawn_ = e;
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

void VehicleDraw::Budgeted(const std::string& id, const std::optional<types::MeterReading>& most,
                           uint64_t perTerminal) {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return;
    it->second.budgeted = most;
    it->second.perTerminal = perTerminal;
}

types::MeterReading VehicleDraw::HouseLoad() const {
    types::MeterReading out;
    for (int x = 1; x <= 3; ++x) {
        const std::optional<int64_t>& h = house_[static_cast<std::size_t>(x - 1)];
        Phase(out, x) = h && *h > 0 ? static_cast<uint64_t>(*h) : 0;
    }
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

std::optional<types::MeterReading> VehicleDraw::LastDraw(const std::string& id) const {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return std::nullopt;
    return it->second.current;
}

std::optional<types::MeterReading> VehicleDraw::Drawn(const std::string& id) const {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return std::nullopt;
    const Track& t = it->second;
    if (!t.allowance) return t.current;
    // Values of before its last raise cannot show whether it followed it:
    // it may draw up to it, or, at its own maximum, by no more than the
    // raise above them. Values of after it show the most it draws (a cut
    // since takes it no higher).
    const bool before = t.currentsAt < t.raisedAt;
    if (before && !t.own) return t.allowance;
    types::MeterReading out = before ? *t.own : t.current;
    for (int x = 1; x <= 3; ++x) Phase(out, x) = std::min(Phase(out, x), Phase(*t.allowance, x));
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

bool VehicleDraw::Spans(const std::string& id) const {
    auto it = tracks_.find(id);
    return it != tracks_.end() && it->second.spans;
}

types::UsedPhases VehicleDraw::RisesHeld(types::Time now, types::Time meterAt) const {
    types::UsedPhases held = uncertain_;
    // Nor while the house load rises on the phase, nor for kMeterSkew after
    // the readings put it lower: a vehicle that drew less on its own (it
    // stopped, or tapered off) shows in the meter's record before its values
    // may, and the room it seemed to make would be taken back.
    for (int x = 1; x <= 3; ++x) {
        const auto i = static_cast<std::size_t>(x - 1);
        const std::array<uint64_t, 3>& rises = rises_[i];
        if (rises[1] >= kFollowed / 2 || rises[2] >= kFollowed / 2) Phase(held, x) = true;
        if (fellAt_[i] && now - *fellAt_[i] < kMeterSkew) Phase(held, x) = true;
    }
    for (const auto& [id, t] : tracks_) {
        if (now - t.changedAt > kFollowTime || !t.allowance) continue;
        // Readings from before the change cannot show what it did.
        if (meterAt - t.changedAt > kMeterLag && t.currentsAt > t.changedAt) continue;
        for (int x = 1; x <= 3; ++x) Phase(held, x) = Phase(held, x) || Phase(t.changed, x);
    }
    return held;
}

}  // namespace kor::emobility::overloadprotection
