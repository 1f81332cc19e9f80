// Requests per second and latency (median, 99th percentile) of the REST
// server on a UNIX socket: an open route, a protected route (one web-login
// call over a private system bus each), and the open route of a bare
// cpp-httplib server for comparison. Clients are keep-alive connections, one
// per benchmark thread.
//
// Then the server alone in a process of its own (kor-rest-bench-server, with
// the default limits): its threads and memory with idle connections, and the
// latency of a request beside clients that send their request head slowly
// and never finish it.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kor/rest/json.hpp"
#include "kor/rest/rest.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace {

const nlohmann::ordered_json kAnswer = {{"charge_mode", "pv"}, {"main_fuse", 32000}};

struct Env {
    kor::testsupport::TempDir dir{"kor-rest-bench"};
    kor::testsupport::PrivateBus bus;
    kor::testsupport::PlatformStandin standin{kor::testsupport::PlatformStandin::Options{
        R"({"bench-token": {"user": "bench", "roles": ["user"]}})", {}}};
    std::string ours = (dir / "ours.sock").string();
    std::string bare = (dir / "bare.sock").string();
    std::unique_ptr<kor::rest::Server> server;
    httplib::Server bareServer;
    std::jthread bareThread;

    Env() {
        server = kor::rest::NewServer(
            "/api/bench", {ours, "unix", ""},
            {{"GET", "/open", "noauth",
              [](const kor::rest::Request&) -> std::optional<kor::rest::Response> {
                  return kor::rest::NewJSONResponse(kAnswer);
              }},
             {"GET", "/protected", "user",
              [](const kor::rest::Request&) -> std::optional<kor::rest::Response> {
                  return kor::rest::NewJSONResponse(kAnswer);
              }}});
        server->Start();

        const std::string body = kAnswer.dump();
        bareServer.Get("/api/bench/open", [body](const httplib::Request&, httplib::Response& r) {
            r.set_content(body, "application/json");
        });
        bareServer.set_address_family(AF_UNIX);
        bareServer.set_keep_alive_max_count(kor::rest::Limits{}.keepAliveMaxRequests);
        bareThread = std::jthread([this] { bareServer.listen(bare, 80); });
        while (!bareServer.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Env() {
        bareServer.stop();
        bareThread.join();
        server->Shutdown();
    }
};

Env& env() {
    static Env e;
    return e;
}

// One keep-alive connection that sends a fixed request and reads one answer
// (headers, then Content-Length bytes).
class Client {
public:
    Client(std::string socketPath, std::string request)
        : path_(std::move(socketPath)), request_(std::move(request)) {
        connect();
    }
    ~Client() { ::close(fd_); }

    // The status of the answer; 0 on failure. Reconnects when the server
    // closed the connection after its last answer.
    int roundTrip() {
        if (closing_) {
            ::close(fd_);
            connect();
        }
        if (!ok_ || ::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(request_.size())) {
            return 0;
        }
        buf_.clear();
        std::size_t headEnd = std::string::npos;
        std::size_t need = 0;
        char chunk[4096];
        for (;;) {
            if (headEnd != std::string::npos && buf_.size() >= need) {
                break;
            }
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                return 0;
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos) {
                headEnd = buf_.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    const auto cl = buf_.find("Content-Length: ");
                    const std::size_t length = cl < headEnd ? std::stoul(buf_.substr(cl + 16)) : 0;
                    need = headEnd + 4 + length;
                }
            }
        }
        closing_ = buf_.find("Connection: close") < headEnd;
        return std::stoi(buf_.substr(9, 3));
    }

private:
    void connect() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        closing_ = false;
    }

    std::string path_;
    bool closing_ = false;
    int fd_ = -1;
    bool ok_ = false;
    std::string request_;
    std::string buf_;
};

constexpr int kMaxThreads = 8;
std::array<std::vector<double>, kMaxThreads> gSamples;  // microseconds, per thread

void run(benchmark::State& state, const std::string& socketPath, const std::string& target,
         const std::string& extraHeader) {
    const auto t = static_cast<std::size_t>(state.thread_index());
    gSamples[t].clear();
    Client client(socketPath,
                  "GET " + target + " HTTP/1.1\r\nHost: bench\r\n" + extraHeader + "\r\n");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int status = client.roundTrip();
        const auto end = std::chrono::steady_clock::now();
        if (status != 200) {
            state.SkipWithError(("request failed: " + std::to_string(status)).c_str());
            break;
        }
        gSamples[t].push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Every thread's samples are complete: the timed loop ends with a barrier.
        std::vector<double> all;
        for (int i = 0; i < state.threads(); ++i) {
            all.insert(all.end(), gSamples[static_cast<std::size_t>(i)].begin(),
                       gSamples[static_cast<std::size_t>(i)].end());
        }
        if (!all.empty()) {
            std::sort(all.begin(), all.end());
            state.counters["p50_us"] = all[all.size() / 2];
            state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        }
    }
}

