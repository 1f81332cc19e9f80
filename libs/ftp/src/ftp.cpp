/*
 * Implements the FTP/SFTP Handler. It keeps the server settings in a general file and a
 * credentials file through serverfiles, with the password base64-encoded on disk. Upload and
 * TestSettings re-read both files through GetConfig on every call, pick the FTP or SFTP path by
 * protocol number, and run one curl::Transfer. For SFTP, HostKeyPin does trust on first use: it
 * appends unseen server keys to a shared known_hosts file under a process-wide mutex. LocalFile
 * holds the upload's descriptor and size, which the transfer reads from.
 */
#include "kor/ftp/ftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "kor/base/base64.hpp"
#include "kor/base/paths.hpp"
#include "kor/config/config.hpp"
#include "kor/curl/transfer.hpp"
#include "kor/log/log.hpp"
#include "kor/serverfiles/serverfiles.hpp"

namespace kor::ftp {

namespace {

// Mode of the known_hosts file that pinFirst rewrites: owner read-write, readable by everyone
// else.
constexpr mode_t kKnownHostsMode = 0644;

// Returns the text after the last '/', or the whole path if there is none: "/tmp/a.csv" gives
// "a.csv", and "/tmp/" gives "", which checkUpload rejects.
std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The local file to upload, open for reading.
class LocalFile {
public:
    // Failures are kept in error_ and not thrown. The errno text gets a lowercase first letter,
    // e.g. "open /x: no such file or directory". If fstat fails, the descriptor stays open and the
    // destructor closes it.
    explicit LocalFile(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
            std::string reason = std::error_code(errno, std::generic_category()).message();
            if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
            error_ = Error("open " + path + ": " + reason);
        } else {
            size_ = st.st_size;
        }
    }
    // Both upload paths declare the LocalFile before the Transfer, so the descriptor outlives
    // perform().
    ~LocalFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    const Error& error() const { return error_; }
    int fd() const { return fd_; }
    std::int64_t size() const { return size_; }

private:
    int fd_ = -1;
    std::int64_t size_ = 0;
    Error error_;
};

// Trust on first use for SFTP servers: the first key a server shows is
// stored; a different key later is refused. The store is one known_hosts file
// (OpenSSH form), which libcurl also reads to ask the server for the key type
// it pinned.
class HostKeyPin {
public:
    // The host in known_hosts form: the bare host on port 22, otherwise bracketed with its port,
    // e.g. "[h]:2222".
    HostKeyPin(std::string file, const std::string& host, int port)
        : file_(std::move(file)),
          entry_(port == 22 ? host : "[" + host + "]:" + std::to_string(port)) {}

    // libcurl checks keys against file_ and then calls onKey with this object, so the pin must
    // outlive the transfer's perform().
    void attach(CURL* h) {
        curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, file_.c_str());
        curl_easy_setopt(h, CURLOPT_SSH_KEYFUNCTION, &HostKeyPin::onKey);
        curl_easy_setopt(h, CURLOPT_SSH_KEYDATA, this);
    }

    // Set when the server's key was refused.
    const Error& refusal() const { return refusal_; }

private:
    // A matching key is accepted. A missing entry with a key in hand goes to pinFirst, and is
    // accepted unless that returns an error. Every other case, including a missing entry without a
    // key, is refused through changed(). refusal_ keeps the reason so the caller can report it in
    // place of libcurl's error.
    static int onKey(CURL*, const curl_khkey*, const curl_khkey* found, curl_khmatch match,
                     void* self) {
        auto* pin = static_cast<HostKeyPin*>(self);
        if (match == CURLKHMATCH_OK) return CURLKHSTAT_FINE;
        if (match == CURLKHMATCH_MISSING && found != nullptr) {
            pin->refusal_ = pin->pinFirst(*found);
        } else {
            pin->refusal_ = pin->changed();
        }
        return pin->refusal_ ? CURLKHSTAT_REJECT : CURLKHSTAT_FINE;
    }

    Error changed() const {
        return Error("host key of " + entry_ + " does not match the key pinned in " + file_ +
                     " (remove that entry if the server's key was changed on purpose)");
    }

