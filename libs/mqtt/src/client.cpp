#include "kor/mqtt/client.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "kor/log/log.hpp"

namespace kor::mqtt {

namespace {

constexpr int kKeepAliveSeconds = 10;
constexpr int kSubscribeQos = 2;
// Granted QoS in a SUBACK that means the broker refused the filter.
constexpr int kSubackFailure = 0x80;
// libmosquitto's default delay between attempts to connect again.
constexpr std::chrono::seconds kReconnectDelay{1};
// The longest single wait of the network loop; every request queued by
// another thread, and Close, wake it earlier.
constexpr int kLoopTimeoutMs = 1000;

Error publishError() { return Error("Failed to publish message"); }
Error subscribeError(const std::string& filter) {
    return Error("Subscription of topic '" + filter + "' failed");
}

// One Subscribe call's registration.
struct Record {
    Record(std::string f, Callback cb) : filter(std::move(f)), callback(std::move(cb)) {}
    const std::string filter;
    const Callback callback;
    bool live = true;  // guarded by Core::mu_
};

// The state shared by the client handle, its subscriptions and the network
// thread (which reaches it through libmosquitto's user-data pointer; the
// handle never outlives it).
//
// The network loop is ours rather than libmosquitto's (mosquitto_loop_start):
// its loop thread may sit in a blocking connect or reconnect for minutes and
// forgets a disconnect requested meanwhile, so a stop without force could
// wait for it without end and a forced one cancels the thread under our
// callbacks. Here every connection attempt is non-blocking, the pause between
// attempts ends on Close, and Close bounds the goodbye to a connected broker.
class Core {
public:
    explicit Core(const Options& options) : options_(options) {}
    ~Core() { close(); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    bool create(const std::string& clientId);
    bool connect(const std::string& host, int port);
    void close();

    Error publish(const std::string& topic, uint8_t qos, bool retain,
                  std::span<const uint8_t> payload);
    Error subscribe(const std::shared_ptr<Record>& rec);
    void unsubscribe(const std::shared_ptr<Record>& rec);

    bool onNetworkThread() const { return networkThread_.load() == std::this_thread::get_id(); }
    uint64_t connections() const { return connections_.load(); }

private:
    enum class SubState { Waiting, Done, Refused };
    using SteadyClock = std::chrono::steady_clock;

    // The network thread: libmosquitto's loop, and a new connection attempt
    // a while after each loss, until Close.
    void run(std::stop_token stop);
    // Waits the delay before the next connection attempt; false on Close. A
    // failed first connection is not repeated: it waits for Close.
    bool pause(std::stop_token stop);
    // After Close: a connected client sends the DISCONNECT that Close queued,
    // for as long as Close's bound allows.
    void sayGoodbye();
    // The part of Close that may run on the network thread itself.
    void beginClose();
    // Removes a live record from its filter; true when it was the filter's last.
    bool removeLocked(const std::shared_ptr<Record>& rec);
    // Ends every subscription (Close).
    void dropAll();
    // Lets every waiting Subscribe and publish see that Close began.
    void wakeWaiters() {
        cv_.notify_all();
        { std::lock_guard lock(reqMu_); }
        reqCv_.notify_all();
    }

    void onConnect(int rc);
    void onDisconnect();
    void onPublish(int mid);
    void onSubscribe(int mid, int qosCount, const int* granted);
    void onMessage(const mosquitto_message& msg);

    // Trampolines: libmosquitto is C, nothing may unwind into it.
    static Core& self(void* userdata) { return *static_cast<Core*>(userdata); }
    static void connectCb(mosquitto*, void* ud, int rc) noexcept {
        guard([&] { self(ud).onConnect(rc); });
    }
    static void disconnectCb(mosquitto*, void* ud, int) noexcept {
        guard([&] { self(ud).onDisconnect(); });
    }
    static void publishCb(mosquitto*, void* ud, int mid) noexcept {
        guard([&] { self(ud).onPublish(mid); });
    }
    static void subscribeCb(mosquitto*, void* ud, int mid, int n, const int* granted) noexcept {
        guard([&] { self(ud).onSubscribe(mid, n, granted); });
    }
    static void messageCb(mosquitto*, void* ud, const mosquitto_message* msg) noexcept {
        guard([&] { self(ud).onMessage(*msg); });
    }
    template <class F>
    static void guard(F&& f) noexcept {
        try {
            f();
        } catch (const std::exception& e) {
            log::Error(std::string("MQTT callback failed: ") + e.what());
        } catch (...) {
            log::Error("MQTT callback failed");
        }
    }

    const Options options_;
    // Destroyed by Close once the network thread has ended; from then on no
    // operation reaches it (each checks closing_ under the lock it calls
    // libmosquitto under, and Close takes both locks before destroying).
    mosquitto* mosq_ = nullptr;
    std::atomic<std::thread::id> networkThread_{};
    std::atomic<bool> closing_{false};

    // Table lock: filters, connection state, subscribe waiters, dispatch.
    // Requests that add or remove a broker subscription are sent under it, so
    // they reach the broker in the order of the count changes.
    std::mutex mu_;
    std::condition_variable cv_;
    // Live records per filter; a filter is present exactly while it has one,
    // and then the broker holds a subscription for it.
    std::unordered_map<std::string, std::vector<std::shared_ptr<Record>>> filters_;
    // Between a CONNACK that accepts and the loss of that connection. Written
    // under mu_; read without it where a glance is enough.
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> connections_{0};  // accepted connections, after connected_ is set
    bool everConnected_ = false;
    bool firstFailed_ = false;  // the first connection attempt ended without success
    std::unordered_map<int, SubState> pendingSubs_;
    const Record* running_ = nullptr;  // record whose callback runs now
    int runningWaiters_ = 0;
    std::vector<std::shared_ptr<Record>> batch_;  // network thread only
    std::condition_variable_any pauseCv_;         // on mu_; woken by Close only

    // Request lock: publish waiters. Held across mosquitto_publish so that an
    // acknowledgement arriving before the call returns finds its waiter.
    // Never held together with mu_.
    std::mutex reqMu_;
    std::condition_variable reqCv_;
    std::unordered_map<int, bool> pendingPubs_;  // message id -> acknowledged

    // Orders Close's disconnect against a new connection attempt, so that the
    // attempt either sees the stop or has a socket that the disconnect wakes.
    std::mutex connMu_;
    std::stop_source stop_;
    SteadyClock::time_point closeDeadline_{};  // set before stop_ is requested

    std::mutex closeMu_;
    bool closed_ = false;  // the handle is destroyed
    std::jthread thread_;
};

bool Core::create(const std::string& clientId) {
    mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        return false;
    }
    // Our own thread drives the loop: libmosquitto must not write from the
    // callers' threads (nor run callbacks there).
    mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_callback_set(mosq_, connectCb);
    mosquitto_disconnect_callback_set(mosq_, disconnectCb);
    mosquitto_publish_callback_set(mosq_, publishCb);
    mosquitto_subscribe_callback_set(mosq_, subscribeCb);
    mosquitto_message_callback_set(mosq_, messageCb);
    return true;
}

bool Core::connect(const std::string& host, int port) {
    // Non-blocking: a broker that takes no connection fails within the bound.
    if (mosquitto_connect_async(mosq_, host.c_str(), port, kKeepAliveSeconds) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    thread_ = std::jthread([this, stop = stop_.get_token()] { run(stop); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, options_.connectTimeout, [&] { return connected_ || firstFailed_; });
    return connected_;
}

void Core::run(std::stop_token stop) {
    networkThread_.store(std::this_thread::get_id());
    while (!stop.stop_requested()) {
        // Returns when the socket is ready, on every request queued by
        // another thread (libmosquitto's wake-up pipe), or after the timeout.
        const int rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0) {
            continue;
        }
        if (!pause(stop)) {
            break;
        }
        if (mosquitto_socket(mosq_) >= 0) {
            continue;  // the loop failed, the connection stands
        }
        std::lock_guard lock(connMu_);
        if (stop.stop_requested()) {
            break;
        }
        // A failure shows on the next round as a missing socket. An attempt
        // that gets no CONNACK is dropped by libmosquitto after the keep-alive.
        mosquitto_reconnect_async(mosq_);
    }
    sayGoodbye();
}

bool Core::pause(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!everConnected_) {
        firstFailed_ = true;
        cv_.notify_all();
        pauseCv_.wait(lock, stop, [] { return false; });
        return false;
    }
    return !pauseCv_.wait_for(lock, stop, kReconnectDelay, [] { return false; }) &&
           !stop.stop_requested();
}

void Core::sayGoodbye() {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(closeDeadline_ - SteadyClock::now());
        if (!connected_ || left.count() <= 0 || mosquitto_socket(mosq_) < 0) {
            return;
        }
        const auto timeout = std::min<std::chrono::milliseconds::rep>(left.count(), kLoopTimeoutMs);
        mosquitto_loop(mosq_, static_cast<int>(timeout), 1);
    }
}

void Core::beginClose() {
    if (closing_.exchange(true)) {
        return;
    }
    closeDeadline_ = SteadyClock::now() + options_.closeTimeout;
    dropAll();
    wakeWaiters();
    std::lock_guard lock(connMu_);
    stop_.request_stop();
    if (mosq_ != nullptr) {
        // Queues a DISCONNECT if there is a socket, and thereby wakes the
        // loop; without a socket the loop is not waiting on one.
        mosquitto_disconnect(mosq_);
    }
}

void Core::close() {
    if (onNetworkThread()) {
        // The network thread cannot wait for itself: start the close and
        // leave the join to the owner's destructor.
        beginClose();
        return;
    }
    std::lock_guard closeLock(closeMu_);
    if (closed_) {
        return;
    }
    beginClose();
    if (thread_.joinable()) {
        thread_.join();
    }
    // A later thread may get the same id.
    networkThread_.store(std::thread::id());
    {
        std::lock_guard lock(mu_);
        connected_ = false;
    }
    // Every operation that passed its closing_ check has left libmosquitto
    // once each lock has been taken here.
    { std::lock_guard lock(reqMu_); }
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
    closed_ = true;
}

Error Core::publish(const std::string& topic, uint8_t qos, bool retain,
                    std::span<const uint8_t> payload) {
    const auto len = static_cast<int>(payload.size());
    const void* data = payload.empty() ? nullptr : payload.data();
    if (payload.size() > static_cast<size_t>(MQTT_MAX_PAYLOAD)) {
        return publishError();
    }
    if (qos > 0 && onNetworkThread()) {
        // Its acknowledgement could only be handled by this very thread.
        return publishError();
    }
    std::unique_lock lock(reqMu_);
    // Without a connection libmosquitto would keep an acknowledged message
    // and send it after the next one: a failed publish would arrive later.
    if (closing_ || !connected_) {
        return publishError();
    }
    if (qos == 0) {
        return mosquitto_publish(mosq_, nullptr, topic.c_str(), len, data, 0, retain) ==
                       MOSQ_ERR_SUCCESS
                   ? Error::none()
                   : publishError();
    }
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), len, data, qos, retain) != MOSQ_ERR_SUCCESS) {
        return publishError();
    }
    pendingPubs_.try_emplace(mid, false);
    const bool acked = reqCv_.wait_for(lock, options_.ackTimeout, [&] {
        return pendingPubs_.at(mid) || closing_;
    }) && pendingPubs_.at(mid);
    pendingPubs_.erase(mid);
    return acked ? Error::none() : publishError();
}

