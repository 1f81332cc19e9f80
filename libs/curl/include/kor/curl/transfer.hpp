#pragma once

// The one wrapper of libcurl: the process-wide initialisation, and a transfer
// handle with the settings every transfer of ours shares (no signals, bounded
// connect, replies and stalls, one connection per transfer) and a record of
// the control dialogue from which failures are explained. Only the delivery
// libraries include this header; a program includes kor/curl/init.hpp alone.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/curl/init.hpp"

namespace kor::curl {

struct Timeouts {
    // Until the session is ready: TCP connect, TLS or SSH handshake, greeting
    // and login.
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    // A reply that does not come, or a transfer that moves no byte, this long.
    std::chrono::milliseconds io{std::chrono::seconds(10)};
    // The whole transfer.
    std::chrono::milliseconds total{std::chrono::minutes(30)};
};

// A URL from parts that cannot change each other's meaning: the host must be
// a host name or an IP address (IPv6 with or without brackets), the port
// 1..65535, and the path is given decoded and percent-encoded here (every byte
// but letters, digits, "-._~" and "/").
Result<std::string> MakeUrl(std::string_view scheme, std::string_view host, int port,
                            std::string_view path);

// True when the text holds a byte below 0x20 or 0x7F: such a text must never
// reach a protocol line.
bool HasControl(std::string_view text);

// The error of a transfer ended by its cancel token.
inline constexpr const char* kCancelled = "transfer cancelled";

// One transfer: an easy handle with our common settings. Not copyable; used
// by one thread.
class Transfer {
public:
    // A stop request on cancel ends the transfer within about a second (its
    // progress callback looks at it) and keeps it from starting.
    Transfer(const std::string& url, const Timeouts& timeouts, std::stop_token cancel = {});
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* handle() const { return curl_; }

    // The content to upload, read from a descriptor from its current offset.
    void uploadFrom(int fd, std::int64_t size);
    // The content to upload, from memory; the text must outlive perform().
    void uploadFrom(std::string_view data);
    // Called once before the first byte of content is handed to libcurl; an
    // error ends the transfer before anything of the content is sent.
    void beforeContent(Error (*check)(void* context), void* context);

    // Runs the transfer. On failure the error is the server's rejecting reply
    // when there is one ("550 No such file or directory."), else libcurl's
    // description.
    Error perform();

    // After perform() on a connection kept open (CURLOPT_CONNECT_ONLY): sends
    // one command line and waits, at most the I/O time-out, for its final
    // reply, which joins the dialogue. An error when it cannot be sent, no
    // reply comes or the reply refuses.
    Error command(std::string_view line);

    // The control dialogue: every command sent, by its verb alone (never its
    // arguments, which may hold credentials; "*" for an answer to an
    // authentication challenge), with the code and last line of its reply (0
    // and empty while none came).
    struct Exchange {
        std::string verb;
        int code = 0;
        std::string reply;
    };
    const std::vector<Exchange>& dialogue() const { return dialogue_; }
    bool sent(std::string_view verb) const;
    // The verb of the last command sent before any QUIT; empty when none was.
    std::string_view lastVerb() const;
    int lastReplyCode() const { return lastCode_; }
    const std::string& lastReply() const { return lastReply_; }
    // Whether a reply arrived after the last command was sent.
    bool repliedToLastCommand() const { return repliedToLast_; }
    // Whether libcurl asked for the upload content (the server took the
    // command that precedes it).
    bool contentStarted() const { return started_; }
    // Whether the whole upload content has been handed to libcurl.
    bool contentComplete() const { return contentDone_; }
    // Whether the session got ready for its request: connected, handshake
    // done, logged in.
    bool sessionReady() const { return ready_; }
    // The libcurl result of perform().
    CURLcode code() const { return code_; }

private:
    static int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self);
    static std::size_t onRead(char* buffer, std::size_t size, std::size_t n, void* self);
    static int onProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                          curl_off_t ulNow);
    static int onReady(void* self, char*, char*, int, int);
    const Exchange* lastExchange() const;
    void noteLine(std::string_view line);
    void feedReply(std::string_view text);

    CURL* curl_ = nullptr;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    std::string partial_;  // a reply line that arrived in pieces
    std::vector<Exchange> dialogue_;
    std::string lastReply_;
    int lastCode_ = 0;
    bool repliedToLast_ = false;

    int fd_ = -1;
    std::int64_t remaining_ = 0;
    std::string_view data_;
    Error (*check_)(void*) = nullptr;
    void* checkContext_ = nullptr;
    bool started_ = false;
    bool contentDone_ = false;
    Error readError_;
    CURLcode code_ = CURLE_OK;

    // Bytes moved and when they last moved; a session that is ready and
    // moves nothing for the I/O time-out is ended (libcurl has no bound of
    // its own for every protocol step, such as an SFTP open).
    std::chrono::milliseconds io_;
    bool ready_ = false;
    curl_off_t moved_ = -1;
    std::chrono::steady_clock::time_point lastMove_;
    Error stalled_;
    std::stop_token cancel_;
    bool cancelled_ = false;
};

}  // namespace kor::curl
