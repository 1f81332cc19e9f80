/*
 * Implements the SMTP handler. Settings are read and written through the serverfiles helpers as
 * the two JSON parts of one ServerConfig. SendMail builds the whole multipart message in memory
 * before it touches the settings or the network. Each delivery uses its own curl::Transfer, and
 * failedStep reads that transfer's result code, last SMTP verb and content progress to pick the
 * log line for a failure. The address, extension and header checks here are plain scans of ASCII
 * characters.
 */
#include "kor/smtp/smtp.hpp"

#include <algorithm>

#include "kor/base/base64.hpp"
#include "kor/base/paths.hpp"
#include "kor/base/utf8.hpp"
#include "kor/config/config.hpp"
#include "kor/curl/transfer.hpp"
#include "kor/log/log.hpp"
#include "kor/serverfiles/serverfiles.hpp"

namespace kor::smtp {

namespace {

// ASCII letters and digits only, whatever the locale, as the address pattern below needs.
bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters allowed before the '@'. Any other character fails the address, including a space,
// CR or LF.
bool isLocalChar(char c) {
    static constexpr std::string_view kSpecials = ".!#$%&'*+/=?^_`{|}~-";
    return isAlnum(c) || kSpecials.find(c) != std::string_view::npos;
}

// ^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?
//  (?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$
bool matchesAddressPattern(std::string_view s) {
    // Checks the pattern above by hand. The first '@' splits the text, so a second '@' lands in
    // the domain and fails there. The domain is then taken label by label: "a@example..com" yields
    // the label "example", then an empty label between the two dots, and is refused; a trailing
    // dot is refused the same way.
    const std::size_t at = s.find('@');
    if (at == 0 || at == std::string_view::npos) return false;
    for (std::size_t i = 0; i < at; ++i) {
        if (!isLocalChar(s[i])) return false;
    }
    std::string_view domain = s.substr(at + 1);
    for (;;) {
        const std::size_t dot = domain.find('.');
        const std::string_view label = domain.substr(0, dot);
        if (label.empty() || label.size() > 63 || !isAlnum(label.front()) ||
            !isAlnum(label.back())) {
            return false;
        }
        for (char c : label) {
            if (!isAlnum(c) && c != '-') return false;
        }
        // The last label needs no dot after it, and reaching this point means every label passed.
        if (dot == std::string_view::npos) return true;
        domain.remove_prefix(dot + 1);
    }
}

// Which step of the dialogue a failed transfer stopped at, as its log line.
const char* failedStep(const curl::Transfer& t) {
    // Result codes that name the step outright come first. Only unlisted codes, such as a server's
    // negative reply or a time-out, fall through to the last verb sent.
    switch (t.code()) {
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return "Unable to connect to SMTP server: %s";
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return "Unable to establish a TLS connection: %s";
        case CURLE_LOGIN_DENIED:
            return "Unable to authenticate: %s";
        default:
            break;
    }
    // No verb yet, or only the greeting and hello, counts as the connection step. A peer that
    // never greets ends up here, as the time-out test expects.
    const std::string_view last = t.lastVerb();
    if (last.empty() || last == "EHLO" || last == "HELO") {
        return "Unable to connect to SMTP server: %s";
    }
    if (last == "STARTTLS") return "Unable to establish a TLS connection: %s";
    if (last == "AUTH" || last == "*") return "Unable to authenticate: %s";
    if (last == "MAIL") return "Can not set the sender address: %s";
    if (last == "RCPT") return "Can not set the recipient address: %s";
    // Within DATA there are three cases, by how far the content got. All of it sent means the
    // server refused the end of the message or never answered it; part of it sent means the upload
    // broke off; none sent means DATA itself failed.
    if (last == "DATA" && t.contentComplete()) return "Unable to close wc: %s";
    if (last == "DATA" && t.contentStarted()) return "Unable to send email: %s";
    if (last == "DATA") return "Unable to set email body: %s";
    return "Unable to send email: %s";
}

class smtpHandler final : public Handler {
public:
    smtpHandler(std::string configFile, std::string authFile, Options options)
        : configFile(std::move(configFile)),
          authFile(std::move(authFile)),
          options_(std::move(options)) {
        // An empty function in the options falls back to the fixed list of names, so deliver can
        // call it without a check.
        if (!options_.isLocalServer) options_.isLocalServer = isLocalServer;
    }