void Core::dropAll() {
    decltype(filters_) dropped;  // callbacks (and what they hold) go outside the lock
    {
        std::lock_guard lock(mu_);
        for (auto& [filter, recs] : filters_) {
            for (auto& r : recs) r->live = false;
        }
        dropped.swap(filters_);
    }
}

bool Core::removeLocked(const std::shared_ptr<Record>& rec) {
    rec->live = false;
    auto it = filters_.find(rec->filter);
    if (it == filters_.end()) {
        return false;
    }
    auto& recs = it->second;
    std::erase(recs, rec);
    if (!recs.empty()) {
        return false;
    }
    filters_.erase(it);
    return true;
}

Error Core::subscribe(const std::shared_ptr<Record>& rec) {
    const std::string& filter = rec->filter;
    std::unique_lock lock(mu_);
    if (closing_) {
        return subscribeError(filter);
    }
    auto& recs = filters_[filter];
    recs.push_back(rec);
    if (recs.size() > 1) {
        return Error::none();
    }
    int mid = 0;
    if (onNetworkThread() ||
        mosquitto_subscribe(mosq_, &mid, filter.c_str(), kSubscribeQos) != MOSQ_ERR_SUCCESS) {
        removeLocked(rec);
        return subscribeError(filter);
    }
    pendingSubs_[mid] = SubState::Waiting;
    // A request lost with a dropped connection counts as done: the filter is
    // counted, so the next connect callback subscribes it again. Not so when
    // the drop is Close's own: there is no next connection.
    const bool answered = cv_.wait_for(lock, options_.ackTimeout, [&] {
        return pendingSubs_.at(mid) != SubState::Waiting || closing_;
    });
    const SubState state = pendingSubs_.at(mid);
    pendingSubs_.erase(mid);
    if (!answered || state != SubState::Done || closing_) {
        if (rec->live && removeLocked(rec) && !closing_) {
            // The broker may still take the request late.
            mosquitto_unsubscribe(mosq_, nullptr, filter.c_str());
        }
        // Messages of a filter that others share reach the record while it
        // waits: a callback that runs now must end before the caller may
        // free what it uses.
        ++runningWaiters_;
        cv_.wait(lock, [&] { return running_ != rec.get(); });
        --runningWaiters_;
        return subscribeError(filter);
    }
    lock.unlock();
    log::Debug("Subscribed on topic: " + filter);
    return Error::none();
}

