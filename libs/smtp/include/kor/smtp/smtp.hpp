#pragma once

// E-mail delivery of the CSV exports: the SMTP settings in two JSON files that
// other device services maintain (the credentials apart, with the password in
// base64), and one call that sends a prepared message with files attached.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/config/fields.hpp"

namespace kor::smtp {

// "/cfglog/system/smtp.json".
struct ServerGeneralConfig {
    std::string Recipient;  // also the envelope sender
    std::string Server;
    int Port = 0;
    bool TLS = false;             // STARTTLS
    bool Authentication = false;  // AUTH PLAIN

    static constexpr auto fields =
        std::tuple{config::field("recipient", &ServerGeneralConfig::Recipient),
                   config::field("server", &ServerGeneralConfig::Server),
                   config::field("port", &ServerGeneralConfig::Port),
                   config::field("tls", &ServerGeneralConfig::TLS),
                   config::field("authentication", &ServerGeneralConfig::Authentication)};
    friend bool operator==(const ServerGeneralConfig&, const ServerGeneralConfig&) = default;
};

// "/cfglog/auth/smtp.json". The file holds the password in base64; in memory
// it is plain.
struct ServerAuth {
    std::string Username;
    std::string Password;

    static constexpr auto fields = std::tuple{config::field("username", &ServerAuth::Username),
                                              config::field("password", &ServerAuth::Password)};
    friend bool operator==(const ServerAuth&, const ServerAuth&) = default;
};

// Both parts. Deliberately without a JSON form of its own: it holds the plain
// password.
struct ServerConfig : ServerGeneralConfig, ServerAuth {
    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

inline constexpr const char* kGeneralConfigFile = "/cfglog/system/smtp.json";
inline constexpr const char* kAuthFile = "/cfglog/auth/smtp.json";
inline constexpr const char* kBoundary = "simpleboundary";

class Handler {
public:
    virtual ~Handler() = default;

    // Checks the settings (plain password) and stores both files.
    virtual Error AddServer(const ServerConfig& config) = 0;
    // Stores empty settings.
    virtual Error DeleteServer() = 0;
    // Both files, read anew, with the password decoded. A missing file is
    // created with empty values (the credentials 0600 in a 0700 directory);
    // a file that exists but cannot be read is left alone and its error
    // returned.
    virtual Result<ServerConfig> GetConfig() = 0;
    // Sends the message (the head and first part of a multipart/mixed message
    // with the boundary "simpleboundary", CRLF line ends, ending with a line
    // end) with the files appended as base64 attachments (".csv" or ".zip"),
    // to the configured recipient. Each call has a connection of its own.
    virtual Error SendMail(std::string_view message, const std::vector<std::string>& files) = 0;
};

// For tests and special wiring; the defaults are the device's.
struct Options {
    // Trusted certificates for STARTTLS (a PEM file); empty for the system's.
    std::string caFile;
    // Whether a server name is this device: only there may credentials go
    // over a connection without TLS.
    std::function<bool(std::string_view server)> isLocalServer;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    // A reply or a stalled send, this long. Servers may scan a message for a
    // while before they answer its end.
    std::chrono::milliseconds ioTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds totalTimeout{std::chrono::minutes(10)};
    // A stop request ends a delivery in progress within about a second
    // ("transfer cancelled") and refuses new ones: for a program that ends.
    std::stop_token cancel;
};

// The handler of the two files (device paths, resolved under the device root).
std::unique_ptr<Handler> NewSMTPHandler(const std::string& configFile, const std::string& authFile);
std::unique_ptr<Handler> NewSMTPHandler(const std::string& configFile, const std::string& authFile,
                                        Options options);

// The checks of AddServer, the first failing rule giving the error.
Error validateServerConfig(const ServerConfig& config);
// The recipient rules of validateServerConfig alone; SendMail applies them.
Error validateRecipient(std::string_view recipient);
// "localhost", "127.0.0.1" and "::1".
bool isLocalServer(std::string_view server);

// One attachment part: its head and the file's content in base64 lines.
Result<std::string> createAttachment(const std::string& path);
// Base64 text cut into lines of 76 characters, each ended by CRLF.
std::string prepareAttachment(std::string_view base64);

// For the export schedule: a subject may not hold control characters (they
// would end the header line): "invalid e-mail subject".
Error ValidateSubject(std::string_view subject);
// A header text as it may stand in the message: unchanged when it is printable
// ASCII, else as RFC 2047 encoded words ("=?utf-8?B?...?="), folded so that no
// line grows too long. Use it for the subject.
std::string EncodeHeaderText(std::string_view text);

}  // namespace kor::smtp