    // The general part is read first; if it fails, the credentials file is neither read nor
    // created. Through the casts, each ReadOrCreate fills its own base of the one ServerConfig.
    Result<ServerConfig> GetConfig() override {
        ServerConfig cfg;
        if (Error err = serverfiles::ReadOrCreate(
                configFile, static_cast<ServerGeneralConfig&>(cfg), false, "config file")) {
            return err;
        }
        if (Error err = serverfiles::ReadOrCreate(authFile, static_cast<ServerAuth&>(cfg), true,
                                                  "config file")) {
            return err;
        }
        // Stored text that is not valid base64 still yields a config. The password is whatever
        // decodes from it, so "cHc!" gives "" and one log line.
        cfg.Password = serverfiles::DecodedPassword(cfg.Password, "SMTP");
        return cfg;
    }

    // Validation runs on the plain password before any file is touched, so a refused config leaves
    // both files as they were.
    Error AddServer(const ServerConfig& cfg) override {
        if (Error err = validateServerConfig(cfg)) {
            log::Errorf("Invalid server configuration: %s", err.message());
            return err;
        }
        ServerConfig stored = cfg;
        // Only the copy is encoded; the caller's config keeps the plain password. writeConfig
        // tells WriteBoth not to log, so the line below is the only log line for a failed write.
        stored.Password = base64::Encode(cfg.Password);
        if (Error err = writeConfig(stored)) {
            log::Errorf("Writing config file failed: %s.", err.message());
            return err;
        }
        return Error();
    }

    // No validation and no log line here. The empty password encodes to empty text, which
    // GetConfig decodes back to "".
    Error DeleteServer() override { return writeConfig(ServerConfig{}); }

    // Attachments come first, so a missing file or an unknown extension returns before the
    // settings are read or a connection is made.
    Error SendMail(std::string_view message, const std::vector<std::string>& files) override {
        std::string mail(message);
        for (const std::string& path : files) {
            Result<std::string> part = createAttachment(path);
            if (!part) return part.error();
            mail.append(*part);
        }
        // The closing delimiter goes after the last attachment, or straight after the caller's
        // text when there are no files.
        mail.append("\r\n--").append(kBoundary).append("--\r\n");

        // The settings are read anew for each message, so a change made by another service applies
        // to the next send. The recipient is checked again because the files can be written
        // without going through AddServer.
        Result<ServerConfig> cfg = GetConfig();
        if (!cfg) return cfg.error();
        // The address goes into the envelope commands: nothing but an address.
        if (Error err = validateRecipient(cfg->Recipient)) {
            log::Errorf("Invalid server configuration: %s", err.message());
            return err;
        }
        return deliver(*cfg, mail);
    }

private:
    // Writes each part to its own file with logging off, leaving the log line to the callers.
    // WriteBoth makes the credentials directory 0700 before it writes the secret file.
    Error writeConfig(const ServerConfig& cfg) {
        return serverfiles::WriteBoth(configFile, static_cast<const ServerGeneralConfig&>(cfg),
                                      authFile, static_cast<const ServerAuth&>(cfg), false);
    }

