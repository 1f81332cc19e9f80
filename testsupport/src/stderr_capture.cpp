/*
 * Points file descriptor 2 at a file in its temporary directory for its lifetime and restores the
 * saved descriptor on destruction. Every query rereads the whole file, flushing stdio first so
 * buffered output is included.
 */
#include "kor/testsupport/stderr_capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "kor/testsupport/wait.hpp"

namespace kor::testsupport {

StderrCapture::StderrCapture() : path_((dir_ / "stderr").string()) {
    std::fflush(stderr);
    // If dup fails, saved_ is negative and the destructor leaves fd 2 on the capture file.
    saved_ = ::dup(2);
    if (FILE* f = std::fopen(path_.c_str(), "w")) {
        ::dup2(fileno(f), 2);
        // fclose drops only the FILE's own descriptor; fd 2 keeps the file open.
        std::fclose(f);
    }
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    if (saved_ >= 0) {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    return readFile(path_);
}

std::size_t StderrCapture::countLine(const std::string& line) const {
    std::istringstream in(text());
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

std::size_t StderrCapture::countPrefix(const std::string& prefix) const {
    std::istringstream in(text());
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

bool StderrCapture::waitPrefix(const std::string& prefix, std::size_t n) const {
    // Counts are recomputed on each poll over the whole capture, so n counts all matching lines
    // since capture began, not only new ones.
    return waitFor([&] { return countPrefix(prefix) >= n; });
}

}  // namespace kor::testsupport
