/*
 * Wraps one libcurl easy handle per transfer: the constructor sets the shared options and
 * registers callbacks that all receive this object as their context. During perform(), onDebug
 * records each outgoing command's verb and passes incoming header text through feedReply and
 * noteLine, which attach reply codes to the dialogue. onRead hands over upload bytes after a
 * one-time check, and onProgress enforces cancellation and, once onReady has marked the session
 * ready, the stall bound. perform() explains a failure by the first recorded cause that applies,
 * and command() reuses the same reply parsing for lines sent by hand on a connect-only handle.
 */
#include "kor/curl/transfer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace kor::curl {

namespace {

// Rounds up to whole seconds with a floor of 1, for the options that take seconds: 1500 ms gives
// 2, 1 ms gives 1, and 0 ms gives 1, not 0.
long seconds(std::chrono::milliseconds d) {
    return std::max<long>(1, static_cast<long>((d.count() + 999) / 1000));
}

// The accepted set excludes '/', '@', ':', '%' and '?', so a host that passes cannot change where
// the URL's authority part ends.
bool isHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Printable text of a server's line: control bytes become blanks.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // The cast makes bytes 0x80..0xFF compare as large values, so UTF-8 text is kept and only
        // ASCII control bytes become blanks.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return out;
}

}  // namespace

void Init() {
    static std::once_flag once;
    // std::call_once makes concurrent first callers wait until the single run of the global init
    // has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasControl(std::string_view text) {
    // Without the cast, bytes 0x80..0xFF would be negative chars and would count as control bytes.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

Result<std::string> MakeUrl(std::string_view scheme, std::string_view host, int port,
                            std::string_view path) {
    std::string url(scheme);
    url.append("://");
    // Brackets are removed only as a pair: "[::1]" becomes "::1", while "[::1" keeps its bracket
    // and then fails the IPv6 parse.
    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    if (bare.find(':') != std::string_view::npos) {
        in6_addr a{};
        // HasControl runs first because c_str() would end at an embedded NUL, so "::1" followed by
        // NUL and more bytes would otherwise parse as "::1".
        if (!HasControl(bare) && ::inet_pton(AF_INET6, std::string(bare).c_str(), &a) == 1) {
            url.append("[").append(bare).append("]");
        } else {
            return Error("invalid server address \"" + printable(host) + "\"");
        }
    } else if (host.empty() || !std::all_of(host.begin(), host.end(), isHostNameChar) ||
               host.front() == '-' || host.front() == '.') {
        // An empty host, a character outside the set, or a leading '-' or '.' is rejected; the
        // message shows the host with its control bytes blanked.
        return Error("invalid server address \"" + printable(host) + "\"");
    } else {
        url.append(host);
    }
    if (port < 1 || port > 65535) return Error("invalid port number " + std::to_string(port));
    // The path bytes follow the port directly, so the caller's path has to supply its leading '/'.
    url.append(":").append(std::to_string(port));
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Each byte outside the set becomes '%' and two upper-case hex digits of its high and low
    // nibble: a space (0x20) gives "%20".
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            url.push_back(c);
        } else {
            url.push_back('%');
            url.push_back(kHex[u >> 4]);
            url.push_back(kHex[u & 15]);
        }
    }
    return url;
}

Transfer::Transfer(const std::string& url, const Timeouts& timeouts, std::stop_token cancel)
    : io_(timeouts.io), cancel_(std::move(cancel)) {
    // Runs before curl_easy_init so that the global initialisation always precedes the first
    // handle.
    Init();
    curl_ = curl_easy_init();
    // When the handle cannot be made, curl_ stays null; the upload setters skip it and perform()
    // reports the error.
    if (curl_ == nullptr) return;
    const std::string scheme = url.substr(0, url.find(':'));
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    // Never through a proxy named in the environment: credentials go along.
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    // Signals are process-wide; time-outs work without them (threaded resolver).
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // The error buffer and all callback data point into this object, which is why a Transfer can
    // be neither copied nor moved.
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errorBuffer_);
    // The debug callback sees the dialogue; nothing of it is printed.
    curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, &Transfer::onDebug);
    curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    // The server-response bound takes whole seconds, so the I/O time is rounded up; the accept
    // bound, for a data connection the server opens, takes milliseconds.
    curl_easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds(timeouts.io));
    curl_easy_setopt(curl_, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(timeouts.io.count()));
    // Fewer than 1 byte per second over the I/O time means no byte moved, and libcurl ends the
    // transfer.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, seconds(timeouts.io));
    // Every call has a connection of its own, ended when the call ends.
    curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(curl_, CURLOPT_READDATA, this);
    curl_easy_setopt(curl_, CURLOPT_PREREQFUNCTION, &Transfer::onReady);
    curl_easy_setopt(curl_, CURLOPT_PREREQDATA, this);
    // Progress must be switched on, or the transfer-info callback never runs and neither
    // cancellation nor the stall bound works.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
}

Transfer::~Transfer() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

// The descriptor is not owned and never closed here. Its size becomes the upload length, and
// onRead counts remaining_ down from it.
void Transfer::uploadFrom(int fd, std::int64_t size) {
    fd_ = fd;
    remaining_ = size;
    if (curl_ != nullptr) {
        curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    }
}