    // When the URL cannot be built, the call fails before any connection and is logged as a
    // connection failure.
    Error deliver(const ServerConfig& cfg, const std::string& mail) {
        Result<std::string> url = curl::MakeUrl("smtp", cfg.Server, cfg.Port, "");
        if (!url) {
            log::Errorf("Unable to connect to SMTP server: %s", url.error().message());
            return url.error();
        }
        // Credentials travel only encrypted, or to this device itself.
        const bool mayAuthenticate =
            cfg.Authentication && (cfg.TLS || options_.isLocalServer(cfg.Server));

        // One transfer per call, using the three time-outs from the options. Through the stop
        // token, a program that is ending can stop the transfer.
        curl::Transfer t(
            *url,
            curl::Timeouts{options_.connectTimeout, options_.ioTimeout, options_.totalTimeout},
            options_.cancel);
        CURL* h = t.handle();
        // The recipient is also the envelope sender, written in angle brackets for both MAIL FROM
        // and RCPT TO.
        const std::string address = "<" + cfg.Recipient + ">";
        curl_slist* rcpt = nullptr;
        if (h != nullptr) {
            // With TLS, STARTTLS is required, so a server that cannot do it fails the transfer
            // instead of going on unencrypted.
            curl_easy_setopt(h, CURLOPT_USE_SSL,
                             static_cast<long>(cfg.TLS ? CURLUSESSL_ALL : CURLUSESSL_NONE));
            if (!options_.caFile.empty()) {
                curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
            }
            // There are three cases. Without authentication, the mail is sent with no credentials.
            // With authentication and either TLS or a server on this device, the credentials go
            // out with AUTH PLAIN. With authentication to another server without TLS, the client
            // only greets and says hello, and the call fails with "unencrypted connection" after
            // perform.
            if (cfg.Authentication && !mayAuthenticate) {
                // Greeting and hello only; the credentials stay here. The
                // connection stays open for the QUIT below.
                curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
                curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
            } else {
                if (mayAuthenticate) {
                    curl_easy_setopt(h, CURLOPT_USERNAME, cfg.Username.c_str());
                    curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.Password.c_str());
                    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
                    // libcurl goes on unauthenticated when the server offers
                    // no AUTH: stop before the message then.
                    t.beforeContent(
                        [](void* tp) -> Error {
                            // sent("AUTH") is true only when the AUTH verb went out during this
                            // transfer.
                            if (static_cast<curl::Transfer*>(tp)->sent("AUTH")) return Error();
                            return Error("server doesn't support AUTH");
                        },
                        &t);
                }
                curl_easy_setopt(h, CURLOPT_MAIL_FROM, address.c_str());
                // The recipient list must outlive perform; it is freed right after perform
                // returns.
                rcpt = curl_slist_append(nullptr, address.c_str());
                curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
                // Only this branch has a message to upload; the connect-only branch uploads
                // nothing.
                t.uploadFrom(mail);
            }
        }
        Error err = t.perform();
        curl_slist_free_all(rcpt);
        if (err) {
            // This text comes from the beforeContent check. The transfer's code and last verb
            // would not point at authentication, so the text is matched here to choose the log
            // line.
            const bool authCheck = err.message() == "server doesn't support AUTH";
            log::Errorf(authCheck ? "Unable to authenticate: %s" : failedStep(t), err.message());
            return err;
        }
        // Reached only after a connect-only transfer succeeds: the greeting went fine, yet nothing
        // was sent.
        if (cfg.Authentication && !mayAuthenticate) {
            err = Error("unencrypted connection");
            log::Errorf("Unable to authenticate: %s", err.message());
            // libcurl leaves a kept connection without a word.
            if (Error quit = t.command("QUIT")) {
                log::Errorf("Unable to close smtpClient: %s", quit.message());
            }
            return err;
        }
        return Error();
    }

    const std::string configFile;
    const std::string authFile;
    // Not const, because the constructor may fill in isLocalServer.
    Options options_;
};

}  // namespace

std::unique_ptr<Handler> NewSMTPHandler(const std::string& configFile,
                                        const std::string& authFile) {
    return NewSMTPHandler(configFile, authFile, Options{});
}

std::unique_ptr<Handler> NewSMTPHandler(const std::string& configFile, const std::string& authFile,
                                        Options options) {
    // Both paths go through devicePath once, and the handler uses the resolved paths for every
    // read and write.
    return std::make_unique<smtpHandler>(devicePath(configFile), devicePath(authFile),
                                         std::move(options));
}

Error validateRecipient(std::string_view recipient) {
    if (recipient.empty()) return Error("No E-Mail recipient specified");
    if (!matchesAddressPattern(recipient)) {
        return Error("Format of recipient e-mail address is invalid");
    }
    return Error();
}

Error validateServerConfig(const ServerConfig& cfg) {
    // The rules are checked in order, and the first failing rule's message is returned. Only a
    // port of 0 or less is refused, so 70000 passes.
    if (Error err = validateRecipient(cfg.Recipient)) return err;
    if (cfg.Server.empty()) return Error("No SMTP server specified");
    if (cfg.Port <= 0) return Error("Invalid port number");
    if (cfg.Authentication && cfg.Username.empty()) {
        return Error("Authentication should be used, but no username is specified");
    }
    if (cfg.Authentication && cfg.Password.empty()) {
        return Error("Authentication should be used, but no password is specified");
    }
    return Error();
}

bool isLocalServer(std::string_view server) {
    return server == "localhost" || server == "127.0.0.1" || server == "::1";
}

