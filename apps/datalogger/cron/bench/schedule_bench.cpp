// Cost of parsing an expression and of computing its next fire time.
#include <benchmark/benchmark.h>

#include "kor/cron/schedule.hpp"

namespace {

using kor::WallTime;
using kor::cron::Schedule;
using kor::cron::Zone;

// Located once, on the first call, so that looking up the zone stays out of every timed loop that
// uses it.
const Zone& berlin() {
    static const Zone zone = *Zone::Locate("Europe/Berlin");
    return zone;
}

void nextFireTimes(benchmark::State& state, const char* expression, const Zone& local) {
    // Parsing happens before the loop, so these benchmarks time only Next.
    const Schedule schedule = *Schedule::Parse(expression, local);
    WallTime t{std::chrono::seconds(1'774'000'000)};  // March 2026
    const WallTime start = t;
    // When Next finds nothing, or a time a year or more past start, t goes back to start. So the
    // never-matching expression repeats its full ten-year search on each iteration.
    for (auto _ : state) {
        auto next = schedule.Next(t);
        benchmark::DoNotOptimize(next);
        // Walk on through the year (across both clock changes), then again.
        t = next && *next < start + std::chrono::hours(24 * 365) ? *next : start;
    }
}

void BM_ParseMinuteJob(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Schedule::Parse("0 */1 * * * *", berlin()));
    }
}
void BM_ParseDayJobWithZone(benchmark::State& state) {
    for (auto _ : state) {
        // The zone comes from the prefix, so handling the prefix is part of what is timed; the UTC
        // zone passed in is not used for this expression.
        benchmark::DoNotOptimize(Schedule::Parse("CRON_TZ=Europe/Berlin 30 1 0 * * *", Zone()));
    }
}
// A UTC baseline for the same minute expression: the Berlin variant differs only in the zone
// conversion.
void BM_NextMinuteUTC(benchmark::State& state) { nextFireTimes(state, "0 */1 * * * *", Zone()); }
void BM_NextMinuteBerlin(benchmark::State& state) {
    nextFireTimes(state, "0 */1 * * * *", berlin());
}
void BM_NextQuarterBerlin(benchmark::State& state) {
    nextFireTimes(state, "30 */15 * * * *", berlin());
}
// This is the day job as the handler builds it, with its zone in a prefix and a restricted hour
// field, so fire times across the clock changes fire once per local time.
void BM_NextDayBerlin(benchmark::State& state) {
    nextFireTimes(state, "CRON_TZ=Europe/Berlin 30 1 0 * * *", Zone());
}
void BM_NextYearlyBerlin(benchmark::State& state) {
    // From the March 2026 start, Next gives 4 March 2027, which is inside the year window, and
    // then 4 March 2028, which is not. So the iterations alternate between two searches of about a
    // year each.
    nextFireTimes(state, "0 37 10 4 3 *", berlin());
}
// The longest search: a day that never comes, ten years of months.
void BM_NextNeverBerlin(benchmark::State& state) { nextFireTimes(state, "0 0 0 30 2 *", berlin()); }

BENCHMARK(BM_ParseMinuteJob);
BENCHMARK(BM_ParseDayJobWithZone);
BENCHMARK(BM_NextMinuteUTC);
BENCHMARK(BM_NextMinuteBerlin);
BENCHMARK(BM_NextQuarterBerlin);
BENCHMARK(BM_NextDayBerlin);
BENCHMARK(BM_NextYearlyBerlin);
BENCHMARK(BM_NextNeverBerlin);

}  // namespace

BENCHMARK_MAIN();
