/*
 * Frames HTTP/1.1 requests from raw bytes without any socket. The caller calls scanHead again each
 * time its buffer grows, resuming at `scanned`, until it reports where the head ends or a 414/431
 * refusal. parseHead then splits that head into the request line and header fields, keeping views
 * into it, and chooses the body framing from Content-Length or Transfer-Encoding. For a chunked
 * body, a ChunkedDecoder keeps its step and partial line between feed calls, so the body may
 * arrive in pieces of any size. percentDecode and parseQuery turn targets and query strings into
 * owned strings.
 */
#include "wire.hpp"

#include <algorithm>
#include <cctype>

namespace kor::rest::wire {
namespace {

// The characters of a token (method, header name).
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return true;
    }
    // `c | 0x20` maps an uppercase letter onto its lowercase one, so one range covers both cases.
    // For example, 'Q' (0x51) becomes 'q' (0x71), while '[' (0x5b) becomes '{', which stays
    // outside the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is not a token, so an empty method or header name is refused.
bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
    });
}

// Control characters other than the tab end or split a line for some reader.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Only `s` is folded to lowercase, so `lower` must already be all lowercase, as every literal
// passed here is.
bool equalsLower(std::string_view s, std::string_view lower) {
    return s.size() == lower.size() &&
           std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
               return static_cast<char>(a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
           });
}

// Only spaces and tabs are trimmed, and an all-blank input gives an empty view. Once a first
// non-blank character exists, find_last_not_of cannot return npos.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Calls f with each trimmed, non-empty element of a comma-separated list.
template <class F>
void forEachElement(std::string_view list, F f) {
    // For " gzip, ,chunked", f receives "gzip" and then "chunked", and the blank middle element is
    // skipped. A trailing comma leaves an empty list, which ends the loop.
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto element = trim(list.substr(0, comma));
        if (!element.empty()) {
            f(element);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
}

// The result is -1 for a non-hex character, so callers test for >= 0 before using the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        return (c | 0x20) - 'a' + 10;
    }
    return -1;
}

// The line without its CR, or false when a CR stands elsewhere in it.
bool stripCR(std::string_view& line) {
    // Only one final CR is removed. A line such as "a\rb" returns false, so a bare CR is refused
    // instead of being read as a line break.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line.find('\r') == std::string_view::npos;
}

}  // namespace

