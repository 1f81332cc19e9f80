#include "kor/mqtt/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kor/log/log.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;

// Short bounds keep the failure cases fast; acknowledgements on loopback take
// microseconds, so these leave ample room even under the sanitizers.
Options testOptions() {
    Options o;
    o.connectTimeout = 5s;
    o.ackTimeout = 5s;
    o.closeTimeout = 5s;
    return o;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Collects what a callback receives and lets the test wait for it.
class Inbox {
public:
    Callback callback() {
        return [this](std::string_view topic, std::span<const uint8_t> payload) {
            std::lock_guard lock(mu_);
            msgs_.emplace_back(std::string(topic), std::string(payload.begin(), payload.end()));
            cv_.notify_all();
        };
    }
    bool waitCount(size_t n, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, bound, [&] { return msgs_.size() >= n; });
    }
    // Waits for a message on the topic and returns its payload.
    bool waitTopic(const std::string& topic, std::string* payload = nullptr,
                   std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, bound, [&] {
            for (const auto& [t, p] : msgs_) {
                if (t == topic) {
                    if (payload) *payload = p;
                    return true;
                }
            }
            return false;
        });
    }
    size_t count(const std::string& topic) {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& m : msgs_) n += m.first == topic;
        return n;
    }
    size_t size() {
        std::lock_guard lock(mu_);
        return msgs_.size();
    }
    void clear() {
        std::lock_guard lock(mu_);
        msgs_.clear();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> msgs_;
};

// Redirects standard error (where the logger writes in console mode) into a
// file for the lifetime of the object.
class StderrCapture {
public:
    StderrCapture() {
        fflush(stderr);
        saved_ = ::dup(2);
        FILE* f = std::fopen(path_.c_str(), "w");
        ::dup2(fileno(f), 2);
        std::fclose(f);
    }
    ~StderrCapture() {
        fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const { return testsupport::readFile(path_); }
    size_t countLine(const std::string& line) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t pos = 0; (pos = t.find(line + "\n", pos)) != std::string::npos;
             pos += line.size()) {
            n += pos == 0 || t[pos - 1] == '\n';
        }
        return n;
    }
    // Waits until the line has been written at least n times.
    bool waitLine(const std::string& line, size_t n = 1) const {
        return testsupport::waitFor([&] { return countLine(line) >= n; });
    }

private:
    testsupport::TempDir dir_{"kor-mqtt-log"};
    std::string path_ = (dir_ / "stderr").string();
    int saved_ = -1;
};

class MqttTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { log::InitLogger("debug", true); }

    std::unique_ptr<Client> connect(const std::string& id, Options o = testOptions()) {
        auto c = NewClient(broker.host(), broker.port(), id, o);
        EXPECT_NE(c, nullptr);
        return c;
    }
    std::unique_ptr<Subscription> subscribe(Client& c, const std::string& filter, Inbox& inbox) {
        auto r = c.Subscribe(filter, inbox.callback());
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? std::move(r).value() : nullptr;
    }

    MosquittoBroker broker;
};

// A message of the shape of the bus messages.
struct Note {
    std::string text;
    std::vector<uint8_t> Encode() const { return bytes(text); }
};

TEST_F(MqttTest, DeliversEveryQosToTheCallbackWithTopicAndPayload) {
    auto pub = connect("pub");
    auto sub = connect("sub");
    Inbox inbox;
    auto s = subscribe(*sub, "dev/+/state", inbox);

    for (uint8_t qos : {0, 1, 2}) {
        const std::string topic = "dev/" + std::to_string(qos) + "/state";
        const auto payload = bytes(std::string("q\0s", 3) + std::to_string(qos));
        ASSERT_FALSE(pub->PublishRaw(topic, qos, false, payload)) << int(qos);
        std::string got;
        ASSERT_TRUE(inbox.waitTopic(topic, &got));
        EXPECT_EQ(got, std::string(payload.begin(), payload.end()));
    }
    ASSERT_FALSE(pub->Publish("dev/note/state", 2, false, Note{"hello"}));
    std::string got;
    ASSERT_TRUE(inbox.waitTopic("dev/note/state", &got));
    EXPECT_EQ(got, "hello");

    // An empty payload arrives as an empty payload.
    ASSERT_FALSE(pub->PublishEmpty("dev/empty/state", 1, false));
    ASSERT_TRUE(inbox.waitTopic("dev/empty/state", &got));
    EXPECT_EQ(got, "");
}

