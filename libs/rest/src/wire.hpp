#pragma once

// HTTP/1.1 request framing, kept free of sockets and threads: where a request
// head ends, what it says, how long its body is, chunked bodies, and the
// decoding of paths and queries. Every function takes outside bytes and
// bounds what it keeps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kor::rest::wire {

// Finds the end of a request head at the start of `buf` (request line and
// header lines up to the empty line, CRLF or bare LF). `scanned` carries the
// scan position between calls while `buf` grows (start with 0).
struct HeadScan {
    std::size_t end = 0;  // bytes of the head with its empty line; 0 while incomplete
    int status = 0;       // the refusal when a bound is exceeded (414, 431)
};
HeadScan scanHead(std::string_view buf, std::size_t& scanned, std::size_t maxRequestLine,
                  std::size_t maxHead);

// A parsed request head; the views point into the head it was parsed from.
struct Head {
    std::string_view method;
    std::string_view target;
    bool http10 = false;
    // Names as received, values without surrounding white space.
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    uint64_t contentLength = 0;
    bool chunked = false;
    bool expectContinue = false;
    // The client asked to close (or speaks HTTP/1.0).
    bool close = false;
};

// Parses a complete head (as scanHead found it). 0 on success, otherwise the
// status to refuse the request with (400, 417, 501, 505).
int parseHead(std::string_view head, Head& out);

// Decodes a chunked body as its bytes arrive.
class ChunkedDecoder {
public:
    enum class State { More, Done, Bad, TooLarge };

    // Consumes bytes from `in` (their number goes to `consumed`) and appends
    // the body's data to `body`, which may grow to `maxBody` bytes.
    State feed(std::string_view in, std::size_t& consumed, std::string& body, std::size_t maxBody);

private:
    enum class Step { Size, Data, DataEnd, Trailer };
    Step step_ = Step::Size;
    std::string line_;         // the size or trailer line read so far
    uint64_t left_ = 0;        // data bytes left in the current chunk
    std::size_t trailer_ = 0;  // trailer bytes so far
};

// %XX escapes decoded (others kept as they are), '+' as a space on request.
std::string percentDecode(std::string_view text, bool plusAsSpace);

// The query's key=value pairs in request order, decoded; pairs with an empty
// key are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);

}  // namespace kor::rest::wire
