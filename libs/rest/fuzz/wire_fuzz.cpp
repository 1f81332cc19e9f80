// Feeds arbitrary bytes through request framing as the server does: the head
// scan (whole and in two parts), the head parser, the chunked body decoder
// and the query decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../src/wire.hpp"

namespace wire = kor::rest::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t scanned = 0;
    (void)wire::scanHead(bytes.substr(0, size / 2), scanned, 256, 1024);
    const auto scan = wire::scanHead(bytes, scanned, 256, 1024);

    std::size_t bodyStart = 0;
    if (scan.end != 0) {
        wire::Head head;
        if (wire::parseHead(bytes.substr(0, scan.end), head) == 0) {
            const auto q = head.target.find('?');
            if (q != std::string_view::npos) {
                (void)wire::parseQuery(head.target.substr(q + 1));
            }
            (void)wire::percentDecode(head.target.substr(0, q), false);
        }
        bodyStart = scan.end;
    }

    wire::ChunkedDecoder decoder;
    std::string body;
    std::size_t consumed = 0;
    std::string_view rest = bytes.substr(bodyStart);
    while (!rest.empty() && decoder.feed(rest.substr(0, 7), consumed, body, 4096) ==
                                wire::ChunkedDecoder::State::More) {
        rest.remove_prefix(consumed);
    }
    return 0;
}
