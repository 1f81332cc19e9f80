#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kor/ablsim/wallbox.hpp"
#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"

namespace kor::ablsim {

// Faults a wallbox can be told to commit on its next answers.
enum class Fault {
    None,
    NoAnswer,      // the request is lost: nothing is applied or sent
    LateAnswer,    // the answer comes after LineOptions::lateDelay
    BadLrc,        // the answer's check sum is off by one
    WrongSlaveId,  // the answer names the next slave id (with a fitting LRC)
    Garbage,       // noise precedes the answer's start character
    Exception,     // an exception reply instead of the answer
    ShortPayload,  // a register answer holds one register whatever was asked
    WrongEcho,     // a write answer echoes a quantity one too high
};

const char* faultName(Fault fault);
// Parses "no-answer", "late", "bad-lrc", "wrong-slave", "garbage",
// "exception", "short", "wrong-echo".
bool parseFault(const std::string& name, Fault& out);

struct LineOptions {
    // Each character takes 11 bits (8E1) on the wire; the answer leaves once
    // the request and the answer would have crossed it, plus the turnaround.
    bool wireTiming = true;
    int baudRate = 38400;
    std::chrono::microseconds turnaround{1000};
    std::chrono::milliseconds lateDelay{250};
    // How fast the vehicles follow a new offer (Wallbox); 0: at once.
    std::uint32_t rampMaPerSecond = kDefaultRampMaPerSecond;
    // How late the wallboxes' current registers show what the vehicles draw.
    std::chrono::milliseconds measureLag{0};
    // Oldest exchanges are forgotten beyond this many (a long demo run).
    std::size_t maxRecords = 100000;
};

// One request as the line saw it.
struct Exchange {
    MonoTime start;  // first character of the request arrived
    MonoTime end;    // answer written (start when none was sent)
    std::uint8_t slaveId = 0;
    std::string request;
    std::string answer;  // empty: none sent
    Fault fault = Fault::None;
    bool overlapped = false;  // another request arrived before this exchange ended
};

// Wallboxes on one simulated RS485 line: a pseudo-terminal whose slave side
// a Modbus master opens as its serial device. Requests start with ':', the
// wallboxes answer with '>'.
class Line {
public:
    explicit Line(LineOptions options = {});
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Empty when the pseudo-terminal could not be created.
    const Error& error() const { return error_; }
    // The device path a master opens.
    const std::string& devicePath() const { return slavePath_; }
    // Creates (or replaces) a symbolic link to the device, parents included.
    Error link(const std::filesystem::path& where);

    void addWallbox(const WallboxConfig& config);
    // Runs fn on the wallbox under the line's lock, its vehicle ramped up to
    // now; false for an unknown id.
    bool withWallbox(std::uint8_t slaveId, const std::function<void(Wallbox&)>& fn);
    // Runs fn on every wallbox, by slave id, under the line's lock, their
    // vehicles ramped up to now.
    void forEachWallbox(const std::function<void(const Wallbox&)>& fn);
    // The next `count` answers of the wallbox commit the fault (count < 0:
    // until told otherwise; Fault::None clears).
    void injectFault(std::uint8_t slaveId, Fault fault, int count = 1,
                     std::uint8_t exceptionCode = 4);

    std::vector<Exchange> exchanges() const;
    // Blocks (bounded) until at least n exchanges have ended since the start.
    bool awaitExchanges(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Called after each exchange, on the line's thread.
    void onExchange(std::function<void(const Exchange&)> fn);

private:
    struct PendingFault {
        Fault fault = Fault::None;
        int count = 0;
        std::uint8_t exceptionCode = 4;
    };

    void serve(std::stop_token stop);
    void handleFrame(const std::string& frame, MonoTime start, std::stop_token stop);
    bool inputPending() const;

    LineOptions options_;
    Error error_;
    int master_ = -1;
    int slaveKeep_ = -1;  // keeps the line up while no master has it open
    int wake_ = -1;       // eventfd that ends the serving thread's poll
    std::string slavePath_;

    mutable std::mutex mu_;
    std::condition_variable_any changed_;
    std::map<std::uint8_t, Wallbox> wallboxes_;
    std::map<std::uint8_t, PendingFault> faults_;
    std::deque<Exchange> exchanges_;
    std::size_t recorded_ = 0;
    std::function<void(const Exchange&)> onExchange_;
    std::jthread thread_;
};

}  // namespace kor::ablsim
