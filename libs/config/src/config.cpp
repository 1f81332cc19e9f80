/*
 * Carries out the file operations of config.hpp with POSIX calls: reading a whole file, replacing
 * one through a synced temporary file renamed over it, creating one only when its name is free by
 * linking it in, making directory chains, and moving unusable files aside under numbered ".bad"
 * names. Fd closes its descriptor on every return path, writeAll and pathError give the shared
 * write loop and "op path: reason" error text, and tempName supplies the collision-retried
 * temporary names.
 */
#include "kor/config/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace kor::config::detail {

namespace {

// "no such file or directory": the C library's text, lower-case like the rest
// of our error texts.
std::string errnoText(int err) {
    // The result is taken as a string, as the GNU form of strerror_r returns it; only a leading
    // capital followed by a non-capital is lowered, so "Permission denied" becomes "permission
    // denied" while a text opening with two capitals keeps its case.
    char buf[128];
    std::string s = ::strerror_r(err, buf, sizeof buf);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

Error pathError(const char* op, const std::string& path, int err) {
    return Error(std::string(op) + " " + path + ": " + errnoText(err));
}

// Owns one descriptor; copies are deleted so it is closed exactly once, and reset closes the held
// descriptor before taking the next.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A write may take only part of the data, so the rest is written in a loop and EINTR retried; a
// zero return sets errno to EIO so the caller's pathError still has a reason.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A dotted name plus 12 hex digits from the low 48 bits of a per-thread random number: base
// "a.json" gives ".a.json.tmp" and 12 digits. Callers retry on EEXIST.
std::string tempName(const std::string& base) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name = "." + base + ".tmp";
    auto r = rng();
    for (int i = 0; i < 12; ++i, r >>= 4) name.push_back(kDigits[r & 0xF]);
    return name;
}

// Opens the resolved target without O_CREAT, so only a file that exists is rewritten; errors name
// the path as the caller gave it.
Error writeInPlace(const std::string& path, const std::string& target, std::string_view content) {
    Fd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0) return pathError("open", path, errno);
    if (!writeAll(fd.get(), content)) return pathError("write", path, errno);
    if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
    return Error();
}

}  // namespace

Error writeFileAtomically(const std::string& path, std::string_view content, mode_t newMode) {
    // A symbolic link stays; the file it points to is replaced.
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    // From here st describes the target; fill copies its owner and mode onto the new file.
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return pathError("open", path, EISDIR);

    // The directory keeps its slash: "/etc/x.json" gives "/etc/" and "x.json", a bare "x.json"
    // gives "."; all later calls are relative to dirFd.
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return pathError("open", path, errno);

    // The new content goes to a fresh file beside the old one. An unnamed file
    // (O_TMPFILE), named only once it is complete, leaves nothing behind when
    // the program dies while writing; without it a named file is used.
    std::string tmp;
    // Set once the temporary file has a name in the directory, which removeTemp must then unlink.
    bool named = false;
    auto removeTemp = [&] {
        if (named) ::unlinkat(dirFd.get(), tmp.c_str(), 0);
    };
    Fd fd;
    // Shared by both ways of making the file; owner and mode failures are ignored, only write and
    // sync errors stop the replacement.
    auto fill = [&]() -> Error {
        if (exists) {
            // Owner first: changing it clears set-id bits that the mode restores.
            if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
                (void)::fchown(fd.get(), st.st_uid, st.st_gid);
            }
            (void)::fchmod(fd.get(), st.st_mode & 07777);
        }
        if (!writeAll(fd.get(), content)) return pathError("write", path, errno);
        if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
        return Error();
    };
    // Fails on file systems without O_TMPFILE; then the named-file way below is taken.
    fd.reset(::openat(dirFd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, newMode));
    if (fd.get() >= 0) {
        if (Error err = fill()) return err;
        // Linking through /proc/self/fd gives the unnamed file a name; EEXIST retries with a fresh
        // name up to ten times, any other error falls through to the named way.
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd.get());
        for (int attempt = 0; attempt < 10 && !named; ++attempt) {
            tmp = tempName(base);
            named = ::linkat(AT_FDCWD, procPath.c_str(), dirFd.get(), tmp.c_str(),
                             AT_SYMLINK_FOLLOW) == 0;
            if (!named && errno != EEXIST) break;
        }
        // Closing here also makes the loop below start when no name was found, since it runs only
        // while fd holds nothing.
        fd.reset();
    }
    if (!named) {
        for (int attempt = 0; attempt < 10 && fd.get() < 0; ++attempt) {
            tmp = tempName(base);
            fd.reset(::openat(dirFd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              newMode));
            if (fd.get() < 0 && errno != EEXIST) break;
        }
        if (fd.get() < 0) {
            // A file we may write in a directory we may not: rewrite it in
            // place, as before, rather than fail.
            if (exists && (errno == EACCES || errno == EPERM)) {
                return writeInPlace(path, target, content);
            }
            return pathError("open", path, errno);
        }
        // From here a failure must unlink the temporary name.
        named = true;
        if (Error err = fill()) {
            removeTemp();
            return err;
        }
    }
    fd.reset();
    // The rename replaces base in one step; on failure the temporary file is removed and the old
    // file stays.
    if (::renameat(dirFd.get(), tmp.c_str(), dirFd.get(), base.c_str()) != 0) {
        const int err = errno;
        removeTemp();
        return pathError("rename", path, err);
    }
    // The rename itself reaches storage with the directory.
    (void)::fsync(dirFd.get());
    return Error();
}

