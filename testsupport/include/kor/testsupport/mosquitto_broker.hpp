#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace kor::testsupport {

// A mosquitto broker of the test's own: loopback listener on a free port,
// anonymous clients, no persistence. Started by the constructor; ready when
// it returns (its port accepts connections).
class MosquittoBroker {
public:
    MosquittoBroker();
    ~MosquittoBroker();

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    bool running() const { return process_ != nullptr; }

    // Stops the broker (clients see the connection drop).
    void stop();
    // Starts it again on the same port; waits until it accepts connections.
    void start();

private:
    void startOnce();

    TempDir dir_{"kor-mosquitto"};
    std::string host_ = "127.0.0.1";
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace kor::testsupport
