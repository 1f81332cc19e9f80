#pragma once

// The charging controller's settings as the wallbox driver sees them: the
// listener subscribes to the controller's retained charge-mode and
// overload-protection topics, keeps the last value of each, and hands every
// new value to the receivers registered for it.
//
// Hand-over: each topic has a fan-out thread fed by an input queue of 10
// values (the MQTT callback never waits; a value that finds the queue full
// is not handed on, with a warning). The fan-out delivers each value to every
// registered receiver and never waits for a receiver to take it: a Mailbox
// keeps only the latest value, so a receiver that is slow, or that waits for
// a lock held by the thread unregistering it, holds up nobody.
//
// A wallbox's listener thread:
//
//   auto box = std::make_shared<emobilityconfig::OverloadProtectionMailbox>();
//   handler.RegisterOverloadProtection(box);
//   while (auto op = box->Take(stop)) { apply(*op); }  // until stop is requested
//   ...
//   handler.UnregisterOverloadProtection(box);  // from any thread, never blocks

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "kor/evse/types/types.hpp"

namespace kor::mqtt {
class Client;
}

namespace kor::evse::emobilityconfig {

inline constexpr const char* kChargeModeTopic = "json/local/config/e-mobility/chargemode";
inline constexpr const char* kOverloadProtectionTopic = "json/local/config/e-mobility/op";

// Capacity of each fan-out's input queue.
inline constexpr std::size_t kInputQueueCapacity = 10;

// Where a fan-out delivers values. Deliver runs on the fan-out thread, one
// value after another, and must return promptly: it must not wait for the
// receiver's owner or take a lock that the owner may hold while it
// unregisters.
template <class T>
class Receiver {
public:
    virtual ~Receiver() = default;
    virtual void Deliver(const T& value) = 0;
};

// A one-value mailbox: Deliver replaces the value not yet taken, so the owner
// always sees the latest settings and never a backlog.
template <class T>
class Mailbox final : public Receiver<T> {
public:
    void Deliver(const T& value) override {
        {
            std::lock_guard lock(mutex_);
            slot_ = value;
        }
        changed_.notify_all();
    }

    // Waits for a value not yet taken and takes it; nothing once stop is
    // requested, even when a value is waiting.
    std::optional<T> Take(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [this] { return slot_.has_value(); });
        if (stop.stop_requested()) return std::nullopt;
        return takeLocked();
    }

    // Takes the value not yet taken, if any, without waiting.
    std::optional<T> TryTake() {
        std::lock_guard lock(mutex_);
        return takeLocked();
    }

private:
    std::optional<T> takeLocked() {
        std::optional<T> v = std::move(slot_);
        slot_.reset();
        return v;
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<T> slot_;
};

using ChargeModeReceiver = Receiver<types::ChargeMode>;
using OverloadProtectionReceiver = Receiver<types::OverloadProtection>;
using ChargeModeMailbox = Mailbox<types::ChargeMode>;
using OverloadProtectionMailbox = Mailbox<types::OverloadProtection>;

// The settings listener. Every operation may be called from any thread.
// Destroying it releases the subscriptions, then ends both fan-outs (values
// still queued are dropped); receivers still registered get nothing more.
class Handler {
public:
    virtual ~Handler() = default;

    // The last value decoded; the zero value until the first one arrived.
    virtual types::ChargeMode GetChargeModeConfig() const = 0;
    virtual types::OverloadProtection GetOverloadProtectionConfig() const = 0;

    // Adds a receiver to the topic's fan-out; it gets the values that arrive
    // from now on. Registering a receiver twice has no further effect. The
    // fan-out keeps the receiver alive while it is registered.
    virtual void RegisterChargeMode(std::shared_ptr<ChargeModeReceiver> receiver) = 0;
    virtual void RegisterOverloadProtection(
        std::shared_ptr<OverloadProtectionReceiver> receiver) = 0;
    // Removes it; once this returns, Deliver is not called on it again. Never
    // waits for a receiver.
    virtual void UnregisterChargeMode(const std::shared_ptr<ChargeModeReceiver>& receiver) = 0;
    virtual void UnregisterOverloadProtection(
        const std::shared_ptr<OverloadProtectionReceiver>& receiver) = 0;
};

// Starts both fan-outs and subscribes both topics on the client, which must
// outlive the handler. A failed subscription is logged ("Unable to subscribe
// to MQTT topic: %s") and that topic is then never received; the handler is
// returned all the same.
std::unique_ptr<Handler> NewEmobilityConfigHandler(mqtt::Client& client);

}  // namespace kor::evse::emobilityconfig
