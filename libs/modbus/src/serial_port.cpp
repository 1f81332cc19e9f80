/*
 * Opens a Linux serial device for Modbus traffic and wraps its file descriptor in a SerialPort.
 * OpenSerialPort checks baud rate, data bits, stop bits and parity before touching the device. It
 * then opens the device non-blocking, sets raw mode with the requested framing, and can switch on
 * kernel RS485 mode. TermiosPort writes and reads with retries on EINTR, waits in poll for at most
 * the configured time-out, and reports kSerialTimeout when that time runs out. The descriptor is
 * closed once, by Close or by the destructor.
 */
#include "kor/modbus/serial_port.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kor::modbus {

namespace {

// Reads errno when the message is built, so it has to be called before any other system call can
// change errno.
Error sysError(const std::string& what) {
    return Error("serial: " + what + ": " + std::strerror(errno));
}

// Only these rates map to termios constants. For any other rate, out is left untouched and false
// is returned.
bool baudConstant(int baud, speed_t& out) {
    switch (baud) {
        case 1200:
            out = B1200;
            return true;
        case 2400:
            out = B2400;
            return true;
        case 4800:
            out = B4800;
            return true;
        case 9600:
            out = B9600;
            return true;
        case 19200:
            out = B19200;
            return true;
        case 38400:
            out = B38400;
            return true;
        case 57600:
            out = B57600;
            return true;
        case 115200:
            out = B115200;
            return true;
        case 230400:
            out = B230400;
            return true;
        default:
            return false;
    }
}

bool isPseudoTerminal(int fd) {
    struct stat st {};
    // Unix98 pseudo-terminal slaves have majors 136 to 143.
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

// Owns fd_ from construction on; an fd_ of -1 marks the port as closed.
class TermiosPort final : public SerialPort {
public:
    TermiosPort(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    ~TermiosPort() override { (void)Close(); }

    Error Write(std::string_view data) override {
        // write may take only part of the data, so the loop drops what was written and goes on
        // until nothing is left.
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                // The output queue is full: wait a bounded time for room.
                pollfd p{fd_, POLLOUT, 0};
                // Each wait gets the full timeout_, so a write that stalls several times can take
                // longer than timeout_ in total.
                int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
                if (r == 0) {
                    return Error(kSerialTimeout);
                }
                // An interrupted poll, like a successful one, goes back to retry the write.
                if (r < 0 && errno != EINTR) {
                    return sysError("poll");
                }
                continue;
            }
            return sysError("write");
        }
        return Error::none();
    }

    // Returns as soon as any bytes arrive, up to size, without filling the buffer. A single
    // deadline bounds all waits within one call.
    Result<std::size_t> Read(char* buffer, std::size_t size) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        for (;;) {
            ssize_t n = ::read(fd_, buffer, size);
            // A read of 0 bytes goes back to the caller unchanged as a result, not as an error.
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                return sysError("read");
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return Error(kSerialTimeout);
            }
            pollfd p{fd_, POLLIN, 0};
            // The extra millisecond covers the truncation of left: 5.7 ms left becomes 5, and poll
            // waits 6 so that it does not wake just before the deadline.
            int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (r == 0) {
                return Error(kSerialTimeout);
            }
            if (r < 0 && errno != EINTR) {
                return sysError("poll");
            }
        }
    }

    Error DiscardInput() override {
        // Drops bytes received but not yet read.
        if (::tcflush(fd_, TCIFLUSH) != 0) {
            return sysError("flush");
        }
        return Error::none();
    }

    Error Close() override {
        if (fd_ < 0) {
            return Error::none();
        }
        // fd_ is cleared before close is called, so neither a second Close nor the destructor
        // closes the number again, even when this close fails.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            return sysError("close");
        }
        return Error::none();
    }

private:
    int fd_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

