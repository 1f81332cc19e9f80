#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kor/base/error.hpp"

namespace kor::modbus {

// Kernel RS485 mode (TIOCSRS485); off unless Enabled.
struct RS485Config {
    bool Enabled = false;
    std::chrono::milliseconds DelayRtsBeforeSend{0};
    std::chrono::milliseconds DelayRtsAfterSend{0};
    bool RtsHighDuringSend = false;
    bool RtsHighAfterSend = false;
    bool RxDuringTx = false;
};

struct SerialConfig {
    std::string Address;  // device path, used as given
    int BaudRate = 19200;
    int DataBits = 8;
    int StopBits = 1;
    std::string Parity = "E";                 // "N", "E" or "O"
    std::chrono::milliseconds Timeout{5000};  // read time-out
    RS485Config RS485;
};

// Text of a read that received nothing within the read time-out.
inline constexpr const char* kSerialTimeout = "serial: timeout";

// One open serial line.
class SerialPort {
public:
    virtual ~SerialPort() = default;
    // Writes all of data.
    virtual Error Write(std::string_view data) = 0;
    // Reads what has arrived, at most size bytes, waiting up to the read
    // time-out for the first one; nothing within the time-out is the error
    // kSerialTimeout. Zero bytes means the other end is gone.
    virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
    // Drops input that has arrived but was not read.
    virtual Error DiscardInput() = 0;
    virtual Error Close() = 0;
};

using SerialPortPtr = std::unique_ptr<SerialPort>;

// Opens a TTY device with termios: raw mode, the given speed, character
// size, parity and stop bits, no flow control.
Result<SerialPortPtr> OpenSerialPort(const SerialConfig& config);

}  // namespace kor::modbus
