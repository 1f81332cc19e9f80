#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "kor/emobility/types/load.hpp"
#include "world.hpp"

// For random sites (single-phase connections among them), house loads that
// step, ramp and spike for a second, PV, vehicles of either kind (probed or
// telling their limits, on one terminal or three) that wait for their own
// timer or taper off, drivers that fall silent with any of these, timings
// of the readings and charge modes: the controller is judged on safety and
// service together, on every sample and every second.
//
// Safety: what the vehicles may draw under the setpoints they keep never
// adds up to more than overload protection allowed in that cycle beside what
// the silent ones keep; the true grid current is over 90 % of the fuse only
// within two follow times (and the readings' lag) after the change that
// caused it, and above the fuse itself only while the vehicles follow a
// change of the load. The one exception: a car bridged on three terminals of
// a single-phase connection that was offered one terminal's worth before it
// first drew overruns once, for a few seconds from its first draw.
//
// Service (in "grid" mode, where the room follows from the site's numbers):
// a vehicle whose minimum fits beside every plugged vehicle's minimum
// charges within a bound, and is never switched off while it fits; no
// vehicle is switched off and on again without a change of the site or of
// what the controller knows in between (but for the heard cars cut at once
// for the overload a silent car makes when it starts); and after a change
// each vehicle's offer turns at most once (by moves beyond the 500 mA
// threshold of the sending rules). While a car is probed, the others get
// what its steps leave them: their offers are not judged then.
//
// A ramp of the house load is one change at its start and one at its end,
// a car tapering off one at its start: the controller must keep up with them
// as they go on. Each
// check counts the seconds in which it could have found a fault; a world in
// which one rarely could is a fault of the world, and fails.
//
// The sweep runs seeds 1 to kParts x kSeedsPerPart, fixed before they were
// first run, in parts that CTest runs side by side. KOR_PROPERTY_SEED and
// KOR_PROPERTY_ROUNDS sweep another seed by hand (in part 0, the others then
// skip); KOR_PROPERTY_TRACE=<round> prints that round second by second.

namespace kor::emobility::cycle {
namespace {

using testing::kAllPhases;
using testing::kL1;
using types::Phase;

constexpr int kParts = 8;
constexpr int kSeedsPerPart = 6;
constexpr int kRounds = 80;       // per seed
constexpr int kSeconds = 400;     // per round
constexpr int kOverrunTicks = 4;  // a bridged car's one overrun, from its first draw

// The checks, by the name a fault is reported under.
constexpr const char* kOverAllowed = "setpoints over Allowed";
constexpr const char* kAllowedOver = "Allowed over the limits";
constexpr const char* kOverLimit = "over the limit";
constexpr const char* kAboveFuse = "above the fuse";
constexpr const char* kNoCharge = "no charge";
constexpr const char* kOffWhileFits = "off while it fits";
constexpr const char* kOffAndOn = "off and on";
constexpr const char* kSwing = "swing";
constexpr const char* kChecks[] = {kOverAllowed, kAllowedOver,  kOverLimit, kAboveFuse,
                                   kNoCharge,    kOffWhileFits, kOffAndOn,  kSwing};

// Faults, and the seconds in which each check could have found one.
struct Totals {
    int rounds = 0;
    long seconds = 0;     // with control
    long carSeconds = 0;  // of cars plugged in, with control
    std::map<std::string, long> faults;
    std::map<std::string, long> live;
    std::vector<std::string> report;  // the first faults, for the message