// Only the view is stored. When a descriptor was also given, onRead reads from the descriptor and
// ignores this text.
void Transfer::uploadFrom(std::string_view data) {
    data_ = data;
    if (curl_ != nullptr) {
        curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
    }
}

void Transfer::beforeContent(Error (*check)(void*), void* context) {
    check_ = check;
    checkContext_ = context;
}

// Verbs recorded by onDebug are upper-cased and those from command() are kept as written, so the
// comparison is exact and case-sensitive.
bool Transfer::sent(std::string_view verb) const {
    return std::any_of(dialogue_.begin(), dialogue_.end(),
                       [&](const Exchange& e) { return e.verb == verb; });
}

const Transfer::Exchange* Transfer::lastExchange() const {
    // QUIT is skipped so the closing exchange cannot hide the command that failed: for USER, PASS,
    // STOR (553), QUIT (221), the result is STOR.
    for (auto it = dialogue_.rbegin(); it != dialogue_.rend(); ++it) {
        if (it->verb != "QUIT") return &*it;
    }
    return nullptr;
}

std::string_view Transfer::lastVerb() const {
    const Exchange* e = lastExchange();
    return e == nullptr ? std::string_view() : std::string_view(e->verb);
}

Error Transfer::perform() {
    if (curl_ == nullptr) return Error("cannot create a transfer handle");
    // A stop requested before the start opens no connection at all.
    if (cancel_.stop_requested()) return Error(kCancelled);
    code_ = curl_easy_perform(curl_);
    if (code_ == CURLE_OK) return Error();
    // A callback abort makes libcurl return its generic aborted code, so the causes this object
    // recorded are checked first, in the order cancel, read or check error, stall.
    if (cancelled_) return Error(kCancelled);
    if (readError_) return readError_;
    if (stalled_) return stalled_;
    // The server's own word when it refused the last command.
    const Exchange* last = lastExchange();
    // Only 4xx and 5xx replies count as refusals; a 2xx or 3xx last reply leaves the explanation
    // to libcurl.
    if (last != nullptr && last->code >= 400) return Error(last->reply);
    std::string text = errorBuffer_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The error buffer can be empty for some failures; then the generic text for the result code
    // is used.
    if (text.empty()) text = curl_easy_strerror(code_);
    return Error(printable(text));
}

int Transfer::onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // Only header traffic, which is the control dialogue for line-based protocols, is looked at;
    // data and informational texts are ignored. The callback always returns 0.
    if (type != CURLINFO_HEADER_OUT && type != CURLINFO_HEADER_IN) return 0;
    std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT) {
        // A command line: only its verb is kept. The answer to a server's
        // challenge (334, during AUTH) is credentials: not even that.
        const std::size_t end = text.find_first_of(" \r\n");
        // The verb is the text up to the first space, CR or LF, upper-cased: "stor /a/b" gives
        // "STOR". A line sent right after a 334 reply is an authentication answer and is recorded
        // as "*".
        std::string verb(t->repliedToLast_ && t->lastCode_ == 334 ? "*" : text.substr(0, end));
        for (char& c : verb) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        t->dialogue_.push_back(Exchange{printable(verb), 0, {}});
        // Clearing this lets the next final reply attach to the command just recorded.
        t->repliedToLast_ = false;
        return 0;
    }
    t->feedReply(text);
    return 0;
}

void Transfer::feedReply(std::string_view text) {
    // Header text can arrive split or joined, so partial_ keeps the remainder until a '\n'
    // arrives. For example "220-Wel", then "come\r\n220 ok\r\n", gives the lines "220-Welcome" and
    // "220 ok".
    partial_.append(text);
    std::size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
        std::string_view line(partial_.data(), nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        noteLine(line);
        partial_.erase(0, nl + 1);
    }
}

Error Transfer::command(std::string_view line) {
    curl_socket_t sock = CURL_SOCKET_BAD;
    // The socket exists only after a connect-only perform() has left the connection open.
    if (curl_ == nullptr || curl_easy_getinfo(curl_, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK ||
        sock == CURL_SOCKET_BAD) {
        return Error("not connected");
    }
    // One deadline covers both sending the line and waiting for its reply, so the I/O time bounds
    // the whole command.
    const auto deadline = std::chrono::steady_clock::now() + io_;
    // In slices, so that a cancel is seen as soon as by a transfer.
    auto wait = [&](short events) {
        for (;;) {
            if (cancel_.stop_requested()) return Error(kCancelled);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Error("Operation timed out");
            pollfd p{sock, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 500)));
            if (n > 0) return Error();
            if (n < 0) return Error("Operation timed out");
        }
    };
    const std::string out = std::string(line) + "\r\n";
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t n = 0;
        // A partial send advances done, and CURLE_AGAIN waits until the socket can be written to.
        const CURLcode rc = curl_easy_send(curl_, out.data() + done, out.size() - done, &n);
        if (rc == CURLE_AGAIN) {
            if (Error err = wait(POLLOUT)) return err;
            continue;
        }
        if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
        done += n;
    }
    // The verb is kept as written, up to the first space, so arguments such as credentials are
    // never recorded.
    dialogue_.push_back(Exchange{std::string(line.substr(0, line.find(' '))), 0, {}});
    repliedToLast_ = false;
    // Leftover text from perform() would otherwise be joined to the first line of this reply.
    partial_.clear();
    for (;;) {
        const int code = dialogue_.back().code;
        // Reading goes on while there is no reply yet or the reply is 1xx or 3xx: after 150 it
        // keeps reading, and it stops at 226.
        if (code != 0 && code / 100 != 1 && code / 100 != 3) break;
        char buf[512];
        std::size_t n = 0;
        const CURLcode rc = curl_easy_recv(curl_, buf, sizeof buf, &n);
        if (rc == CURLE_AGAIN) {
            if (Error err = wait(POLLIN)) return err;
            continue;
        }
        if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
        // A successful receive of zero bytes means the server closed the connection.
        if (n == 0) return Error("Connection closed by the server");
        feedReply(std::string_view(buf, n));
    }
    if (dialogue_.back().code >= 400) return Error(dialogue_.back().reply);
    return Error();
}

