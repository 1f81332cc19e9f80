/*
 * Reads, validates and writes the CSV layout settings, maps them to the field separator and
 * decimal mark, and supplies the descriptor sink and the serial filter. ReadFrom resets the object
 * first, so keys a readable file lacks stay empty; any read or decode failure replaces all fields
 * with the defaults, and the error is dropped only when stat reports the path as nonexistent.
 */
#include "kor/config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kor/base/paths.hpp"
#include "kor/csv/csv.hpp"

namespace kor::csv {

Config Config::Defaults() { return Config{"semicolon", "dot", true}; }

Error Config::Read() { return ReadFrom(devicePath(kConfigFile)); }

Error Config::ReadFrom(const std::string& path) {
    *this = Config{};
    Error err = config::ReadJSON(path, *this);
    if (!err) return Error();
    // Nothing of a half-read file counts.
    *this = Defaults();
    struct stat st {};
    // Stat is asked only after a failed read, so an existing but unreadable file keeps the read
    // error.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Error();
    return err;
}

Error Config::Write() const { return WriteTo(devicePath(kConfigFile)); }

Error Config::WriteTo(const std::string& path) const {
    // Validation runs before WriteJSON, so an invalid value leaves the file as it is.
    if (CsvSeparator != "comma" && CsvSeparator != "semicolon" && CsvSeparator != "tab") {
        return Error(kErrInvalidCsvSeparator);
    }
    if (DecimalSeparator != "dot" && DecimalSeparator != "comma") {
        return Error(kErrInvalidDecimalSeparator);
    }
    return config::WriteJSON(path, *this);
}

char Config::Separator() const {
    if (CsvSeparator == "comma") return ',';
    if (CsvSeparator == "tab") return '\t';
    return ';';
}

char Config::DecimalMark() const { return DecimalSeparator == "comma" ? ',' : '.'; }

Error FdSink::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        // Interrupted writes are retried, and the loop carries on after partial writes.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            char text[128];
            return Error(std::string("write: ") + ::strerror_r(errno, text, sizeof text));
        }
        // A zero-byte result with bytes left would loop forever, so it ends as an error.
        if (n == 0) return Error("write: no progress");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Error();
}

std::string SafeSerial(std::string_view serial) {
    std::string out;
    out.reserve(serial.size());
    for (const char c : serial) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (ok) out.push_back(c);
    }
    return out;
}

}  // namespace kor::csv