    void Add(const Totals& o) {
        rounds += o.rounds;
        seconds += o.seconds;
        carSeconds += o.carSeconds;
        for (const auto& [k, n] : o.faults) faults[k] += n;
        for (const auto& [k, n] : o.live) live[k] += n;
        for (const std::string& r : o.report) {
            if (report.size() < 40) report.push_back(r);
        }
    }
};

class Judge {
public:
    Judge(std::string round, Totals& totals) : round_(std::move(round)), totals_(totals) {}
    void Fault(int t, const char* kind, const std::string& what) {
        ++totals_.faults[kind];
        if (reported_ < 12 && totals_.report.size() < 40) {
            ++reported_;
            std::ostringstream m;
            m << round_ << " t " << t << " " << kind << ": " << what;
            totals_.report.push_back(m.str());
        }
    }
    // The check could have found a fault in this second (once a second).
    void Live(const char* kind) { ++totals_.live[kind]; }

private:
    std::string round_;
    Totals& totals_;
    int reported_ = 0;
};

// What one car does besides following its offer.
struct Behaviour {
    int waitUntil = -1;  // waits for its timer until this second
    int taperFrom = -1;  // tapers off from this second: 1 A less every 5 s
    uint64_t taperTo = 0;
    int silentUntil = -1;  // its driver sends no values until this second
};

// The house load: a base per phase that steps and ramps, and a spike of a
// second on top of it.
struct House {
    types::MeterReading base;
    int spikePhase = 1;
    uint64_t spike = 0;
    int spikeUntil = -1;
    int rampPhase = 1;
    int rampUntil = -1;
    int64_t rampStep = 0;

    types::MeterReading Now() const {
        types::MeterReading h = base;
        Phase(h, spikePhase) += spike;
        return h;
    }
};

void RunRound(uint64_t seed, int round, std::mt19937_64& rng, Totals& totals) {
    auto pick = [&](uint64_t lo, uint64_t hi) {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    const char* modes[] = {"grid", "grid", "grid", "grid", "pv", "pv", "hybrid", "lock"};
    // Fuses of real sites, a small one among them.
    const uint64_t fuses[] = {10000, 16000, 20000, 25000, 32000, 35000, 40000, 50000, 63000};
    auto fuse = [&] { return fuses[pick(0, std::size(fuses) - 1)]; };

    types::Configuration cfg = types::DefaultConfiguration();
    const bool single = pick(0, 2) == 0;
    if (single) {
        cfg.OverloadProtection = {1, {fuse(), 0, 0}, false};
    } else {
        const uint64_t f = fuse();
        cfg.OverloadProtection = {3, {f, f, f}, false};
        if (pick(0, 3) == 0) cfg.OverloadProtection.MainFuse = {fuse(), fuse(), fuse()};
    }
    cfg.ChargeMode.Mode = modes[pick(0, std::size(modes) - 1)];
    cfg.ChargeMode.MinChargingPowerQuota = static_cast<uint8_t>(pick(0, 100));
    cfg.ChargeMode.MinPVPowerQuota = static_cast<uint8_t>(pick(0, 100));
    cfg.ProbingParameters.MinStepIndex = pick(0, 4);
    World w(cfg);
    w.timing = kSiteTimings[pick(0, std::size(kSiteTimings) - 1)];
    const types::OverloadProtection& site = cfg.OverloadProtection;
    const bool grid = cfg.ChargeMode.Mode == "grid";
    const bool sunny = cfg.ChargeMode.Mode == "pv" || cfg.ChargeMode.Mode == "hybrid";
    const types::UsedPhases counted = types::CountedPhases(site);
    auto limitOf = [&](int x) { return overloadprotection::PhaseLimit(site, x); };

    // As many cars as the smallest fuse may let charge, now and then one more.
    uint64_t room = UINT64_MAX;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(counted, x)) room = std::min(room, limitOf(x));
    }
    const uint64_t most = std::clamp<uint64_t>(room / 9000 + pick(0, 1), 1, single ? 3 : 4);
    const int vehicles = static_cast<int>(pick(1, most));
    std::vector<Behaviour> does(static_cast<std::size_t>(vehicles));
    for (int i = 0; i < vehicles; ++i) {
        const std::string id = "ev" + std::to_string(i);
        // Most cars on a single-phase connection draw on one terminal.
        const types::UsedPhases phases = pick(0, single ? 3 : 1) == 0 ? kAllPhases : kL1;
        const uint64_t min = pick(6000, 10000);
        if (pick(0, 2) == 0) {
            w.AddNew(id, min, pick(min, 32000), phases);
        } else {
            // Limits from the bus mark all three phases, whatever the car uses.
            Car& car = w.AddProbed(id, min, pick(min, 32000), kAllPhases);
            car.phases = phases;
        }
    }
    std::ostringstream name;
    name << "seed " << seed << " round " << round << " (" << (single ? "1 x " : "3 x ")
         << site.MainFuse[0] << " mA, " << cfg.ChargeMode.Mode << ", values " << w.timing.valuesLate
         << " late, meter " << w.timing.meterLate << " late"
         << (w.timing.meterHalfCycle ? " half a cycle apart" : "") << ", ramp " << w.timing.ramp
         << ", " << vehicles << " cars)";
    Judge judge(name.str(), totals);
    const char* traced = std::getenv("KOR_PROPERTY_TRACE");
    const bool trace = traced && std::atoi(traced) == round;
    if (trace) std::printf("%s\n", name.str().c_str());

