/*
 * Implements the configuration handler around one Config copy guarded by a shared mutex. The copy
 * changes only through change(), which applies each edit to a copy, writes the file, and only then
 * swaps the copy in and raises a version counter per retained message. A dedicated publisher
 * thread compares those counters with what it last got onto the broker. It republishes what
 * changed or failed, waking on a change or every check period, and forgets its record when the
 * MQTT client reports a new connection. REST routes and D-Bus methods reach the handler through a
 * shared Gate, which the destructor closes before it stops and joins the publisher.
 */
#include "kor/emobility/config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "kor/base/paths.hpp"
#include "kor/config/config.hpp"
#include "kor/dbus/service.hpp"
#include "kor/emobility/branding/branding.hpp"
#include "kor/emobility/probinginterface/probing.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/rest/json.hpp"

namespace kor::emobility::config {
namespace {

// The error text goes out as the JSON body of the 400, which is why clients receive a quoted
// string such as "invalid grid type".
rest::Response badRequest(const Error& err) {
    return rest::NewJSONResponseWithStatus(400, err.message());
}

// Reads a file into a fresh configuration and checks it; the reason when it
// cannot be used.
Error readValid(const std::string& path, Config& out) {
    // Decoding into a local and moving only on success leaves out untouched on every failure, so
    // load() can try the preset into the same variable after the file failed.
    Config c;
    if (Error e = kor::config::ReadJSON(path, c)) return e;
    if (Error e = ValidateConfiguration(c)) return e;
    out = std::move(c);
    return {};
}

// Lets the routes and D-Bus methods reach the handler only while it lives,
// without a lock held while they run: destroying the handler closes the gate
// and waits for the calls inside.
class Gate {
public:
    explicit Gate(Handler* h) : handler_(h) {}

    // The handler, or null once closed; a non-null result must be left.
    Handler* enter() {
        std::lock_guard lock(mutex_);
        // The count rises only while the gate is open, so close() never waits for a caller that
        // was turned away.
        if (handler_ != nullptr) ++running_;
        return handler_;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        // Each call counted in enter() ends here; close() rechecks the count on every
        // notification.
        --running_;
        left_.notify_all();
    }
    void close() {
        std::unique_lock lock(mutex_);
        // Clearing the pointer first turns new callers away; the wait then lasts until calls
        // already inside have left, so nothing touches the handler after close() returns.
        handler_ = nullptr;
        left_.wait(lock, [this] { return running_ == 0; });
    }

    // Runs fn on the handler, or gives gone() when it is no more.
    template <class F, class G>
    auto through(F fn, G gone) {
        Handler* h = enter();
        if (h == nullptr) return gone();
        // The guard's destructor calls leave() on every way out of fn, an exception included, so
        // close() is never left waiting on a call that has ended.
        struct Leave {
            Gate* g;
            ~Leave() { g->leave(); }
        } leave{this};
        return fn(*h);
    }

private:
    std::mutex mutex_;
    std::condition_variable left_;
    Handler* handler_;
    int running_ = 0;
};

class handler final : public Handler {
public:
    handler(std::string configFile, notification::Client& notifier, mqtt::Client& mqtt,
            const branding::Handler& branding, const Clock& clock)
        : configFile_(std::move(configFile)),
          notifier_(notifier),
          mqtt_(mqtt),
          branding_(branding),
          clock_(clock) {
        // load() runs before the thread starts, so the publisher's first look already sees both
        // versions at 1 and publishes both messages.
        load();
        publisher_ = std::jthread([this] { publishLoop(); });
    }

    ~handler() override {
        // Closing the gate first means no route or D-Bus call is still running when the publisher
        // and the members go away; later callers get their gone() answer instead.
        gate_->close();
        {
            std::lock_guard lock(pubMutex_);
            // The flag and the stop request are set under pubMutex_ because the publisher replaces
            // wake_ under that lock; the flag catches a publisher that has not begun waiting yet,
            // the stop request ends a wait in progress.
            stopping_ = true;
            wake_.request_stop();
        }
        publisher_.join();
    }

