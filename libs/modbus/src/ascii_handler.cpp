#include <array>

#include "ascii_detail.hpp"
#include "kor/modbus/ascii.hpp"

namespace kor::modbus {

ASCIIClientHandler::ASCIIClientHandler(std::string address, const Clock& clock, SerialOpener opener)
    : clock_(clock), opener_(std::move(opener)) {
    Config.Address = std::move(address);
    Config.Timeout = kDefaultSerialTimeout;
}

ASCIIClientHandler::~ASCIIClientHandler() {
    // Stop and join the timer before the port goes; the timer takes mu_ only
    // after its sleep, which the stop request ends.
    closeTimer_.request_stop();
    if (closeTimer_.joinable()) {
        closeTimer_.join();
    }
    std::lock_guard lock(mu_);
    (void)closeLocked();
}

Result<ProtocolDataUnit> ASCIIClientHandler::Decode(const std::string& response) {
    return detail::decodeASCII(response);
}

Result<std::string> ASCIIClientHandler::Encode(const ProtocolDataUnit& pdu) {
    return detail::encodeASCII(SlaveId, pdu);
}

Error ASCIIClientHandler::Verify(const std::string& request, const std::string& response) {
    return detail::verifyASCII(request, response);
}

Error ASCIIClientHandler::Connect() {
    std::lock_guard lock(mu_);
    return connectLocked();
}

Error ASCIIClientHandler::Close() {
    std::lock_guard lock(mu_);
    return closeLocked();
}

bool ASCIIClientHandler::IsOpen() const {
    std::lock_guard lock(mu_);
    return port_ != nullptr;
}

Error ASCIIClientHandler::connectLocked() {
    if (port_) {
        return Error::none();
    }
    auto port = opener_(Config);
    if (!port) {
        return port.error();
    }
    port_ = std::move(*port);
    return Error::none();
}

Error ASCIIClientHandler::closeLocked() {
    if (!port_) {
        return Error::none();
    }
    auto err = port_->Close();
    port_.reset();
    return err;
}

void ASCIIClientHandler::armIdleCloseLocked() {
    lastActivity_ = clock_.now();
    if (IdleTimeout <= Nanos::zero() || timerRunning_) {
        // A running timer sees the new lastActivity_ when it wakes and sleeps on.
        return;
    }
    if (closeTimer_.joinable()) {
        // The previous timer has decided to end and no longer needs mu_.
        closeTimer_.join();
    }
    timerRunning_ = true;
    closeTimer_ = std::jthread([this](std::stop_token stop) { idleLoop(stop); });
}

void ASCIIClientHandler::idleLoop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!port_ || IdleTimeout <= Nanos::zero()) {
            break;
        }
        const auto deadline = lastActivity_ + IdleTimeout;
        if (clock_.now() >= deadline) {
            (void)closeLocked();
            break;
        }
        lock.unlock();
        const bool reached = clock_.sleepUntil(deadline, stop);
        lock.lock();
        if (!reached) {
            break;
        }
    }
    timerRunning_ = false;
}

Result<std::string> ASCIIClientHandler::Send(const std::string& request) {
    std::lock_guard lock(mu_);
    if (auto err = connectLocked()) {
        return err;
    }
    armIdleCloseLocked();

    // An answer that came after its exchange timed out would otherwise be
    // taken as the answer to this request, maybe from another wallbox.
    if (auto err = port_->DiscardInput()) {
        return err;
    }
    if (auto err = port_->Write(request)) {
        return err;
    }
    std::array<char, kASCIIMaxSize> buffer{};
    std::size_t length = 0;
    while (length < buffer.size()) {
        auto n = port_->Read(buffer.data() + length, buffer.size() - length);
        if (!n) {
            return n.error();
        }
        if (*n == 0) {
            break;
        }
        length += *n;
        if (length > 3 && buffer[length - 2] == '\r' && buffer[length - 1] == '\n') {
            break;
        }
    }
    return std::string(buffer.data(), length);
}

std::shared_ptr<ASCIIClientHandler> NewASCIIClientHandler(const std::string& address,
                                                          const Clock& clock) {
    return std::make_shared<ASCIIClientHandler>(address, clock);
}

}  // namespace kor::modbus
