// The client against simulated wallboxes on a pseudo-terminal.
#include "kor/ablsim/line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "kor/modbus/ascii.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

using namespace kor::modbus;
using kor::ablsim::Fault;
using namespace std::chrono_literals;

namespace {

// Line options for fast tests. The late delay lies above the handler's time-out, so a late answer
// always arrives after the client has given up.
kor::ablsim::LineOptions fastLine() {
    kor::ablsim::LineOptions o;
    o.wireTiming = false;
    o.lateDelay = 150ms;    // beyond the 100 ms read time-out
    o.rampMaPerSecond = 0;  // the registers show a new current at once
    return o;
}

// Each test gets a temporary directory, a simulated line linked at dev/ttyAPP1 inside it, and two
// wallboxes: slave 1 with a vehicle and slave 2 with an empty serial.
struct LineTest : ::testing::Test {
    kor::testsupport::TempDir root;
    kor::ablsim::Line line{fastLine()};
    std::string device = (root / "dev/ttyAPP1").string();

    void SetUp() override {
        // Everything later needs the simulated device, so the test stops here when the line could
        // not start.
        ASSERT_TRUE(line.error().isNone()) << line.error().message();
        ASSERT_TRUE(line.link(device).isNone());
        kor::ablsim::WallboxConfig one;
        one.slaveId = 1;
        one.vehicle = kor::ablsim::Vehicle{};
        line.addWallbox(one);
        kor::ablsim::WallboxConfig two;
        two.slaveId = 2;
        two.serial = "";
        line.addWallbox(two);
    }

    // A handler set up as the wallbox connection sets it up.
    std::shared_ptr<ASCIIClientHandler> handler(std::uint8_t slaveId) {
        auto h = NewASCIIClientHandler(device);
        h->Config.BaudRate = 38400;
        h->Config.DataBits = 8;
        h->Config.Parity =
            std::string("E");  // a literal trips a GCC 12 -Wrestrict false positive on armhf
        h->Config.StopBits = 1;
        h->Config.Timeout = 100ms;
        h->SlaveId = slaveId;
        return h;
    }
};

}  // namespace

TEST_F(LineTest, ReadsAndWritesTheWallboxRegisters) {
    auto h = handler(1);
    auto client = NewClient(h);

    auto ident = client->ReadHoldingRegisters(0x0001, 2);
    ASSERT_TRUE(ident) << ident.error().message();
    EXPECT_EQ(ident.value(), (Bytes{0x00, 0x80, 0x23, 0x20}));

    auto write = client->WriteMultipleRegisters(0x0014, 1, {0x01, 0x0A});  // 16000 mA
    ASSERT_TRUE(write) << write.error().message();
    auto state = RequireRegisters(client->ReadHoldingRegisters(0x002E, 5), 5);
    ASSERT_TRUE(state) << state.error().message();
    // The written 0x010A shows up as the second register of the five read back.
    EXPECT_EQ(state.value(), (Bytes{0x00, 0xC2, 0x01, 0x0A, 0x00, 0x9F, 0x00, 0x9F, 0x00, 0x9F}));

    // A closed port is opened again by the next exchange.
    ASSERT_TRUE(h->Close().isNone());
    // A second handler, for slave 2, opens its own port on the same device while handler 1 is
    // closed.
    auto serial = NewClient(handler(2))->ReadHoldingRegisters(0x0050, 8);
    ASSERT_TRUE(serial);
    // Byte 2 of slave 2's block is 0xFF. A later test uses this byte to tell slave 2's answer from
    // slave 1's.
    EXPECT_EQ(serial.value()[2], 0xFF);
    // This exchange goes through the closed handler 1 again.
    ASSERT_TRUE(client->ReadHoldingRegisters(0x0001, 2));

    auto ex = line.exchanges();
    // The first two exchanges are the identity read and the write of handler 1, in that order.
    ASSERT_GE(ex.size(), 3u);
    EXPECT_EQ(ex[0].request, ":010300010002F9\r\n");
    EXPECT_EQ(ex[1].request, ":01100014000102010ACD\r\n");
}

