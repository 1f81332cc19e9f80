/*
 * Drives ASCIIClientHandler against a scripted fake serial line and a fake clock. Each Send opens
 * the port if needed, discards input, writes the request and reads until CR LF, a read time-out or
 * a size cap. An idle timer closes the port, and the events log records the order of port calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "kor/modbus/ascii.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/wait.hpp"

using namespace kor::modbus;
using namespace std::chrono_literals;

namespace {

// What the fake line saw and will deliver, shared by every port it opens.
struct FakeLine {
    std::mutex m;
    std::deque<std::string> chunks;   // one per Read; empty queue: time-out
    std::vector<std::string> events;  // "open", "discard", "write:<frame>", "close"
    int opens = 0;

    void log(std::string e) {
        std::lock_guard l(m);
        events.push_back(std::move(e));
    }
};

// Every port the opener makes reads the same chunk queue and writes to the same log.
class FakePort : public SerialPort {
public:
    explicit FakePort(FakeLine& line) : line_(line) {}
    kor::Error Write(std::string_view data) override {
        line_.log("write:" + std::string(data));
        return {};
    }
    // Hands out at most size bytes of the front chunk and keeps the rest for the next Read, so one
    // chunk may take several reads; an empty queue reports kSerialTimeout.
    kor::Result<std::size_t> Read(char* buffer, std::size_t size) override {
        std::lock_guard l(line_.m);
        if (line_.chunks.empty()) {
            return kor::Error(kSerialTimeout);
        }
        auto& c = line_.chunks.front();
        std::size_t n = std::min(size, c.size());
        std::memcpy(buffer, c.data(), n);
        c.erase(0, n);
        if (c.empty()) {
            line_.chunks.pop_front();
        }
        return n;
    }
    kor::Error DiscardInput() override {
        line_.log("discard");
        return {};
    }
    kor::Error Close() override {
        line_.log("close");
        return {};
    }

private:
    FakeLine& line_;
};

struct TransporterTest : ::testing::Test {
    FakeLine line;
    kor::testsupport::FakeClock clock;
    // Stands in for opening the device: checks the address passed on, logs "open" and returns a
    // new FakePort over the shared line.
    ASCIIClientHandler handler{
        "/dev/ttyAPP1", clock, [this](const SerialConfig& c) {
            EXPECT_EQ(c.Address, "/dev/ttyAPP1");
            line.log("open");
            return kor::Result<SerialPortPtr>(std::make_unique<FakePort>(line));
        }};
    std::vector<std::string> events() {
        std::lock_guard l(line.m);
        return line.events;
    }
};

}  // namespace

TEST_F(TransporterTest, OneExchangeCollectsTheAnswerUpToCrLf) {
    // The answer trickles in; what follows its CR LF is left for the discard.
    line.chunks = {">0110", "00140001DA\r", "\n", ">stale\r\n"};
    auto r = handler.Send(":0110001400010203E8ED\r\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, ">011000140001DA\r\n");
    // The discard is logged before the write, and one exchange neither reopens nor closes the
    // port.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"open", "discard", "write::0110001400010203E8ED\r\n"}));
}

TEST_F(TransporterTest, AnswerWithoutCrLfEndsInTheReadTimeout) {
    line.chunks = {">011000140001DA"};
    EXPECT_EQ(handler.Send(":01\r\n").error().message(), kSerialTimeout);
    // The failed exchange leaves the port open for the next one.
    EXPECT_TRUE(handler.IsOpen());
}

TEST_F(TransporterTest, ReadStopsAt513Characters) {
    // 600 characters without CR LF: Send returns the first 513 as its answer rather than a
    // time-out.
    line.chunks = {std::string(300, 'A'), std::string(300, 'B')};
    auto r = handler.Send(":01\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 513u);
}

TEST_F(TransporterTest, IdlePortClosesAndReopensOnTheNextExchange) {
    handler.IdleTimeout = 60s;
    line.chunks = {">011000140001DA\r\n"};
    ASSERT_TRUE(handler.Send(":01\r\n"));
    // Waits until the idle timer sleeps on the fake clock, so that advancing the clock reaches it.
    ASSERT_TRUE(clock.awaitSleepers(1));

    // Activity within the idle time keeps the port open.
    clock.advance(59s);
    line.chunks = {">011000140001DA\r\n"};
    ASSERT_TRUE(handler.Send(":01\r\n"));
    clock.advance(2s);  // 61 s after the first exchange, 2 s after the second
    ASSERT_TRUE(clock.awaitSleepers(1));
    EXPECT_TRUE(handler.IsOpen());

    // 2 + 58 = 60 s after the second exchange, the idle time runs out; the close does not happen
    // inside advance, hence waitFor.
    clock.advance(58s);
    ASSERT_TRUE(kor::testsupport::waitFor([&] { return !handler.IsOpen(); }));
    EXPECT_EQ(events().back(), "close");

    line.chunks = {">011000140001DA\r\n"};
    ASSERT_TRUE(handler.Send(":01\r\n"));
    EXPECT_TRUE(handler.IsOpen());
    auto ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "open"), 2);

    // And the timer is armed again for the reopened port.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(60s);
    ASSERT_TRUE(kor::testsupport::waitFor([&] { return !handler.IsOpen(); }));
}

TEST_F(TransporterTest, ConnectAndCloseOpenAndCloseOnce) {
    ASSERT_TRUE(handler.Connect().isNone());
    ASSERT_TRUE(handler.Connect().isNone());
    ASSERT_TRUE(handler.Close().isNone());
    ASSERT_TRUE(handler.Close().isNone());
    EXPECT_EQ(events(), (std::vector<std::string>{"open", "close"}));
}

TEST(Transporter, OpenFailureIsReturned) {
    // No fake opener is given here, so Send's open failure comes back with the device path in its
    // message.
    ASCIIClientHandler handler("/nonexistent/ttyAPP9");
    auto r = handler.Send(":01\r\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("/nonexistent/ttyAPP9"), std::string::npos);
}
