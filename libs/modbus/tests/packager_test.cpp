/*
 * Tests the ASCII framing of Modbus units: Encode builds a ':'-started request frame, Verify
 * checks a '>'-started response against its request, and Decode turns a response back into a unit.
 */
#include <gtest/gtest.h>

#include "kor/modbus/ascii.hpp"

using kor::modbus::ASCIIPackager;
using kor::modbus::Bytes;
using kor::modbus::ProtocolDataUnit;

TEST(ASCIIPackager, EncodesRequestFramesByteForByte) {
    ASCIIPackager p(1);
    // The last two hex digits are the LRC: the bytes 01 03 00 2E 00 05 sum to 0x37, and 0x100 -
    // 0x37 gives 0xC9.
    EXPECT_EQ(*p.Encode({3, {0x00, 0x2E, 0x00, 0x05}}), ":0103002E0005C9\r\n");
    EXPECT_EQ(*p.Encode({16, {0x00, 0x14, 0x00, 0x01, 0x02, 0x03, 0xE8}}),
              ":0110001400010203E8ED\r\n");
    p.SlaveId = 0xAB;
    EXPECT_EQ(*p.Encode({3, {}}), ":AB0352\r\n");  // 9 characters without data
}

TEST(ASCIIPackager, VerifyChecksInOrderAndStopsAtTheFirstFailure) {
    const std::string request = ":0110001400010203E8ED\r\n";
    struct Case {
        std::string response;
        std::string want;  // empty: accepted
    };
    // Each case fails at one step, so together they pin the order: the length checks, then the
    // start character, then the CR LF ending, then the slave id, then the hex digits.
    const Case cases[] = {
        {">011000140001DA\r\n", ""},
        {":011000140001DA\r\n", "modbus: response frame ':'... is not started with '>'"},
        // Length comes first, even for a frame that is wrong in every other way.
        {":0ZZ\r\n\r\n", "modbus: response length '8' does not meet minimum '9'"},
        {">011000140\r\n", "modbus: response length '11' is not an even number"},
        {">0110001\r\n", "modbus: response length '9' is not an even number"},
        {"X0110001\r\n", "modbus: response length '9' is not an even number"},
        {">01100014000\r", "modbus: response frame ...'0\r' is not ended with '\r\n'"},
        {">021000140001D9\r\n", "modbus: response slave id '2' does not match request '1'"},
        {">G11000140001DA\r\n", "modbus: invalid hexadecimal character 0x47"},
    };
    ASCIIPackager p(1);
    for (const auto& c : cases) {
        EXPECT_EQ(p.Verify(request, c.response).message(), c.want) << c.response;
    }
}

TEST(ASCIIPackager, DecodesUpperAndLowerCaseAndChecksTheLrc) {
    ASCIIPackager p;
    auto pdu = p.Decode(">01030A00c200010000000000002F\r\n");
    ASSERT_TRUE(pdu) << pdu.error().message();
    EXPECT_EQ(pdu->FunctionCode, 3);
    EXPECT_EQ(pdu->Data, (Bytes{0x0A, 0x00, 0xC2, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // The bytes 01+10+00+14+00+01 sum to 0x26, so the expected LRC is 0x100 - 0x26 = 0xDA (218),
    // while the frame carries 0xDB.
    auto bad = p.Decode(">011000140001DB\r\n");
    EXPECT_EQ(bad.error().message(), "modbus: response lrc '219' does not match expected '218'");
    EXPECT_EQ(p.Decode(">0110001400x1DA\r\n").error().message(),
              "modbus: invalid hexadecimal character 0x78");
    EXPECT_FALSE(p.Decode(">01\r\n"));  // too short for a frame; no out-of-bounds read
}

TEST(ASCIIPackager, EncodedFramesDecodeToTheSameUnit) {
    ASCIIPackager p(0x11);
    for (const ProtocolDataUnit& pdu : {ProtocolDataUnit{3, {}}, ProtocolDataUnit{0x90, {0x04}},
                                        ProtocolDataUnit{16, Bytes(120, 0xFF)}}) {
        auto frame = *p.Encode(pdu);
        // One start character, two digits each for slave id, function code and LRC, and CR LF make
        // 9; each data byte adds two.
        EXPECT_EQ(frame.size(), 9 + 2 * pdu.Data.size());
        frame[0] = '>';
        // The frame serves as its own request, so the slave id check always passes here.
        ASSERT_TRUE(p.Verify(frame, frame).isNone());
        EXPECT_EQ(*p.Decode(frame), pdu);
    }
}