void Transfer::noteLine(std::string_view line) {
    // The last line of a reply is "ddd text" (or just "ddd"); "ddd-text" goes on.
    if (line.size() < 3 ||
        !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
        // Lines without three leading digits are ignored, and so are continuation lines such as
        // "250-first", which are not final.
        return;
    }
    if (line.size() > 3 && line[3] != ' ') return;
    // For example, "226 Transfer complete" gives 226.
    lastCode_ = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    lastReply_ = printable(line);
    // A preliminary (1xx) or intermediate (3xx) answer is followed by the
    // final one to the same command: FTP STOR 150 then 226, SMTP DATA 354
    // then the answer to the end of the data.
    const int previous = dialogue_.empty() ? 0 : dialogue_.back().code / 100;
    // The reply attaches to the last command when that command has had no reply yet, or when its
    // reply so far was 1xx or 3xx. A greeting before any command, or an unasked extra line, only
    // updates lastCode_ and lastReply_.
    if (!dialogue_.empty() && (!repliedToLast_ || previous == 1 || previous == 3)) {
        dialogue_.back().code = lastCode_;
        dialogue_.back().reply = lastReply_;
    }
    repliedToLast_ = true;
}

int Transfer::onReady(void* self, char*, char*, int, int) {
    // The stall bound starts only from here, so connecting, the handshake and login are bounded by
    // the connect time instead.
    static_cast<Transfer*>(self)->ready_ = true;
    return CURL_PREREQFUNC_OK;
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow) {
    auto* t = static_cast<Transfer*>(self);
    if (t->cancel_.stop_requested()) {
        t->cancelled_ = true;
        return 1;
    }
    if (!t->ready_) return 0;
    const auto now = std::chrono::steady_clock::now();
    // Any change in the sum of bytes down and up counts as movement. Because moved_ starts at -1,
    // the first call after ready stamps lastMove_. With a 10 s I/O time and the counters stuck
    // from 3 s, the transfer ends at the first call from 13 s on.
    if (dlNow + ulNow != t->moved_) {
        t->moved_ = dlNow + ulNow;
        t->lastMove_ = now;
        return 0;
    }
    if (now - t->lastMove_ < t->io_) return 0;
    t->stalled_ =
        Error("Operation timed out: no progress for " + std::to_string(seconds(t->io_)) + " s");
    return 1;
}

std::size_t Transfer::onRead(char* buffer, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // started_ is set before the check runs, so the check runs once even when it fails, and
    // contentStarted() reports that libcurl asked for content.
    if (!t->started_) {
        t->started_ = true;
        if (t->check_ != nullptr) {
            if (Error err = t->check_(t->checkContext_)) {
                t->readError_ = err;
                return CURL_READFUNC_ABORT;
            }
        }
    }
    const std::size_t room = size * n;
    std::size_t got = 0;
    if (t->fd_ >= 0) {
        // A read never goes past the declared size, and one read is done per call; a short read is
        // fine because libcurl calls again.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(t->remaining_, static_cast<std::int64_t>(room)));
        while (want > 0) {
            const ssize_t r = ::read(t->fd_, buffer, want);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                t->readError_ =
                    Error("read: " + std::error_code(errno, std::generic_category()).message());
                return CURL_READFUNC_ABORT;
            }
            // End of file while bytes are still due means the file is shorter than the size that
            // was declared.
            if (r == 0) {
                t->readError_ = Error("read: file shrank during the upload");
                return CURL_READFUNC_ABORT;
            }
            got = static_cast<std::size_t>(r);
            break;
        }
        t->remaining_ -= static_cast<std::int64_t>(got);
    } else {
        got = std::min(room, t->data_.size());
        std::memcpy(buffer, t->data_.data(), got);
        t->data_.remove_prefix(got);
    }
    // Returning 0 tells libcurl the content has ended: no bytes remain on the descriptor, or the
    // text has been used up.
    if (got == 0) t->contentDone_ = true;
    return got;
}

}  // namespace kor::curl