TEST_F(MqttTest, UnreachableBrokerGivesNoClient) {
    StderrCapture log;
    const int port = broker.port();
    broker.stop();
    EXPECT_EQ(NewClient("127.0.0.1", port, "x", testOptions()), nullptr);
    EXPECT_EQ(log.countLine("Unable to connect to MQTT broker 127.0.0.1:" + std::to_string(port)),
              1u);
}

// A scripted broker for the cases a real one does not produce on demand: it
// refuses every connection, never answers, drops the connection when the
// first SUBSCRIBE arrives (and acknowledges everything afterwards), or
// acknowledges only the first SUBSCRIBE and answers any later one with a
// message on the first filter instead.
class FakeBroker {
public:
    enum class Mode { Refuse, Silent, DropFirstSubscribe, HoldLaterSubscribes };

    // On a free port, or on the given one (where a broker was a moment ago).
    explicit FakeBroker(Mode mode, uint16_t port = 0) : mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }));
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::jthread([this] { serve(); });
    }
    ~FakeBroker() {
        ::shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
            for (int c : conns_) ::shutdown(c, SHUT_RDWR);
        }
        thread_.join();
        ::close(fd_);
        for (int c : conns_) ::close(c);
    }
    int port() const { return port_; }
    int publishes() {
        std::lock_guard lock(mu_);
        return publishes_;
    }
    int connects() const { return connects_; }
    // How often a SUBSCRIBE for the filter has arrived.
    int subscribes(const std::string& filter) {
        std::lock_guard lock(mu_);
        return static_cast<int>(std::count(subscribed_.begin(), subscribed_.end(), filter));
    }

private:
    static bool readAll(int c, uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::read(c, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    static void send(int c, std::vector<uint8_t> bytes) {
        (void)!::write(c, bytes.data(), bytes.size());
    }
    void serve() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            {
                std::lock_guard lock(mu_);
                conns_.push_back(c);
                if (stopped_) return;
            }
            handle(c);
            ::shutdown(c, SHUT_RDWR);
        }
    }
    // One connection, packet by packet (MQTT 3.1.1 framing).
    void handle(int c) {
        for (;;) {
            uint8_t type = 0, b = 0;
            if (!readAll(c, &type, 1)) return;
            size_t len = 0, mult = 1;
            do {
                if (!readAll(c, &b, 1)) return;
                len += (b & 127u) * mult;
                mult *= 128;
            } while (b & 128u);
            std::vector<uint8_t> body(len);
            if (len > 0 && !readAll(c, body.data(), len)) return;
            switch (type >> 4) {
                case 1:  // CONNECT
                    ++connects_;
                    if (mode_ == Mode::Refuse) send(c, {0x20, 0x02, 0x00, 0x05});  // not authorised
                    if (mode_ == Mode::DropFirstSubscribe || mode_ == Mode::HoldLaterSubscribes) {
                        send(c, {0x20, 0x02, 0x00, 0x00});
                    }
                    break;
                case 8: {  // SUBSCRIBE: message id, then one filter and its QoS
                    const size_t flen = size_t{body[2]} << 8 | body[3];
                    {
                        std::lock_guard lock(mu_);
                        subscribed_.emplace_back(body.begin() + 4, body.begin() + 4 + flen);
                    }
                    if (mode_ == Mode::HoldLaterSubscribes) {
                        if (first_.empty()) {
                            first_.assign(body.begin() + 4, body.begin() + 4 + flen);
                            send(c, {0x90, 0x03, body[0], body[1], 0x02});
                        } else {  // QoS 0 PUBLISH on the first filter, empty payload
                            std::vector<uint8_t> p{0x30, static_cast<uint8_t>(2 + first_.size()),
                                                   0x00, static_cast<uint8_t>(first_.size())};
                            p.insert(p.end(), first_.begin(), first_.end());
                            send(c, p);
                        }
                        break;
                    }
                    if (!dropped_) {
                        dropped_ = true;
                        return;
                    }
                    send(c, {0x90, 0x03, body[0], body[1], 0x02});
                    break;
                }
                case 3: {  // PUBLISH: counted, never acknowledged
                    std::lock_guard lock(mu_);
                    ++publishes_;
                    break;
                }
                case 12:  // PINGREQ
                    send(c, {0xD0, 0x00});
                    break;
                case 14:  // DISCONNECT
                    return;
                default:
                    break;
            }
        }
    }

    const Mode mode_;
    int fd_ = -1;
    int port_ = 0;
    bool dropped_ = false;  // serve thread only
    std::string first_;     // serve thread only
    std::mutex mu_;
    bool stopped_ = false;
    std::vector<int> conns_;
    std::vector<std::string> subscribed_;
    int publishes_ = 0;
    std::atomic<int> connects_{0};
    std::jthread thread_;
};