void BM_OpenRoute(benchmark::State& state) { run(state, env().ours, "/api/bench/open", ""); }
void BM_ProtectedRoute(benchmark::State& state) {
    run(state, env().ours, "/api/bench/protected", "Authorization: Bearer bench-token\r\n");
}
void BM_BareHttplibOpenRoute(benchmark::State& state) {
    run(state, env().bare, "/api/bench/open", "");
}

// ---------------------------------------------------------------------------
// The server alone in its process.

struct Standalone {
    kor::testsupport::TempDir dir{"kor-rest-bench-alone"};
    std::string sock = (dir / "alone.sock").string();
    kor::testsupport::ChildProcess process{kor::testsupport::ChildProcess::Options{
        {kor::testsupport::builtProgram("libs/rest/bench/kor-rest-bench-server").string(), sock},
        {},
        {},
        {},
        -1,
        {}}};

    Standalone() {
        kor::testsupport::waitFor([&] {
            Client probe(sock, "GET /api/bench/open HTTP/1.1\r\nHost: bench\r\n\r\n");
            return probe.roundTrip() == 200;
        });
    }

    // A line of /proc/PID/status as a number (kB for sizes).
    double status(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(process.pid()) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(field + ":", 0) == 0) {
                return std::stod(line.substr(field.size() + 1));
            }
        }
        return -1;
    }

    // Client connections the server holds (its sockets but the listener).
    std::size_t connections() const {
        std::size_t sockets = 0;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(process.pid()) + "/fd", ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec).string().rfind("socket:", 0) == 0) {
                ++sockets;
            }
        }
        return sockets > 0 ? sockets - 1 : 0;
    }

    void report(benchmark::State& state) const {
        state.counters["threads"] = status("Threads");
        state.counters["VmRSS_kB"] = status("VmRSS");
        state.counters["RssAnon_kB"] = status("RssAnon");
        state.counters["RssFile_kB"] = status("RssFile");
    }
};

Standalone& standalone() {
    static Standalone s;
    return s;
}

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Clients that send the start of a request and then one more header byte
// every 200 ms, never ending the head (within the server's head bound for
// the length of one benchmark run).
class SlowClients {
public:
    SlowClients(const std::string& path, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const int fd = connectTo(path);
            if (fd >= 0) {
                const std::string start = "GET /api/bench/open HTTP/1.1\r\nX-Slow: ";
                ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
                fds_.push_back(fd);
            }
        }
        trickler_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                for (const int fd : fds_) {
                    ::send(fd, "a", 1, MSG_NOSIGNAL);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    ~SlowClients() {
        trickler_.request_stop();
        trickler_.join();
        for (const int fd : fds_) {
            ::close(fd);
        }
    }
    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
    std::jthread trickler_;
};

void BM_ServerAloneIdleConnections(benchmark::State& state) {
    Standalone& s = standalone();
    const auto n = static_cast<std::size_t>(state.range(0));
    // Each connection is served once and then stays open and quiet.
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < n; ++i) {
        idle.push_back(std::make_unique<Client>(
            s.sock, "GET /api/bench/open HTTP/1.1\r\nHost: bench\r\n\r\n"));
        if (idle.back()->roundTrip() != 200) {
            state.SkipWithError("request failed");
            return;
        }
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.connections());
    }
    s.report(state);
}

void BM_ServerAloneBesideSlowClients(benchmark::State& state) {
    Standalone& s = standalone();
    // Connections of earlier runs are gone, every slow client has been
    // accepted, before the clock starts.
    kor::testsupport::waitFor([&] { return s.connections() == 0; });
    SlowClients slow(s.sock, static_cast<std::size_t>(state.range(0)));
    if (!kor::testsupport::waitFor([&] { return s.connections() == slow.size(); })) {
        state.SkipWithError("slow clients not accepted");
        return;
    }
    run(state, s.sock, "/api/bench/open", "");
    s.report(state);
}

BENCHMARK(BM_ServerAloneIdleConnections)->Arg(0)->Arg(50)->Iterations(1);
BENCHMARK(BM_ServerAloneBesideSlowClients)->Arg(0)->Arg(10)->Arg(50)->UseRealTime();

BENCHMARK(BM_OpenRoute)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareHttplibOpenRoute)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ProtectedRoute)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