    Config GetConfiguration() const override {
        // Readers run side by side and wait only for the short swap in change(), never for its
        // file write.
        std::shared_lock lock(mutex_);
        return config_;
    }

    Error SetConfigChargeMode(const types::ChargeMode& requested) override {
        // Only the mode is checked; quotas above 100 are cut inside SetChargeMode rather than
        // refused.
        if (Error e = ValidateChargeMode(requested)) return e;
        return change(kChargeMode,
                      [&](Config& c) { config::SetChargeMode(c.ChargeMode, requested); });
    }

    Error SetConfigOverloadProtection(const types::OverloadProtection& op) override {
        if (Error e = ValidateOverloadProtection(op)) return e;
        return change(kOverloadProtection, [&](Config& c) { c.OverloadProtection = op; });
    }

    Error SetConfigProbingParameters(const types::ProbingParameters& p) override {
        if (Error e = ValidateProbingParameters(p)) return e;
        // Topic mask 0: probing parameters are written but have no retained message, so the
        // publisher is not woken.
        return change(0, [&](Config& c) { c.ProbingParameters = p; });
    }

    Error SetChargeMode(const std::string& mode) override {
        // A temporary ChargeMode carries the mode alone, which is all ValidateChargeMode reads.
        if (Error e = ValidateChargeMode(types::ChargeMode{.Mode = mode})) return e;
        // The stored quotas travel with the new mode, read under the same
        // change so that a concurrent change of them is not undone.
        return change(kChargeMode, [&](Config& c) {
            // With stored "hybrid" 40/60 and mode "hybrid", the requested quotas are 40/60 again,
            // so the hybrid-to-hybrid rule writes them back unchanged; from "pv" the saved last
            // quotas are restored.
            types::ChargeMode requested = c.ChargeMode;
            requested.Mode = mode;
            config::SetChargeMode(c.ChargeMode, requested);
        });
    }

    Error SetOverloadProtection(const OverloadProtectionArg& op) override {
        // The tuple's fields go to grid type, main fuses and the frontend flag in that order, then
        // take the same path as the REST PUT.
        return SetConfigOverloadProtection(types::OverloadProtection{
            .GridType = std::get<0>(op),
            .MainFuse = std::get<1>(op),
            .DeactivateFrontendCfg = std::get<2>(op),
        });
    }

    rest::Response GetConfigCurrentControlAlgorithmHTTP(const rest::Request&) override {
        return rest::NewJSONResponse(GetConfiguration().OverloadProtection);
    }

    rest::Response SetConfigCurrentControlAlgorithmHTTP(const rest::Request& r) override {
        types::OverloadProtection op;
        // A body that does not decode is refused before validation, with the decoder's error text.
        if (Error e = evse::types::Unmarshal(r.body, op)) return badRequest(e);
        if (Error e = SetConfigOverloadProtection(op)) return badRequest(e);
        return rest::NewEmptyResponse();
    }

    rest::Response GetConfigChargeModeHTTP(const rest::Request&) override {
        return rest::NewJSONResponse(GetConfiguration().ChargeMode);
    }

    rest::Response SetConfigChargeModeHTTP(const rest::Request& r) override {
        types::ChargeMode cm;
        if (Error e = evse::types::Unmarshal(r.body, cm)) return badRequest(e);
        // With the flag off, the charging quota is forced to 0 before the rules run, so when the
        // stored mode is already "hybrid" the stored charging quota becomes 0 whatever the body
        // held.
        if (!branding_.IsSet(branding::HybridTargetChargePowerEnable)) {
            cm.MinChargingPowerQuota = 0;
        }
        if (Error e = SetConfigChargeMode(cm)) return badRequest(e);
        return rest::NewEmptyResponse();
    }

    rest::Response GetConfigEvseLimitHTTP(const rest::Request&) override {
        return rest::NewJSONResponse(GetConfiguration().EvseLimit);
    }

    rest::Response GetConfigProbingParametersHTTP(const rest::Request&) override {
        return rest::NewJSONResponse(GetConfiguration().ProbingParameters);
    }

