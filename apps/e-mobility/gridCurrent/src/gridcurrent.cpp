#include "kor/emobility/gridcurrent/gridcurrent.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "kor/dbus/service.hpp"
#include "kor/gdr/smartmeter.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"

namespace kor::emobility::gridcurrent {
namespace {

namespace sm = gdr::smartmeter;

// The reader's thread wakes at least this often when nothing happens; only a
// bound on each wait, it carries no meaning.
constexpr Nanos kIdleWait = std::chrono::hours(1);

// The modifier, shared with the D-Bus method, which may outlive the reader
// (a service cannot withdraw what it exported).
struct ModifierCell {
    explicit ModifierCell(const Clock& c) : clock(c) {}

    void set(uint64_t v) {
        uint64_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = modifier.Set(v, clock.now());
        }
        if (before != 0 || v != 0) log::Debug("Received SetPvCurrentModifier: ", v);
        if (v > kMaxPvCurrentModifier) {
            log::Warning("PV current modifier " + std::to_string(v) +
                         " mA is above the limit; using " + std::to_string(kMaxPvCurrentModifier) +
                         " mA");
        }
    }
    uint64_t get() {
        std::lock_guard lock(mutex);
        return modifier.Get(clock.now());
    }

    const Clock& clock;
    std::mutex mutex;
    PvModifier modifier;
};

class smartMeterHandler final : public types::GridConnection {
public:
    smartMeterHandler(mqtt::Client& mqtt, dbus::Service* service, notification::Client& notifier,
                      const Clock& clock)
        : notifier_(notifier),
          clock_(clock),
          modifier_(std::make_shared<ModifierCell>(clock)),
          lastRecord_(clock.now()) {
        thread_ = std::jthread([this] { run(); });
        const std::string topic(sm::ValuesTopic);
        auto sub = mqtt.Subscribe(
            topic, [this](std::string_view, std::span<const uint8_t> p) { offer(p); });
        if (sub) {
            mqttSubscription_ = std::move(*sub);
        } else {
            log::Error("Unable to subscribe to mqtt topic: ", topic,
                       ", Error: ", sub.error().message());
        }
        if (service != nullptr) {
            std::weak_ptr<ModifierCell> cell = modifier_;
            service->Export(kObjectPath, kInterface,
                            dbus::Methods().add("SetPvCurrentModifier", [cell](uint64_t v) {
                                auto c = cell.lock();
                                if (!c) return Error("the grid reader has stopped");
                                c->set(v);
                                return Error();
                            }));
        }
    }

    ~smartMeterHandler() override {
        // No callback runs once this returns, so nothing is handed over later.
        if (mqttSubscription_) mqttSubscription_->Unsubscribe();
        {
            std::lock_guard lock(handMutex_);
            closed_ = true;
            wake_.request_stop();
        }
        thread_.join();
    }

    types::MeasurementValues GetCurrentCons() override {
        types::MeasurementValues v;
        {
            std::unique_lock lock(mutex_);
            v = filters_.StepConsumption();
        }
        log::Debugf("currentCons: %+v", v);
        return v;
    }

    types::MeasurementValues GetCurrentProd() override {
        const uint64_t modifier = modifier_->get();
        types::MeasurementValues v;
        {
            std::unique_lock lock(mutex_);
            v = filters_.StepProduction(modifier);
        }
        log::Debugf("currentProd: %+v", v);
        return v;
    }

    types::MeterReading GetVoltage() const override {
        std::shared_lock lock(mutex_);
        return filters_.Voltage();
    }

    void ResetConsControlAlgorithm() override {
        std::unique_lock lock(mutex_);
        filters_.ResetConsumption();
    }

    void ResetControlAlgorithm() override {
        std::unique_lock lock(mutex_);
        filters_.ResetConsumption();
        filters_.ResetProduction();
    }

    void ResetProdControlAlgorithm() override {
        std::unique_lock lock(mutex_);
        filters_.ResetProduction();
    }

    Error SetPvCurrentModifier(uint64_t modifier) override {
        modifier_->set(modifier);
        return {};
    }

