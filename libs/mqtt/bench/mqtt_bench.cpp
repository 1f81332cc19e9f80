// Receiving through the local broker: publish-to-callback latency, and the
// rate at which one client takes a stream and hands it to a callback,
// measured side by side with mosquitto_sub receiving the same stream.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kor/mqtt/client.hpp"
#include "kor/testsupport/network.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 128;  // about one EVSE values message

// A broker of the benchmark's own: unlike the test broker it queues without
// limit, so a held receiver loses nothing of the backlog.
class Broker {
public:
    Broker() {
        port_ = kor::testsupport::freeTcpPort();
        const auto conf =
            dir_.write("mosquitto.conf", "listener " + std::to_string(port_) +
                                             " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                             "max_queued_messages 0\nmax_queued_bytes 0\n" +
                                             (::geteuid() == 0 ? "user root\n" : ""));
        kor::testsupport::ChildProcess::Options o;
        o.argv = {::access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto",
                  "-c", conf.string()};
        o.stderrFile = dir_ / "mosquitto.log";
        process_ = std::make_unique<kor::testsupport::ChildProcess>(std::move(o));
        if (!kor::testsupport::waitFor(
                [&] { return kor::testsupport::tcpAccepts(host(), port_); })) {
            std::abort();
        }
    }
    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }

private:
    kor::testsupport::TempDir dir_{"kor-mqtt-bench-broker"};
    int port_ = 0;
    std::unique_ptr<kor::testsupport::ChildProcess> process_;
};

Broker& broker() {
    static Broker b;
    return b;
}

std::unique_ptr<kor::mqtt::Client> client(const std::string& id) {
    auto c = kor::mqtt::NewClient(broker().host(), broker().port(), id);
    if (!c) std::abort();
    return c;
}

void BM_PublishToCallbackLatency(benchmark::State& state) {
    auto pub = client("lat-pub");
    auto sub = client("lat-sub");
    const auto qos = static_cast<uint8_t>(state.range(0));

    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;
    Clock::time_point received;
    auto s = sub->Subscribe("bench/latency", [&](std::string_view, std::span<const uint8_t>) {
        const auto now = Clock::now();
        std::lock_guard lock(mu);
        received = now;
        arrived = true;
        cv.notify_one();
    });
    if (!s.ok()) std::abort();

    std::vector<uint8_t> payload(kPayload, 'x');
    std::vector<double> micros;
    micros.reserve(100'000);
    for (auto _ : state) {
        const auto sent = Clock::now();
        {
            std::lock_guard lock(mu);
            arrived = false;
        }
        // The receive time is taken in the callback, so an acknowledged
        // publish that returns later does not count.
        (void)pub->PublishRaw("bench/latency", qos, false, payload);
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 5s, [&] { return arrived; })) {
            state.SkipWithError("message lost");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(received - sent).count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_PublishToCallbackLatency)->Arg(0)->Arg(2);

// Receive capacity: a backlog of QoS 0 messages is queued at the broker while
// both receivers are held (our callback waits at a gate, mosquitto_sub is
// stopped); then both are released at once and each drains the same stream,
// our client into a callback, mosquitto_sub printing every payload to a file.
void BM_ReceiveRateVersusMosquittoSub(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto pub = client("rate-pub");
    auto sub = client("rate-sub");
    kor::testsupport::TempDir dir("kor-mqtt-bench");

    std::mutex gateMu;
    std::condition_variable gateCv;
    bool open = false;
    std::atomic<int> received{0};
    std::atomic<int64_t> lastNs{0};
    std::atomic<size_t> bytes{0};
    auto s = sub->Subscribe("bench/stream", [&](std::string_view, std::span<const uint8_t> p) {
        if (received == 0) {
            std::unique_lock lock(gateMu);
            gateCv.wait(lock, [&] { return open; });
        }
        bytes += p.size();
        if (++received == n) {
            lastNs = Clock::now().time_since_epoch().count();
        }
    });
    if (!s.ok()) std::abort();
    std::vector<uint8_t> payload(kPayload, 'y');

    double oursRate = 0, theirsRate = 0;
    int rounds = 0;
    for (auto _ : state) {
        received = 0;
        lastNs = 0;
        {
            std::lock_guard lock(gateMu);
            open = false;
        }
        // mosquitto_sub is ready once it has printed the retained marker.
        if (pub->PublishRaw("bench/ready", 1, true, std::vector<uint8_t>{'r'})) std::abort();
        const auto out = dir / ("sub" + std::to_string(rounds) + ".out");
        kor::testsupport::ChildProcess::Options o;
        o.argv = {"mosquitto_sub",
                  "-h",
                  broker().host(),
                  "-p",
                  std::to_string(broker().port()),
                  "-t",
                  "bench/stream",
                  "-t",
                  "bench/ready",
                  "-C",
                  std::to_string(n + 1)};
        o.stdoutFile = out;
        kor::testsupport::ChildProcess mosqSub(std::move(o));
        if (!kor::testsupport::waitFor([&] { return !kor::testsupport::readFile(out).empty(); })) {
            state.SkipWithError("mosquitto_sub did not start");
            break;
        }
        mosqSub.signal(SIGSTOP);
        for (int i = 0; i < n; ++i) {
            if (pub->PublishRaw("bench/stream", 0, false, payload)) std::abort();
        }
        // A QoS 2 round trip after the stream: the broker has taken all of it.
        if (pub->PublishRaw("bench/flush", 2, false, payload)) std::abort();

        const auto start = Clock::now();
        mosqSub.signal(SIGCONT);
        {
            std::lock_guard lock(gateMu);
            open = true;
        }
        gateCv.notify_all();
        const auto status = mosqSub.waitExit(60s);
        const auto theirsEnd = Clock::now();
        if (!status || !kor::testsupport::waitFor([&] { return received == n; }, 60s)) {
            state.SkipWithError("stream incomplete");
            break;
        }
        const auto oursEnd = Clock::time_point(Clock::duration(lastNs.load()));
        const double ours = std::chrono::duration<double>(oursEnd - start).count();
        const double theirs = std::chrono::duration<double>(theirsEnd - start).count();
        state.SetIterationTime(ours);
        oursRate += n / ours;
        theirsRate += n / theirs;
        ++rounds;
    }
    if (rounds == 0) return;
    state.counters["kor_msgs_per_s"] = oursRate / rounds;
    state.counters["mosquitto_sub_msgs_per_s"] = theirsRate / rounds;
    state.counters["ratio_kor_to_mosquitto_sub"] = oursRate / theirsRate;
}
BENCHMARK(BM_ReceiveRateVersusMosquittoSub)
    ->Arg(100'000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