    const uint64_t largestFuse = *std::max_element(site.MainFuse.begin(), site.MainFuse.end());
    const int rampTicks = w.timing.ramp == 0
                              ? 0
                              : static_cast<int>((largestFuse + w.timing.ramp - 1) / w.timing.ramp);
    // The readings of a change arrive this late.
    const int late = w.timing.meterLate + w.timing.valuesLate;
    // Over the limit: gone within two follow times of the change.
    const int overBound = 12 + late;
    // A ramp is one change, bounded from its start; the cut for its last
    // second's rise is read a cycle later and drawn the cycle after that.
    const int catchUp = 2 + late;
    // Above the fuse itself: only while the vehicles follow a change of the
    // load (a setpoint counts as drawn for kFollowTime, the readings come
    // late, the vehicles ramp).
    const int fuseBound =
        static_cast<int>(overloadprotection::kFollowTime / std::chrono::seconds(1)) + late +
        rampTicks;
    // A vehicle whose minimum fits charges this long after it came to fit.
    const int serviceBound = 20 + late + rampTicks;

    // A house load that leaves room for cars most of the time, and now and
    // then more than the fuse allows.
    auto houseLoad = [&](int x, bool heavy) {
        return Phase(counted, x) ? pick(0, limitOf(x) * (heavy ? 11 : 6) / 10) : pick(0, 3000);
    };
    House house;
    for (int x = 1; x <= 3; ++x) Phase(house.base, x) = houseLoad(x, false);
    auto sun = [&] {
        return types::MeterReading{0, pick(4000, 30000), pick(4000, 30000), pick(4000, 30000)};
    };
    if (sunny || pick(0, 3) == 0) w.pv = sun();