    // Before the first record the readings are zeros, not measurements: a
    // cycle must not raise a setpoint on them.
    bool SmartMeterStale() const override {
        std::shared_lock lock(mutex_);
        return !haveRecord_ || clock_.now() - lastRecord_ >= kStaleAfter;
    }

    types::Time LastRecordTime() const override {
        std::shared_lock lock(mutex_);
        return haveRecord_ ? lastRecord_ : types::Time{};
    }

private:
    // On the MQTT network thread, never waits: the message goes into the
    // one-slot mailbox, where a newer one replaces one the reader has not
    // taken yet (only the newest record of the grid connection matters).
    void offer(std::span<const uint8_t> payload) {
        std::optional<std::vector<uint8_t>> message(std::in_place, payload.begin(), payload.end());
        {
            std::lock_guard lock(handMutex_);
            if (closed_) return;
            slot_.swap(message);
            wake_.request_stop();
        }
        // A replaced message is freed outside the lock.
    }

    void run() {
        bool staleReported = false;
        while (true) {
            std::optional<std::vector<uint8_t>> message;
            if (!take(message, staleReported)) return;
            const bool stored = message && handle(*message);
            if (stored && staleReported) {
                staleReported = false;
                log::Info("Smart-meter records arrive again");
            } else if (!staleReported && silentTooLong()) {
                staleReported = true;
                // Records arriving meanwhile wait in the mailbox, the newest
                // replacing older ones.
                log::Warning(
                    "No smart-meter record for 10 s: setpoints are not raised until "
                    "records arrive again");
                (void)notifier_.Send(notification::Severity::Warning, kStaleKey,
                                     "no smart-meter record for 10 s");
            }
        }
    }

    // The waiting message, at once when there is one; otherwise waits for one
    // until the staleness is due (none then). False once closed.
    bool take(std::optional<std::vector<uint8_t>>& message, bool staleReported) {
        std::stop_source wake;
        {
            std::lock_guard lock(handMutex_);
            if (closed_) return false;
            if (slot_) {
                message.swap(slot_);
                return true;
            }
            wake_ = wake;
        }
        MonoTime deadline;
        {
            std::shared_lock lock(mutex_);
            deadline = staleReported ? clock_.now() + kIdleWait : lastRecord_ + kStaleAfter;
        }
        (void)clock_.sleepUntil(deadline, wake.get_token());
        std::lock_guard lock(handMutex_);
        if (closed_) return false;
        message.swap(slot_);
        return true;
    }

    bool silentTooLong() const {
        std::shared_lock lock(mutex_);
        return clock_.now() - lastRecord_ >= kStaleAfter;
    }

    // True when the message held a record of the grid connection.
    bool handle(const std::vector<uint8_t>& payload) {
        Result<Record> rec = ReadRecord(payload);
        if (!rec) {
            log::Error(rec.error().message());
            return false;
        }
        const Split split = SplitRecord(*rec);
        std::unique_lock lock(mutex_);
        filters_.Store(split);
        lastRecord_ = clock_.now();
        haveRecord_ = true;
        return true;
    }

    notification::Client& notifier_;
    const Clock& clock_;
    const std::shared_ptr<ModifierCell> modifier_;

    mutable std::shared_mutex mutex_;  // filters_, lastRecord_
    Filters filters_;
    MonoTime lastRecord_;  // of the last usable record, or of the start
    bool haveRecord_ = false;

    std::mutex handMutex_;  // the mailbox
    bool closed_ = false;
    std::optional<std::vector<uint8_t>> slot_;  // the newest message not yet taken
    std::stop_source wake_;                     // ends the reader's current wait

    std::unique_ptr<mqtt::Subscription> mqttSubscription_;
    std::jthread thread_;
};

}  // namespace

std::unique_ptr<types::GridConnection> NewGridConnection(mqtt::Client& mqtt, dbus::Service* service,
                                                         notification::Client& notifier,
                                                         const Clock& clock) {
    return std::make_unique<smartMeterHandler>(mqtt, service, notifier, clock);
}

}  // namespace kor::emobility::gridcurrent
