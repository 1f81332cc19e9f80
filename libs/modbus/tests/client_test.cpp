/*
 * Unit tests of the Modbus client over the ASCII packager with a scripted transporter, so no
 * device is involved. ScriptedTransporter records each request frame and hands back pre-built
 * answers in order. answer builds well-formed answer frames. The tests check the exact request
 * frames, the returned payloads, exception replies, argument limits refused before sending, and
 * answers whose shape or echo does not fit the request.
 */
#include <gtest/gtest.h>

#include <deque>

#include "kor/modbus/ascii.hpp"

using namespace kor::modbus;

namespace {

// Answers each request with the next canned frame and keeps the requests.
class ScriptedTransporter : public Transporter {
public:
    // Every request is recorded, even one sent after the script runs out. An empty script answers
    // like a serial timeout.
    kor::Result<std::string> Send(const std::string& request) override {
        requests.push_back(request);
        if (answers.empty()) {
            return kor::Error(kSerialTimeout);
        }
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    std::deque<std::string> answers;
    std::vector<std::string> requests;
};

// Frames an answer of slave 1 with a correct LRC.
std::string answer(std::uint8_t functionCode, const Bytes& data) {
    ASCIIPackager p(1);
    auto frame = *p.Encode({functionCode, data});
    // Turns the encoded request form into an answer by replacing its leading ':' with '>', the
    // character the literal answers in these tests also start with.
    frame[0] = '>';
    return frame;
}

// Each test gets a fresh scripted line and a client for slave 1 that use the same ASCII framing.
struct ClientTest : ::testing::Test {
    std::shared_ptr<ScriptedTransporter> line = std::make_shared<ScriptedTransporter>();
    std::unique_ptr<Client> client = NewClient(std::make_shared<ASCIIPackager>(1), line);
};

}  // namespace

TEST_F(ClientTest, SendsTheWallboxFramesAndReturnsThePayloads) {
    // The first answer's data starts with byte count 0x0A, so the ten bytes after it are the
    // payload. The second answer echoes address 0x0014 and quantity 1 for the write.
    line->answers = {answer(3, {0x0A, 0x00, 0xC2, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x51, 0x00, 0x50}),
                     ">011000140001DA\r\n"};
    auto regs = client->ReadHoldingRegisters(0x002E, 5);
    ASSERT_TRUE(regs) << regs.error().message();
    EXPECT_EQ(regs.value(), (Bytes{0x00, 0xC2, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x51, 0x00, 0x50}));
    auto write = client->WriteMultipleRegisters(0x0014, 1, {0x03, 0xE8});
    ASSERT_TRUE(write) << write.error().message();
    EXPECT_EQ(write.value(), (Bytes{0x00, 0x01}));
    // The first request shows the layout: slave 01, function 03, address 002E and quantity 0005 as
    // hex digits, then the check characters and CR LF.
    EXPECT_EQ(line->requests,
              (std::vector<std::string>{":0103002E0005C9\r\n", ":0110001400010203E8ED\r\n"}));
}

TEST_F(ClientTest, ExceptionReplyIsAModbusError) {
    // The first answer carries function 0x83 with exception code 2. The second, function 0x90 with
    // no data, is used by the write below.
    line->answers = {">0183027A\r\n", answer(0x90, {})};
    auto r = client->ReadHoldingRegisters(0x002E, 5);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.modbusError());
    EXPECT_EQ(*r.modbusError(), (ModbusError{131, 2}));
    EXPECT_EQ(r.error().message(), "modbus: exception '2' (illegal data address), function '131'");

    // Without data the exception code is 0, an unknown one.
    auto w = client->WriteMultipleRegisters(0x0008, 1, {0x00, 0x11});
    ASSERT_TRUE(w.modbusError());
    EXPECT_EQ(w.error().message(), "modbus: exception '0' (unknown), function '144'");

    // An answer with the matching function code but no data is a plain error, not a ModbusError.
    line->answers = {answer(3, {})};
    auto empty = client->ReadHoldingRegisters(0x002E, 5);
    EXPECT_FALSE(empty.modbusError());
    EXPECT_EQ(empty.error().message(), "modbus: response data is empty");
}

