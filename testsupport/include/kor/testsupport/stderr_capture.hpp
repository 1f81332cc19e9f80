#pragma once

#include <cstddef>
#include <string>

#include "kor/testsupport/temp_dir.hpp"

namespace kor::testsupport {

// Redirects standard error (where the logger writes in console mode) into a
// file for the lifetime of the object, so a test can read the log lines that
// the code under test wrote, from any thread.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const;
    // How many whole lines equal the line.
    std::size_t countLine(const std::string& line) const;
    // How many lines begin with the prefix.
    std::size_t countPrefix(const std::string& prefix) const;
    // Waits (bounded) until at least n lines begin with the prefix.
    bool waitPrefix(const std::string& prefix, std::size_t n = 1) const;

private:
    TempDir dir_{"kor-stderr"};
    std::string path_;
    int saved_ = -1;
};

}  // namespace kor::testsupport
