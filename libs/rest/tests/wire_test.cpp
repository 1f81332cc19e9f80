// Request framing on its own: every case a client can get wrong, without
// sockets.
#include "../src/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wire = kor::rest::wire;

namespace {

// Scans the bytes as they would arrive one at a time.
wire::HeadScan scanByteByByte(const std::string& bytes, std::size_t maxLine, std::size_t maxHead) {
    // The same counter goes into every call, so scanHead can keep its progress over the growing
    // prefixes instead of starting from the first byte each time.
    std::size_t scanned = 0;
    wire::HeadScan scan;
    // Each pass hands over the first n bytes, as if byte n had just arrived.
    for (std::size_t n = 1; n <= bytes.size(); ++n) {
        scan = wire::scanHead(std::string_view(bytes).substr(0, n), scanned, maxLine, maxHead);
        // Stops at the first result that either ends the head (nonzero end) or rejects it (nonzero
        // status); if neither happens, the result of the whole input is returned, which for an
        // unfinished head has end 0 and status 0.
        if (scan.end != 0 || scan.status != 0) {
            break;
        }
    }
    return scan;
}

// With a line bound of 28 and a head bound of 48, end is the offset just past the empty line, so
// any following body bytes are left out: 16 bytes of request line, 9 of "Host: x\r\n" and 2 of the
// empty line give 27 in the first case.
TEST(Wire, HeadEndsAtTheFirstEmptyLineWithinItsBounds) {
    struct Case {
        std::string bytes;
        std::size_t end;
        int status;
    };
    const std::string line = "GET /" + std::string(14, 'a') + " HTTP/1.1";  // 28 characters
    // End 0 with status 0 means more bytes are needed; 414 comes from a request line longer than
    // 28, 431 from header bytes past their bounds, in both cases even before the line's end has
    // arrived.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27, 0},
        {"GET / HTTP/1.1\nHost: x\n\nbody", 24, 0},
        {"GET / HTTP/1.1\r\nHost: x\n\r\n", 26, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 0, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0, 0},
        {line + "\r\n\r\n", 32, 0},     // a line of exactly the bound
        {line + "\r", 0, 0},            // its CR may wait for the LF
        {line + "b\r\n\r\n", 0, 414},   // one beyond
        {line + "bbbbbbbbbb", 0, 414},  // beyond before its end arrived
        {"GET / HTTP/1.1\r\n" + std::string(40, 'h'), 0, 431},
        {"GET / HTTP/1.1\r\nA: " + std::string(40, 'h') + "\r\n\r\n", 0, 431},
    };
    // Every case must give the same answer whether it arrives at once or byte by byte, so a
    // verdict cannot depend on how the bytes were split.
    for (const auto& c : cases) {
        std::size_t scanned = 0;
        const auto whole = wire::scanHead(c.bytes, scanned, 28, 48);
        EXPECT_EQ(whole.end, c.end) << c.bytes;
        EXPECT_EQ(whole.status, c.status) << c.bytes;
        const auto trickled = scanByteByByte(c.bytes, 28, 48);
        EXPECT_EQ(trickled.end, c.end) << c.bytes;
        EXPECT_EQ(trickled.status, c.status) << c.bytes;
    }
}

