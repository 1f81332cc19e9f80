#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "kor/base/error.hpp"
#include "kor/dbus/codec.hpp"

namespace kor::dbus {

// Default bound of a method call when the target names none.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{5000};

// Changes the process-wide default bound of method calls (0 restores
// kDefaultCallTimeout).
void SetDefaultCallTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds DefaultCallTimeout();

// A remote object's interface: where a method call goes.
struct Target {
    std::string destination;               // bus name
    std::string path;                      // object path
    std::string interface;                 // interface name
    std::chrono::milliseconds timeout{0};  // 0: the default
};

// The process's connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when
// set). One is shared by everything in the process: it is opened on first use
// and never closed. Its own thread reads the bus; exported methods run on the
// serving threads of each Service. Method calls may be made from any thread,
// including from inside an exported method: a call never waits for a reply
// longer than its bound. Calling a method of the same Service from inside one
// of its methods waits for that bound when the Service has one serving thread
// (the default), so do not do it.
class Connection {
public:
    // The shared connection; an error when the bus cannot be reached (the
    // next use tries again). When the bus daemon went away, a connection on
    // which no name was owned is replaced by a new one on next use (a call
    // through the old one fails); one that owns names stays broken.
    static Result<Connection*> System();

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The connection's unique bus name (":1.42").
    std::string UniqueName() const;

    // Calls a method with the given arguments and expects a reply of
    // Out... (exactly these values, in number and type). A D-Bus error reply
    // gives its message (or its name when it has none), a transport failure
    // or a time-out a text naming the call, a reply of another shape a text
    // naming both signatures.
    template <class... Out, class... In>
    Result<std::tuple<Out...>> Call(const Target& target, std::string_view method,
                                    const In&... in) {
        std::tuple<Out...> out;
        Error err = CallRaw(
            target, method, signatureOf<In...>(), [&](Writer& w) { writeAll(w, in...); },
            signatureOf<Out...>(), [&](Reader& r) { readAll(r, out); });
        if (err) {
            return err;
        }
        return out;
    }

    // The untyped form under Call: writeArgs appends the arguments (of
    // signature argSignature), readReply reads a reply whose signature equals
    // replySignature.
    Error CallRaw(const Target& target, std::string_view method, std::string_view argSignature,
                  const std::function<void(Writer&)>& writeArgs, std::string_view replySignature,
                  const std::function<void(Reader&)>& readReply);

    // For libs/dbus only.
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Call on the shared system-bus connection.
template <class... Out, class... In>
Result<std::tuple<Out...>> Call(const Target& target, std::string_view method, const In&... in) {
    auto conn = Connection::System();
    if (!conn) {
        return conn.error();
    }
    return (*conn)->Call<Out...>(target, method, in...);
}

template <class... Out, class... In>
Result<std::tuple<Out...>> Call(std::string destination, std::string path, std::string interface,
                                std::string_view method, const In&... in) {
    return Call<Out...>(Target{std::move(destination), std::move(path), std::move(interface), {}},
                        method, in...);
}

}  // namespace kor::dbus
