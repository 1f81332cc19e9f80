/*
 * Implements the health-check client declared in the header, and the mapping between Severity and
 * its names and JSON form. NewClient only checks that the system bus can be reached, then builds a
 * HealthCheckClient that holds one D-Bus target per interface of the service. Each method locks
 * the client's mutex, passes its texts through validUtf8 and makes one blocking D-Bus call, then
 * returns that call's error or the unpacked reply.
 */
#include "kor/notification/notification.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "kor/dbus/connection.hpp"

namespace kor::notification {

std::string_view SeverityName(Severity s) {
    switch (s) {
        case Severity::Info:
            return "info";
        case Severity::Warning:
            return "warning";
        case Severity::Error:
            return "error";
    }
    // Reached only for a value outside the enumerators, such as a cast from 7, which gets an empty
    // name.
    return "";
}

Severity SeverityFromName(std::string_view name) {
    if (name == "warning") {
        return Severity::Warning;
    }
    if (name == "error") {
        return Severity::Error;
    }
    return Severity::Info;
}

void to_json(nlohmann::json& j, const Severity& s) { j = std::string(SeverityName(s)); }
void from_json(const nlohmann::json& j, Severity& s) { s = SeverityFromName(j.get<std::string>()); }
void to_json(nlohmann::ordered_json& j, const Severity& s) { j = std::string(SeverityName(s)); }
void from_json(const nlohmann::ordered_json& j, Severity& s) {
    s = SeverityFromName(j.get<std::string>());
}

namespace {

// D-Bus strings must be valid UTF-8: an error text holding, say, a file name
// in another encoding must not cost the notification. Bytes that do not form
// UTF-8 become U+FFFD.
std::string validUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        // A lead byte that matches no pattern, such as 0xFC or a stray continuation byte 0x80,
        // leaves len at 0. A sequence cut off by the end of the input also fails here.
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(in[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates, values beyond U+10FFFF and NUL.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by len. For example, the overlong pair C0 80 decodes to cp 0, which is
        // below kMin[2] = 0x80, so it is rejected.
        ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so each later byte of a bad sequence is judged again as a
            // lead byte: C0 80 yields two replacement characters.
            i += 1;
        }
    }
    return out;
}

dbus::Target target(const char* interface) {
    // The interface name is the service name plus a suffix such as ".Notification".
    return dbus::Target{
        kHealthCheckName, kHealthCheckPath, std::string(kHealthCheckName) + interface, {}};
}

class HealthCheckClient final : public Client {
public:
    HealthCheckClient(std::string app, const Clock& clock)
        : app_(std::move(app)),
          clock_(clock),
          notification_(target(".Notification")),
          performance_(target(".Performance")),
          service_(target(".Service")) {}

    Result<std::array<std::uint64_t, 8>> GetPerformance() override {
        std::lock_guard lock(mutex_);
        using U = std::uint64_t;
        auto r = dbus::Call<U, U, U, U, U, U, U, U>(performance_, "GetPerformance");
        if (!r) {
            return r.error();
        }
        // Unpacks the eight-value reply tuple into the array in the same order.
        return std::apply([](auto... v) { return std::array<U, 8>{v...}; }, *r);
    }

    Error Send(Severity severity, std::string_view key, std::string_view detail) override {
        std::lock_guard lock(mutex_);
        // Whole seconds since the Unix epoch, taken from the injected clock. The severity goes out
        // as its enumerator value in one byte, so Warning is sent as 1.
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch())
                .count();
        // The reply carries no values; one that does fails the call.
        return dbus::Call<>(notification_, "Send", app_, static_cast<std::uint8_t>(severity),
                            validUtf8(key), validUtf8(detail), now)
            .error();
    }

    Error SendServiceLog(std::string_view first, std::string_view second) override {
        std::lock_guard lock(mutex_);
        return dbus::Call<>(service_, "SendServiceLog", validUtf8(first), validUtf8(second))
            .error();
    }

private:
    const std::string app_;
    // This is a reference, so the clock passed to NewClient must outlive the client.
    const Clock& clock_;
    const dbus::Target notification_;
    const dbus::Target performance_;
    const dbus::Target service_;
    // Serialises the three methods, so that a client makes only one D-Bus call at a time.
    std::mutex mutex_;
};

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string appName, const Clock& clock) {
    // Each call takes the shared connection anew, so that the client
    // outlives a restart of the bus daemon.
    auto conn = dbus::Connection::System();
    // The connection is not kept. Failing to reach the bus is the only error that NewClient
    // returns.
    if (!conn) {
        return conn.error();
    }
    return std::unique_ptr<Client>(std::make_unique<HealthCheckClient>(std::move(appName), clock));
}

}  // namespace kor::notification