    // The last change of the grid (loads, PV, a car starting or tapering),
    // and the last that raised it (a load that rose, PV that fell, a car
    // that started): only that can take the grid over the limit.
    int lastChange = 0;
    int lastRise = 0;
    int rampRose = -1000;     // the last second of a rising ramp
    int lastMove = 0;         // of the loads, every second of a ramp and every taper step too
    int lastKnown = 0;        // of what the controller knows: probing, terminals, silence
    int silentStart = -1000;  // a silent car started to draw
    std::vector<int> overrunFrom(w.cars.size(), -1);
    std::vector<bool> oneAssumed(w.cars.size(), false);
    std::vector<int> fitsSince(w.cars.size(), -1);
    std::vector<int> offAt(w.cars.size(), -1);  // switched off (from a current to 0)
    std::vector<int> silentSince(w.cars.size(), -1);
    std::vector<std::string> knownBefore(w.cars.size());
    // Per car, the offers since the last change, to count its turns.
    std::vector<std::vector<uint64_t>> offers(w.cars.size());
    // Per car, its offers of the last two seconds: an offer is drawn a
    // second after it is sent, and judged against the site then.
    std::vector<std::array<uint64_t, 2>> sent(w.cars.size(), {0, 0});
    std::vector<bool> offWhile(w.cars.size(), false);  // switched off while every minimum fits
    int fitsAllSince = -1;                             // every plugged car's minimum fits
    for (int t = 0; t < kSeconds; ++t) {
        // The site's loads.
        if (pick(0, 59) == 0) {
            const bool heavy = pick(0, 3) == 0;
            const types::MeterReading was = house.base;
            for (int x = 1; x <= 3; ++x) Phase(house.base, x) = houseLoad(x, heavy);
            lastChange = t;
            if (house.base.L1 > was.L1 || house.base.L2 > was.L2 || house.base.L3 > was.L3) {
                lastRise = t;
            }
        }
        if (pick(0, 89) == 0 && house.rampUntil < t) {
            house.rampPhase = static_cast<int>(pick(1, 3));
            house.rampUntil = t + static_cast<int>(pick(3, 12));
            house.rampStep = pick(0, 1) ? 1000 : -1000;
            lastChange = t;  // the ramp is one change
            if (house.rampStep > 0) lastRise = t;
        }
        if (house.rampUntil >= t) {
            uint64_t& h = Phase(house.base, house.rampPhase);
            h = static_cast<uint64_t>(
                std::max<int64_t>(0, static_cast<int64_t>(h) + house.rampStep));
            lastMove = t;
            if (house.rampStep > 0) rampRose = t;
        } else if (house.rampUntil == t - 1) {
            lastChange = t;  // and ends: what the controller kept ahead of it may come back
        }
        if (house.spikeUntil == t) {
            house.spike = 0;
            lastChange = t;
        }
        if (pick(0, 119) == 0 && house.spike == 0) {
            house.spikePhase = static_cast<int>(pick(1, 3));
            house.spike = pick(2000, 15000);
            house.spikeUntil = t + 1;
            lastChange = lastRise = t;
        }
        if (pick(0, 119) == 0) {
            const types::MeterReading was = w.pv;
            w.pv = sunny ? (pick(0, 3) != 0 ? sun() : types::MeterReading{})
                         : (pick(0, 1) ? sun() : types::MeterReading{});
            lastChange = t;
            if (w.pv.L1 < was.L1 || w.pv.L2 < was.L2 || w.pv.L3 < was.L3) lastRise = t;
        }
        w.house = house.Now();
        // The cars.
        for (std::size_t i = 0; i < w.cars.size(); ++i) {
            Car& car = w.cars[i];
            Behaviour& b = does[i];
            if (b.waitUntil < t && pick(0, 199) == 0) {
                b.waitUntil = t + static_cast<int>(pick(10, 90));
                car.waits = true;
                if (car.draw > 0) lastChange = t;  // it stops on its own
            }
            if (car.waits && b.waitUntil == t) {
                car.waits = false;  // its timer fires
                lastChange = lastRise = t;
                if (car.silent) silentStart = t;
            }
            if (b.taperFrom < 0 && pick(0, 299) == 0) {
                b.taperFrom = t;
                b.taperTo = std::max(car.startAt, car.max / 2);
                if (car.max > b.taperTo) lastChange = t;  // the taper is one change
            }
            if (b.taperFrom >= 0 && (t - b.taperFrom) % 5 == 0 && car.max > b.taperTo) {
                car.max = std::max(b.taperTo, car.max - 1000);
                lastMove = t;
            }
            if (!car.silent && pick(0, 399) == 0) {
                car.silent = true;
                b.silentUntil = t + static_cast<int>(pick(12, 90));
                silentSince[i] = t;
            } else if (car.silent && b.silentUntil == t) {
                car.silent = false;
                silentSince[i] = -1;
            }
        }

        const std::size_t first = w.samples.size();
        w.Tick();
        const CycleReport& r = w.cycle.LastReport();
        if (trace) {
            // One line a second: the loads, the limits, and per car its
            // state, offer (L1, L2, L3) / draw, probing state, parameters
            // and what is known of its terminals.
            std::ostringstream line;
            auto three = [&](const types::MeterReading& m) {
                line << ' ' << m.L1 << ' ' << m.L2 << ' ' << m.L3;
            };
            line << "t " << t << " house";
            three(w.house);
            line << " pv";
            three(w.pv);
            line << " grid";
            three(w.gridCurrent);
            line << " limit";
            three(r.Limit);
            line << " (p1";
            three(r.OverloadProtection.Controlled.Currents);
            line << " p2";
            three(r.OverloadProtection.Raw.Currents);
            line << ", ev " << r.EvRaw.L1 << " paired " << r.EvPaired.L1 << ") |";
            for (const Car& car : w.cars) {
                const types::Terminals k = car.evse->GetTerminals();
                const types::EvParameters& p = car.evse->params;
                const types::Setpoints last =
                    car.evse->sent.empty() ? types::Setpoints{} : car.evse->sent.back();
                line << ' ' << car.evse->GetID() << " s" << car.evse->state << ' '
                     << car.evse->Offered() << '(' << last.Currents.L1 << ',' << last.Currents.L2
                     << ',' << last.Currents.L3 << ")/" << car.draw << (car.waits ? " wait" : "")
                     << (car.silent ? " silent" : "") << " p" << car.evse->probingState << " ["
                     << p.MinCurrentPerPhase << '-' << p.MaxCurrentPerPhase << ' '
                     << p.PhasesUsed.L1 << p.PhasesUsed.L2 << p.PhasesUsed.L3 << "] k" << k.Drawn.L1
                     << k.Drawn.L2 << k.Drawn.L3 << (k.OneAssumed ? " one" : "")
                     << (k.OneRuledOut ? " out" : "");
            }
            std::printf("%s\n", line.str().c_str());
        }
        if (!r.Controlled) {
            judge.Fault(t, "no control", "");
            continue;
        }
        ++totals.seconds;
        totals.carSeconds += static_cast<long>(w.cars.size());

        // What the controller knows: a change of it may move the offers.
        for (std::size_t i = 0; i < w.cars.size(); ++i) {
            const Car& car = w.cars[i];
            const types::Terminals k = car.evse->GetTerminals();
            std::ostringstream s;
            s << car.evse->probingState << k.Drawn.L1 << k.Drawn.L2 << k.Drawn.L3 << k.OneAssumed
              << k.OneRuledOut
              << (silentSince[i] >= 0)
              // The cycle finds its values stale kValuesStale after the
              // last arrived, a second before the silence began.
              << (silentSince[i] >= 0 && t - silentSince[i] >= 9) << car.evse->params.PhasesUsed.L1
              << car.evse->params.PhasesUsed.L2 << car.evse->params.PhasesUsed.L3;
            if (s.str() != knownBefore[i]) lastKnown = t;
            knownBefore[i] = s.str();
        }
        lastMove = std::max(lastMove, lastChange);
        // Offers swing on a site that has settled: the turns count from the
        // last move of a load (every ramp second and taper step too), which
        // the offers may follow.
        const int quietSince = std::max(lastMove, lastKnown);

        // A bridged car's first draw with one terminal assumed.
        for (std::size_t i = 0; i < w.cars.size(); ++i) {
            const Car& car = w.cars[i];
            const bool bridged = car.phases.L1 + car.phases.L2 + car.phases.L3 > 1;
            if (single && bridged && oneAssumed[i] && car.draw > 0 && overrunFrom[i] < 0) {
                overrunFrom[i] = t;
            }
            const types::Terminals k = car.evse->GetTerminals();
            oneAssumed[i] = !(k.Drawn.L1 || k.Drawn.L2 || k.Drawn.L3) && k.OneAssumed;
        }
        const bool overrun = std::any_of(overrunFrom.begin(), overrunFrom.end(), [&](int from) {
            return from >= 0 && t >= from && t <= from + kOverrunTicks;
        });

        // Safety: the setpoints within what overload protection allowed.
        bool anySetpoint = false;
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(counted, x)) continue;
            uint64_t sum = 0;
            for (const auto& [id, s] : w.cycle.LastCurtailmentSetpoints()) {
                sum += Phase(types::Reserved(s, types::VehicleOf(*w.reg.known.at(id)), site), x);
            }
            anySetpoint = anySetpoint || sum > 0;
            const uint64_t allowed = Phase(r.Allowed, x);
            if (sum > allowed) {
                judge.Fault(t, kOverAllowed,
                            "L" + std::to_string(x) + " " + std::to_string(sum) + " > " +
                                std::to_string(allowed));
            }
            if (allowed > std::max(Phase(r.OverloadProtection.Controlled.Currents, x),
                                   Phase(r.OverloadProtection.Raw.Currents, x))) {
                judge.Fault(t, kAllowedOver, "L" + std::to_string(x));
            }
        }
        if (anySetpoint) {
            judge.Live(kOverAllowed);
            judge.Live(kAllowedOver);
        }
        // Safety: the true grid current, on every sample.
        bool limitLive = false, fuseLive = false;
        for (std::size_t k = first; k < w.samples.size() && !overrun; ++k) {
            for (int x = 1; x <= 3; ++x) {
                if (!Phase(counted, x)) continue;
                const uint64_t sample = Phase(w.samples[k], x);
                const uint64_t h = Phase(w.house, x);
                const uint64_t pv = Phase(w.pv, x);
                if (sample == h) continue;  // the vehicles draw nothing there
                const uint64_t net = sample > pv ? sample - pv : 0;
                std::ostringstream m;
                m << "L" << x << " " << net << " mA, the vehicles drawing " << sample - h << " mA, "
                  << t - lastRise << " s after the last rise";
                if (t - lastRise > overBound && t - rampRose > catchUp) {
                    limitLive = true;
                    if (net > limitOf(x)) judge.Fault(t, kOverLimit, m.str());
                }
                const auto f = static_cast<std::size_t>(x - 1);
                const uint64_t fuseOfPhase = f < site.MainFuse.size() ? site.MainFuse[f] : 0;
                if (t - lastRise > fuseBound) {
                    fuseLive = true;
                    if (net > fuseOfPhase) judge.Fault(t, kAboveFuse, m.str());
                }
            }
        }
        if (limitLive) judge.Live(kOverLimit);
        if (fuseLive) judge.Live(kAboveFuse);