    // Stores the key of a server seen for the first time. A server that the
    // file names already (with another key type) has changed its key too.
    Error pinFirst(const curl_khkey& found) {
        // With len > 0 the key holds raw bytes. With len 0 it is base64 text, which is decoded
        // here. The decode result is not checked, and the length checks below reject a blob too
        // short to hold its type name.
        std::string blob = found.len > 0 ? std::string(found.key, found.len) : std::string();
        if (found.len == 0 && found.key != nullptr) {
            (void)base64::Decode(found.key, blob);
        }
        // The blob starts with its type name as an SSH string.
        const std::size_t n =
            blob.size() < 4
                ? 0
                : static_cast<std::size_t>(static_cast<unsigned char>(blob[0])) << 24 |
                      static_cast<std::size_t>(static_cast<unsigned char>(blob[1])) << 16 |
                      static_cast<std::size_t>(static_cast<unsigned char>(blob[2])) << 8 |
                      static_cast<unsigned char>(blob[3]);
        // n is the big-endian length of the type name after the first 4 bytes. For example, 00 00
        // 00 0B followed by "ssh-ed25519" gives n = 11, and the blob needs at least 15 bytes. A
        // zero length or a length above 64 is refused.
        if (n == 0 || n > 64 || blob.size() < 4 + n) {
            return Error("host key of " + entry_ + " cannot be read");
        }
        const std::string type = blob.substr(4, n);
        // A known_hosts line: host entry, key type, then the whole blob re-encoded in base64.
        const std::string line = entry_ + " " + type + " " + base64::Encode(blob);

        // The static mutex is shared by every HostKeyPin in the process, so two first contacts at
        // once cannot both read the old content and drop each other's line.
        static std::mutex fileMutex;
        std::lock_guard lock(fileMutex);
        std::string content;
        // A read failure is tolerated only when stat reports ENOENT, in which case pinning starts
        // from empty content. If the file exists or stat fails another way, the read error is
        // returned and the key is rejected.
        if (Result<std::string> text = config::ReadFile(file_)) {
            content = std::move(*text);
        } else if (struct stat st{}; ::stat(file_.c_str(), &st) == 0 || errno != ENOENT) {
            // Pins that cannot be read cannot be kept either.
            return text.error();
        }
        // Scans each line; a line's host field is the text before its first space. The first line
        // naming entry_ decides: an identical line is accepted, anything else counts as a changed
        // key.
        std::size_t pos = 0;
        while (pos < content.size()) {
            std::size_t end = content.find('\n', pos);
            if (end == std::string::npos) end = content.size();
            const std::string_view l(content.data() + pos, end - pos);
            if (l.substr(0, l.find(' ')) == entry_) {
                // Pinned meanwhile by another upload: the same key is fine.
                return l == line ? Error() : changed();
            }
            // After the last line, end + 1 passes the content size and ends the loop.
            pos = end + 1;
        }
        // Adds a newline first if the last line lacks one, so the new entry starts on its own
        // line.
        if (!content.empty() && content.back() != '\n') content.push_back('\n');
        content.append(line).push_back('\n');
        // A failed write is only logged and the key is still accepted for this connection, so the
        // next contact is treated as a first contact again.
        if (Error err = config::WriteFile(file_, content, kKnownHostsMode)) {
            log::Errorf("SFTP: unable to store the host key of %s: %s", entry_, err.message());
        } else {
            log::Infof("SFTP: pinned the %s host key of %s", type, entry_);
        }
        return Error();
    }

    std::string file_;
    std::string entry_;
    Error refusal_;
};

class ftpHandler final : public Handler {
public:
    // configFile and authFile arrive already device-resolved from NewFTPHandler; only the
    // known_hosts path is resolved here.
    ftpHandler(std::string configFile, std::string authFile, Options options)
        : configFile(std::move(configFile)),
          authFile(std::move(authFile)),
          knownHostsFile_(devicePath(options.knownHostsFile)),
          timeouts_{options.connectTimeout, options.ioTimeout, options.totalTimeout},
          cancel_(std::move(options.cancel)) {}

    // Fills the two bases of one ServerConfig: the general file first, then the auth file, which
    // alone gets the true flag. The first error is returned, and the auth file is not read if the
    // general one fails.
    Result<ServerConfig> GetConfig() override {
        ServerConfig cfg;
        if (Error err = serverfiles::ReadOrCreate(
                configFile, static_cast<ServerGeneralConfig&>(cfg), false, "SFTP config file")) {
            return err;
        }
        if (Error err = serverfiles::ReadOrCreate(authFile, static_cast<ServerAuth&>(cfg), true,
                                                  "SFTP config file")) {
            return err;
        }
        cfg.Password = serverfiles::DecodedPassword(cfg.Password, "FTP");
        return cfg;
    }