// Statuses: 0 accepts, 400 is a malformed head, 505 an unsupported version, 501 an unsupported
// transfer coding, 417 an unknown expectation; repeated equal lengths pass, differing ones do not.
TEST(Wire, HeadsAreParsedStrictly) {
    struct Case {
        std::string what;
        std::string head;  // without the final empty line
        int status;
    };
    const Case cases[] = {
        {"plain", "GET /a?b=c HTTP/1.1\r\nHost: x", 0},
        {"bare LF", "GET / HTTP/1.1\nHost: x", 0},
        {"HTTP/1.0", "GET / HTTP/1.0", 0},
        {"no version", "GET /", 400},
        {"two spaces", "GET  / HTTP/1.1", 400},
        {"space in target", "GET /a b HTTP/1.1", 400},
        {"control in target", "GET /a\x01 HTTP/1.1", 400},
        {"lower-case version", "GET / http/1.1", 400},
        {"other version", "GET / HTTP/2.0", 505},
        {"method not a token", "G(T / HTTP/1.1", 400},
        {"bare CR", "GET / HTTP/1.1\r\nA: b\rc", 400},
        {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c", 400},
        {"space before colon", "GET / HTTP/1.1\r\nA : b", 400},
        {"no colon", "GET / HTTP/1.1\r\nA", 400},
        {"empty name", "GET / HTTP/1.1\r\n: b", 400},
        {"NUL in value", std::string("GET / HTTP/1.1\r\nA: b\0c", 22), 400},
        {"length", "POST / HTTP/1.1\r\nContent-Length: 5", 0},
        {"length repeated alike", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5", 0},
        {"lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6", 400},
        {"length as a list", "POST / HTTP/1.1\r\nContent-Length: 5, 5", 400},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1", 400},
        {"empty length", "POST / HTTP/1.1\r\nContent-Length:", 400},
        {"hex length", "POST / HTTP/1.1\r\nContent-Length: 0x5", 400},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked", 0},
        {"chunked and length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5",
         400},
        {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked", 400},
        {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip", 400},
        {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked", 501},
        {"chunked twice",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 501},
        {"expect continue", "POST / HTTP/1.1\r\nExpect: 100-Continue", 0},
        {"other expectation", "POST / HTTP/1.1\r\nExpect: something", 417},
    };
    for (const auto& c : cases) {
        // Ending every head with its empty line makes each status come from parsing alone, not
        // from an unfinished head.
        const std::string head = c.head + "\r\n\r\n";
        // A fresh Head per case, so no field carries over from a previous case.
        wire::Head h;
        EXPECT_EQ(wire::parseHead(head, h), c.status) << c.what;
    }
}

// The value of X-Probe loses its surrounding spaces and tab, leading zeros in the length are read
// as decimal 12, "Close" in a list sets close regardless of case, and the five headers keep their
// order.
TEST(Wire, HeadFieldsAndFraming) {
    const std::string head =
        "POST /api/x?q=1 HTTP/1.1\r\nHost: x\r\nX-Probe:  two words \t\r\n"
        "Content-Length: 000012\r\nConnection: keep-alive, Close\r\nExpect: 100-continue\r\n\r\n";
    wire::Head h;
    ASSERT_EQ(wire::parseHead(head, h), 0);
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.target, "/api/x?q=1");
    EXPECT_FALSE(h.http10);
    ASSERT_EQ(h.headers.size(), 5u);
    EXPECT_EQ(h.headers[1].first, "X-Probe");
    EXPECT_EQ(h.headers[1].second, "two words");
    EXPECT_EQ(h.contentLength, 12u);
    EXPECT_FALSE(h.chunked);
    EXPECT_TRUE(h.close);
    EXPECT_TRUE(h.expectContinue);

    // The same Head is reused; an HTTP/1.0 request without keep-alive is marked close.
    ASSERT_EQ(wire::parseHead("GET / HTTP/1.0\r\n\r\n", h), 0);
    EXPECT_TRUE(h.http10);
    EXPECT_TRUE(h.close);
    // A length beyond every limit stays beyond it.
    ASSERT_EQ(
        wire::parseHead("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", h),
        0);
    // The overflowing length saturates at the largest value instead of wrapping to a small one.
    EXPECT_EQ(h.contentLength, UINT64_MAX);
}

// With a body limit of 12, "chunks" consumes 33 bytes: 10 for the first chunk, 9 for the size line
// with its extension, 9 for the second chunk and 5 for the last chunk and empty line, leaving
// "NEXT" unread.
TEST(Wire, ChunkedBodies) {
    struct Case {
        std::string what;
        std::string bytes;
        wire::ChunkedDecoder::State state;
        std::string body;
        std::size_t consumed;
    };
    using S = wire::ChunkedDecoder::State;
    constexpr std::size_t kMaxBody = 12;
    // TooLarge is decided at a size line, before its data: 9 bytes held plus 4 announced exceed
    // 12, after 14 + 3 = 17 bytes were consumed; a size line that never ends is rejected once it
    // passes its bound, not at the end of the input.
    const Case cases[] = {
        {"chunks", "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\nNEXT", S::Done, "hello, world",
         33},
        {"bare LF and upper-case hex", "A\nabcdefghij\n0\n\n", S::Done, "abcdefghij", 16},
        {"trailers", "1\r\nx\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", S::Done, "x", 25},
        {"incomplete", "5\r\nhel", S::More, "hel", 6},
        {"no size", "\r\nhello\r\n", S::Bad, "", 2},
        {"size not hex", "g\r\n", S::Bad, "", 3},
        {"data longer than its size", "2\r\nabc\r\n", S::Bad, "ab", 8},
        {"body beyond the limit", "9\r\n123456789\r\n4\r\n1234\r\n", S::TooLarge, "123456789", 17},
        {"size that overflows", "fffffffffffffffff0\r\n", S::TooLarge, "", 20},
        {"size line without end", std::string(2000, '1'), S::Bad, "", 1025},
    };
    for (const auto& c : cases) {
        wire::ChunkedDecoder whole;
        std::string body;
        std::size_t consumed = 0;
        EXPECT_EQ(whole.feed(c.bytes, consumed, body, kMaxBody), c.state) << c.what;
        EXPECT_EQ(body, c.body) << c.what;
        EXPECT_EQ(consumed, c.consumed) << c.what;

        // The same bytes one at a time.
        wire::ChunkedDecoder trickled;
        std::string body2;
        auto state = S::More;
        // Feeding stops as soon as the state leaves More, so bytes after Done, Bad or TooLarge are
        // never given to the decoder.
        for (std::size_t i = 0; i < c.bytes.size() && state == S::More; ++i) {
            state =
                trickled.feed(std::string_view(c.bytes).substr(i, 1), consumed, body2, kMaxBody);
        }
        EXPECT_EQ(state, c.state) << c.what;
        EXPECT_EQ(body2, c.body) << c.what;
    }
}

// Invalid or truncated escapes stay as they are; the second argument also turns '+' into a space,
// and hex digits may be lower-case.
TEST(Wire, PathsAndQueriesAreDecoded) {
    EXPECT_EQ(wire::percentDecode("a%2Fb+c%zz%4", false), "a/b+c%zz%4");
    EXPECT_EQ(wire::percentDecode("a%2fb+c", true), "a/b c");

    // Empty pairs and the pair with an empty name are dropped, a bare name gets an empty value, a
    // value is split only at its first '=', and repeated names keep their order.
    const auto q = wire::parseQuery("q=1%2B1&&q=2&flag&=x&sp=a+b&k=%3D=");
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"q", "1+1"}));
    EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"q", "2"}));
    EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"flag", ""}));
    EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"sp", "a b"}));
    EXPECT_EQ(q[4], (std::pair<std::string, std::string>{"k", "=="}));
}

}  // namespace
