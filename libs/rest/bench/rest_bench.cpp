// Requests per second and latency (median, 99th percentile) of the REST
// server on a UNIX socket: an open route, a protected route (one web-login
// call over a private system bus each), and the open route of a bare
// cpp-httplib server for comparison. Clients are keep-alive connections, one
// per benchmark thread.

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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kor/rest/json.hpp"
#include "kor/rest/rest.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/temp_dir.hpp"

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
    Env& e = env();
    (void)e;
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

BENCHMARK(BM_OpenRoute)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareHttplibOpenRoute)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ProtectedRoute)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
