#pragma once

// A ZIP archive streamed into a sink that cannot seek (a socket, a pipe, a
// file written once): each entry is Deflate-compressed and followed by a data
// descriptor with its CRC and sizes, so nothing written is ever read back or
// rewritten. Memory stays the same however large the entries are.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kor/base/error.hpp"
#include "kor/csv/csv.hpp"

struct archive;

namespace kor::datalogger::zip {

class Writer {
public:
    // Bytes reach out in blocks of blockSize, the rest at Close.
    explicit Writer(csv::Sink& out, std::size_t blockSize = 4096);
    // An archive that was not closed is abandoned: nothing more is written,
    // and what went out stays incomplete (no central directory).
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Ends the current entry and starts the next: a regular file of that name,
    // mode 0644, modified at mtime (Unix seconds).
    Error BeginEntry(const std::string& name, int64_t mtime);
    // The current entry's data; its errors are the archive's.
    csv::Sink& Entry();
    // Ends the last entry and writes the central directory. The first error
    // of the archive or of the sink, if there was one, is returned, also one
    // that an earlier call returned.
    Error Close();

private:
    class EntrySink;
    static ssize_t writeCallback(struct archive*, void* self, const void* buffer,
                                 std::size_t length);

    Error failure(const char* what);

    csv::Sink& out_;
    struct archive* archive_ = nullptr;
    std::unique_ptr<EntrySink> entry_;
    Error error_;      // sticks: the archive cannot go on after one
    Error sinkError_;  // the sink's own text, preferred to libarchive's
    bool inEntry_ = false;
    bool closed_ = false;
    bool abandoned_ = false;
};

}  // namespace kor::datalogger::zip