TEST(MqttConnect, BrokerThatRefusesOrNeverAnswersGivesNoClient) {
    for (auto mode : {FakeBroker::Mode::Refuse, FakeBroker::Mode::Silent}) {
        const bool refuse = mode == FakeBroker::Mode::Refuse;
        SCOPED_TRACE(refuse ? "refuses" : "silent");
        FakeBroker fake(mode);
        Options o = testOptions();
        o.connectTimeout = refuse ? 10s : 300ms;  // a refusal must end the wait early
        StderrCapture log;
        EXPECT_EQ(NewClient("127.0.0.1", fake.port(), "x", o), nullptr);
        EXPECT_EQ(log.countLine("Unable to connect to MQTT broker 127.0.0.1:" +
                                std::to_string(fake.port())),
                  1u);
    }
}

TEST(MqttConnect, SubscribeLostWithTheConnectionCountsAsDoneAndIsRestored) {
    FakeBroker fake(FakeBroker::Mode::DropFirstSubscribe);
    StderrCapture log;
    auto c = NewClient("127.0.0.1", fake.port(), "x", testOptions());
    ASSERT_NE(c, nullptr);
    auto r = c->Subscribe("lost/+", [](std::string_view, std::span<const uint8_t>) {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The reconnection subscribes the counted filter again.
    EXPECT_TRUE(testsupport::waitFor([&] { return fake.subscribes("lost/+") >= 2; }));
    EXPECT_TRUE(log.waitLine("MQTT connection lost"));
}

TEST(MqttConnect, AcknowledgedOperationsStillWaitingWhenTheClientClosesFail) {
    FakeBroker fake(FakeBroker::Mode::HoldLaterSubscribes);
    Options o = testOptions();
    o.ackTimeout = 60s;  // the close, not the bound, must end the waits
    auto c = NewClient("127.0.0.1", fake.port(), "x", o);
    ASSERT_NE(c, nullptr);
    // The message that the broker sends instead of the second SUBACK closes
    // the client while that Subscribe and an unacknowledged publish wait.
    auto r1 =
        c->Subscribe("closer", [&](std::string_view, std::span<const uint8_t>) { c->Close(); });
    ASSERT_TRUE(r1.ok()) << r1.error().message();
    std::atomic<bool> published{false};
    Error publishResult;
    std::jthread publisher([&] {
        publishResult = c->PublishRaw("p", 1, false, bytes("x"));
        published = true;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return fake.publishes() == 1; }));
    auto r2 = c->Subscribe("late", [](std::string_view, std::span<const uint8_t>) {});
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message(), "Subscription of topic 'late' failed");
    EXPECT_TRUE(testsupport::waitFor([&] { return published.load(); }));
    publisher.join();
    EXPECT_EQ(publishResult.message(), "Failed to publish message");
}

TEST_F(MqttTest, FiltersAreCountedAndSubscribedOncePerFilter) {
    auto pub = connect("pub");
    auto sub = connect("sub");
    Inbox first, second, sentinel;
    auto s1 = subscribe(*sub, "a/b", first);
    auto s2 = subscribe(*sub, "a/b", second);
    auto sen = subscribe(*sub, "sentinel", sentinel);

    // Messages of one publisher arrive in order: once the sentinel is in,
    // everything published before it has been handed out.
    int round = 0;
    auto publishRound = [&] {
        ASSERT_FALSE(pub->PublishRaw("a/b", 1, false, bytes("m")));
        ASSERT_FALSE(pub->PublishRaw("sentinel", 1, false, bytes("s")));
        ++round;
        ASSERT_TRUE(sentinel.waitCount(round));
    };

    publishRound();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);

    // Unsubscribing one leaves the filter; unsubscribing it again changes nothing.
    s1->Unsubscribe();
    s1->Unsubscribe();
    publishRound();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 2u);

    s2.reset();  // dropping the handle unsubscribes too
    publishRound();
    EXPECT_EQ(second.size(), 2u);

    // The filter can be taken up again.
    auto s3 = subscribe(*sub, "a/b", first);
    publishRound();
    EXPECT_EQ(first.size(), 2u);
}

