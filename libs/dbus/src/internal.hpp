#pragma once

// sdbus-c++ lives here and in the sources of libs/dbus only.

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "kor/dbus/connection.hpp"

namespace kor::dbus {

// The sd-bus message under an sdbus-c++ message, for reading and writing
// values with the C API (no exceptions, exact end-of-container checks). Its
// reference count stays with the sdbus-c++ object.
struct MessageAccess : sdbus::Message {
    static sd_bus_message* raw(const sdbus::Message& m) {
        return static_cast<sd_bus_message*>(m.*(&MessageAccess::msg_));
    }
};

struct Connection::Impl {
    std::unique_ptr<sdbus::IConnection> bus;
    int wakeFd = -1;      // eventfd: makes the bus thread look at the bus again
    std::jthread thread;  // reads the bus and dispatches; lives as long as the process
    std::atomic<bool> broken{false};
    // A bus name was owned on this connection: it is not replaced when it
    // breaks (the names and objects would be lost; the program must restart).
    std::atomic<bool> ownsNames{false};
    // The broken connection this one replaced (kept, never freed).
    Connection* replaced = nullptr;

    // Tells the bus thread that a call with a new time-out was queued.
    void wake();
    void run(std::stop_token stop);
};

// "name: message" of an sdbus-c++ error, or the part that is set.
std::string errorText(const sdbus::Error& e);

}  // namespace kor::dbus