    rest::Response SetConfigProbingParametersHTTP(const rest::Request& r) override {
        types::ProbingParameters p;
        if (Error e = kor::config::Unmarshal(r.body, p)) return badRequest(e);
        if (Error e = SetConfigProbingParameters(p)) return badRequest(e);
        return rest::Response{.ContentType = "", .Status = 200, .Body = std::nullopt};
    }

    std::vector<rest::Route> Routes() override {
        // Each route captures the shared gate and a member pointer, not the handler, so the table
        // stays callable after the handler is destroyed and then answers 503.
        auto route = [gate = gate_](rest::Response (Handler::*fn)(const rest::Request&)) {
            return [gate, fn](const rest::Request& r) -> std::optional<rest::Response> {
                return gate->through([&](Handler& h) { return (h.*fn)(r); },
                                     [] { return rest::NewEmptyResponseWithStatus(503); });
            };
        };
        std::vector<rest::Route> routes = {
            {"GET", "/config/overloadprotection", "user",
             route(&Handler::GetConfigCurrentControlAlgorithmHTTP)},
            {"PUT", "/config/overloadprotection", "admin",
             route(&Handler::SetConfigCurrentControlAlgorithmHTTP)},
            {"GET", "/config/chargemode", "user", route(&Handler::GetConfigChargeModeHTTP)},
            {"PUT", "/config/chargemode", "admin", route(&Handler::SetConfigChargeModeHTTP)},
            {"GET", "/evselimit", "user", route(&Handler::GetConfigEvseLimitHTTP)},
        };
        // The flag is read only here, when the table is built; a later branding change neither
        // adds nor drops the probing routes.
        if (branding_.IsSet(branding::AdvancedSettingsEnable)) {
            routes.push_back({"GET", "/config/probingparameters", "user",
                              route(&Handler::GetConfigProbingParametersHTTP)});
            routes.push_back({"PUT", "/config/probingparameters", "admin",
                              route(&Handler::SetConfigProbingParametersHTTP)});
        }
        return routes;
    }

    dbus::Methods ConfigMethods() override {
        // One error text answers both methods once the gate is closed.
        auto gone = [] { return Error("the configuration handler has stopped"); };
        return dbus::Methods()
            .add("SetChargeMode",
                 [gate = gate_, gone](const std::string& mode) -> Error {
                     return gate->through([&](Handler& h) { return h.SetChargeMode(mode); }, gone);
                 })
            .add("SetOverloadProtection",
                 [gate = gate_, gone](const OverloadProtectionArg& op) -> Error {
                     return gate->through([&](Handler& h) { return h.SetOverloadProtection(op); },
                                          gone);
                 });
    }

private:
    // Which retained messages a change touches.
    static constexpr unsigned kChargeMode = 1;
    // Separate bits so that one change could name both messages; change() tests each bit on its
    // own.
    static constexpr unsigned kOverloadProtection = 2;

    void load() {
        Config loaded;
        Error err = readValid(configFile_, loaded);
        bool write = false;
        // Becomes false when keepAside() reports the unusable file still in place, so that file is
        // not overwritten at start.
        bool mayWrite = true;
        if (err) {
            log::Info("Read configuration file failed. Using default values. ", err.message());
            // What exists but cannot be used goes aside for the user or support
            // to recover; when it cannot, it is not overwritten at start either.
            mayWrite = keepAside(err);
            // Whatever replaces the file is written back, so the next start reads it directly.
            write = true;
            const std::string preset = devicePath(kPresetFile);
            if (Error presetErr = readValid(preset, loaded)) {
                log::Errorf("Reading preset file %s failed: %s.", kPresetFile, presetErr.message());
                // The defaults are the last resort and are taken without validation.
                loaded = types::DefaultConfiguration();
            }
        }
        // Applies to every source: for example, a file with limit 0 is served with 5, and the 5 is
        // written back.
        if (loaded.EvseLimit.Limit == 0) {
            loaded.EvseLimit.Limit = 5;
            write = true;
        }
        {
            std::unique_lock lock(mutex_);
            config_ = loaded;
            // Raising both versions from 0 to 1 makes them differ from the publisher's initial
            // record of 0, so both messages go out at start although no change() ran.
            ++versions_[0];
            ++versions_[1];
        }
        if (write && mayWrite) {
            // A failed write here is only logged and notified; the handler still starts with the
            // loaded values.
            if (Error e = writeFile(loaded)) reportWriteFailure(e);
        }
    }