HeadScan scanHead(std::string_view buf, std::size_t& scanned, std::size_t maxRequestLine,
                  std::size_t maxHead) {
    HeadScan result;
    // Scanning resumes at `scanned`, so bytes already checked are not looked at again. It stops at
    // the LF that closes an empty line, written as either LF LF or LF CR LF.
    for (; scanned < buf.size(); ++scanned) {
        const std::size_t i = scanned;
        if (buf[i] == '\n' && ((i >= 1 && buf[i - 1] == '\n') ||
                               (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n'))) {
            // For "GET / HTTP/1.1\r\n\r\n", the LF at index 17 follows a CR at 16 and an LF at 15,
            // so end is 18.
            result.end = i + 1;
            break;
        }
    }
    // The request line has a bound of its own: a long target is 414, not 431.
    const std::string_view start = buf.substr(0, maxRequestLine + 2);
    // Only the first maxRequestLine + 2 bytes are searched. If no LF appears there, the whole
    // window counts as the line. With a limit of 8 and "GET /abcdefgh" buffered, the window holds
    // 10 bytes and 10 > 8 gives 414.
    std::size_t line = start.find('\n');
    if (line == std::string_view::npos) {
        line = start.size();
    }
    // A CR just before the LF, or at the end of the window, is not counted in the line's length.
    if (line > 0 && line <= start.size() && buf[line - 1] == '\r') {
        --line;
    }
    if (line > maxRequestLine) {
        return HeadScan{0, 414};
    }
    // While the head is incomplete, every buffered byte counts against maxHead, so a head that
    // never ends is refused once the buffer passes the bound. A complete head is measured by its
    // own end, so body bytes after it are not counted.
    if ((result.end == 0 ? buf.size() : result.end) > maxHead) {
        return HeadScan{0, 431};
    }
    return result;
}

int parseHead(std::string_view head, Head& out) {
    // Resetting first keeps fields from an earlier parse out of the result.
    out = Head{};
    std::size_t pos = head.find('\n');
    std::string_view line = head.substr(0, pos);
    if (pos == std::string_view::npos || !stripCR(line)) {
        return 400;
    }

    // method SP target SP version
    const auto sp1 = line.find(' ');
    // The second space is only searched for when a first one exists. "GET  / HTTP/1.1" gives an
    // empty target, and "GET / x HTTP/1.1" gives the version "x HTTP/1.1", so both are refused.
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        return 400;
    }
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    // The tab is tested on its own because isControl lets it through.
    if (!isToken(out.method) || out.target.empty() ||
        std::any_of(out.target.begin(), out.target.end(), [](char c) {
            return c == ' ' || isControl(static_cast<unsigned char>(c)) || c == '\t';
        })) {
        return 400;
    }
    if (version == "HTTP/1.1") {
        out.http10 = false;
    } else if (version == "HTTP/1.0") {
        out.http10 = true;
    } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.' &&
               std::isdigit(static_cast<unsigned char>(version[5])) &&
               std::isdigit(static_cast<unsigned char>(version[7]))) {
        // A well-formed "HTTP/d.d" other than 1.0 or 1.1, such as "HTTP/2.0", gets 505. Any other
        // version text, including a lowercase "http/1.1", gets 400.
        return 505;
    } else {
        return 400;
    }

    // This holds the first accepted Content-Length value, and later repeats are compared against
    // it.
    std::string_view contentLength;
    bool hasContentLength = false;
    bool hasTransferEncoding = false;
    std::vector<std::string_view> codings;
    for (;;) {
        const std::size_t start = pos + 1;
        pos = head.find('\n', start);
        // A head that stops before its empty line is refused.
        if (pos == std::string_view::npos) {
            return 400;  // not a complete head
        }
        line = head.substr(start, pos - start);
        if (!stripCR(line)) {
            return 400;
        }
        if (line.empty()) {
            break;
        }
        // A line folded onto the previous one, or a name followed by white
        // space: readers disagree on both, so neither is accepted.
        const auto colon = line.find(':');
        // The token test is what refuses a folded line or white space before the colon, since
        // neither a space nor a tab is a token character.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            return 400;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
            return 400;
        }
        // Every accepted field is recorded, including those interpreted below, and its views point
        // into `head`.
        out.headers.emplace_back(name, value);

        if (equalsLower(name, "content-length")) {
            // Repeats must agree: two lengths would let a proxy and this
            // server see different requests.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos ||
                (hasContentLength && value != contentLength)) {
                return 400;
            }
            // Two lines of "5" pass. "5" followed by "05" is refused, because the texts are
            // compared and not the numbers.
            hasContentLength = true;
            contentLength = value;
        } else if (equalsLower(name, "transfer-encoding")) {
            hasTransferEncoding = true;
            // Codings collect across all Transfer-Encoding lines in order, so "gzip" on one line
            // and "chunked" on another give two codings.
            forEachElement(value, [&](std::string_view c) { codings.push_back(c); });
        } else if (equalsLower(name, "expect")) {
            // Any other Expect value, compared case-insensitively, is refused with 417.
            if (!equalsLower(value, "100-continue")) {
                return 417;
            }
            out.expectContinue = true;
        } else if (equalsLower(name, "connection")) {
            // Only a "close" token matters here; other connection options are ignored.
            forEachElement(value, [&](std::string_view t) {
                if (equalsLower(t, "close")) {
                    out.close = true;
                }
            });
        }
    }

    if (hasTransferEncoding) {
        // Transfer-Encoding is refused with 400 when it comes with Content-Length, with HTTP/1.0,
        // with an empty list, or when chunked is not the last coding. If chunked is last but other
        // codings precede it, the status is 501.
        if (hasContentLength || out.http10 || codings.empty() ||
            !equalsLower(codings.back(), "chunked")) {
            return 400;
        }
        if (codings.size() > 1) {
            return 501;  // only chunked is understood
        }
        out.chunked = true;
    } else if (hasContentLength) {
        // Lengths beyond any limit saturate; the caller refuses them.
        uint64_t n = 0;
        for (char c : contentLength) {
            // The digits were checked above. Once n passes (UINT64_MAX - 9) / 10, multiplying by
            // ten and adding another digit could wrap, so n sticks at UINT64_MAX from then on.
            n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(c - '0');
        }
        out.contentLength = n;
    }
    // An HTTP/1.0 request always closes its connection and is never sent an interim 100 Continue.
    if (out.http10) {
        out.close = true;
        out.expectContinue = false;
    }
    return 0;
}