void Core::unsubscribe(const std::shared_ptr<Record>& rec) {
    std::unique_lock lock(mu_);
    if (!rec->live) {
        return;
    }
    if (removeLocked(rec) && !closing_) {
        mosquitto_unsubscribe(mosq_, nullptr, rec->filter.c_str());
    }
    // Let a callback of this record that runs now finish, so that the owner
    // may go once this returns; inside that callback there is nothing to wait
    // for.
    if (!onNetworkThread()) {
        ++runningWaiters_;
        cv_.wait(lock, [&] { return running_ != rec.get(); });
        --runningWaiters_;
    }
}

void Core::onConnect(int rc) {
    std::unique_lock lock(mu_);
    if (rc != 0) {
        // Refused by the broker; the disconnect callback follows.
        if (!everConnected_) {
            firstFailed_ = true;
            cv_.notify_all();
        }
        return;
    }
    if (closing_) {
        return;  // Close has queued the DISCONNECT for this connection
    }
    // The session is clean: restore every counted filter.
    std::vector<std::string> restored;
    for (const auto& [filter, recs] : filters_) {
        if (mosquitto_subscribe(mosq_, nullptr, filter.c_str(), kSubscribeQos) ==
            MOSQ_ERR_SUCCESS) {
            restored.push_back(filter);
        }
    }
    connected_ = true;
    connections_.fetch_add(1);
    everConnected_ = true;
    lock.unlock();
    cv_.notify_all();
    log::Debug("MQTT connection established");
    for (const auto& filter : restored) {
        log::Debug("Subscribed on topic: " + filter);
    }
}