TEST_F(MqttTest, OverlappingWildcardFiltersAreSeparateFilters) {
    auto pub = connect("pub");
    auto sub = connect("sub");
    Inbox plus, hash, sentinel;
    auto sp = subscribe(*sub, "a/+", plus);
    auto sh = subscribe(*sub, "a/#", hash);
    auto sen = subscribe(*sub, "sentinel", sentinel);

    ASSERT_FALSE(pub->PublishRaw("a/b", 2, false, bytes("1")));
    ASSERT_FALSE(pub->PublishRaw("a/b/c", 2, false, bytes("2")));
    ASSERT_FALSE(pub->PublishRaw("b/a", 2, false, bytes("3")));  // matches nothing
    ASSERT_FALSE(pub->PublishRaw("sentinel", 2, false, bytes("s")));
    ASSERT_TRUE(sentinel.waitCount(1));
    EXPECT_EQ(plus.count("a/b"), 1u);
    EXPECT_EQ(plus.size(), 1u);
    EXPECT_EQ(hash.count("a/b"), 1u);
    EXPECT_EQ(hash.count("a/b/c"), 1u);
    EXPECT_EQ(hash.size(), 2u);

    sp->Unsubscribe();
    ASSERT_FALSE(pub->PublishRaw("a/b", 2, false, bytes("4")));
    ASSERT_FALSE(pub->PublishRaw("sentinel", 2, false, bytes("s")));
    ASSERT_TRUE(sentinel.waitCount(2));
    EXPECT_EQ(plus.size(), 1u);
    EXPECT_EQ(hash.count("a/b"), 2u);
}

TEST_F(MqttTest, BrokerRestartRestoresEverySubscriptionByItself) {
    StderrCapture log;
    auto sub = connect("sub");
    Inbox inbox;
    auto s1 = subscribe(*sub, "x/+/y", inbox);
    auto s2 = subscribe(*sub, "z/#", inbox);
    auto s3 = subscribe(*sub, "plain", inbox);
    ASSERT_EQ(log.countLine("MQTT connection established"), 1u);
    EXPECT_EQ(sub->ConnectionCount(), 1u);

    broker.stop();
    ASSERT_TRUE(log.waitLine("MQTT connection lost"));
    EXPECT_EQ(sub->ConnectionCount(), 1u);
    broker.start();
    ASSERT_TRUE(log.waitLine("MQTT connection established", 2));
    EXPECT_EQ(sub->ConnectionCount(), 2u);
    const std::string t = log.text();
    EXPECT_LT(t.find("MQTT connection lost"), t.rfind("MQTT connection established"));

    // Retained messages reach the client whenever its subscription is back,
    // so no guess at the moment of re-subscription is needed.
    auto pub = connect("pub");
    for (const char* topic : {"x/1/y", "z/deep/er", "plain"}) {
        ASSERT_FALSE(pub->PublishRaw(topic, 1, true, bytes(topic)));
    }
    ASSERT_TRUE(inbox.waitTopic("x/1/y"));
    ASSERT_TRUE(inbox.waitTopic("z/deep/er"));
    ASSERT_TRUE(inbox.waitTopic("plain"));

    // Acknowledged operations work on the new connection.
    Inbox more;
    auto s4 = subscribe(*sub, "new/topic", more);
    ASSERT_FALSE(sub->PublishRaw("new/topic", 2, false, bytes("n")));
    ASSERT_TRUE(more.waitCount(1));
}

TEST_F(MqttTest, PublishEmptyWithRetainClearsTheRetainedMessage) {
    auto pub = connect("pub");
    ASSERT_FALSE(pub->PublishRaw("cfg/mode", 2, true, bytes("pv")));
    ASSERT_FALSE(pub->PublishRaw("cfg/sentinel", 2, true, bytes("s")));

    auto readRetained = [&](Inbox& inbox) {
        auto c = connect("reader");
        // Retained messages follow each SUBACK in order of the subscriptions.
        auto s1 = subscribe(*c, "cfg/mode", inbox);
        auto s2 = subscribe(*c, "cfg/sentinel", inbox);
        EXPECT_TRUE(inbox.waitTopic("cfg/sentinel"));
    };
    Inbox before;
    readRetained(before);
    EXPECT_EQ(before.count("cfg/mode"), 1u);

    ASSERT_FALSE(pub->PublishEmpty("cfg/mode", 2, true));
    Inbox after;
    readRetained(after);
    EXPECT_EQ(after.count("cfg/mode"), 0u);
}