ChunkedDecoder::State ChunkedDecoder::feed(std::string_view in, std::size_t& consumed,
                                           std::string& body, std::size_t maxBody) {
    // Size and trailer lines are short; a longer one is no chunked body.
    constexpr std::size_t kMaxLine = 1024;
    constexpr std::size_t kMaxTrailer = 8192;
    // State lives in the members between calls, and `consumed` counts only this call's bytes.
    consumed = 0;
    while (consumed < in.size()) {
        if (step_ == Step::Data) {
            // Chunk data is copied in bulk up to left_. Only size, chunk-end and trailer lines go
            // through the byte-by-byte path below.
            const auto n =
                static_cast<std::size_t>(std::min<uint64_t>(left_, in.size() - consumed));
            body.append(in.substr(consumed, n));
            consumed += n;
            left_ -= n;
            if (left_ == 0) {
                // After the data comes the line break that ends the chunk.
                step_ = Step::DataEnd;
            }
            continue;
        }
        const char c = in[consumed++];
        if (c != '\n') {
            if (line_.size() >= kMaxLine) {
                return State::Bad;
            }
            line_ += c;
            continue;
        }
        std::string_view line = line_;
        if (!stripCR(line)) {
            return State::Bad;
        }
        switch (step_) {
            case Step::Size: {
                // hex size, then optional extensions after ';'
                uint64_t size = 0;
                std::size_t i = 0;
                // Before each shift, a size above UINT64_MAX >> 4 would overflow. For example,
                // "1a;name=v" parses to 26, and the extension is ignored.
                for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
                    if (size > (UINT64_MAX >> 4)) {
                        return State::TooLarge;
                    }
                    size = size * 16 + static_cast<uint64_t>(hexValue(line[i]));
                }
                const std::string_view rest = trim(line.substr(i));
                // The line is refused when it has no hex digit, or when something other than ';'
                // follows the size.
                if (i == 0 || (!rest.empty() && rest[0] != ';')) {
                    return State::Bad;
                }
                // The room left is maxBody minus the body so far, clamped at zero. With maxBody
                // 100 and 90 bytes already kept, a size of 0x10 (16) gives TooLarge.
                if (size > maxBody - std::min(maxBody, body.size())) {
                    return State::TooLarge;
                }
                left_ = size;
                // A zero-size chunk ends the data, and the trailer follows.
                step_ = size == 0 ? Step::Trailer : Step::Data;
                break;
            }
            case Step::DataEnd:
                if (!line.empty()) {
                    return State::Bad;
                }
                step_ = Step::Size;
                break;
            case Step::Trailer:
                if (line.empty()) {
                    line_.clear();
                    // Returning here leaves `consumed` just past the final LF, so any bytes after
                    // it, such as the next request, stay unconsumed in `in`.
                    return State::Done;
                }
                // Trailer fields are read and dropped: no route uses them.
                trailer_ += line.size();
                if (trailer_ > kMaxTrailer) {
                    return State::Bad;
                }
                break;
            // This case is never reached, since data is handled before any line is read.
            case Step::Data:
                break;
        }
        line_.clear();
    }
    return State::More;
}

std::string percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both hex digits must be present. "a%20b" becomes "a b", while "%4" or "%zz" is kept as
        // written. Decoded output is not scanned again, so "%2B" yields '+' and not a space.
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    // For "a=1&&b&=x", the result is ("a","1") and ("b",""). The empty element and the pair with
    // the key "=x" splits into are skipped.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // The key is decoded with '+' as a space, so "a+b=1" has the key "a b". The emptiness
        // check runs after decoding.
        std::string key = percentDecode(pair.substr(0, eq), true);
        if (!key.empty()) {
            out.emplace_back(std::move(key), eq == std::string_view::npos
                                                 ? std::string()
                                                 : percentDecode(pair.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace kor::rest::wire
