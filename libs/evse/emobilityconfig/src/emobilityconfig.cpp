#include "kor/evse/emobilityconfig/emobilityconfig.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"

namespace kor::evse::emobilityconfig {
namespace {

// Hands the values of one topic to its receivers on a thread of its own, so
// that the MQTT network thread never waits for a receiver.
template <class T>
class FanOut {
public:
    FanOut() : thread_([this](std::stop_token stop) { run(stop); }) {}
    ~FanOut() { close(); }
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    // Queues the value without waiting; false when the queue is full.
    bool offer(T value) {
        {
            std::lock_guard lock(queueMutex_);
            if (queue_.size() >= kInputQueueCapacity) return false;
            queue_.push_back(std::move(value));
        }
        queued_.notify_one();
        return true;
    }

    void add(std::shared_ptr<Receiver<T>> r) {
        if (!r) return;
        std::lock_guard lock(receiversMutex_);
        if (std::find(receivers_.begin(), receivers_.end(), r) == receivers_.end()) {
            receivers_.push_back(std::move(r));
        }
    }

    // Waits at most for the delivery round in progress, whose receivers do
    // not wait.
    void remove(const std::shared_ptr<Receiver<T>>& r) {
        std::lock_guard lock(receiversMutex_);
        std::erase(receivers_, r);
    }

    // Ends the thread; values still queued are dropped.
    void close() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

private:
    void run(std::stop_token stop) {
        for (;;) {
            T value;
            {
                std::unique_lock lock(queueMutex_);
                if (!queued_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
                value = std::move(queue_.front());
                queue_.pop_front();
            }
            // Held for the round, so that a receiver removed is not called
            // afterwards.
            std::lock_guard lock(receiversMutex_);
            for (const auto& r : receivers_) {
                try {
                    r->Deliver(value);
                } catch (const std::exception& e) {
                    log::Error("Handing e-mobility config to a subscriber failed: ", e.what());
                }
            }
        }
    }

    std::mutex queueMutex_;
    std::condition_variable_any queued_;
    std::deque<T> queue_;
    std::mutex receiversMutex_;
    std::vector<std::shared_ptr<Receiver<T>>> receivers_;
    std::jthread thread_;  // last: starts once the members above exist
};

// The last value of one topic, read from any thread.
template <class T>
class LastValue {
public:
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(const T& v) {
        std::lock_guard lock(mutex_);
        value_ = v;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// What differs between the two topics.
template <class T>
struct Topic;
template <>
struct Topic<types::ChargeMode> {
    static constexpr const char* name = kChargeModeTopic;
    static constexpr const char* unmarshalError =
        "Unmarshal of e-mobility charge mode config failed: %v";
    static constexpr const char* queueFull =
        "Unable to transmit new charge mode config to subscribers";
};
template <>
struct Topic<types::OverloadProtection> {
    static constexpr const char* name = kOverloadProtectionTopic;
    static constexpr const char* unmarshalError =
        "Unmarshal of e-mobility overload protection config failed: %v";
    static constexpr const char* queueFull =
        "Unable to transmit new overload protection config to subscribers";
};

// One topic: its subscription, last value and fan-out.
template <class T>
class Channel {
public:
    void subscribe(mqtt::Client& client) {
        auto sub = client.Subscribe(
            Topic<T>::name,
            [this](std::string_view, std::span<const uint8_t> payload) { receive(payload); });
        if (!sub) {
            log::Errorf("Unable to subscribe to MQTT topic: %s", Topic<T>::name);
            return;
        }
        subscription_ = std::move(sub).value();
    }

    void unsubscribe() {
        if (subscription_) {
            subscription_->Unsubscribe();
            subscription_.reset();
        }
    }
    void closeFanOut() { fanOut_.close(); }

    T last() const { return last_.get(); }
    void add(std::shared_ptr<Receiver<T>> r) { fanOut_.add(std::move(r)); }
    void remove(const std::shared_ptr<Receiver<T>>& r) { fanOut_.remove(r); }

private:
    // On the MQTT network thread: never waits.
    void receive(std::span<const uint8_t> payload) {
        T value{};
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (Error err = types::Unmarshal(text, value)) {
            log::Errorf(Topic<T>::unmarshalError, err);
            return;
        }
        last_.set(value);
        if (!fanOut_.offer(std::move(value))) {
            log::Warning(Topic<T>::queueFull);
        }
    }

    LastValue<T> last_;
    FanOut<T> fanOut_;
    std::unique_ptr<mqtt::Subscription> subscription_;
};

class EmobilityConfig final : public Handler {
public:
    explicit EmobilityConfig(mqtt::Client& client) {
        chargeMode_.subscribe(client);
        op_.subscribe(client);
    }
    // The subscriptions first, so that no callback offers to a closed fan-out.
    ~EmobilityConfig() override {
        chargeMode_.unsubscribe();
        op_.unsubscribe();
        chargeMode_.closeFanOut();
        op_.closeFanOut();
    }

    types::ChargeMode GetChargeModeConfig() const override { return chargeMode_.last(); }
    types::OverloadProtection GetOverloadProtectionConfig() const override { return op_.last(); }

    void RegisterChargeMode(std::shared_ptr<ChargeModeReceiver> r) override {
        chargeMode_.add(std::move(r));
    }
    void RegisterOverloadProtection(std::shared_ptr<OverloadProtectionReceiver> r) override {
        op_.add(std::move(r));
    }
    void UnregisterChargeMode(const std::shared_ptr<ChargeModeReceiver>& r) override {
        chargeMode_.remove(r);
    }
    void UnregisterOverloadProtection(
        const std::shared_ptr<OverloadProtectionReceiver>& r) override {
        op_.remove(r);
    }

private:
    Channel<types::ChargeMode> chargeMode_;
    Channel<types::OverloadProtection> op_;
};

}  // namespace

std::unique_ptr<Handler> NewEmobilityConfigHandler(mqtt::Client& client) {
    return std::make_unique<EmobilityConfig>(client);
}

}  // namespace kor::evse::emobilityconfig