    // Validation sees the plain password. Only a copy gets the encoded one, so the caller's config
    // is unchanged.
    Error AddServer(const ServerConfig& cfg) override {
        if (Error err = validateServerConfig(cfg)) {
            log::Errorf("Invalid server configuration: %s", err.message());
            return err;
        }
        ServerConfig stored = cfg;
        stored.Password = base64::Encode(cfg.Password);
        return writeConfig(stored);
    }

    // A default ServerConfig: protocol FTP, empty server and credentials, port 0.
    Error DeleteServer() override {
        Error err = writeConfig(ServerConfig{});
        if (err) log::Errorf("Deletion of server failed: %s.", err.message());
        return err;
    }

    // Because settings are read on every call, edits to the files take effect on the next upload.
    // A protocol number other than 0 or 1 from a hand-edited file ends in unsupported(). Failures
    // are logged here as well as at each step below.
    Error Upload(const std::string& localPath, const std::string& remoteFolder) override {
        Result<ServerConfig> cfg = GetConfig();
        Error err;
        if (!cfg) {
            err = cfg.error();
        } else if (cfg->Protocol == protocol::FTP) {
            err = uploadFTP(*cfg, localPath, remoteFolder);
        } else if (cfg->Protocol == protocol::SFTP) {
            err = uploadSFTP(*cfg, localPath, remoteFolder);
        } else {
            err = unsupported(cfg->Protocol);
        }
        if (err) log::Errorf("Upload of file %s failed: %s", localPath, err.message());
        return err;
    }

    Error TestSettings() override {
        Result<ServerConfig> cfg = GetConfig();
        Error err;
        if (!cfg) {
            err = cfg.error();
        } else if (cfg->Protocol == protocol::FTP) {
            err = testFTP(*cfg);
        } else if (cfg->Protocol == protocol::SFTP) {
            err = testSFTP(*cfg);
        } else {
            err = unsupported(cfg->Protocol);
        }
        if (err) log::Errorf("TestSettings failed: %s", err.message());
        return err;
    }

private:
    // For example, protocol 7 gives "Unsupported protocol identifier: 7".
    static Error unsupported(protocol p) {
        return Error("Unsupported protocol identifier: " +
                     std::to_string(static_cast<std::int32_t>(p)));
    }

    // Writes the password as given, so callers pass it already encoded. AddServer does that, and
    // DeleteServer's is empty.
    Error writeConfig(const ServerConfig& cfg) {
        return serverfiles::WriteBoth(configFile, static_cast<const ServerGeneralConfig&>(cfg),
                                      authFile, static_cast<const ServerAuth&>(cfg), true);
    }

    // The FTP URL of a remote path. libcurl is told to send the path as it
    // stands (no CWD), so a path relative to the login directory gets one
    // leading "/" and an absolute one two.
    static Result<std::string> ftpUrl(const ServerConfig& cfg, const std::string& remotePath) {
        // For example, "exports/a.csv" becomes the URL path "/exports/a.csv", and "/srv/a.csv"
        // becomes "//srv/a.csv". testFTP passes "" to get "/".
        return curl::MakeUrl("ftp", cfg.Server, cfg.Port, "/" + remotePath);
    }

    // Credentials go into protocol lines as they stand.
    static Error checkFtpCredentials(const ServerConfig& cfg) {
        if (curl::HasControl(cfg.Username) || curl::HasControl(cfg.Password)) {
            return Error("FTP user name or password holds control characters");
        }
        return Error();
    }

    // Plain FTP with no TLS. NOCWD makes libcurl use the whole path in one command. FTPPORT null
    // keeps libcurl's passive default, and "-" selects active mode.
    void setupFTP(CURL* h, const ServerConfig& cfg) const {
        curl_easy_setopt(h, CURLOPT_USERNAME, cfg.Username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.Password.c_str());
        curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
        curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        // Active: the server connects back to the address of the control
        // connection.
        curl_easy_setopt(h, CURLOPT_FTPPORT, cfg.FtpMode == "passive" ? nullptr : "-");
    }