Result<std::string> createAttachment(const std::string& path) {
    // The file name is the text after the last '/', and the extension runs from the last dot in
    // that name, case-sensitive. So "report.CSV", "archive.tar.gz" (extension ".gz") and
    // "a.csv/noext" (no dot in the name) are all refused before the file is read.
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    const std::string_view ext =
        dot == std::string::npos ? std::string_view() : std::string_view(base).substr(dot);
    // Each part begins with CRLF and the delimiter, so it can follow the caller's text or the
    // previous part directly.
    std::string part = "\r\n--";
    part.append(kBoundary).append("\r\n");
    if (ext == ".csv") {
        part.append("Content-Type: text/csv; charset=\"utf-8\"\r\n");
    } else if (ext == ".zip") {
        part.append("Content-Type: application/zip; charset=\"utf-8\"\r\n");
    } else {
        return Error("Unknown file extension for file: " + path);
    }
    // The name stands in a quoted header value.
    if (curl::HasControl(base) || base.find('"') != std::string::npos) {
        return Error("Invalid file name for email: " + path);
    }
    part.append("Content-Transfer-Encoding: base64\r\n");
    part.append("Content-Disposition: attachment;filename=\"").append(base).append("\"\r\n");
    part.append("\r\n");
    // A missing file is logged here and its read error is returned unchanged, e.g. "open <path>:
    // no such file or directory".
    Result<std::string> content = config::ReadFile(path);
    if (!content) {
        log::Errorf("Unable to read file for email: %s", content.error().message());
        return content.error();
    }
    // Lines of 76 characters, as prepareAttachment cuts them: 57 bytes each,
    // encoded straight into the part.
    constexpr std::size_t kLineBytes = 57;
    std::string_view rest = *content;
    // Reserves room for 76 characters plus CRLF for every started group of 57 bytes, so a 58-byte
    // file reserves 2 × 78.
    part.reserve(part.size() + (rest.size() + kLineBytes - 1) / kLineBytes * 78);
    // 57 is a multiple of 3, so each piece encodes without padding. The lines therefore equal the
    // whole file's base64 cut by prepareAttachment, and only the last piece may be padded. An
    // empty file gives no lines.
    while (!rest.empty()) {
        const std::size_t n = std::min(kLineBytes, rest.size());
        base64::AppendEncoded(part, rest.substr(0, n));
        part.append("\r\n");
        rest.remove_prefix(n);
    }
    return part;
}

std::string prepareAttachment(std::string_view text) {
    constexpr std::size_t kLine = 76;
    std::string out;
    // Reserves the text plus one CRLF per line: 80 characters give lines of 76 and 4, and reserve
    // 80 + 2×2.
    out.reserve(text.size() + (text.size() / kLine + 1) * 2);
    while (!text.empty()) {
        const std::size_t n = std::min(kLine, text.size());
        out.append(text.substr(0, n)).append("\r\n");
        text.remove_prefix(n);
    }
    return out;
}

Error ValidateSubject(std::string_view subject) {
    if (curl::HasControl(subject)) return Error("invalid e-mail subject");
    return Error();
}

std::string EncodeHeaderText(std::string_view text) {
    // Printable ASCII runs from 0x20 to 0x7E. A tab, or any byte of a multibyte character, makes
    // the whole text encoded. Empty text counts as plain and comes back as "".
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (plain) return std::string(text);
    // Encoded words of at most 75 characters: 45 bytes give 60 in base64.
    constexpr std::size_t kChunk = 45;
    std::string out;
    std::size_t i = 0;
    // Each word takes whole UTF-8 characters, up to 45 bytes, so no character is split across two
    // words; a byte that does not decode counts on its own. With 44 'a', "ä" and 50 'b', the words
    // hold 44, 45 and 7 bytes, because the two-byte "ä" would have made the first word 46.
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size()) {
            std::uint32_t cp = 0;
            std::size_t len = utf8::Decode(text, end, cp);
            if (len == 0) len = 1;
            if (end - i + len > kChunk) break;
            end += len;
        }
        // Every word after the first follows a fold of CRLF and a space, so the header continues
        // on the next line.
        if (!out.empty()) out.append("\r\n ");
        out.append("=?utf-8?B?").append(base64::Encode(text.substr(i, end - i))).append("?=");
        i = end;
    }
    return out;
}

}  // namespace kor::smtp
