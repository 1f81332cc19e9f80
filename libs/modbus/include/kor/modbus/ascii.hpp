#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kor/base/clock.hpp"
#include "kor/modbus/modbus.hpp"
#include "kor/modbus/serial_port.hpp"

namespace kor::modbus {

// Start characters: requests use the published ':', the ABL wallboxes answer
// with '>'.
inline constexpr char kASCIIRequestStart = ':';
inline constexpr char kASCIIResponseStart = '>';
inline constexpr std::size_t kASCIIMinSize = 9;
inline constexpr std::size_t kASCIIMaxSize = 513;

// The LRC of a frame's binary content: the 8-bit sum, negated.
std::uint8_t lrc(std::uint8_t slaveId, std::uint8_t functionCode, const Bytes& data);

// The Modbus ASCII framing of the wallboxes, without I/O.
class ASCIIPackager : public Packager {
public:
    explicit ASCIIPackager(std::uint8_t slaveId = 0) : SlaveId(slaveId) {}

    Result<ProtocolDataUnit> Decode(const std::string& response) override;
    Result<std::string> Encode(const ProtocolDataUnit& pdu) override;
    Error Verify(const std::string& request, const std::string& response) override;

    std::uint8_t SlaveId;
};

// Opens a serial port; replaceable so the transporter can run on other lines.
using SerialOpener = std::function<Result<SerialPortPtr>(const SerialConfig&)>;

inline constexpr std::chrono::milliseconds kDefaultSerialTimeout{5000};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{60};

// One wallbox connection: the packager, and the transporter that opens its
// port on demand and closes it after IdleTimeout without an exchange. Set
// SlaveId, Config and IdleTimeout before the first exchange.
class ASCIIClientHandler final : public ClientHandler {
public:
    explicit ASCIIClientHandler(std::string address, const Clock& clock = SystemClock::instance(),
                                SerialOpener opener = OpenSerialPort);
    ~ASCIIClientHandler() override;
    ASCIIClientHandler(const ASCIIClientHandler&) = delete;
    ASCIIClientHandler& operator=(const ASCIIClientHandler&) = delete;

    Result<ProtocolDataUnit> Decode(const std::string& response) override;
    Result<std::string> Encode(const ProtocolDataUnit& pdu) override;
    Error Verify(const std::string& request, const std::string& response) override;
    // One exchange: discards stale input, writes the request, reads the answer
    // up to CR LF.
    Result<std::string> Send(const std::string& request) override;

    // Opens the port now if it is not open.
    Error Connect();
    // Closes the port if it is open; the next exchange opens it again.
    Error Close();
    bool IsOpen() const;

    std::uint8_t SlaveId = 0;
    SerialConfig Config;
    std::chrono::nanoseconds IdleTimeout = kDefaultIdleTimeout;

private:
    Error connectLocked();
    Error closeLocked();
    void armIdleCloseLocked();
    void idleLoop(std::stop_token stop);

    const Clock& clock_;
    SerialOpener opener_;
    mutable std::mutex mu_;
    SerialPortPtr port_;
    MonoTime lastActivity_{};
    bool timerRunning_ = false;
    std::jthread closeTimer_;
};

// A handler for the device path, with the defaults above (RS485 mode off).
std::shared_ptr<ASCIIClientHandler> NewASCIIClientHandler(
    const std::string& address, const Clock& clock = SystemClock::instance());

}  // namespace kor::modbus