    // False when the configuration file exists and could not be moved away.
    bool keepAside(const Error& why) {
        struct stat st {};
        // A file that does not exist, or whose path runs through a non-directory, has nothing to
        // keep aside and may be written.
        if (::stat(configFile_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            return true;
        }
        const std::string aside = configFile_ + ".bad";
        // Only a regular file is renamed. A directory in its place, or a stat that fails for
        // another reason (st stays zeroed), falls through to the branch below, and the path is
        // left as it is.
        if (S_ISREG(st.st_mode) && ::rename(configFile_.c_str(), aside.c_str()) == 0) {
            log::Errorf("Configuration file %s cannot be used (%s); kept as %s", configFile_,
                        why.message(), aside);
            (void)notifier_.Send(notification::Severity::Error, kReadFailedKey,
                                 configFile_ + ": " + why.message() + "; kept as " + aside);
            return true;
        }
        log::Errorf("Configuration file %s cannot be used (%s) nor kept aside", configFile_,
                    why.message());
        (void)notifier_.Send(notification::Severity::Error, kReadFailedKey,
                             configFile_ + ": " + why.message());
        return false;
    }

    Error writeFile(const Config& c) const {
        // Making the parent directories lets a first start write the file even when its directory
        // is missing.
        const std::filesystem::path dir = std::filesystem::path(configFile_).parent_path();
        if (!dir.empty()) {
            std::error_code ec;  // a failure shows in the write
            std::filesystem::create_directories(dir, ec);
        }
        return kor::config::WriteJSON(configFile_, c);
    }

    void reportWriteFailure(const Error& err) {
        log::Error("Writing to configuration file failed: ", err.message());
        (void)notifier_.Send(notification::Severity::Error, kWriteFailedKey, err.message());
    }

    // One change: applied to a copy, written, and only then put in force, so
    // that what is in force is always what is stored. Changes run one at a
    // time; readers wait only for the copy to be put in place.
    template <class F>
    Error change(unsigned topics, F apply) {
        Error err;
        {
            std::lock_guard changing(changeMutex_);
            // The copy is taken under changeMutex_, so no other change can come in between this
            // read and the swap below and be overwritten.
            Config next = GetConfiguration();
            apply(next);
            // The file is written while readers still see the old value; only a successful write
            // leads to the swap, so a failed change leaves config_, the versions and the broker as
            // they were.
            err = writeFile(next);
            if (!err) {
                std::unique_lock lock(mutex_);
                config_ = std::move(next);
                // For example, a charge-mode change moves versions_[0] from 3 to 4 while the
                // publisher holds 3, so only that message is sent again.
                if ((topics & kChargeMode) != 0) ++versions_[0];
                if ((topics & kOverloadProtection) != 0) ++versions_[1];
            }
        }
        // Reporting and waking happen after changeMutex_ is released, so a slow notifier does not
        // hold up the next change.
        if (err) {
            reportWriteFailure(err);
            return err;
        }
        if (topics != 0) wakePublisher();
        return {};
    }

    void wakePublisher() {
        std::lock_guard lock(pubMutex_);
        dirty_ = true;
        // Firing wake_ ends the current sleep. dirty_ covers a publisher caught between publishing
        // and installing a fresh wake_, when this stop request would reach the old source.
        wake_.request_stop();
    }

    // The publisher: the one thread that publishes the retained messages. It
    // publishes each when its value changed since it was last published,
    // again when a publish failed (once per check period), and both again
    // when the broker accepted a new connection, since a restarted broker may
    // have lost them. The acknowledgement wait holds no lock.
    void publishLoop() {
        // After load() no version in force is 0, so 0 here means "not yet on the broker".
        uint64_t published[2] = {0, 0};  // versions on the broker
        uint64_t connections = mqtt_.ConnectionCount();
        while (true) {
            {
                std::lock_guard lock(pubMutex_);
                if (stopping_) return;
                // dirty_ is cleared before publishing, so a change that arrives during
                // publishChanged() sets it again and is seen below.
                dirty_ = false;
            }
            const bool ok = publishChanged(published);
            // A fresh stop source for each wait, because a stop_source once stopped stays stopped
            // and would make every later sleep return at once.
            std::stop_source wake;
            {
                std::lock_guard lock(pubMutex_);
                if (stopping_) return;
                // A change that arrived during a successful round is published at once; after a
                // failed round the loop waits one period instead of retrying in a tight loop.
                if (dirty_ && ok) continue;
                wake_ = wake;
            }
            (void)clock_.sleepFor(kPublishCheckPeriod, wake.get_token());
            const uint64_t now = mqtt_.ConnectionCount();
            // A changed count means the broker accepted a new connection, for example 1 to 2 after
            // a restart. Clearing both records to 0 makes both messages differ from their versions
            // and go out again.
            if (now != connections) {
                connections = now;
                published[0] = published[1] = 0;
            }
        }
    }

    bool publishChanged(uint64_t (&published)[2]) {
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
            Result<std::string> payload = Error();
            uint64_t version = 0;
            {
                std::shared_lock lock(mutex_);
                version = versions_[i];
                // Unchanged messages are skipped without marshalling; version and payload are read
                // under one shared lock, so they belong together.
                if (version == published[i]) continue;
                payload = i == 0 ? kor::config::Marshal(config_.ChargeMode)
                                 : kor::config::Marshal(config_.OverloadProtection);
            }
            if (!payload) {
                log::Error(i == 0 ? "Unable to marshal e-mobility chargeMode config for MQTT "
                                    "publish: "
                                  : "Unable to marshal e-mobility overload protection config "
                                    "for MQTT publish: ",
                           payload.error().message());
                // A value that cannot be marshalled is marked as published so it is not retried
                // every period; the next change raises the version and it is tried again.
                published[i] = version;
                continue;
            }
            const std::string& text = *payload;
            const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
            if (Error e = mqtt_.PublishRaw(i == 0 ? kChargeModeTopic : kOverloadProtectionTopic, 2,
                                           true, {bytes, text.size()})) {
                log::Debug("Publishing e-mobility config failed, retrying: ", e.message());
                // The version is not recorded, so the next round tries again; ok false keeps the
                // loop from spinning on dirty_.
                ok = false;
                continue;
            }
            published[i] = version;
        }
        return ok;
    }

