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
void from_json(const nlohmann::json& j, Severity& s) {
    s = SeverityFromName(j.get_ref<const std::string&>());
}
void to_json(nlohmann::ordered_json& j, const Severity& s) { j = std::string(SeverityName(s)); }
void from_json(const nlohmann::ordered_json& j, Severity& s) {
    s = SeverityFromName(j.get_ref<const std::string&>());
}

namespace {

dbus::Target target(const char* interface) {
    return dbus::Target{
        kHealthCheckName, kHealthCheckPath, std::string(kHealthCheckName) + interface, {}};
}

class HealthCheckClient final : public Client {
public:
    HealthCheckClient(std::string app, dbus::Connection& conn, const Clock& clock)
        : app_(std::move(app)),
          conn_(conn),
          clock_(clock),
          notification_(target(".Notification")),
          performance_(target(".Performance")),
          service_(target(".Service")) {}

    Result<std::array<std::uint64_t, 8>> GetPerformance() override {
        std::lock_guard lock(mutex_);
        using U = std::uint64_t;
        auto r = conn_.Call<U, U, U, U, U, U, U, U>(performance_, "GetPerformance");
        if (!r) {
            return r.error();
        }
        return std::apply([](auto... v) { return std::array<U, 8>{v...}; }, *r);
    }

    Error Send(Severity severity, std::string_view key, std::string_view detail) override {
        std::lock_guard lock(mutex_);
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch())
                .count();
        // The reply carries no values; one that does fails the call.
        return conn_
            .Call<>(notification_, "Send", app_, static_cast<std::uint8_t>(severity), key, detail,
                    now)
            .error();
    }

    Error SendServiceLog(std::string_view first, std::string_view second) override {
        std::lock_guard lock(mutex_);
        return conn_.Call<>(service_, "SendServiceLog", first, second).error();
    }

private:
    const std::string app_;
    dbus::Connection& conn_;
    const Clock& clock_;
    const dbus::Target notification_;
    const dbus::Target performance_;
    const dbus::Target service_;
    std::mutex mutex_;
};

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string appName, const Clock& clock) {
    auto conn = dbus::Connection::System();
    if (!conn) {
        return conn.error();
    }
    return std::unique_ptr<Client>(
        std::make_unique<HealthCheckClient>(std::move(appName), **conn, clock));
}

}  // namespace kor::notification