// Freezes the broker process: the connection stays up, nothing is answered.
class Freeze {
public:
    explicit Freeze(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Freeze() { ::kill(pid_, SIGCONT); }

private:
    pid_t pid_;
};

TEST_F(MqttTest, FailedFirstSubscribeLeavesNoCountBehind) {
    StderrCapture log;
    Options o = testOptions();
    o.ackTimeout = 300ms;
    auto pub = connect("pub");
    auto sub = connect("sub", o);
    std::atomic<int> failedCalls{0};
    auto failedCallback = [&](std::string_view, std::span<const uint8_t>) { ++failedCalls; };

    // Not acknowledged in time.
    {
        Freeze freeze(broker.pid());
        auto r = sub->Subscribe("f/1", failedCallback);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Subscription of topic 'f/1' failed");
    }
    // Refused by libmosquitto while the connection is down (both clients
    // have noticed).
    broker.stop();
    ASSERT_TRUE(log.waitLine("MQTT connection lost", 2));
    {
        auto r = sub->Subscribe("f/2", failedCallback);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Subscription of topic 'f/2' failed");
    }
    broker.start();
    // Both clients reconnect by themselves (two lines at the start, two now).
    ASSERT_TRUE(log.waitLine("MQTT connection established", 4));

    // Each filter is subscribed afresh, and only the new callback hears it.
    Inbox inbox;
    auto s1 = subscribe(*sub, "f/1", inbox);
    auto s2 = subscribe(*sub, "f/2", inbox);
    ASSERT_FALSE(pub->PublishRaw("f/1", 1, false, bytes("1")));
    ASSERT_FALSE(pub->PublishRaw("f/2", 1, false, bytes("2")));
    ASSERT_TRUE(inbox.waitCount(2));
    EXPECT_EQ(failedCalls, 0);

    // A filter that is not valid is refused at once.
    auto r = sub->Subscribe("f/#/x", failedCallback);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Subscription of topic 'f/#/x' failed");
}

TEST_F(MqttTest, AcknowledgedPublishFailsWithinItsBoundWhenTheBrokerIsGone) {
    Options o = testOptions();
    o.ackTimeout = 300ms;
    auto pub = connect("pub", o);
    {
        Freeze freeze(broker.pid());
        EXPECT_EQ(pub->PublishRaw("t", 2, false, bytes("x")).message(),
                  "Failed to publish message");
        EXPECT_EQ(pub->PublishRaw("t", 1, false, bytes("x")).message(),
                  "Failed to publish message");
    }
    broker.stop();
    EXPECT_EQ(pub->PublishRaw("t", 2, false, bytes("x")).message(), "Failed to publish message");
}

TEST_F(MqttTest, OverlappingAcknowledgedPublishesAllComplete) {
    constexpr int kPerThread = 1000;
    auto pub = connect("pub");
    auto sub = connect("sub");
    Inbox inbox;
    auto s = subscribe(*sub, "load/#", inbox);

    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                const std::string topic = "load/" + std::to_string(t);
                for (int i = 0; i < kPerThread; ++i) {
                    if (pub->PublishRaw(topic, 2, false, bytes(std::to_string(i)))) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(inbox.waitCount(2 * kPerThread));
    EXPECT_EQ(inbox.count("load/0"), size_t{kPerThread});
    EXPECT_EQ(inbox.count("load/1"), size_t{kPerThread});
}

TEST_F(MqttTest, SubscriptionChurnWhileMessagesFlow) {
    auto pub = connect("pub");
    auto sub = connect("sub");
    std::atomic<bool> stop{false};
    std::jthread publisher([&] {
        const auto payload = bytes("p");
        // Acknowledged, so the stream is paced by the broker and no backlog
        // builds up behind the subscriber.
        while (!stop) {
            (void)pub->PublishRaw("churn/a", 1, false, payload);
            (void)pub->PublishRaw("churn/b/c", 1, false, payload);
        }
    });

    // Each subscriber's state dies right after Unsubscribe returns: a callback
    // that ran later would touch freed memory (caught by the sanitizer).
    auto churn = [&](const std::string& filter) {
        for (int i = 0; i < 150; ++i) {
            auto hits = std::make_unique<std::atomic<int>>(0);
            auto r = sub->Subscribe(
                filter, [h = hits.get()](std::string_view, std::span<const uint8_t>) {
                    ++*h;
                    std::this_thread::yield();  // widens the window for a late call
                    ++*h;
                });
            if (!r.ok()) {
                // Only a broker slower than the acknowledgement bound (a
                // loaded machine) fails it; then, too, no callback may run on.
                hits.reset();
                continue;
            }
            auto s = std::move(r).value();
            if (i % 10 == 0) {
                ASSERT_TRUE(testsupport::waitFor([&] { return *hits > 0; }));
            }
            s->Unsubscribe();
            hits.reset();
        }
    };
    // A subscription that ends itself from inside its callback, and one that
    // ends another: neither may block the network thread.
    Inbox otherInbox;
    std::unique_ptr<Subscription> other;
    std::atomic<int> selfCalls{0};
    std::unique_ptr<Subscription> self;
    std::mutex selfMu;
    {
        auto r = sub->Subscribe("churn/#", [&](std::string_view, std::span<const uint8_t>) {
            ++selfCalls;
            std::lock_guard lock(selfMu);
            if (self) self->Unsubscribe();
            if (other) other->Unsubscribe();
        });
        ASSERT_TRUE(r.ok());
        other = subscribe(*sub, "churn/a", otherInbox);
        std::lock_guard lock(selfMu);
        self = std::move(r).value();
    }

    {
        std::vector<std::jthread> workers;
        workers.emplace_back(churn, "churn/a");
        workers.emplace_back(churn, "churn/a");
        workers.emplace_back(churn, "churn/+/c");
        workers.emplace_back(churn, "churn/#");
    }
    stop = true;
    publisher.join();
    EXPECT_GE(selfCalls, 1);

    // Still sound after all that.
    Inbox inbox;
    auto s = subscribe(*sub, "after", inbox);
    ASSERT_FALSE(pub->PublishRaw("after", 2, false, bytes("x")));
    ASSERT_TRUE(inbox.waitCount(1));
}

TEST_F(MqttTest, ThrowingCallbackDoesNotStopDelivery) {
    StderrCapture log;
    auto pub = connect("pub");
    auto sub = connect("sub");
    auto r = sub->Subscribe("boom", [](std::string_view, std::span<const uint8_t>) {
        throw std::runtime_error("bad payload");
    });
    ASSERT_TRUE(r.ok());
    Inbox inbox;
    auto s = subscribe(*sub, "boom", inbox);
    ASSERT_FALSE(pub->PublishRaw("boom", 1, false, bytes("1")));
    ASSERT_FALSE(pub->PublishRaw("boom", 1, false, bytes("2")));
    ASSERT_TRUE(inbox.waitCount(2));
    EXPECT_NE(log.text().find("bad payload"), std::string::npos);
}

TEST_F(MqttTest, CloseTwiceAndOperationsAfterClose) {
    StderrCapture log;
    auto c = connect("c");
    Inbox inbox;
    auto s = subscribe(*c, "t", inbox);
    c->Close();
    c->Close();
    EXPECT_EQ(log.countLine("MQTT connection closed"), 1u);
    EXPECT_EQ(log.countLine("MQTT connection lost"), 0u);

    EXPECT_EQ(c->PublishRaw("t", 0, false, bytes("x")).message(), "Failed to publish message");
    EXPECT_EQ(c->PublishRaw("t", 2, false, bytes("x")).message(), "Failed to publish message");
    auto r = c->Subscribe("t", inbox.callback());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Subscription of topic 't' failed");
    s->Unsubscribe();
    c.reset();
    s.reset();  // a handle may outlive its client
}

TEST_F(MqttTest, CloseWhileTheBrokerIsDown) {
    StderrCapture log;
    auto c = connect("c");
    Inbox inbox;
    auto s = subscribe(*c, "t", inbox);
    broker.stop();
    ASSERT_TRUE(log.waitLine("MQTT connection lost"));
    c->Close();
    EXPECT_EQ(c->PublishRaw("t", 1, false, bytes("x")).message(), "Failed to publish message");
}

}  // namespace
}  // namespace kor::mqtt