    const std::string configFile_;
    notification::Client& notifier_;
    mqtt::Client& mqtt_;
    const branding::Handler& branding_;
    const Clock& clock_;
    // Shared with every route and D-Bus method, which keeps the gate alive after the handler is
    // gone.
    const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(this);

    std::mutex changeMutex_;  // one change at a time, across its file write
    // mutable so that the const GetConfiguration can take a shared lock.
    mutable std::shared_mutex mutex_;
    Config config_;
    uint64_t versions_[2] = {0, 0};  // charge mode, overload protection

    std::mutex pubMutex_;
    bool stopping_ = false;
    bool dirty_ = false;      // a change arrived since the publisher last looked
    std::stop_source wake_;   // ends the publisher's current wait
    std::jthread publisher_;  // last: started once everything else is in place
};

}  // namespace

Error ValidateChargeMode(const types::ChargeMode& cm) {
    const std::string& m = cm.Mode;
    // The comparison is exact and case-sensitive: "Grid" is refused.
    if (m == "grid" || m == "pv" || m == "lock" || m == "hybrid") return {};
    return Error("invalid charge mode");
}

Error ValidateOverloadProtection(const types::OverloadProtection& op) {
    const Error badFuse("invalid main fuse current");
    const auto& f = op.MainFuse;
    // The range 1..kMaxMainFuse includes both ends: 10,000,000 passes, while 0 and 10,000,001
    // fail.
    auto inRange = [](uint64_t v) { return v >= 1 && v <= kMaxMainFuse; };
    switch (op.GridType) {
        case 1:
            // The size is tested first, so the index reads never pass the end of a shorter vector;
            // for example, [32000,0,0] passes while [32000] and [32000,1,0] fail.
            if (f.size() != 3 || !inRange(f[0]) || f[1] != 0 || f[2] != 0) return badFuse;
            return {};
        case 3:
            if (f.size() != 3 || !inRange(f[0]) || !inRange(f[1]) || !inRange(f[2])) {
                return badFuse;
            }
            return {};
        default:
            return Error("invalid grid type");
    }
}

Error ValidateProbingParameters(const types::ProbingParameters& p) {
    // Both bounds must hold: the index must name an entry of the current-step table and must not
    // exceed 255.
    if (p.MinStepIndex < probinginterface::kCurrentSteps.size() && p.MinStepIndex <= 255) {
        return {};
    }
    return Error("minimum index of charging current steps out of bounds");
}

Error ValidateConfiguration(const Config& c) {
    // The checks run in this order and the first failure is returned, so a file with both a bad
    // mode and a bad fuse reports the mode.
    if (Error e = ValidateChargeMode(c.ChargeMode)) return e;
    if (Error e = ValidateOverloadProtection(c.OverloadProtection)) return e;
    return ValidateProbingParameters(c.ProbingParameters);
}

void SetChargeMode(types::ChargeMode& stored, const types::ChargeMode& requested) {
    uint8_t minCharging = requested.MinChargingPowerQuota;
    uint8_t minPV = requested.MinPVPowerQuota;
    // Out-of-range quotas are cut, not refused; the cut values matter only in the hybrid-to-hybrid
    // case below.
    if (minCharging > 100) {
        log::Error("Invalid min charging power quota set over 100.");
        minCharging = 100;
    }
    if (minPV > 100) {
        log::Error("Invalid min pv power quota set over 100.");
        minPV = 100;
    }
    const std::string& mode = requested.Mode;
    if (mode == "pv" || mode == "grid" || mode == "lock") {
        // Quotas are saved only when leaving "hybrid"; going from "pv" to "lock" keeps the saved
        // ones untouched.
        if (stored.Mode == "hybrid") {
            stored.LastMinPVPowerQuota = stored.MinPVPowerQuota;
            stored.LastMinChargingPowerQuota = stored.MinChargingPowerQuota;
        }
        // For example, stored "hybrid" 40/60 with "pv" requested: the last quotas become 40/60,
        // minimum PV becomes 100 and minimum charging becomes 0.
        stored.MinPVPowerQuota = mode == "pv" ? 100 : 0;
        stored.MinChargingPowerQuota = 0;
        stored.Mode = mode;
    } else if (mode == "hybrid") {
        if (stored.Mode != "hybrid") {
            // Entering "hybrid" restores the saved quotas and ignores the requested ones.
            stored.MinPVPowerQuota = stored.LastMinPVPowerQuota;
            stored.MinChargingPowerQuota = stored.LastMinChargingPowerQuota;
        } else {
            // From "hybrid" to "hybrid", the requested (cut) quotas become both current and saved;
            // for example, 150/101 becomes 100/100.
            stored.MinPVPowerQuota = stored.LastMinPVPowerQuota = minPV;
            stored.MinChargingPowerQuota = stored.LastMinChargingPowerQuota = minCharging;
        }
        stored.Mode = "hybrid";
    } else {
        // stored is left exactly as it was.
        log::Error("Invalid charge mode set.");
    }
}

std::unique_ptr<Handler> NewHandler(std::string configFile, notification::Client& notifier,
                                    mqtt::Client& mqtt, const branding::Handler& branding,
                                    const Clock& clock) {
    return std::make_unique<handler>(std::move(configFile), notifier, mqtt, branding, clock);
}

}  // namespace kor::emobility::config