void Core::onDisconnect() {
    bool was = false;
    {
        std::lock_guard lock(mu_);
        was = connected_;
        connected_ = false;
        firstFailed_ = !everConnected_;
        for (auto& [mid, state] : pendingSubs_) {
            if (state == SubState::Waiting) {
                state = SubState::Done;
            }
        }
    }
    cv_.notify_all();
    // A failed attempt to reconnect is no news.
    if (was) {
        if (closing_) {
            log::Debug("MQTT connection closed");
        } else {
            log::Warning("MQTT connection lost");
        }
    }
}

void Core::onPublish(int mid) {
    std::lock_guard lock(reqMu_);
    auto it = pendingPubs_.find(mid);
    if (it != pendingPubs_.end()) {
        it->second = true;
        reqCv_.notify_all();
    }
}

void Core::onSubscribe(int mid, int qosCount, const int* granted) {
    std::lock_guard lock(mu_);
    auto it = pendingSubs_.find(mid);
    if (it != pendingSubs_.end()) {
        const bool refused = qosCount >= 1 && granted != nullptr && granted[0] == kSubackFailure;
        it->second = refused ? SubState::Refused : SubState::Done;
        cv_.notify_all();
    }
}

void Core::onMessage(const mosquitto_message& msg) {
    {
        std::lock_guard lock(mu_);
        for (const auto& [filter, recs] : filters_) {
            bool match = false;
            if (mosquitto_topic_matches_sub(filter.c_str(), msg.topic, &match) ==
                    MOSQ_ERR_SUCCESS &&
                match) {
                batch_.insert(batch_.end(), recs.begin(), recs.end());
            }
        }
    }
    if (batch_.empty()) {
        return;
    }
    const std::string_view topic(msg.topic);
    const std::span<const uint8_t> payload(
        msg.payloadlen > 0 ? static_cast<const uint8_t*>(msg.payload) : nullptr,
        msg.payloadlen > 0 ? static_cast<size_t>(msg.payloadlen) : 0);
    for (const auto& rec : batch_) {
        {
            std::lock_guard lock(mu_);
            if (!rec->live) {
                continue;  // unsubscribed by an earlier callback
            }
            running_ = rec.get();
        }
        try {
            rec->callback(topic, payload);
        } catch (const std::exception& e) {
            log::Error(std::string("MQTT callback for topic ") + msg.topic +
                       " failed: " + e.what());
        } catch (...) {
            log::Error(std::string("MQTT callback for topic ") + msg.topic + " failed");
        }
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            running_ = nullptr;
            wake = runningWaiters_ > 0;
        }
        if (wake) {
            cv_.notify_all();
        }
    }
    batch_.clear();
}