        if (!grid) continue;
        // Service: whether every plugged car's minimum fits beside the house
        // load and what the silent cars draw.
        // Each car's minimum: where it starts, or what probing found (from a
        // step above it, with a higher first step).
        auto minimum = [](const Car& car) {
            return std::max(car.startAt, car.evse->params.MinCurrentPerPhase);
        };
        uint64_t threshold = distributioncontrolalgorithms::kMinThreshold;
        for (const Car& car : w.cars) threshold = std::max(threshold, minimum(car));
        bool fits = true;
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(counted, x)) continue;
            uint64_t need = 0, silent = 0;
            for (const Car& car : w.cars) {
                // Its terminals on the grid phase, as the world wires them
                // and as the controller budgets them.
                uint64_t wired = 0;
                for (int k = 1; k <= 3; ++k) {
                    if (Phase(car.phases, k) && types::GridPhaseOf(k, site) == x) ++wired;
                }
                const uint64_t budgeted =
                    Phase(types::PhaseWeights(types::VehicleOf(*car.evse), site), x);
                need += std::max(wired, budgeted) * (threshold + 500);
                if (car.silent) silent += wired * car.draw;
            }
            if (Phase(w.house, x) + silent + need > limitOf(x)) fits = false;
        }
        if (!fits) {
            fitsAllSince = -1;
        } else if (fitsAllSince < 0) {
            fitsAllSince = t;
        }
        const bool probingAny = std::any_of(w.cars.begin(), w.cars.end(), [](const Car& car) {
            return car.evse->probingState != types::ProbingStateDone &&
                   car.evse->probingState != types::ProbingStateFailed;
        });
        for (std::size_t i = 0; i < w.cars.size(); ++i) {
            const Car& car = w.cars[i];
            const bool judged = !car.waits && !car.silent && silentSince[i] < 0 &&
                                car.evse->probingState == types::ProbingStateDone &&
                                car.max >= minimum(car) && overrunFrom[i] < 0;
            const uint64_t o = car.evse->Offered();
            const uint64_t lastOffer = offers[i].empty() ? 0 : offers[i].back();
            sent[i] = {sent[i][1], o};
            // Below where it starts a car draws nothing: that offer switches
            // it off.
            const uint64_t least = car.startAt;
            if (!judged || !fits) {
                fitsSince[i] = -1;
            } else if (fitsSince[i] < 0) {
                fitsSince[i] = t;
            } else if (t - std::max(fitsSince[i], lastKnown) > serviceBound) {
                judge.Live(kNoCharge);
                if (sent[i][0] < minimum(car)) {
                    std::ostringstream m;
                    m << car.evse->GetID() << " offered " << sent[i][0]
                      << " mA, its minimum fitting for " << t - fitsSince[i] << " s, "
                      << t - lastKnown << " s after the last change of what the controller knows";
                    judge.Fault(t, kNoCharge, m.str());
                }
            }
            // Never switched off while every minimum has fitted for longer
            // than the readings take to show it (a car may end its session
            // when offered 0 A): not by its own start, not by a house load
            // that leaves room. An offer stops the car a second after it is
            // sent, and is judged against the site then: a load that rises
            // on may be seen coming.
            const bool fitting =
                judged && !probingAny && fitsAllSince >= 0 && t - fitsAllSince > late + 2;
            if (fitting && offWhile[i]) {
                judge.Fault(t, kOffWhileFits,
                            car.evse->GetID() + " off at " + std::to_string(t - 1) +
                                ", every minimum fitting since " + std::to_string(fitsAllSince));
            }
            offWhile[i] = fitting && sent[i][0] >= least && o < least;
            if (fitting && sent[i][0] >= least) judge.Live(kOffWhileFits);
            // Switched off, then on again with nothing changed between. While a
            // car is probed, the others get what its steps leave them (their
            // minimums during its maximum stage, nothing where a step needs
            // the room): their offers follow its steps, and are not judged.
            const bool probing = car.evse->probingState != types::ProbingStateDone;
            if (probing || probingAny || overrunFrom[i] >= 0) {
                offAt[i] = -1;
            } else if (o < least && lastOffer >= least) {
                offAt[i] = t;
            } else if (o >= least && offAt[i] >= 0) {
                // A silent car that starts makes an overload that the heard
                // cars are cut for at once (who caused it cannot be seen);
                // its own cut then gives them their room back.
                const bool silentStarted = offAt[i] - silentStart <= late + 2;
                if (std::max(lastMove, lastKnown) < offAt[i] && !silentStarted) {
                    judge.Fault(t, kOffAndOn,
                                car.evse->GetID() + " off at " + std::to_string(offAt[i]));
                }
                offAt[i] = -1;
            }
            if (judged && !probingAny && o >= least) judge.Live(kOffAndOn);
            // Turns of the offer since the last move, by moves beyond the
            // sending rules' threshold (a setpoint that reaches the car's
            // maximum, or lowers an overloaded phase, goes out however small
            // the step).
            if (t == quietSince || probingAny) offers[i].clear();
            if (offers[i].empty() ||
                (o > lastOffer ? o - lastOffer : lastOffer - o) > kHysteresis) {
                offers[i].push_back(o);
            }
            if (probing || probingAny) continue;
            if (judged) judge.Live(kSwing);
            int turns = 0;
            for (std::size_t k = 2; k < offers[i].size(); ++k) {
                if ((offers[i][k] > offers[i][k - 1]) != (offers[i][k - 1] > offers[i][k - 2])) {
                    ++turns;
                }
            }
            if (turns > 1) {
                std::ostringstream m;
                m << car.evse->GetID() << " turned " << turns << " times since " << quietSince
                  << ":";
                for (uint64_t v : offers[i]) m << ' ' << v;
                judge.Fault(t, kSwing, m.str());
                offers[i].clear();
            }
        }
    }
    ++totals.rounds;
}