    // Checks the names and credentials before opening the file, then builds the URL; each failure
    // is logged and returned at once.
    Error uploadFTP(const ServerConfig& cfg, const std::string& localPath,
                    const std::string& remoteFolder) {
        Error err = checkUpload(remoteFolder, localPath);
        if (!err) err = checkFtpCredentials(cfg);
        if (err) {
            log::Error(err.message());
            return err;
        }
        LocalFile file(localPath);
        if (file.error()) {
            log::Error(file.error().message());
            return file.error();
        }
        Result<std::string> url =
            ftpUrl(cfg, RemotePath(remoteFolder, baseName(localPath), protocol::FTP));
        if (!url) {
            log::Error(url.error().message());
            return url.error();
        }
        // Options are set only when the transfer got a handle; perform()'s result is returned
        // either way.
        curl::Transfer t(*url, timeouts_, cancel_);
        if (t.handle() != nullptr) {
            setupFTP(t.handle(), cfg);
            t.uploadFrom(file.fd(), file.size());
        }
        err = t.perform();
        if (err) log::Error(err.message());
        return err;
    }

    // Unlike FTP, the URL is built before the local file is opened, and credentials get no
    // control-character check.
    Error uploadSFTP(const ServerConfig& cfg, const std::string& localPath,
                     const std::string& remoteFolder) {
        if (Error err = checkUpload(remoteFolder, localPath)) {
            log::Error(err.message());
            return err;
        }
        Result<std::string> url =
            sftpUrl(cfg, RemotePath(remoteFolder, baseName(localPath), protocol::SFTP));
        if (!url) {
            log::Errorf("SFTP: unable to connect: %s", url.error().message());
            return url.error();
        }
        LocalFile file(localPath);
        if (file.error()) {
            log::Error(file.error().message());
            return file.error();
        }
        // The pin and the file are declared before the transfer so they outlive it.
        HostKeyPin pin(knownHostsFile_, cfg.Server, cfg.Port);
        curl::Transfer t(*url, timeouts_, cancel_);
        if (t.handle() != nullptr) {
            setupSFTP(t.handle(), cfg, pin);
            t.uploadFrom(file.fd(), file.size());
        }
        Error err = t.perform();
        if (!err) return err;
        // When onKey refused the key, the pin's message replaces libcurl's. A failure before the
        // session was ready is logged as a connection failure.
        if (pin.refusal()) err = pin.refusal();
        if (!t.sessionReady()) {
            log::Errorf("SFTP: unable to connect: %s", err.message());
        } else {
            log::Error(err.message());
        }
        return err;
    }

    // For example, "exports/a.csv" becomes "/~/exports/a.csv", while RemotePath's "/a.csv" for an
    // empty folder stays at the root.
    static Result<std::string> sftpUrl(const ServerConfig& cfg, const std::string& remotePath) {
        // A relative path names a file below the session's start directory,
        // which libcurl writes as "/~/".
        return curl::MakeUrl("sftp", cfg.Server, cfg.Port,
                             remotePath.starts_with('/') ? remotePath : "/~/" + remotePath);
    }

