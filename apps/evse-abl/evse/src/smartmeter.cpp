/*
 * Keeps the latest three phase voltages of the smart-meter record and owns the one process-wide
 * MQTT listener that feeds them. HandleMessage decodes each payload, picks the smart-meter record
 * and stores its three voltages in one locked step, so getVoltages never returns a mix of two
 * messages. NewSmartMeterInstance replaces any earlier listener, subscribes with a callback that
 * shares ownership of the new meter, and only then hands meter, client and subscription to the
 * instance under its lock. DeleteSmartMeterInstance takes them out under that lock and closes the
 * client after releasing it; SmartMeterInstance returns null before the first New and after
 * Delete.
 */
#include "kor/evseabl/evse/smartmeter.hpp"

#include "kor/gdr/gdr.hpp"
#include "kor/gdr/smartmeter.hpp"
#include "kor/log/log.hpp"

namespace kor::evseabl::evse {

namespace sm = kor::gdr::smartmeter;

std::array<std::uint64_t, 3> SmartMeter::getVoltages() const {
    std::lock_guard lock(mutex_);
    return voltages_;
}

void SmartMeter::setVoltages(std::uint64_t l1, std::uint64_t l2, std::uint64_t l3) {
    std::lock_guard lock(mutex_);
    voltages_ = {l1, l2, l3};
}

// The topic is ignored; every failure below logs and returns, leaving the voltages stored before
// untouched.
void SmartMeter::HandleMessage(std::string_view, std::span<const std::uint8_t> payload) {
    gdr::GDRs msg;
    if (auto err = msg.Decode(payload)) {
        log::Error(err.message());
        return;
    }
    auto it = msg.gdrs.find(std::string(sm::EntryKey));
    if (it == msg.gdrs.end() || !it->second) {
        log::Error("smart-meter gdrs not found");
        return;
    }
    // A phase absent from the record reads 0: a record with only L1 and L2 stores {l1, l2, 0}.
    std::array<std::uint64_t, 3> v{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = it->second->values.find(sm::Voltages[i]);
        v[i] = value == it->second->values.end() ? 0 : value->second;
    }
    setVoltages(v[0], v[1], v[2]);
}

namespace {

// The program's listener with its client. Set at start-up before the
// registry polls and cleared after it stopped; the lock makes that order a
// convenience rather than a requirement.
struct Instance {
    std::mutex mutex;
    std::shared_ptr<SmartMeter> meter;
    std::unique_ptr<mqtt::Client> client;
    std::unique_ptr<mqtt::Subscription> subscription;
};

Instance& instance() {
    static Instance i;
    return i;
}

}  // namespace

// The meter is created even when the client cannot be, so callers still get a meter that reads
// zeros.
void NewSmartMeterInstance(const std::string& host, int port, const mqtt::Options& options) {
    DeleteSmartMeterInstance();
    auto meter = std::make_shared<SmartMeter>();
    auto client = mqtt::NewClient(host, port, kSmartMeterClientId, options);
    std::unique_ptr<mqtt::Subscription> subscription;
    if (client) {
        // The callback holds its own shared_ptr to the meter, so resetting i.meter cannot destroy
        // the meter while the callback object exists.
        auto sub = client->Subscribe(
            std::string(sm::ValuesTopic),
            [meter](std::string_view topic, std::span<const std::uint8_t> payload) {
                meter->HandleMessage(topic, payload);
            });
        // A failed subscription is only logged; the client is kept.
        if (sub) {
            subscription = std::move(sub.value());
        } else {
            log::Errorf("Unable to subscribe to MQTT topic: %s", sm::ValuesTopic);
        }
    }
    Instance& i = instance();
    std::lock_guard lock(i.mutex);
    i.meter = std::move(meter);
    i.client = std::move(client);
    i.subscription = std::move(subscription);
}

void DeleteSmartMeterInstance() {
    Instance& i = instance();
    std::unique_ptr<mqtt::Client> client;
    std::unique_ptr<mqtt::Subscription> subscription;
    {
        // Moving out under the lock lets Close run unlocked; on return the subscription is
        // destroyed before the client.
        std::lock_guard lock(i.mutex);
        client = std::move(i.client);
        subscription = std::move(i.subscription);
        i.meter.reset();
    }
    // The subscription ends with the client.
    if (client) {
        client->Close();
    }
}

std::shared_ptr<SmartMeter> SmartMeterInstance() {
    Instance& i = instance();
    std::lock_guard lock(i.mutex);
    return i.meter;
}

}  // namespace kor::evseabl::evse
