#include "kor/emobility/evsedbus/evsedbus.hpp"

#include <cstdio>
#include <utility>

#include "kor/dbus/connection.hpp"

namespace kor::emobility::evsedbus {
namespace {

constexpr std::size_t kMaxNameLength = 255;
// Outside text in an error (and so in a log line) is cut and escaped.
constexpr std::size_t kMaxShown = 80;

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kMaxShown) out += "...";
    out += '"';
    return out;
}

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A well-known bus name that is also valid as the stem of an interface name:
// at least two dot-separated elements of [A-Za-z0-9_], none empty or starting
// with a digit.
bool validName(std::string_view s) {
    if (s.empty() || s.size() + kInterfaceSuffix.size() > kMaxNameLength) return false;
    int elements = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view e =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (e.empty() || isDigit(e.front())) return false;
        for (char c : e) {
            if (!isAlpha(c) && !isDigit(c)) return false;
        }
        ++elements;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return elements >= 2;
}

// "/" followed by "/"-separated elements of [A-Za-z0-9_], none empty.
bool validPath(std::string_view s) {
    if (s.empty() || s.front() != '/') return false;
    if (s.size() == 1) return true;
    if (s.back() == '/') return false;
    char prev = 0;
    for (char c : s) {
        if (c == '/') {
            if (prev == '/') return false;
        } else if (!isAlpha(c) && !isDigit(c)) {
            return false;
        }
        prev = c;
    }
    return true;
}

class client final : public Client {
public:
    client(const std::string& destination, const std::string& path,
           std::chrono::milliseconds timeout)
        : target_{destination, path, destination + std::string(kInterfaceSuffix), timeout} {}

    Error SetMaxChargingCurrent(const std::string& id, uint64_t l1, uint64_t l2, uint64_t l3,
                                bool e1, bool e2, bool e3) override {
        return call("SetMaxChargingCurrent", id, l1, l2, l3, e1, e2, e3);
    }

    Error SetStateOverride(const std::string& id, bool override, uint64_t state) override {
        return call("SetStateOverride", id, override, state);
    }

private:
    template <class... In>
    Error call(std::string_view method, const In&... in) {
        // The shared connection, taken per call: a connection lost with the
        // bus daemon is replaced by the library when it owns no name.
        auto conn = dbus::Connection::System();
        if (!conn) return conn.error();
        // No out-values: a reply that carries any is an error.
        auto r = (*conn)->Call<>(target_, method, in...);
        return r ? Error() : r.error();
    }

    const dbus::Target target_;
};

}  // namespace

Error CheckDestination(std::string_view destination) {
    if (!validName(destination)) {
        return Error("invalid D-Bus destination " + quoted(destination));
    }
    if (!destination.starts_with(kNamePrefix)) {
        return Error("D-Bus destination " + quoted(destination) +
                     " is not a service of the device");
    }
    return {};
}

Error CheckPath(std::string_view path) {
    if (!validPath(path)) return Error("invalid D-Bus object path " + quoted(path));
    if (!path.starts_with(kPathPrefix)) {
        return Error("D-Bus object path " + quoted(path) + " is not an object of the device");
    }
    return {};
}

Result<std::unique_ptr<Client>> NewClient(const std::string& destination, const std::string& path,
                                          std::chrono::milliseconds timeout) {
    if (Error e = CheckDestination(destination)) return e;
    if (Error e = CheckPath(path)) return e;
    auto conn = dbus::Connection::System();
    if (!conn) return conn.error();
    return std::unique_ptr<Client>(std::make_unique<client>(destination, path, timeout));
}

}  // namespace kor::emobility::evsedbus
