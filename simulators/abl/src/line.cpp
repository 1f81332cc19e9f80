/*
 * Serves the simulated wallboxes over a pseudo-terminal: the constructor opens the terminal and
 * starts a thread running serve, which cuts the incoming characters into ':'…CRLF frames and hands
 * each to handleFrame. handleFrame checks the frame's LRC, finds the wallbox and any pending fault
 * under mu_, builds the answer, waits out the wire time or late delay, then records the exchange,
 * wakes awaitExchanges, writes the answer and calls the onExchange callback. The public methods
 * share wallboxes_, faults_ and exchanges_ with the serving thread through mu_. The destructor
 * ends the thread through its stop token and the eventfd before any descriptor is closed.
 */
#include "kor/ablsim/line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kor/modbus/ascii.hpp"

namespace kor::ablsim {

namespace {

// serve drops a buffered frame that grows past this many characters, so a stream without CRLF
// cannot grow the buffer without end.
constexpr std::size_t kMaxFrame = 513;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The bytes of ":<hex>\r\n", LRC included; false when it is not hexadecimal.
bool frameBytes(const std::string& frame, modbus::Bytes& out) {
    // serve only passes frames that begin with ':' and end in CRLF with at least 3 characters, so
    // this cannot underflow; ":0103\r\n" gives 4 digits and the bytes 0x01, 0x03.
    const std::size_t digits = frame.size() - 3;
    if (digits % 2 != 0) {
        return false;
    }
    out.clear();
    for (std::size_t i = 1; i + 1 < frame.size() - 2; i += 2) {
        int hi = hexDigit(frame[i]);
        int lo = hexDigit(frame[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string hex2(std::uint8_t b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return {kHex[b >> 4], kHex[b & 0x0F]};
}

void writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // The master side is non-blocking: EAGAIN waits up to 100 ms for room and retries, EINTR
        // retries, and a zero write or any other error drops the rest of the data.
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else if (!(n < 0 && errno == EINTR)) {
            return;
        }
    }
}

}  // namespace

const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "none";
        case Fault::NoAnswer:
            return "no-answer";
        case Fault::LateAnswer:
            return "late";
        case Fault::BadLrc:
            return "bad-lrc";
        case Fault::WrongSlaveId:
            return "wrong-slave";
        case Fault::Garbage:
            return "garbage";
        case Fault::Exception:
            return "exception";
        case Fault::ShortPayload:
            return "short";
        case Fault::WrongEcho:
            return "wrong-echo";
    }
    // Reached only for values outside the enumerators.
    return "none";
}

bool parseFault(const std::string& name, Fault& out) {
    // "none" is accepted too and yields Fault::None, which injectFault treats as clearing.
    for (Fault f :
         {Fault::None, Fault::NoAnswer, Fault::LateAnswer, Fault::BadLrc, Fault::WrongSlaveId,
          Fault::Garbage, Fault::Exception, Fault::ShortPayload, Fault::WrongEcho}) {
        if (name == faultName(f)) {
            out = f;
            return true;
        }
    }
    return false;
}

Line::Line(LineOptions options) : options_(options) {
    // The simulated timing comes from options_.baudRate in handleFrame, not from the speed set
    // here.
    termios raw{};
    ::cfmakeraw(&raw);
    ::cfsetispeed(&raw, B38400);
    ::cfsetospeed(&raw, B38400);
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, &raw, nullptr) != 0) {
        error_ = Error(std::string("openpty: ") + std::strerror(errno));
        return;
    }
    slaveKeep_ = slave;
    slavePath_ = name;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slaveKeep_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // On failure no thread is started, so the line never answers; the terminal descriptors stay
    // open until the destructor.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        error_ = Error(std::string("eventfd: ") + std::strerror(errno));
        return;
    }
    // Started last, once every descriptor serve polls exists.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