    // Only password authentication is offered to the server.
    void setupSFTP(CURL* h, const ServerConfig& cfg, HostKeyPin& pin) const {
        curl_easy_setopt(h, CURLOPT_USERNAME, cfg.Username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.Password.c_str());
        curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD));
        pin.attach(h);
    }

    // Rejects a folder with control characters, and a base name that is empty (path ending in
    // "/"), "." or "..", or holds control characters.
    static Error checkUpload(const std::string& remoteFolder, const std::string& localPath) {
        if (Error err = ValidateFolder(remoteFolder)) return err;
        const std::string name = baseName(localPath);
        if (name.empty() || name == "." || name == ".." || curl::HasControl(name)) {
            return Error("invalid file name for upload: " + localPath);
        }
        return Error();
    }

    // A credential error is carried as the URL result, so it is logged as a connection failure.
    // NOBODY makes the session log in and run the quoted commands without transferring a file. The
    // quote list is freed only after perform(), which uses it.
    Error testFTP(const ServerConfig& cfg) {
        Error err = checkFtpCredentials(cfg);
        Result<std::string> url = err ? Result<std::string>(err) : ftpUrl(cfg, "");
        if (!url) {
            log::Errorf("Unable to connect: %s", url.error().message());
            return url.error();
        }
        curl::Transfer t(*url, timeouts_, cancel_);
        curl_slist* quote = nullptr;
        if (t.handle() != nullptr) {
            setupFTP(t.handle(), cfg);
            // "*": a failed command does not end the session; its reply is
            // judged below.
            quote = curl_slist_append(quote, "*FEAT");
            if (cfg.FtpMode == "passive") quote = curl_slist_append(quote, "*PASV");
            curl_easy_setopt(t.handle(), CURLOPT_QUOTE, quote);
            curl_easy_setopt(t.handle(), CURLOPT_NOBODY, 1L);
        }
        err = t.perform();
        curl_slist_free_all(quote);
        if (err) {
            log::Errorf("Unable to connect: %s", err.message());
            return err;
        }
        Error result;
        // In the dialogue, code 0 means no reply came. FEAT fails on no reply or a code of 400 or
        // more; PASV fails on anything but 227. Each failure is logged, and the last one found is
        // returned.
        for (const auto& e : t.dialogue()) {
            if (e.verb == "FEAT" && (e.code == 0 || e.code >= 400)) {
                result = Error(e.code == 0 ? "no reply to FEAT" : e.reply);
                log::Errorf("Unable to connect: %s", result.message());
            }
            if (e.verb == "PASV" && e.code != 227) {
                result = Error("Passive mode not supported");
                log::Error(result.message());
            }
        }
        return result;
    }

    // Checks the connection at path "/" only; key refusals and failures are reported as in
    // uploadSFTP.
    Error testSFTP(const ServerConfig& cfg) {
        Result<std::string> url = curl::MakeUrl("sftp", cfg.Server, cfg.Port, "/");
        if (!url) {
            log::Errorf("Unable to connect: %s", url.error().message());
            return url.error();
        }
        HostKeyPin pin(knownHostsFile_, cfg.Server, cfg.Port);
        curl::Transfer t(*url, timeouts_, cancel_);
        if (t.handle() != nullptr) {
            setupSFTP(t.handle(), cfg, pin);
            // The SSH connection, login and SFTP session, nothing more.
            curl_easy_setopt(t.handle(), CURLOPT_CONNECT_ONLY, 1L);
        }
        Error err = t.perform();
        if (!err) return err;
        if (pin.refusal()) err = pin.refusal();
        if (!t.sessionReady()) {
            log::Errorf("Unable to connect: %s", err.message());
        } else {
            log::Error(err.message());
        }
        return err;
    }

    const std::string configFile;
    const std::string authFile;
    const std::string knownHostsFile_;
    const curl::Timeouts timeouts_;
    const std::stop_token cancel_;
};

}  // namespace

// Uses the device defaults of Options.
std::unique_ptr<Handler> NewFTPHandler(const std::string& configFile, const std::string& authFile) {
    return NewFTPHandler(configFile, authFile, Options{});
}

std::unique_ptr<Handler> NewFTPHandler(const std::string& configFile, const std::string& authFile,
                                       Options options) {
    // Both settings paths are resolved under the device root here.
    return std::make_unique<ftpHandler>(devicePath(configFile), devicePath(authFile),
                                        std::move(options));
}

// Checks in order: protocol 0 or 1, non-empty server, positive port, non-empty username. An empty
// password passes.
Error validateServerConfig(const ServerConfig& cfg) {
    if (cfg.Protocol != protocol::FTP && cfg.Protocol != protocol::SFTP) {
        return Error("Invalid protocol specified");
    }
    if (cfg.Server.empty()) return Error("No FTP server specified");
    if (cfg.Port <= 0) return Error("Invalid port number");
    if (cfg.Username.empty()) return Error("No username specified");
    return Error();
}

// Only control characters are refused; any other text, empty included, is accepted.
Error ValidateFolder(std::string_view folder) {
    if (curl::HasControl(folder)) return Error("invalid ftp folder");
    return Error();
}

// For example, ("out//", "a.csv") gives "out/a.csv" for either protocol. ("", "a.csv") gives
// "a.csv" for FTP and "/a.csv" for SFTP. ("/", "a.csv") is stripped to an empty folder, but since
// emptiness was checked first it gives "/a.csv" for both protocols.
std::string RemotePath(std::string_view folder, std::string_view name, protocol p) {
    if (folder.empty()) {
        return p == protocol::SFTP ? "/" + std::string(name) : std::string(name);
    }
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    std::string path(folder);
    path.push_back('/');
    path.append(name);
    return path;
}

}  // namespace kor::ftp
