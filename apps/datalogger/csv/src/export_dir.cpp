/*
 * Gives each scheduled export a private working directory. Make builds a unique one under the
 * temporary directory with mkdtemp, Create opens new files only directly inside it, and the
 * destructor removes the directory with everything in it. A moved-from object has an empty path,
 * so only its last owner removes anything.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kor/base/paths.hpp"
#include "kor/datalogger/csvexport.hpp"
#include "kor/log/log.hpp"

namespace kor::datalogger::csvexport {

namespace {

Error systemError(const std::string& what) {
    char text[128];
    // The GNU strerror_r returns a char pointer, which is appended to the message. errno must
    // still hold the failing call's value, so nothing may run between that call and this one.
    return Error(what + ": " + ::strerror_r(errno, text, sizeof text));
}

}  // namespace

ExportDir::ExportDir(ExportDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

ExportDir::~ExportDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) log::Error("Cannot remove " + path_ + ": " + ec.message());
}

Result<ExportDir> ExportDir::Make(const std::string& tmpDir) {
    std::string pattern = devicePath(tmpDir);
    if (!pattern.ends_with('/')) pattern.push_back('/');
    pattern += "run-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp makes it 0700 under a name no other run has.
    if (::mkdtemp(buf.data()) == nullptr) return systemError("mkdtemp " + pattern);
    return ExportDir(std::string(buf.data()));
}

Result<int> ExportDir::Create(const std::string& name) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return Error("invalid export file name: " + name);
    }
    const std::string path = path_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return systemError("open " + path);
    return fd;
}

}  // namespace kor::datalogger::csvexport