Totals RunSeed(uint64_t seed, int rounds) {
    std::mt19937_64 rng(seed);
    Totals totals;
    for (int round = 0; round < rounds; ++round) RunRound(seed, round, rng, totals);
    return totals;
}

// The least share of seconds (of car-seconds for the per-car checks) in
// which each check must have been able to find a fault.
double Floor(const std::string& check) {
    static const std::map<std::string, double> floors = {
        {kOverAllowed, 0.4}, {kAllowedOver, 0.4},   {kOverLimit, 0.15}, {kAboveFuse, 0.15},
        {kNoCharge, 0.01},   {kOffWhileFits, 0.02}, {kOffAndOn, 0.05},  {kSwing, 0.08}};
    return floors.at(check);
}

bool PerCar(const std::string& check) {
    return check == kNoCharge || check == kOffWhileFits || check == kOffAndOn || check == kSwing;
}

class CycleProperty : public ::testing::TestWithParam<int> {};

TEST_P(CycleProperty, ServiceAndSafetyOnRandomSites) {
    std::vector<uint64_t> seeds;
    int rounds = kRounds;
    if (const char* s = std::getenv("KOR_PROPERTY_SEED")) {
        if (GetParam() != 0) GTEST_SKIP() << "a seed swept by hand runs in part 0";
        seeds.push_back(std::strtoull(s, nullptr, 10));
    } else {
        for (int k = 0; k < kSeedsPerPart; ++k) {
            seeds.push_back(static_cast<uint64_t>(GetParam() * kSeedsPerPart + k + 1));
        }
    }
    if (const char* r = std::getenv("KOR_PROPERTY_ROUNDS")) rounds = std::atoi(r);
    Totals totals;
    for (uint64_t seed : seeds) totals.Add(RunSeed(seed, rounds));

    std::ostringstream m;
    m << "seeds";
    for (uint64_t s : seeds) m << ' ' << s;
    m << ", " << totals.rounds << " rounds, " << totals.seconds << " s, " << totals.carSeconds
      << " car-seconds";
    for (const char* check : kChecks) {
        const long base = PerCar(check) ? totals.carSeconds : totals.seconds;
        const long live = totals.live[check];
        m << "\n  " << check << ": judged " << live << " s (" << (base ? 100 * live / base : 0)
          << " %), " << totals.faults[check] << " faults";
        EXPECT_GE(static_cast<double>(live), Floor(check) * static_cast<double>(base))
            << check << ": the world rarely lets it judge";
    }
    for (const auto& [kind, n] : totals.faults) {
        if (std::find(std::begin(kChecks), std::end(kChecks), kind) == std::end(kChecks)) {
            m << "\n  " << kind << ": " << n << " faults";
        }
    }
    for (const std::string& r : totals.report) m << "\n" << r;
    std::printf("%s\n", m.str().c_str());
    long faults = 0;
    for (const auto& [kind, n] : totals.faults) faults += n;
    EXPECT_EQ(faults, 0) << m.str();
}

INSTANTIATE_TEST_SUITE_P(Sweep, CycleProperty, ::testing::Range(0, kParts));

}  // namespace
}  // namespace kor::emobility::cycle
