#include "kor/testsupport/mosquitto_broker.hpp"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "kor/testsupport/network.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::testsupport {

namespace {

const char* mosquittoBinary() {
    return ::access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
}

}  // namespace

MosquittoBroker::MosquittoBroker() {
    // A port found free may be taken by the time the broker binds it (tests
    // run in parallel): try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeTcpPort();
        try {
            startOnce();
            return;
        } catch (const std::exception&) {
            if (attempt == 4) {
                throw;
            }
        }
    }
}

MosquittoBroker::~MosquittoBroker() { stop(); }

void MosquittoBroker::stop() {
    if (process_) {
        process_->stop();
        process_.reset();
    }
}

void MosquittoBroker::start() {
    if (process_) {
        return;
    }
    // After a stop the port may linger in TIME_WAIT for clients; mosquitto
    // sets SO_REUSEADDR, so a few attempts are enough.
    for (int attempt = 0;; ++attempt) {
        try {
            startOnce();
            return;
        } catch (const std::exception&) {
            if (attempt == 20) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

void MosquittoBroker::startOnce() {
    std::string conf = "listener " + std::to_string(port_) + " " + host_ +
                       "\n"
                       "allow_anonymous true\n"
                       "persistence false\n"
                       "log_dest stderr\n"
                       "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    if (::geteuid() == 0) {
        conf += "user root\n";
    }
    auto confPath = dir_.write("mosquitto.conf", conf);
    // The log is appended to across restarts: this start's lines begin here.
    const auto log = dir_ / "mosquitto.log";
    const std::size_t logStart = std::filesystem::exists(log) ? readFile(log).size() : 0;
    ChildProcess::Options o;
    o.argv = {mosquittoBinary(), "-c", confPath.string()};
    o.stderrFile = dir_ / "mosquitto.log";
    auto proc = std::make_unique<ChildProcess>(std::move(o));

    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    auto pause = std::chrono::microseconds(500);
    // Ready when our own broker says it runs: another test's broker may have
    // taken the same port a moment earlier, and then connecting to the port
    // proves nothing (ours exits with "Address already in use").
    while (readFile(log).find(" running", logStart) == std::string::npos ||
           !tcpAccepts(host_, port_)) {
        if (!proc->running()) {
            throw std::runtime_error("mosquitto exited: " + readFile(log));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("mosquitto did not become ready");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    process_ = std::move(proc);
}

}  // namespace kor::testsupport
