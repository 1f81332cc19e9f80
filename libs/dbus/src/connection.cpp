#include "kor/dbus/connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal.hpp"

namespace kor::dbus {

namespace {

std::atomic<std::int64_t> defaultTimeoutMs{kDefaultCallTimeout.count()};

// Beyond the call's own bound, how long we wait for the bus thread to report
// the time-out before giving up on it ourselves.
constexpr std::chrono::milliseconds kTimeoutGrace{500};

constexpr const char* kTimeoutErrors[] = {"org.freedesktop.DBus.Error.Timeout",
                                          "org.freedesktop.DBus.Error.NoReply"};

struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<sdbus::MethodReply> reply;
    std::optional<sdbus::Error> error;
};

}  // namespace

void SetDefaultCallTimeout(std::chrono::milliseconds timeout) {
    defaultTimeoutMs = timeout.count() > 0 ? timeout.count() : kDefaultCallTimeout.count();
}

std::chrono::milliseconds DefaultCallTimeout() {
    return std::chrono::milliseconds(defaultTimeoutMs.load());
}

std::string errorText(const sdbus::Error& e) {
    if (e.getMessage().empty()) {
        return e.getName();
    }
    if (e.getName().empty()) {
        return e.getMessage();
    }
    return e.getName() + ": " + e.getMessage();
}

void Connection::Impl::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof(one));
}

// Our own loop instead of sdbus-c++'s: a bus that goes away must end the
// loop, not the process (sdbus-c++ would let the exception escape its
// thread), and a call queued from another thread must be able to shorten the
// poll so that its time-out fires on time.
void Connection::Impl::run(std::stop_token stop) {
    std::stop_callback onStop(stop, [this] { wake(); });
    while (!stop.stop_requested()) {
        try {
            while (bus->processPendingRequest()) {
            }
            auto pd = bus->getEventLoopPollData();
            pollfd fds[2] = {{pd.fd, pd.events, 0}, {wakeFd, POLLIN, 0}};
            int r = ::poll(fds, 2, pd.getPollTimeout());
            if (r < 0 && errno != EINTR) {
                broken = true;
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof(count));
            }
        } catch (const std::exception&) {
            // The connection is gone (the bus daemon ended or dropped us).
            // Calls fail from now on; the process decides what to do.
            broken = true;
            return;
        }
    }
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
    if (impl_->thread.joinable()) {
        impl_->thread.request_stop();
        impl_->thread.join();
    }
    if (impl_->wakeFd >= 0) {
        ::close(impl_->wakeFd);
    }
}

Result<Connection*> Connection::System() {
    static std::mutex mutex;
    // Never destroyed: the connection (and its thread) lasts as long as the
    // process, so nothing can use it after it was closed. A broken one that
    // owns no name is replaced (its callers only made calls); it is kept in
    // memory, as others may still hold it.
    static Connection* shared = nullptr;
    std::lock_guard lock(mutex);
    if (shared != nullptr && !(shared->impl_->broken && !shared->impl_->ownsNames)) {
        return shared;
    }
    auto impl = std::make_unique<Impl>();
    try {
        impl->bus = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& e) {
        return Error("cannot connect to the system bus: " + errorText(e));
    } catch (const std::exception& e) {
        return Error(std::string("cannot connect to the system bus: ") + e.what());
    }
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) {
        return Error(std::string("cannot connect to the system bus: eventfd: ") +
                     std::strerror(errno));
    }
    impl->replaced = shared;
    auto* conn = new Connection(std::move(impl));
    Impl* raw = conn->impl_.get();
    conn->impl_->thread = std::jthread([raw](std::stop_token st) { raw->run(st); });
    shared = conn;
    return shared;
}

std::string Connection::UniqueName() const {
    try {
        return impl_->bus->getUniqueName();
    } catch (const std::exception&) {
        return {};
    }
}

Error Connection::CallRaw(const Target& target, std::string_view method,
                          std::string_view argSignature,
                          const std::function<void(Writer&)>& writeArgs,
                          std::string_view replySignature,
                          const std::function<void(Reader&)>& readReply) {
    const auto timeout = target.timeout.count() > 0 ? target.timeout : DefaultCallTimeout();
    const std::string what =
        "D-Bus call " + target.interface + "." + std::string(method) + " to " + target.destination;
    if (impl_->broken) {
        return Error(what + " failed: the bus connection is closed");
    }
    try {
        auto proxy = sdbus::createProxy(*impl_->bus, target.destination, target.path);
        auto call = proxy->createMethodCall(target.interface, std::string(method));
        Writer w(MessageAccess::raw(call));
        writeArgs(w);
        if (w.failed()) {
            return Error(what + " failed: cannot encode the arguments (" +
                         std::string(argSignature) + "): " + std::strerror(w.errorCode()));
        }
        auto waiter = std::make_shared<Waiter>();
        auto pending = proxy->callMethod(
            call,
            [waiter](sdbus::MethodReply& reply, const sdbus::Error* error) {
                // Nothing may be thrown into sd-bus's C frames; out of memory
                // here, the caller runs into its time-out.
                try {
                    std::lock_guard lock(waiter->mutex);
                    if (error != nullptr) {
                        waiter->error = *error;
                    } else {
                        waiter->reply = reply;
                    }
                    waiter->done = true;
                    waiter->cv.notify_all();
                } catch (...) {
                }
            },
            std::chrono::duration_cast<std::chrono::microseconds>(timeout));
        impl_->wake();

        std::unique_lock lock(waiter->mutex);
        if (!waiter->cv.wait_for(lock, timeout + kTimeoutGrace, [&] { return waiter->done; })) {
            lock.unlock();
            pending.cancel();
            return Error::Timeout(what + " timed out after " + std::to_string(timeout.count()) +
                                  " ms");
        }
        if (waiter->error) {
            for (const char* name : kTimeoutErrors) {
                if (waiter->error->getName() == name) {
                    return Error::Timeout(what + " timed out after " +
                                          std::to_string(timeout.count()) + " ms");
                }
            }
            // The peer's own text, as its callers expect to see it.
            const auto& e = *waiter->error;
            return Error(e.getMessage().empty() ? e.getName() : e.getMessage());
        }
        auto* raw = MessageAccess::raw(*waiter->reply);
        const char* sig = sd_bus_message_get_signature(raw, 1);
        const std::string got = sig != nullptr ? sig : "";
        if (got != replySignature) {
            return Error(what + ": reply has signature \"" + got + "\", expected \"" +
                         std::string(replySignature) + "\"");
        }
        Reader r(raw);
        readReply(r);
        if (r.failed()) {
            return Error(what + ": cannot decode the reply: " + std::strerror(r.errorCode()));
        }
        return {};
    } catch (const sdbus::Error& e) {
        if (e.getName() == "System.Error.ENOTCONN" || e.getName() == "System.Error.ECONNRESET") {
            impl_->broken = true;
        }
        return Error(what + " failed: " + errorText(e));
    } catch (const std::exception& e) {
        return Error(what + " failed: " + e.what());
    }
}

}  // namespace kor::dbus
