#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "world.hpp"

namespace kor::emobility::cycle {
namespace {

using testing::kAllPhases;
using testing::kL1;

// A long seeded run on a site where the meter and the wallboxes measure in
// the same instant and the vehicles follow at once: vehicles plugged, probed,
// paused and unplugged, the house load and PV changing at random, the charge
// mode switched now and then. Its setpoint trace is kept in a file, so that
// a change to the cycle shows every setpoint it changes.
std::string RandomRunTrace() {
    std::mt19937_64 rng(20261214);
    // Plain modulo, the same with every standard library.
    auto pick = [&](uint64_t lo, uint64_t hi) { return lo + rng() % (hi - lo + 1); };
    std::ostringstream trace;
    const char* modes[] = {"grid", "grid", "grid", "pv", "hybrid", "lock"};
    for (int round = 0; round < 4; ++round) {
        types::Configuration cfg = types::DefaultConfiguration();
        cfg.OverloadProtection =
            round == 3 ? types::OverloadProtection{1, {32000, 0, 0}, false}
                       : types::OverloadProtection{3, {16000u * (round + 1), 25000, 32000}, false};
        World w(cfg);
        struct Plan {
            std::string id;
            bool probed;
            uint64_t min, max;
            types::UsedPhases phases;
        };
        const Plan plans[] = {{"a", true, 6000, 16000, kAllPhases},
                              {"b", true, 6000, 32000, kL1},
                              {"c", false, 8000, 16000, kAllPhases},
                              {"d", false, 6000, 20000, kL1}};
        for (const Plan& p : plans) {
            // A single-phase connection has single-phase wallboxes.
            const types::UsedPhases phases = round == 3 ? kL1 : p.phases;
            if (p.probed) {
                w.AddProbed(p.id, p.min, p.max, phases);
            } else {
                w.AddNew(p.id, p.min, p.max, phases);
            }
        }
        std::vector<std::size_t> seen(w.cars.size(), 0);
        int nextHouse = 0;
        for (int t = 0; t < 1500; ++t) {
            if (t == nextHouse) {
                w.house = {0, pick(0, 20000), pick(0, 20000), pick(0, 20000)};
                w.pv = pick(0, 2) == 0
                           ? types::MeterReading{0, pick(0, 15000), pick(0, 15000), pick(0, 15000)}
                           : types::MeterReading{};
                nextHouse = t + static_cast<int>(pick(1, 60));
            }
            if (pick(0, 299) == 0) w.cfg.ChargeMode.Mode = modes[pick(0, 5)];
            if (pick(0, 199) == 0) {
                // As the EVSE messages do: an absent vehicle leaves the list
                // and its parameters; a new one is queued for probing.
                Car& car = w.cars[pick(0, w.cars.size() - 1)];
                const std::string& id = car.evse->GetID();
                if (!w.reg.paused.count(id)) {
                    car.plugged = !car.plugged;
                    car.evse->params = {};
                    if (car.plugged) {
                        car.evse->probingState = types::ProbingStateInitial;
                        w.reg.AddEVSEToPrioList(car.evse);
                        w.cycle.NewChargingProcess(id);
                    } else {
                        w.reg.RemoveEVSEFromPrioList(id);
                    }
                }
            }
            if (pick(0, 399) == 0) {
                const std::string& id = w.cars[pick(0, w.cars.size() - 1)].evse->GetID();
                if (w.reg.paused.count(id)) {
                    w.reg.Resume(id);
                } else if (w.reg.InPrio(id)) {
                    w.reg.Pause(id);
                }
            }
            w.Tick();
            for (std::size_t i = 0; i < w.cars.size(); ++i) {
                const auto& sent = w.cars[i].evse->sent;
                for (; seen[i] < sent.size(); ++seen[i]) {
                    const types::Setpoints& s = sent[seen[i]];
                    trace << round << ' ' << t << ' ' << w.cars[i].evse->GetID() << ' '
                          << s.Currents.L1 << ' ' << s.Currents.L2 << ' ' << s.Currents.L3 << ' '
                          << s.UsedPhases.L1 << s.UsedPhases.L2 << s.UsedPhases.L3 << '\n';
                }
            }
        }
    }
    return trace.str();
}

// KOR_RECORD_TRACE=1 writes the trace file anew instead of comparing.
TEST(Trace, RandomRunWithSimultaneousReadingsKeepsItsSetpoints) {
    const char* src = std::getenv("KOR_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::filesystem::path file =
        std::filesystem::path(src) / "apps/e-mobility/cycle/tests/data/random_run.trace";
    const std::string trace = RandomRunTrace();
    if (const char* rec = std::getenv("KOR_RECORD_TRACE"); rec && std::string(rec) == "1") {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << trace;
        GTEST_SKIP() << "recorded " << file;
    }
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::stringstream want;
    want << in.rdbuf();
    // Line by line, so that a failure names the first setpoint that differs.
    std::istringstream got(trace), exp(want.str());
    std::string g, e;
    int line = 0;
    while (true) {
        const bool hg = static_cast<bool>(std::getline(got, g));
        const bool he = static_cast<bool>(std::getline(exp, e));
        ++line;
        if (!hg && !he) break;
        ASSERT_EQ(g, e) << "line " << line << " (round, second, EVSE, L1-L3, flags)";
    }
}

}  // namespace
}  // namespace kor::emobility::cycle