// Unlike writeFileAtomically, the path is not resolved through a symbolic link; a link under the
// name counts as a file that exists.
Result<bool> createFile(const std::string& path, std::string_view content, mode_t mode) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return pathError("open", path, errno);

    auto fill = [&](int fd) -> Error {
        if (!writeAll(fd, content)) return pathError("write", path, errno);
        if (::fsync(fd) != 0) return pathError("sync", path, errno);
        return Error();
    };
    // The complete file is linked under its name; link, unlike rename, never
    // replaces a file that exists.
    auto linked = [&](int rc) -> Result<bool> {
        if (rc == 0) {
            (void)::fsync(dirFd.get());
            return true;
        }
        if (errno == EEXIST) return false;
        return pathError("link", path, errno);
    };
    Fd fd(::openat(dirFd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd.get() >= 0) {
        if (Error err = fill(fd.get())) return err;
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd.get());
        return linked(
            ::linkat(AT_FDCWD, procPath.c_str(), dirFd.get(), base.c_str(), AT_SYMLINK_FOLLOW));
    }
    // Without O_TMPFILE, a named temporary file is written and then hard-linked to base; its
    // temporary name is unlinked whether or not the link succeeded, so on success only base
    // remains.
    std::string tmp;
    for (int attempt = 0; attempt < 10 && fd.get() < 0; ++attempt) {
        tmp = tempName(base);
        fd.reset(::openat(dirFd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() < 0) return pathError("open", path, errno);
    Result<bool> result = [&]() -> Result<bool> {
        if (Error err = fill(fd.get())) return err;
        return linked(::linkat(dirFd.get(), tmp.c_str(), dirFd.get(), base.c_str(), 0));
    }();
    ::unlinkat(dirFd.get(), tmp.c_str(), 0);
    return result;
}

}  // namespace kor::config::detail

namespace kor::config {

// The size only reserves space; reading goes on until read returns 0, so files that report no size
// are still read whole.
Result<std::string> ReadFile(const std::string& path) {
    detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return detail::pathError("open", path, errno);
    std::string text;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        text.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return detail::pathError("read", path, errno);
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Trailing slashes go, a lone "/" stays: "/x/y/" is made as "/x" with parentMode, then "/x/y" with
// mode. Searching from pos + 1 skips a leading slash, so no step is empty.
Error MakeDirectories(const std::string& dir, mode_t mode, mode_t parentMode) {
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return Error();
    // Each missing step from the top; "exists" may also mean another process
    // made it meanwhile.
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = path.find('/', pos + 1);
        const bool last = slash == std::string::npos;
        const std::string step = last ? path : path.substr(0, slash);
        if (!step.empty() && step != "/" && ::mkdir(step.c_str(), last ? mode : parentMode) != 0 &&
            errno != EEXIST) {
            return detail::pathError("mkdir", step, errno);
        }
        if (last) break;
        pos = slash;
    }
    struct stat st {};
    // A step that exists as a plain file also gives EEXIST, so the final stat checks that a
    // directory is what is there.
    if (::stat(path.c_str(), &st) != 0) return detail::pathError("mkdir", path, errno);
    if (!S_ISDIR(st.st_mode)) return detail::pathError("mkdir", path, ENOTDIR);
    return Error();
}

// lstat makes any entry, even a dangling link, take a name: with ".bad" and ".bad.1" present the
// file becomes ".bad.2". Errors here use std::strerror as is, not pathError's lower-cased text.
Result<std::string> KeepAside(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
    // Enough for a file that breaks at every start of a long life.
    constexpr int kMaxKept = 1000;
    for (int n = 0; n < kMaxKept; ++n) {
        const std::string aside = path + ".bad" + (n == 0 ? "" : "." + std::to_string(n));
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (errno != ENOENT) return Error(aside + ": " + std::strerror(errno));
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            return Error("rename " + path + ": " + std::strerror(errno));
        }
        return aside;
    }
    return Error(path + ": " + std::to_string(kMaxKept) + " copies kept aside already");
}

// A directory that does not exist holds no copy (false); one that fails to open otherwise counts
// as holding one.
bool KeptAside(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + ".bad";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno != ENOENT && errno != ENOTDIR;
    bool found = false;
    for (;;) {
        // The 64-bit entry: with a 32-bit off_t (armhf) plain readdir fails
        // with EOVERFLOW on file systems whose directory offsets are hashes.
        errno = 0;
        const dirent64* e = ::readdir64(d);
        if (e == nullptr) {
            found = errno != 0;  // not read to its end: a copy may be there
            break;
        }
        // After the prefix "x.json.bad", the rest must be empty or a dot and at least one digit:
        // "x.json.bad.7" matches, "x.json.bad." and "x.json.bad.old" do not.
        const std::string_view name = e->d_name;
        if (!name.starts_with(prefix)) continue;
        const std::string_view number = name.substr(prefix.size());
        found =
            number.empty() || (number.size() > 1 && number[0] == '.' &&
                               number.find_first_not_of("0123456789", 1) == std::string_view::npos);
        if (found) break;
    }
    ::closedir(d);
    return found;
}

}  // namespace kor::config
