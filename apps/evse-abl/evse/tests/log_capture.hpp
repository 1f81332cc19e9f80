/*
 * Redirects file descriptor 2 into a file in a fresh temporary directory for the object's lifetime
 * and restores the saved descriptor on destruction; text re-reads the whole file on each call, and
 * has, count and waitFor search that text.
 */
#pragma once

// Captures the logger's console output (standard error) while it lives.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::evseabl::testing {

class LogCapture {
public:
    LogCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        FILE* f = std::fopen(path_.c_str(), "w");
        ::dup2(fileno(f), 2);
        std::fclose(f);
    }
    ~LogCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return testsupport::readFile(path_); }
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
    // Lines that are exactly `line`.
    std::size_t count(const std::string& line) const {
        // Counts only matches at the start of the text or right after a newline, each with its own
        // trailing newline: in "ab\nb\n" count("b") is 1.
        const std::string t = text();
        std::size_t n = 0;
        for (std::size_t pos = 0; (pos = t.find(line + "\n", pos)) != std::string::npos;
             pos += line.size()) {
            n += pos == 0 || t[pos - 1] == '\n';
        }
        return n;
    }
    bool waitFor(const std::string& part) const {
        return testsupport::waitFor([&] { return has(part); });
    }

private:
    // Declared before path_ and built before the constructor body runs, so fopen finds the
    // directory.
    testsupport::TempDir dir_{"kor-evseabl-log"};
    std::string path_ = (dir_ / "stderr").string();
    int saved_ = -1;
};

}  // namespace kor::evseabl::testing
