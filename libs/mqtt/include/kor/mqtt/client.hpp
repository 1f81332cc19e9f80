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

    // Disconnects and stops the network thread. The wait for the broker ends
    // within Options::closeTimeout whatever the broker does: a connected
    // client sends DISCONNECT if it can in that time; one without a connection
    // (broker down, refusing, or not answering) stops at once. A callback that
    // runs at that moment is let finish, so callbacks must not block. No
    // callback runs once Close has returned. A second call does nothing.
    // Called from inside a callback it only starts the close; destroying the
    // client completes it.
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
    // Fails at once, and leaves nothing queued, while the client knows that it
    // has no connection (from the loss until the broker accepts it again).
    // With qos above 0 it returns once the broker has acknowledged the message
    // (PUBACK, PUBCOMP), or with an error after Options::ackTimeout. That
    // error is no proof of non-delivery: libmosquitto keeps a message it has
    // taken until it is acknowledged and sends it again after a reconnection,
    // also after the wait has given up (a connection lost while it waited, or
    // lost before the client noticed), and a broker that answers late or
    // whose answer is lost may have delivered it already. A caller that
    // retries after such an error may publish the message twice. An
    // acknowledged publish must not be started from a callback.
    virtual Error PublishRaw(const std::string& topic, uint8_t qos, bool retain,
                             std::span<const uint8_t> payload) = 0;
    // Registers the callback for the filter (wildcards allowed). The first
    // subscription of a filter subscribes at the broker with QoS 2 and waits
    // for its acknowledgement, so it must not be started from a callback;
    // further subscriptions of a counted filter only register.
    [[nodiscard]] virtual Result<std::unique_ptr<Subscription>> Subscribe(const std::string& filter,
                                                                          Callback callback) = 0;
    // How many connections the broker has accepted so far: 1 once NewClient
    // has returned, one more after each repaired loss. The broker may have
    // lost its retained messages meanwhile (a restart without persistence), so
    // a publisher of retained state compares this with the count it saw when
    // it last published. Never blocks.
    virtual uint64_t ConnectionCount() const = 0;
};

// Bounds of the waits on the broker; the defaults suit the device, tests
// shorten them.
struct Options {
    std::chrono::milliseconds connectTimeout{10'000};  // first connection
    std::chrono::milliseconds ackTimeout{10'000};      // SUBACK, PUBACK, PUBCOMP
    std::chrono::milliseconds closeTimeout{10'000};    // Close, whatever the broker does
};

// Connects to the broker (clean session, keep-alive 10 s) and returns the
// client once the broker has accepted the connection; null when it cannot be
// reached or does not accept in time (logged); that first attempt is not
// repeated. Later losses of the connection are repaired by the client itself
// (a new attempt a second after each failed one; an attempt without CONNACK is
// given up after the keep-alive), with every filter subscribed again.
std::unique_ptr<Client> NewClient(const std::string& host, int port, const std::string& clientId,
                                  const Options& options = {});

}  // namespace kor::mqtt
