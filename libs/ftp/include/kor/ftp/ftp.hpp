#pragma once

// Upload of the CSV exports to a file server by FTP or SFTP: the server's
// settings in two JSON files that another device service maintains (the
// credentials apart, with the password in base64), and one call per file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "kor/base/error.hpp"
#include "kor/config/fields.hpp"

namespace kor::ftp {

// Stored as its number; other numbers may stand in a hand-edited file.
enum class protocol : std::int32_t { FTP = 0, SFTP = 1 };

// "/cfglog/system/ftp.json".
struct ServerGeneralConfig {
    protocol Protocol = protocol::FTP;
    std::string Server;
    int Port = 0;
    // "passive" for passive FTP transfers; any other text (also empty) for
    // active ones. Unused for SFTP.
    std::string FtpMode;

    static constexpr auto fields =
        std::tuple{config::field("protocol", &ServerGeneralConfig::Protocol),
                   config::field("server", &ServerGeneralConfig::Server),
                   config::field("port", &ServerGeneralConfig::Port),
                   config::field("ftpmode", &ServerGeneralConfig::FtpMode)};
    friend bool operator==(const ServerGeneralConfig&, const ServerGeneralConfig&) = default;
};

// "/cfglog/auth/ftp.json". The file holds the password in base64; in memory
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

inline constexpr const char* kGeneralConfigFile = "/cfglog/system/ftp.json";
inline constexpr const char* kAuthFile = "/cfglog/auth/ftp.json";
// Host keys of SFTP servers, pinned at first contact.
inline constexpr const char* kKnownHostsFile = "/data/apps/datalogger/known_hosts";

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
    // Connects and logs in with the settings (FTP: also FEAT, and PASV in
    // passive mode).
    virtual Error TestSettings() = 0;
    // Stores the local file under its name in the remote folder (trailing
    // "/" ignored; empty: the login directory by FTP, the root by SFTP),
    // replacing a file of that name. The folder is not created.
    virtual Error Upload(const std::string& localPath, const std::string& remoteFolder) = 0;
};

// For tests and special wiring; the defaults are the device's.
struct Options {
    // Device path of the pinned SFTP host keys (OpenSSH known_hosts form).
    std::string knownHostsFile = kKnownHostsFile;
    // TCP connect, handshake and login.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    // A reply that does not come, or a transfer that stalls, this long.
    std::chrono::milliseconds ioTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds totalTimeout{std::chrono::minutes(30)};
    // A stop request ends every transfer in progress within about a second
    // ("transfer cancelled") and refuses new ones: for a program that ends.
    std::stop_token cancel;
};

// The handler of the two files (device paths, resolved under the device root).
std::unique_ptr<Handler> NewFTPHandler(const std::string& configFile, const std::string& authFile);
std::unique_ptr<Handler> NewFTPHandler(const std::string& configFile, const std::string& authFile,
                                       Options options);

// The checks of AddServer, the first failing rule giving the error.
Error validateServerConfig(const ServerConfig& config);

// For the export schedule: a remote folder may not hold control characters
// (they would end a protocol line): "invalid ftp folder".
Error ValidateFolder(std::string_view folder);

// The remote path of an upload: the folder without its trailing "/", then "/"
// and the name; an empty folder gives the name alone (FTP) or "/" and the name
// (SFTP).
std::string RemotePath(std::string_view folder, std::string_view name, protocol p);

}  // namespace kor::ftp
