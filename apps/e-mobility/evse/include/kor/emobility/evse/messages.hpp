#pragma once

// The EVSE message handler: turns the drivers' description messages into
// EVSE records and their value messages into measurements, states and
// vehicle limits, on a thread of its own, and decides when a new charging
// process begins at an EVSE.
//
// The MQTT network thread never waits here: it leaves each message in a slot
// per topic, where a newer message replaces an older one not yet handled (a
// driver's description lists all its EVSEs, its values repeat every second).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kor/emobility/evse/queue.hpp"
#include "kor/emobility/evse/registry.hpp"
#include "kor/mqtt/client.hpp"

namespace kor::emobility::evse {

inline constexpr const char* kConfigTopicFilter = "gdr/local/config/+/evse";
inline constexpr const char* kValuesTopicFilter = "gdr/local/values/+/evse";

// The latest payload per topic, in the order the topics first arrived.
class LatestPerTopic {
public:
    // Topics with a message waiting beyond this many are dropped (logged);
    // only a misbehaving publisher reaches it.
    static constexpr std::size_t kMaxTopics = 64;

    // False when the message was dropped.
    bool Put(std::string_view topic, std::span<const uint8_t> payload);
    std::optional<std::pair<std::string, std::vector<uint8_t>>> Take();
    bool Empty() const { return pending_.empty(); }

private:
    std::vector<std::pair<std::string, std::vector<uint8_t>>> pending_;
};

class MqttHandler {
public:
    MqttHandler(mqtt::Client& mqtt, NewChargingQueue& queue, Map& evses, PrioList& prio,
                PausedList& paused);
    // Releases both subscriptions first, so that no callback runs while the
    // thread ends.
    ~MqttHandler();
    MqttHandler(const MqttHandler&) = delete;
    MqttHandler& operator=(const MqttHandler&) = delete;

    // The work of the handler's thread; public for tests that feed messages
    // without a broker.
    void HandleGCRs(const std::string& topic, std::span<const uint8_t> payload);
    void HandleGDRs(std::span<const uint8_t> payload);

private:
    void run(std::stop_token stop);
    void triggerProbing(const RecordPtr& evse, types::State newState,
                        std::optional<uint64_t> hwImax, std::optional<uint64_t> min,
                        std::optional<uint64_t> max);
    void startChargingProcess(const RecordPtr& evse,
                              const std::optional<types::EvParameters>& params);

    mqtt::Client& mqtt_;
    NewChargingQueue& newCharging_;
    Map& evses_;
    PrioList& prio_;
    PausedList& paused_;

    std::mutex inboxMutex_;
    std::condition_variable_any inboxReady_;
    LatestPerTopic gcrs_;
    LatestPerTopic gdrs_;

    std::jthread thread_;
    std::vector<std::unique_ptr<mqtt::Subscription>> subs_;
};

}  // namespace kor::emobility::evse