TEST_F(ClientTest, QuantityLimitsRefuseBeforeAnythingIsSent) {
    struct Case {
        std::function<Reply()> call;
        std::string want;
    };
    const Bytes two{0, 0};
    const Case cases[] = {
        {[&] { return client->ReadHoldingRegisters(0, 0); },
         "modbus: quantity '0' must be between '1' and '125',"},
        {[&] { return client->ReadHoldingRegisters(0, 126); },
         "modbus: quantity '126' must be between '1' and '125',"},
        {[&] { return client->WriteMultipleRegisters(0, 124, two); },
         "modbus: quantity '124' must be between '1' and '123',"},
        {[&] { return client->ReadInputRegisters(0, 126); },
         "modbus: quantity '126' must be between '1' and '125',"},
        {[&] { return client->ReadCoils(0, 2001); },
         "modbus: quantity '2001' must be between '1' and '2000',"},
        {[&] { return client->ReadDiscreteInputs(0, 0); },
         "modbus: quantity '0' must be between '1' and '2000',"},
        {[&] { return client->WriteMultipleCoils(0, 1969, two); },
         "modbus: quantity '1969' must be between '1' and '1968',"},
        {[&] { return client->ReadWriteMultipleRegisters(0, 126, 0, 1, two); },
         "modbus: quantity to read '126' must be between '1' and '125',"},
        {[&] { return client->ReadWriteMultipleRegisters(0, 1, 0, 122, two); },
         "modbus: quantity to write '122' must be between '1' and '121',"},
        {[&] { return client->WriteSingleCoil(0, 1); },
         "modbus: state '1' must be either 0xFF00 (ON) or 0x0000 (OFF)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call().error().message(), c.want);
    }
    // No request was recorded for any case, so each refusal came before send.
    EXPECT_TRUE(line->requests.empty());
}

TEST_F(ClientTest, AnswersThatDoNotFitTheRequestAreRefused) {
    struct Case {
        std::string answer;
        std::function<Reply()> call;
        std::string want;
    };
    const Bytes value{0x03, 0xE8};
    // Each case scripts one answer and expects the message of the first check that fails. The last
    // case's message is not produced by the client, so it comes from the packager inside send.
    const Case cases[] = {
        {answer(3, {0x0A, 0x00, 0xC2}), [&] { return client->ReadHoldingRegisters(0x2E, 5); },
         "modbus: response data size '2' does not match count '10'"},
        {answer(16, {0x00, 0x14, 0x00}),
         [&] { return client->WriteMultipleRegisters(0x14, 1, value); },
         "modbus: response data size '3' does not match expected '4'"},
        {answer(16, {0x00, 0x15, 0x00, 0x01}),
         [&] { return client->WriteMultipleRegisters(0x14, 1, value); },
         "modbus: response address '21' does not match request '20'"},
        {answer(16, {0x00, 0x14, 0x00, 0x02}),
         [&] { return client->WriteMultipleRegisters(0x14, 1, value); },
         "modbus: response quantity '2' does not match request '1'"},
        {answer(6, {0x00, 0x14, 0x03, 0xE9}),
         [&] { return client->WriteSingleRegister(0x14, 1000); },
         "modbus: response value '1001' does not match request '1000'"},
        {answer(22, {0x00, 0x01, 0x00, 0x0F, 0x00, 0xF1}),
         [&] { return client->MaskWriteRegister(1, 0x0F, 0xF0); },
         "modbus: response OR-mask '241' does not match request '240'"},
        {answer(24, {0x00, 0x02, 0x00}), [&] { return client->ReadFIFOQueue(1); },
         "modbus: response data size '3' is less than expected '4'"},
        {answer(24, {0x00, 0x02, 0x00, 0x20}), [&] { return client->ReadFIFOQueue(1); },
         "modbus: fifo count '32' is greater than expected '31'"},
        {">0203020000F9\r\n", [&] { return client->ReadHoldingRegisters(1, 1); },
         "modbus: response slave id '2' does not match request '1'"},
    };
    for (const auto& c : cases) {
        line->answers = {c.answer};
        EXPECT_EQ(c.call().error().message(), c.want) << c.answer;
    }
}

TEST_F(ClientTest, ShortRegisterAnswerPassesButTheCheckedHelperRefusesIt) {
    // Two register bytes for five registers: the operation itself keeps the
    // protocol's view (the count matches what follows).
    line->answers = {answer(3, {0x02, 0x00, 0xC2}), answer(3, {0x02, 0x00, 0xC2})};
    auto plain = client->ReadHoldingRegisters(0x2E, 5);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain.value().size(), 2u);
    // The same short answer passed through RequireRegisters is refused: 2 bytes against 2 * 5 =
    // 10.
    auto checked = RequireRegisters(client->ReadHoldingRegisters(0x2E, 5), 5);
    EXPECT_EQ(checked.error().message(),
              "modbus: response register bytes '2' do not match expected '10'");

    // An exception reply sent through the checked helper.
    line->answers = {">0183027A\r\n"};
    auto passed = RequireRegisters(client->ReadHoldingRegisters(0x2E, 5), 5);
    EXPECT_TRUE(passed.modbusError());  // errors pass through with their kind
}