Result<SerialPortPtr> OpenSerialPort(const SerialConfig& config) {
    speed_t speed{};
    // Every config check comes before open, so a bad setting opens nothing.
    if (!baudConstant(config.BaudRate, speed)) {
        return Error("serial: unsupported baud rate " + std::to_string(config.BaudRate));
    }
    tcflag_t size = 0;
    switch (config.DataBits) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            return Error("serial: unsupported data bits " + std::to_string(config.DataBits));
    }
    if (config.StopBits != 1 && config.StopBits != 2) {
        return Error("serial: unsupported stop bits " + std::to_string(config.StopBits));
    }
    if (config.Parity != "N" && config.Parity != "E" && config.Parity != "O") {
        return Error("serial: unsupported parity " + config.Parity);
    }
    // Non-blocking, so reads and writes wait in poll() with our time-out.
    int fd = ::open(config.Address.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return sysError("open " + config.Address);
    }
    // The port owns fd from here on, and each early return below closes it through the destructor.
    auto port = std::make_unique<TermiosPort>(fd, config.Timeout);
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return sysError("tcgetattr");
    }
    ::cfmakeraw(&tio);
    // Clears size, parity, stop and hardware flow-control bits before the requested ones are set.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL ignores modem control lines, and CREAD turns the receiver on.
    tio.c_cflag |= size | CLOCAL | CREAD;
    if (config.Parity != "N") {
        tio.c_cflag |= PARENB;
        if (config.Parity == "O") {
            tio.c_cflag |= PARODD;
        }
        // INPCK makes input parity checking active whenever parity is enabled.
        tio.c_iflag |= INPCK;
    }
    if (config.StopBits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    // VMIN 1: an empty non-blocking read fails with EAGAIN instead of returning 0,
    // so 0 keeps meaning "the other end is gone".
    tio.c_cc[VMIN] = 1;
    // VTIME 0 sets no inter-byte timer, so time-outs come only from the poll calls in TermiosPort.
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
        return sysError("cfsetspeed");
    }
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        // Pseudo-terminals stand in for the RS485 lines in tests and the
        // demo; some kernels refuse parity changes on them, which mean
        // nothing there. A real UART gets no such allowance.
        if (errno != EINVAL || !isPseudoTerminal(fd)) {
            return sysError("tcsetattr");
        }
        termios current{};
        if (::tcgetattr(fd, &current) != 0) {
            return sysError("tcgetattr");
        }
        // The retry keeps every requested setting except parity. It takes PARENB, PARODD and INPCK
        // as the device reports them now and tries tcsetattr once more.
        constexpr tcflag_t kParity = PARENB | PARODD;
        tio.c_cflag = (tio.c_cflag & ~kParity) | (current.c_cflag & kParity);
        tio.c_iflag = (tio.c_iflag & ~static_cast<tcflag_t>(INPCK)) | (current.c_iflag & INPCK);
        if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
            return sysError("tcsetattr");
        }
    }
    if (config.RS485.Enabled) {
        serial_rs485 rs{};
        rs.flags = SER_RS485_ENABLED;
        if (config.RS485.RtsHighDuringSend) {
            rs.flags |= SER_RS485_RTS_ON_SEND;
        }
        if (config.RS485.RtsHighAfterSend) {
            rs.flags |= SER_RS485_RTS_AFTER_SEND;
        }
        if (config.RS485.RxDuringTx) {
            rs.flags |= SER_RS485_RX_DURING_TX;
        }
        rs.delay_rts_before_send = static_cast<__u32>(config.RS485.DelayRtsBeforeSend.count());
        rs.delay_rts_after_send = static_cast<__u32>(config.RS485.DelayRtsAfterSend.count());
        // When this ioctl fails, the whole open fails with it.
        if (::ioctl(fd, TIOCSRS485, &rs) != 0) {
            return sysError("TIOCSRS485");
        }
    }
    return SerialPortPtr(std::move(port));
}

}  // namespace kor::modbus
