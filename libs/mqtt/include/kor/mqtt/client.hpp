#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kor/base/error.hpp"

namespace kor::mqtt {

// Receives one message: the topic it was published on (not the filter) and
// its payload. Runs on the client's network thread; both views are valid only
// during the call, so copy what must outlive it. Callbacks of one client run
// one after another: a callback that blocks stops the client's traffic.
using Callback = std::function<void(std::string_view topic, std::span<const uint8_t> payload)>;

// Any message that can encode itself (the bus messages do).
template <class M>
concept Encodable = requires(const M& m) {
    { m.Encode() } -> std::convertible_to<std::vector<uint8_t>>;
};

// One subscription of a topic filter. Unsubscribing (or destroying the handle)
// removes it; once that has returned on a thread other than the network
// thread, its callback does not run again. Unsubscribe may be called from
// inside a callback.
class Subscription {
public:
    virtual ~Subscription() = default;
    virtual void Unsubscribe() = 0;
};

// One connection to the broker. Every operation may be called from any
// thread; operations after Close fail (or, for Close, do nothing).
class Client {
public:
    virtual ~Client() = default;

    // Disconnects and stops the network thread; no callback runs once it has
    // returned. A second call does nothing.
    virtual void Close() = 0;

    // Publishes the encoded message as PublishRaw does.
    template <Encodable M>
    Error Publish(const std::string& topic, uint8_t qos, bool retain, const M& message) {
        const std::vector<uint8_t> bytes = message.Encode();
        return PublishRaw(topic, qos, retain, bytes);
    }
    // A zero-length payload; with retain set it clears the topic's retained
    // message at the broker.
    virtual Error PublishEmpty(const std::string& topic, uint8_t qos, bool retain) = 0;
    // With qos above 0 it returns once the broker has acknowledged the message
    // (PUBACK, PUBCOMP), or with an error when that does not happen in time.
    // An acknowledged publish must not be started from a callback.
    virtual Error PublishRaw(const std::string& topic, uint8_t qos, bool retain,
                             std::span<const uint8_t> payload) = 0;
    // Registers the callback for the filter (wildcards allowed). The first
    // subscription of a filter subscribes at the broker with QoS 2 and waits
    // for its acknowledgement, so it must not be started from a callback;
    // further subscriptions of a counted filter only register.
    [[nodiscard]] virtual Result<std::unique_ptr<Subscription>> Subscribe(const std::string& filter,
                                                                          Callback callback) = 0;
};

// Bounds of the waits on the broker; the defaults suit the device, tests
// shorten them.
struct Options {
    std::chrono::milliseconds connectTimeout{10'000};  // first connection
    std::chrono::milliseconds ackTimeout{10'000};      // SUBACK, PUBACK, PUBCOMP
    std::chrono::milliseconds closeTimeout{10'000};    // orderly disconnect
};

// Connects to the broker (clean session, keep-alive 10 s) and returns the
// client once the broker has accepted the connection; null when it cannot be
// reached or does not accept in time (logged). Later losses of the connection
// are repaired by the client itself, with every filter subscribed again.
std::unique_ptr<Client> NewClient(const std::string& host, int port, const std::string& clientId,
                                  const Options& options = {});

}  // namespace kor::mqtt