Line::~Line() {
    if (thread_.joinable()) {
        thread_.request_stop();
        // request_stop alone would not end a poll with no timeout; the eventfd write makes it
        // return, and the stop token is also passed to the sleep in handleFrame.
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (int fd : {master_, slaveKeep_, wake_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

Error Line::link(const std::filesystem::path& where) {
    std::error_code ec;
    if (where.has_parent_path()) {
        std::filesystem::create_directories(where.parent_path(), ec);
    }
    // Removes whatever is at where so the link replaces it; each call resets ec, so only
    // create_symlink's outcome decides the result.
    std::filesystem::remove(where, ec);
    std::filesystem::create_symlink(slavePath_, where, ec);
    if (ec) {
        return Error("link " + where.string() + ": " + ec.message());
    }
    return Error::none();
}

void Line::addWallbox(const WallboxConfig& config) {
    std::lock_guard lock(mu_);
    // A duplicate slave id replaces the wallbox and its state; the new one starts at now.
    wallboxes_.insert_or_assign(config.slaveId, Wallbox(config, options_.rampMaPerSecond,
                                                        MonoClock::now(), options_.measureLag));
}

bool Line::withWallbox(std::uint8_t slaveId, const std::function<void(Wallbox&)>& fn) {
    std::lock_guard lock(mu_);
    auto it = wallboxes_.find(slaveId);
    if (it == wallboxes_.end()) {
        return false;
    }
    it->second.advance(MonoClock::now());
    fn(it->second);
    return true;
}

void Line::forEachWallbox(const std::function<void(const Wallbox&)>& fn) {
    std::lock_guard lock(mu_);
    const MonoTime now = MonoClock::now();
    for (auto& [id, box] : wallboxes_) {
        box.advance(now);
        fn(box);
    }
}

void Line::injectFault(std::uint8_t slaveId, Fault fault, int count, std::uint8_t exceptionCode) {
    std::lock_guard lock(mu_);
    // None forces the count to 0, so handleFrame's count != 0 check skips it; a negative count is
    // never decremented and so lasts.
    faults_[slaveId] = PendingFault{fault, fault == Fault::None ? 0 : count, exceptionCode};
}

std::vector<Exchange> Line::exchanges() const {
    std::lock_guard lock(mu_);
    return {exchanges_.begin(), exchanges_.end()};
}

bool Line::awaitExchanges(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    // recorded_ counts every exchange ever, unlike the trimmed exchanges_, so n counts from the
    // start even past maxRecords; false on timeout.
    return changed_.wait_for(lock, bound, [&] { return recorded_ >= n; });
}

void Line::onExchange(std::function<void(const Exchange&)> fn) {
    std::lock_guard lock(mu_);
    onExchange_ = std::move(fn);
}

bool Line::inputPending() const {
    pollfd p{master_, POLLIN, 0};
    // A zero timeout: true only for bytes already waiting.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void Line::serve(std::stop_token stop) {
    std::string frame;
    MonoTime start{};
    char chunk[512];
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before reading, so a stop ends the loop even with input waiting.
        if (fds[1].revents != 0) {
            return;
        }
        ssize_t n = ::read(master_, chunk, sizeof chunk);
        // End of file or a read error ends the thread; the line then answers nothing more.
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            return;
        }
        // One timestamp for the whole chunk: a frame's start is when its ':' was read, not when it
        // arrived.
        const auto now = MonoClock::now();
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == ':') {
                // A start character always begins a new frame (resynchronises).
                frame.assign(1, c);
                start = now;
                continue;
            }
            // Characters before any start character are ignored.
            if (frame.empty()) {
                continue;
            }
            frame.push_back(c);
            if (frame.size() > kMaxFrame) {
                frame.clear();
            } else if (frame.size() >= 3 && frame.ends_with("\r\n")) {
                handleFrame(frame, start, stop);
                frame.clear();
            }
        }
    }
}