namespace kor::mqtt {
namespace {

TEST_F(MqttTest, CloseFromInsideACallbackDoesNotBlockTheNetworkThread) {
    auto pub = connect("pub");
    auto c = connect("c");
    std::atomic<bool> closed{false};
    auto r = c->Subscribe("t", [&](std::string_view, std::span<const uint8_t>) {
        c->Close();
        closed = true;
    });
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(pub->PublishRaw("t", 1, false, bytes("x")));
    ASSERT_TRUE(testsupport::waitFor([&] { return closed.load(); }));
    EXPECT_EQ(c->PublishRaw("t", 0, false, bytes("x")).message(), "Failed to publish message");
    c.reset();  // joins the network thread
}

// The TCP sockets of this host on 127.0.0.1:port, as /proc/net/tcp lists
// them: state (1 established, 2 SYN sent) and bytes waiting to be read.
struct TcpSocket {
    bool remote;  // port is the peer's (else our own)
    int state;
    long rxQueue;
};
std::vector<TcpSocket> socketsOn(uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    char addr[16];
    std::snprintf(addr, sizeof addr, "0100007F:%04X", port);
    std::string line;
    std::getline(f, line);  // header
    std::vector<TcpSocket> found;
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues;
        fields >> slot >> local >> remote >> st >> queues;
        if (local == addr || remote == addr) {
            found.push_back({remote == addr, std::stoi(st, nullptr, 16),
                             std::stol(queues.substr(queues.find(':') + 1), nullptr, 16)});
        }
    }
    return found;
}
constexpr int kEstablished = 1;
constexpr int kSynSent = 2;

// Holds the port of a stopped broker with a listener that never calls accept.
// With a full accept queue (backlog 0 and one connection of its own waiting)
// the kernel drops every further SYN, so a client's connect stays pending;
// otherwise the kernel completes the handshakes and nothing ever answers.
class HeldPort {
public:
    HeldPort(uint16_t port, bool fullQueue) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }));
        EXPECT_EQ(::listen(fd_, fullQueue ? 0 : 16), 0);
        if (fullQueue) {
            filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
    }
    ~HeldPort() {
        if (filler_ >= 0) ::close(filler_);
        ::close(fd_);
    }

