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
// change of the load. The one exception: a car bridged on
// three terminals of a single-phase connection that was offered one
// terminal's worth before it first drew overruns once, for a few seconds
// from its first draw.
//
// Service (in "grid" mode, where the room follows from the site's numbers):
// a vehicle whose minimum fits beside every plugged vehicle's minimum
// charges within a bound; no vehicle is switched off and on again without a
// change of the site or of what the controller knows in between (but for
// the heard cars cut at once for the overload a silent car makes when it
// starts); and after a change each vehicle's offer turns at most once (by
// moves beyond the 500 mA threshold of the sending rules).
//
// KOR_PROPERTY_SEED and KOR_PROPERTY_ROUNDS sweep other seeds by hand;
// KOR_PROPERTY_TRACE=<round> prints that round second by second.

namespace kor::emobility::cycle {
namespace {

using testing::kAllPhases;
using testing::kL1;
using types::Phase;

class Judge {
public:
    explicit Judge(std::string round) : round_(std::move(round)) {}
    void Add(int t, const std::string& kind, const std::string& what) {
        ++counts_[kind];
        if (faults_.size() < 12) {
            std::ostringstream m;
            m << round_ << " t " << t << " " << kind << ": " << what;
            faults_.push_back(m.str());
        }
    }
    const std::vector<std::string>& Faults() const { return faults_; }
    const std::map<std::string, int>& Counts() const { return counts_; }

private:
    std::string round_;
    std::vector<std::string> faults_;
    std::map<std::string, int> counts_;
};

// What one car does besides following its offer.
struct Behaviour {
    int waitUntil = -1;  // waits for its timer until this second
    int taperFrom = -1;  // tapers off from this second: 1 A less every 5 s
    uint64_t taperTo = 0;
};

struct Totals {
    int rounds = 0;
    std::map<std::string, int> faults;
};

Totals RunRounds(uint64_t seed, int rounds, std::vector<std::string>& report) {
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t lo, uint64_t hi) {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    const char* modes[] = {"grid", "grid", "grid", "pv", "hybrid", "lock"};
    constexpr int kSeconds = 400;
    constexpr int kOverrunTicks = 4;  // a bridged car's one overrun, from its first draw
    Totals totals;
    for (int round = 0; round < rounds; ++round) {
        types::Configuration cfg = types::DefaultConfiguration();
        const bool single = pick(0, 2) == 0;
        if (single) {
            cfg.OverloadProtection = {1, {pick(6000, 63000), 0, 0}, false};
        } else {
            cfg.OverloadProtection = {
                3, {pick(6000, 63000), pick(6000, 63000), pick(6000, 63000)}, false};
        }
        cfg.ChargeMode.Mode = modes[pick(0, 5)];
        cfg.ChargeMode.MinChargingPowerQuota = static_cast<uint8_t>(pick(0, 100));
        cfg.ChargeMode.MinPVPowerQuota = static_cast<uint8_t>(pick(0, 100));
        cfg.ProbingParameters.MinStepIndex = pick(0, 4);
        World w(cfg);
        w.timing = kSiteTimings[pick(0, 3)];
        const types::OverloadProtection& site = cfg.OverloadProtection;
        const int vehicles = static_cast<int>(pick(1, single ? 3 : 5));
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
             << site.MainFuse[0] << " mA, " << cfg.ChargeMode.Mode << ", values "
             << w.timing.valuesLate << " late, meter " << w.timing.meterLate << " late"
             << (w.timing.meterHalfCycle ? " half a cycle apart" : "") << ", ramp " << w.timing.ramp
             << ", " << vehicles << " cars)";
        Judge judge(name.str());
        const char* traced = std::getenv("KOR_PROPERTY_TRACE");
        const bool trace = traced && std::atoi(traced) == round;
        if (trace) std::printf("%s\n", name.str().c_str());

        const types::UsedPhases counted = types::CountedPhases(site);
        const uint64_t fuse = *std::max_element(site.MainFuse.begin(), site.MainFuse.end());
        const int rampTicks =
            w.timing.ramp == 0 ? 0 : static_cast<int>((fuse + w.timing.ramp - 1) / w.timing.ramp);
        // The readings of a change arrive this late.
        const int late = w.timing.meterLate + w.timing.valuesLate;
        // Over the limit: gone within two follow times of the change.
        const int overBound = 12 + late;
        // Above the fuse itself: only while the vehicles follow a change of
        // the load (a setpoint counts as drawn for kFollowTime, the readings
        // come late, the vehicles ramp).
        const int fuseBound =
            static_cast<int>(overloadprotection::kFollowTime / std::chrono::seconds(1)) + late +
            rampTicks;
        // A vehicle whose minimum fits charges this long after it came to fit.
        const int serviceBound = 20 + late + rampTicks;

        int lastChange = 0;  // of the grid: loads, PV, a car starting or tapering
        int lastStep = -1000;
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
        struct Ramp {
            int phase = 0, until = -1;
            int64_t step = 0;
        } ramp;
        int spikeUntil = -1;
        uint64_t spikePhase = 0, spike = 0;
        w.house = {0, pick(0, 20000), pick(0, 20000), pick(0, 20000)};
        for (int t = 0; t < kSeconds; ++t) {
            // The site's loads.
            if (pick(0, 29) == 0) {
                w.house = {0, pick(0, 25000), pick(0, 25000), pick(0, 25000)};
                lastChange = lastStep = t;
            }
            if (pick(0, 59) == 0 && ramp.until < t) {
                ramp = {static_cast<int>(pick(1, 3)), t + static_cast<int>(pick(3, 12)),
                        pick(0, 1) ? 1000 : -1000};
            }
            if (ramp.until >= t) {
                uint64_t& h = Phase(w.house, ramp.phase);
                h = static_cast<uint64_t>(
                    std::max<int64_t>(0, static_cast<int64_t>(h) + ramp.step));
                lastChange = lastStep = t;
            }
            if (spikeUntil == t) {
                Phase(w.house, static_cast<int>(spikePhase)) -= spike;
                lastChange = t;
            }
            if (pick(0, 49) == 0 && spikeUntil < t) {
                spikePhase = pick(1, 3);
                spike = pick(2000, 15000);
                Phase(w.house, static_cast<int>(spikePhase)) += spike;
                spikeUntil = t + 1;
                lastChange = lastStep = t;
            }
            if (pick(0, 79) == 0) {
                w.pv = pick(0, 1)
                           ? types::MeterReading{0, pick(0, 15000), pick(0, 15000), pick(0, 15000)}
                           : types::MeterReading{};
                lastChange = lastStep = t;
            }
            // The cars.
            for (std::size_t i = 0; i < w.cars.size(); ++i) {
                Car& car = w.cars[i];
                Behaviour& b = does[i];
                if (b.waitUntil < t && pick(0, 149) == 0) {
                    b.waitUntil = t + static_cast<int>(pick(10, 90));
                    car.waits = true;
                }
                if (car.waits && b.waitUntil == t) {
                    car.waits = false;  // its timer fires
                    lastChange = lastStep = t;
                    if (car.silent) silentStart = t;
                }
                if (b.taperFrom < 0 && pick(0, 299) == 0) {
                    b.taperFrom = t;
                    b.taperTo = std::max(car.startAt, car.max / 2);
                }
                if (b.taperFrom >= 0 && (t - b.taperFrom) % 5 == 0 && car.max > b.taperTo) {
                    car.max = std::max(b.taperTo, car.max - 1000);
                    lastChange = t;
                }
                if (pick(0, 99) == 0) {
                    car.silent = !car.silent;
                    silentSince[i] = car.silent ? t : -1;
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
                         << car.evse->Offered() << '(' << last.Currents.L1 << ','
                         << last.Currents.L2 << ',' << last.Currents.L3 << ")/" << car.draw
                         << (car.waits ? " wait" : "") << (car.silent ? " silent" : "") << " p"
                         << car.evse->probingState << " [" << p.MinCurrentPerPhase << '-'
                         << p.MaxCurrentPerPhase << ' ' << p.PhasesUsed.L1 << p.PhasesUsed.L2
                         << p.PhasesUsed.L3 << "] k" << k.Drawn.L1 << k.Drawn.L2 << k.Drawn.L3
                         << (k.OneAssumed ? " one" : "") << (k.OneRuledOut ? " out" : "");
                }
                std::printf("%s\n", line.str().c_str());
            }
            if (!r.Controlled) {
                judge.Add(t, "no control", "");
                continue;
            }

            // What the controller knows: a change of it may move the offers.
            for (std::size_t i = 0; i < w.cars.size(); ++i) {
                const Car& car = w.cars[i];
                const types::Terminals k = car.evse->GetTerminals();
                std::ostringstream s;
                s << car.evse->probingState << k.Drawn.L1 << k.Drawn.L2 << k.Drawn.L3
                  << k.OneAssumed << k.OneRuledOut
                  << (silentSince[i] >= 0)
                  // The cycle finds its values stale kValuesStale after the
                  // last arrived, a second before the silence began.
                  << (silentSince[i] >= 0 && t - silentSince[i] >= 9)
                  << car.evse->params.PhasesUsed.L1 << car.evse->params.PhasesUsed.L2
                  << car.evse->params.PhasesUsed.L3;
                if (s.str() != knownBefore[i]) lastKnown = t;
                knownBefore[i] = s.str();
            }
            const int quietSince = std::max(lastChange, lastKnown);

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
            for (int x = 1; x <= 3; ++x) {
                if (!Phase(counted, x)) continue;
                uint64_t sum = 0;
                for (const auto& [id, s] : w.cycle.LastCurtailmentSetpoints()) {
                    sum +=
                        Phase(types::Reserved(s, types::VehicleOf(*w.reg.known.at(id)), site), x);
                }
                const uint64_t allowed = Phase(r.Allowed, x);
                if (sum > allowed) {
                    judge.Add(t, "setpoints over Allowed",
                              "L" + std::to_string(x) + " " + std::to_string(sum) + " > " +
                                  std::to_string(allowed));
                }
                if (allowed > std::max(Phase(r.OverloadProtection.Controlled.Currents, x),
                                       Phase(r.OverloadProtection.Raw.Currents, x)) +
                                  Phase(r.SilentKept, x)) {
                    judge.Add(t, "Allowed over the limits", "L" + std::to_string(x));
                }
            }
            // Safety: the true grid current, on every sample.
            for (std::size_t k = first; k < w.samples.size() && !overrun; ++k) {
                for (int x = 1; x <= 3; ++x) {
                    if (!Phase(counted, x)) continue;
                    const uint64_t sample = Phase(w.samples[k], x);
                    const uint64_t house = Phase(w.house, x);
                    const uint64_t pv = Phase(w.pv, x);
                    if (sample == house) continue;  // the vehicles draw nothing there
                    const uint64_t net = sample > pv ? sample - pv : 0;
                    std::ostringstream m;
                    m << "L" << x << " " << net << " mA, the vehicles drawing " << sample - house
                      << " mA, " << t - lastChange << " s after the last change";
                    if (net > overloadprotection::PhaseLimit(site, x) &&
                        t - lastChange > overBound) {
                        judge.Add(t, "over the limit", m.str());
                    }
                    const auto f = static_cast<std::size_t>(x - 1);
                    const uint64_t fuseOfPhase = f < site.MainFuse.size() ? site.MainFuse[f] : 0;
                    if (net > fuseOfPhase && t - lastStep > fuseBound) {
                        judge.Add(t, "above the fuse", m.str());
                    }
                }
            }

            if (cfg.ChargeMode.Mode != "grid") continue;
            // Service: whether every plugged car's minimum fits beside the
            // house load and what the silent cars draw.
            // Each car's minimum: where it starts, or what probing found
            // (from a step above it, with a higher first step).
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
                const uint64_t room = overloadprotection::PhaseLimit(site, x);
                if (Phase(w.house, x) + silent + need > room) fits = false;
            }
            for (std::size_t i = 0; i < w.cars.size(); ++i) {
                const Car& car = w.cars[i];
                const bool judged = !car.waits && !car.silent && silentSince[i] < 0 &&
                                    car.evse->probingState == types::ProbingStateDone &&
                                    car.max >= minimum(car) && overrunFrom[i] < 0;
                const uint64_t o = car.evse->Offered();
                if (!judged || !fits) {
                    fitsSince[i] = -1;
                } else if (fitsSince[i] < 0) {
                    fitsSince[i] = t;
                } else if (t - std::max(fitsSince[i], quietSince) > serviceBound &&
                           o < minimum(car)) {
                    std::ostringstream m;
                    m << car.evse->GetID() << " offered " << o << " mA, its minimum fitting for "
                      << t - fitsSince[i] << " s, " << t - quietSince << " s after the last change";
                    judge.Add(t, "no charge", m.str());
                }
                // Switched off, then on again with nothing changed between.
                const bool probing = car.evse->probingState != types::ProbingStateDone;
                if (probing || overrunFrom[i] >= 0) {
                    offAt[i] = -1;
                } else if (o == 0 && !offers[i].empty() && offers[i].back() > 0) {
                    offAt[i] = t;
                } else if (o > 0 && offAt[i] >= 0) {
                    // A silent car that starts makes an overload that the
                    // heard cars are cut for at once (who caused it cannot be
                    // seen); its own cut then gives them their room back.
                    const bool silentStarted = offAt[i] - silentStart <= late + 2;
                    if (quietSince < offAt[i] && !silentStarted) {
                        judge.Add(t, "off and on",
                                  car.evse->GetID() + " off at " + std::to_string(offAt[i]));
                    }
                    offAt[i] = -1;
                }
                // Turns of the offer since the last change, by moves beyond
                // the sending rules' threshold (a setpoint that reaches the
                // car's maximum, or lowers an overloaded phase, goes out
                // however small the step).
                if (t == quietSince) offers[i].clear();
                const uint64_t lastOffer = offers[i].empty() ? 0 : offers[i].back();
                if (offers[i].empty() ||
                    (o > lastOffer ? o - lastOffer : lastOffer - o) > kHysteresis) {
                    offers[i].push_back(o);
                }
                int turns = 0;
                for (std::size_t k = 2; k < offers[i].size(); ++k) {
                    if ((offers[i][k] > offers[i][k - 1]) !=
                        (offers[i][k - 1] > offers[i][k - 2])) {
                        ++turns;
                    }
                }
                if (turns > 1 && !probing) {
                    std::ostringstream m;
                    m << car.evse->GetID() << " turned " << turns << " times since " << quietSince
                      << ":";
                    for (uint64_t v : offers[i]) m << ' ' << v;
                    judge.Add(t, "swing", m.str());
                    offers[i].clear();
                }
            }
        }
        ++totals.rounds;
        for (const auto& [kind, n] : judge.Counts()) totals.faults[kind] += n;
        report.insert(report.end(), judge.Faults().begin(), judge.Faults().end());
    }
    return totals;
}

TEST(CycleProperty, ServiceAndSafetyOnRandomSites) {
    uint64_t seed = 4711;
    int rounds = 60;
    if (const char* s = std::getenv("KOR_PROPERTY_SEED")) seed = std::strtoull(s, nullptr, 10);
    if (const char* r = std::getenv("KOR_PROPERTY_ROUNDS")) rounds = std::atoi(r);
    std::vector<std::string> report;
    const Totals totals = RunRounds(seed, rounds, report);
    std::ostringstream m;
    for (const auto& [kind, n] : totals.faults) m << "\n  " << kind << ": " << n << " seconds";
    for (std::size_t i = 0; i < report.size() && i < 40; ++i) m << "\n" << report[i];
    EXPECT_TRUE(totals.faults.empty()) << totals.rounds << " rounds" << m.str();
}

}  // namespace
}  // namespace kor::emobility::cycle