// Runs on the serving thread, so while it sleeps nothing more is read; input waits in the terminal
// and shows up as ex.overlapped.
void Line::handleFrame(const std::string& frame, MonoTime start, std::stop_token stop) {
    Exchange ex;
    ex.start = start;
    ex.end = start;
    ex.request = frame;

    modbus::Bytes bytes;
    std::uint8_t sum = 0;
    if (frameBytes(frame, bytes) && bytes.size() >= 3) {
        for (auto b : bytes) {
            sum = static_cast<std::uint8_t>(sum + b);
        }
    }
    // The bytes, LRC included, must sum to zero modulo 256 with at least slave id, function code
    // and LRC: 01 03 FC gives 1+3+252 = 256.
    const bool valid = bytes.size() >= 3 && sum == 0;

    std::string answer;
    if (valid) {
        ex.slaveId = bytes[0];
        const modbus::ProtocolDataUnit request{bytes[1],
                                               modbus::Bytes(bytes.begin() + 2, bytes.end() - 1)};
        std::lock_guard lock(mu_);
        auto box = wallboxes_.find(ex.slaveId);
        if (box != wallboxes_.end()) {
            PendingFault pf;
            auto f = faults_.find(ex.slaveId);
            // An unknown slave id gets no answer and consumes no fault, but the exchange is still
            // recorded.
            if (f != faults_.end() && f->second.count != 0) {
                pf = f->second;
                if (f->second.count > 0) {
                    --f->second.count;
                }
            }
            ex.fault = pf.fault;
            // Ramps the vehicle to now so the registers the request reads are current.
            box->second.advance(MonoClock::now());
            if (pf.fault != Fault::NoAnswer) {
                modbus::ProtocolDataUnit reply =
                    pf.fault == Fault::Exception
                        ? exceptionReply(request.FunctionCode, pf.exceptionCode)
                        : box->second.handle(request);
                if (pf.fault == Fault::ShortPayload && reply.FunctionCode == 3 &&
                    reply.Data.size() >= 3) {
                    // A read of 4 registers carries a byte count of 8 and 8 bytes; it becomes a
                    // count of 2 and the first register only.
                    reply.Data = {2, reply.Data[1], reply.Data[2]};
                }
                if (pf.fault == Fault::WrongEcho && reply.FunctionCode == 16 &&
                    reply.Data.size() == 4) {
                    // Only the low byte of the echoed quantity is raised, so 0xFF wraps to 0x00
                    // without a carry.
                    reply.Data[3] = static_cast<std::uint8_t>(reply.Data[3] + 1);
                }
                // Slave id 255 wraps to 0.
                const std::uint8_t id = pf.fault == Fault::WrongSlaveId
                                            ? static_cast<std::uint8_t>(ex.slaveId + 1)
                                            : ex.slaveId;
                modbus::ASCIIPackager packager(id);
                answer = *packager.Encode(reply);
                // Replaces the first character of the encoded frame with the response start
                // character.
                answer[0] = modbus::kASCIIResponseStart;
                if (pf.fault == Fault::BadLrc) {
                    const std::uint8_t good = modbus::lrc(id, reply.FunctionCode, reply.Data);
                    // The answer ends in two LRC digits and CRLF, so these are the LRC's digits; a
                    // good 0xFC becomes "FD".
                    answer.replace(answer.size() - 4, 2, hex2(static_cast<std::uint8_t>(good + 1)));
                }
                if (pf.fault == Fault::Garbage) {
                    // The explicit length keeps the NUL byte in the noise.
                    answer.insert(0, std::string("\x00\x7F#1", 4));
                }
            }
        }
    }

    if (!answer.empty()) {
        MonoTime due = start;
        if (ex.fault == Fault::LateAnswer) {
            due = start + options_.lateDelay;
        } else if (options_.wireTiming) {
            // At 38400 baud a character takes 286458 ns; a 17-character request and 15-character
            // answer give about 9.17 ms, plus 1 ms turnaround. A late answer ignores wireTiming;
            // without wireTiming due is start and the answer leaves at once.
            const auto perChar = std::chrono::nanoseconds(11'000'000'000LL / options_.baudRate);
            due = start + perChar * static_cast<std::int64_t>(frame.size() + answer.size()) +
                  options_.turnaround;
        }
        // A stop during the wait returns without recording or writing anything.
        if (due > MonoClock::now() && !SystemClock::instance().sleepUntil(due, stop)) {
            return;
        }
        // On a real line a request arriving now would collide with this answer.
        ex.overlapped = inputPending();
        ex.answer = answer;
        ex.end = MonoClock::now();
    }

    // Recorded before the answer goes out: a master that has its answer
    // finds the exchange among the recorded ones.
    std::function<void(const Exchange&)> callback;
    {
        std::lock_guard lock(mu_);
        exchanges_.push_back(ex);
        ++recorded_;
        // Drops the oldest record once more than maxRecords are kept; recorded_ still counts it.
        if (exchanges_.size() > options_.maxRecords) {
            exchanges_.pop_front();
        }
        // Copied so the callback runs after the lock is released and may call exchanges() or
        // withWallbox without deadlock.
        callback = onExchange_;
    }
    changed_.notify_all();
    // Nothing is written for an invalid frame, an unknown slave id or NoAnswer, yet each is
    // recorded above.
    if (!answer.empty()) writeAll(master_, answer);
    if (callback) {
        callback(ex);
    }
}

}  // namespace kor::ablsim