private:
    int fd_ = -1;
    int filler_ = -1;
};

std::chrono::milliseconds timeClose(Client& c, const char* what) {
    const auto start = std::chrono::steady_clock::now();
    c.Close();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("Close (%s) took %lld ms\n", what, static_cast<long long>(took.count()));
    return took;
}

// Close ends within its bound whatever takes the broker's port once the
// broker is gone, with the client caught in its reconnection: nothing (the
// connection is refused), a broker that refuses the CONNECT, a listener that
// takes the connection and never answers CONNECT, and one whose accept queue
// is full so that the connect itself stays pending.
TEST(MqttClose, EndsWithinItsBoundWhileReconnecting) {
    enum class Port { Closed, Refusing, Silent, QueueFull };
    const std::pair<Port, const char*> cases[] = {{Port::Closed, "broker down"},
                                                  {Port::Refusing, "CONNECT refused"},
                                                  {Port::Silent, "CONNECT unanswered"},
                                                  {Port::QueueFull, "accept queue full"}};
    for (const auto& [kind, what] : cases) {
        SCOPED_TRACE(what);
        StderrCapture log;
        MosquittoBroker broker;
        Options o = testOptions();
        o.closeTimeout = 1s;
        auto c = NewClient(broker.host(), broker.port(), "c", o);
        ASSERT_NE(c, nullptr);
        auto s = c->Subscribe("t", [](std::string_view, std::span<const uint8_t>) {});
        ASSERT_TRUE(s.ok());

        const uint16_t port = broker.port();
        broker.stop();
        ASSERT_TRUE(log.waitLine("MQTT connection lost"));
        std::optional<FakeBroker> refusing;
        std::optional<HeldPort> held;
        // Wait until the client is inside the state the case is about.
        std::function<bool()> caught;
        switch (kind) {
            case Port::Closed:  // between two refused attempts
                caught = [] { return true; };
                break;
            case Port::Refusing:
                refusing.emplace(FakeBroker::Mode::Refuse, port);
                caught = [&] { return refusing->connects() >= 1; };
                break;
            case Port::Silent:  // CONNECT sent and waiting at the listener
                held.emplace(port, false);
                caught = [&] {
                    const auto all = socketsOn(port);
                    return std::any_of(all.begin(), all.end(), [](const TcpSocket& t) {
                        return !t.remote && t.state == kEstablished && t.rxQueue > 0;
                    });
                };
                break;
            case Port::QueueFull:  // SYN sent, never answered
                held.emplace(port, true);
                caught = [&] {
                    const auto all = socketsOn(port);
                    return std::any_of(all.begin(), all.end(), [](const TcpSocket& t) {
                        return t.remote && t.state == kSynSent;
                    });
                };
                break;
        }
        ASSERT_TRUE(testsupport::waitFor(caught));

        EXPECT_LT(timeClose(*c, what), o.closeTimeout);
        EXPECT_EQ(c->PublishRaw("t", 0, false, bytes("x")).message(), "Failed to publish message");
    }
}

