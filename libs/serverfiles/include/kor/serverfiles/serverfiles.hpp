#pragma once

// Each delivery server (FTP/SFTP, e-mail) keeps its settings in two JSON
// files: the general ones, readable by all, and the credentials, 0600 in a
// 0700 directory, with the password in base64.

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "kor/base/base64.hpp"
#include "kor/base/error.hpp"
#include "kor/config/config.hpp"
#include "kor/log/log.hpp"

namespace kor::serverfiles {

inline constexpr mode_t kGeneralFileMode = 0644;
inline constexpr mode_t kSecretFileMode = 0600;
inline constexpr mode_t kSecretDirMode = 0700;

inline std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// A decoder's complaint about a credentials file may quote what it read last.
inline Error WithoutQuote(const Error& err) {
    const std::size_t cut = err.message().find("; last read");
    if (cut == std::string::npos) return err;
    return Error(err.message().substr(0, cut));
}

// Reads one file into part. A missing file is created with the (empty) part;
// a file that exists but cannot be read is left alone and its error returned.
// what names the file in the log lines ("config file").
template <class T>
Error ReadOrCreate(const std::string& path, T& part, bool secret, std::string_view what) {
    Error err = config::ReadJSON(path, part);
    if (!err) return err;
    if (secret) err = WithoutQuote(err);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
        log::Errorf("Reading %s %s failed: %s", what, path, err.message());
        return err;
    }
    log::Infof("Reading %s %s failed: %s. Initializing new config.", what, path, err.message());
    part = T{};
    if (secret) (void)config::MakeDirectories(DirectoryOf(path), kSecretDirMode);
    Result<bool> made = config::CreateJSON(path, part, secret ? kSecretFileMode : kGeneralFileMode);
    if (!made) {
        log::Errorf("Writing %s %s failed: %s", what, path, made.error().message());
        return made.error();
    }
    return Error();
}

// The password as stored, decoded; a stored text that is no base64 is logged
// ("Decoding FTP password failed: ...") and gives what decodes of it: the bytes
// of its complete groups before the fault.
inline std::string DecodedPassword(const std::string& stored, std::string_view protocol) {
    std::string password;
    if (Error err = base64::Decode(stored, password)) {
        log::Errorf("Decoding %s password failed: %s", protocol, err.message());
    }
    return password;
}

// Writes both files; with logFailures, a failed write is logged with its
// path ("Writing config file ... failed: ...").
template <class General, class Auth>
Error WriteBoth(const std::string& generalFile, const General& general, const std::string& authFile,
                const Auth& auth, bool logFailures) {
    if (Error err = config::WriteJSON(generalFile, general, kGeneralFileMode)) {
        if (logFailures)
            log::Errorf("Writing config file %s failed: %s.", generalFile, err.message());
        return err;
    }
    (void)config::MakeDirectories(DirectoryOf(authFile), kSecretDirMode);
    if (Error err = config::WriteJSON(authFile, auth, kSecretFileMode)) {
        if (logFailures) log::Errorf("Writing config file %s failed: %s.", authFile, err.message());
        return err;
    }
    return Error();
}

}  // namespace kor::serverfiles