TEST_F(LineTest, InjectedFaultsFailTheExchangeAndTheLineRecovers) {
    struct Case {
        Fault fault;
        bool write;
        std::string want;  // error text, or its start
    };
    // Each fault affects one exchange of slave 1. The plain read right after it must succeed,
    // which shows the line recovers.
    const Case cases[] = {
        {Fault::NoAnswer, false, "serial: timeout"},
        {Fault::BadLrc, false, "modbus: response lrc '"},
        {Fault::WrongSlaveId, false, "modbus: response slave id '2' does not match request '1'"},
        {Fault::Garbage, false, "modbus: response frame '"},
        {Fault::Exception, false, "modbus: exception '4' (server device failure), function '131'"},
        {Fault::WrongEcho, true, "modbus: response quantity '2' does not match request '1'"},
        {Fault::ShortPayload, false,
         "modbus: response register bytes '2' do not match expected '10'"},
    };
    auto client = NewClient(handler(1));
    for (const auto& c : cases) {
        line.injectFault(1, c.fault);
        auto r = c.write ? client->WriteMultipleRegisters(0x0014, 1, {0x03, 0xE8})
                         : RequireRegisters(client->ReadHoldingRegisters(0x002E, 5), 5);
        // Only the start of the message is compared, because some fault messages end in variable
        // values.
        EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want)
            << kor::ablsim::faultName(c.fault);
        // Only the exception fault yields a ModbusError; every other fault gives a plain error.
        EXPECT_EQ(r.modbusError().has_value(), c.fault == Fault::Exception);
        auto next = client->ReadHoldingRegisters(0x002E, 5);
        EXPECT_TRUE(next) << kor::ablsim::faultName(c.fault) << ": " << next.error().message();
    }
}

TEST_F(LineTest, LateAnswerOfOneWallboxIsNotTakenForTheNextWallbox) {
    auto first = NewClient(handler(1));
    auto second = NewClient(handler(2));
    line.injectFault(1, Fault::LateAnswer);
    EXPECT_EQ(first->ReadHoldingRegisters(0x002E, 5).error().message(), "serial: timeout");

    // Wait until the late answer sits in the line's input, as it would when
    // the next poll begins.
    ASSERT_TRUE(line.awaitExchanges(1));
    // A separate descriptor on the device, used only to ask with FIONREAD how many bytes are
    // waiting. It reads nothing, so the pending answer stays in place.
    int probe = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(kor::testsupport::waitFor([&] {
        int pending = 0;
        return ::ioctl(probe, FIONREAD, &pending) == 0 && pending > 0;
    }));
    ::close(probe);

    // The second client must not take slave 1's pending late answer as its own reply.
    auto r = second->ReadHoldingRegisters(0x0050, 8);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value()[2], 0xFF);  // slave 2's serial block, not slave 1's state
}

TEST_F(LineTest, ExchangesOfTwoHandlersUnderOneLineLockDoNotOverlap) {
    // Each exchange runs wholly under this single lock shared by both workers.
    std::mutex rs485;
    auto worker = [&](std::uint8_t slaveId) {
        auto client = NewClient(handler(slaveId));
        for (int i = 0; i < 20; ++i) {
            std::lock_guard lock(rs485);
            EXPECT_TRUE(client->ReadHoldingRegisters(0x002E, 5));
        }
    };
    {
        // The jthreads join when this block ends, so both workers have finished before the
        // exchanges are read.
        std::jthread a(worker, 1);
        std::jthread b(worker, 2);
    }
    auto ex = line.exchanges();
    // Two workers doing 20 reads each make 40 exchanges.
    ASSERT_EQ(ex.size(), 40u);
    for (std::size_t i = 0; i < ex.size(); ++i) {
        EXPECT_FALSE(ex[i].overlapped);
        if (i > 0) {
            // Each exchange starts no earlier than the previous one ended.
            EXPECT_GE(ex[i].start, ex[i - 1].end);
        }
    }
}