class SubscriptionImpl final : public Subscription {
public:
    SubscriptionImpl(std::weak_ptr<Core> core, std::shared_ptr<Record> rec)
        : core_(std::move(core)), rec_(std::move(rec)) {}
    ~SubscriptionImpl() override { SubscriptionImpl::Unsubscribe(); }

    void Unsubscribe() override {
        if (auto core = core_.lock()) {
            core->unsubscribe(rec_);
        }
    }

private:
    std::weak_ptr<Core> core_;
    std::shared_ptr<Record> rec_;
};

class ClientImpl final : public Client {
public:
    explicit ClientImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~ClientImpl() override {
        if (core_->onNetworkThread()) {
            // The handle would be freed under the callback that runs now.
            log::Panic("MQTT client destroyed inside one of its own callbacks");
        }
        core_->close();
    }

    void Close() override { core_->close(); }

    Error PublishEmpty(const std::string& topic, uint8_t qos, bool retain) override {
        return core_->publish(topic, qos, retain, {});
    }
    Error PublishRaw(const std::string& topic, uint8_t qos, bool retain,
                     std::span<const uint8_t> payload) override {
        return core_->publish(topic, qos, retain, payload);
    }
    Result<std::unique_ptr<Subscription>> Subscribe(const std::string& filter,
                                                    Callback callback) override {
        auto rec = std::make_shared<Record>(filter, std::move(callback));
        if (auto err = core_->subscribe(rec)) {
            return err;
        }
        return std::unique_ptr<Subscription>(std::make_unique<SubscriptionImpl>(core_, rec));
    }
    uint64_t ConnectionCount() const override { return core_->connections(); }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Client> NewClient(const std::string& host, int port, const std::string& clientId,
                                  const Options& options) {
    static std::once_flag libInit;
    std::call_once(libInit, [] { mosquitto_lib_init(); });

    auto core = std::make_shared<Core>(options);
    if (!core->create(clientId) || !core->connect(host, port)) {
        log::Errorf("Unable to connect to MQTT broker %s:%d", host, port);
        core->close();
        return nullptr;
    }
    return std::make_unique<ClientImpl>(std::move(core));
}

}  // namespace kor::mqtt