// A connected client whose broker stops reading: the DISCONNECT cannot be
// sent behind the backlog, so Close gives up at its bound.
TEST_F(MqttTest, CloseEndsWithinItsBoundWhenTheBrokerStopsReading) {
    Options o = testOptions();
    o.closeTimeout = 500ms;
    auto c = connect("c", o);
    Freeze freeze(broker.pid());
    // Far more than the socket buffers of both ends hold.
    const std::vector<uint8_t> big(256 * 1024, 'x');
    for (int i = 0; i < 128; ++i) {
        ASSERT_FALSE(c->PublishRaw("flood", 0, false, big));
    }
    EXPECT_LT(timeClose(*c, "broker stopped reading"), o.closeTimeout + 1s);
}

// Close lets a callback that runs finish and joins the network thread: what
// the callbacks use may go as soon as it returns (a late call would touch
// freed memory, which the sanitizer reports).
TEST_F(MqttTest, NoCallbackRunsOnceCloseHasReturned) {
    auto pub = connect("pub");
    auto c = connect("c");
    auto hits = std::make_unique<std::atomic<int>>(0);
    auto s = c->Subscribe("stream", [h = hits.get()](std::string_view, std::span<const uint8_t>) {
        ++*h;
        std::this_thread::yield();  // widens the window for a late call
        ++*h;
    });
    ASSERT_TRUE(s.ok());
    std::atomic<bool> stop{false};
    std::jthread publisher([&] {
        while (!stop) (void)pub->PublishRaw("stream", 1, false, bytes("p"));
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return *hits > 100; }));
    c->Close();
    hits.reset();
    // The stream goes on past the closed client for a while.
    Inbox inbox;
    auto other = connect("other");
    auto so = subscribe(*other, "stream", inbox);
    EXPECT_TRUE(inbox.waitCount(100));
    stop = true;
}

// A publish refused while the client knows the broker is gone is not kept
// for later: an independent subscriber never sees it, although it was
// retained and the client has reconnected since.
TEST_F(MqttTest, PublishWhileDisconnectedFailsAtOnceAndIsNeverDelivered) {
    StderrCapture log;
    Options o = testOptions();
    o.ackTimeout = 30s;  // a publish that waited for it would show
    auto pub = connect("pub", o);
    broker.stop();
    ASSERT_TRUE(log.waitLine("MQTT connection lost"));
    for (uint8_t qos : {0, 1, 2}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(pub->PublishRaw("gone", qos, true, bytes("stale")).message(),
                  "Failed to publish message")
            << int(qos);
        EXPECT_LT(std::chrono::steady_clock::now() - start, o.ackTimeout / 2) << int(qos);
    }
    broker.start();
    ASSERT_TRUE(log.waitLine("MQTT connection established", 2));
    ASSERT_FALSE(pub->PublishRaw("gone/sentinel", 2, true, bytes("s")));

    auto sub = connect("sub");
    Inbox inbox;
    // Retained messages follow each SUBACK in order of the subscriptions.
    auto s1 = subscribe(*sub, "gone", inbox);
    auto s2 = subscribe(*sub, "gone/sentinel", inbox);
    ASSERT_TRUE(inbox.waitTopic("gone/sentinel"));
    EXPECT_EQ(inbox.count("gone"), 0u);
}

}  // namespace
}  // namespace kor::mqtt
