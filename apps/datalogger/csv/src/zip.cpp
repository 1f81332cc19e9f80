/*
 * Drives libarchive's ZIP writer into a csv::Sink. The constructor opens the archive with
 * writeCallback as its output, BeginEntry finishes the previous entry and writes the next header,
 * EntrySink feeds entry data, and Close writes the central directory. The first failure sticks in
 * error_, and every later BeginEntry, Close and entry write returns it. A sink failure is kept in
 * sinkError_ so that its own text wins over libarchive's.
 */
#include "kor/datalogger/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace kor::datalogger::zip {

class Writer::EntrySink final : public csv::Sink {
public:
    explicit EntrySink(Writer& zip) : zip_(zip) {}

    Error Write(std::string_view bytes) override {
        if (zip_.error_) return zip_.error_;
        if (!zip_.inEntry_) return Error("zip: no entry to write to");
        // archive_write_data may take fewer bytes than it is given, so the loop repeats on the
        // rest; a count of zero or less ends it as a failure, so it cannot spin.
        while (!bytes.empty()) {
            const la_ssize_t n = archive_write_data(zip_.archive_, bytes.data(), bytes.size());
            if (n <= 0) return zip_.failure("zip: writing entry");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return Error::none();
    }

private:
    Writer& zip_;
};

Writer::Writer(csv::Sink& out, std::size_t blockSize)
    : out_(out), archive_(archive_write_new()), entry_(std::make_unique<EntrySink>(*this)) {
    if (archive_ == nullptr) {
        error_ = Error("zip: out of memory");
        return;
    }
    // Zip64 is left out: readers understand the plain form more widely, and
    // an entry of 4 GiB or more fails instead of being cut.
    if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
        archive_write_set_options(archive_, "zip:compression=deflate,zip:!zip64") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(archive_, static_cast<int>(blockSize)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK ||
        archive_write_open2(archive_, this, nullptr, &Writer::writeCallback, nullptr, nullptr) !=
            ARCHIVE_OK) {
        failure("zip: opening");
    }
}

Writer::~Writer() {
    if (archive_ == nullptr) return;
    // Freeing an open archive would finish it: make sure nothing of that
    // reaches the sink.
    abandoned_ = true;
    archive_write_free(archive_);
}

Error Writer::BeginEntry(const std::string& name, int64_t mtime) {
    if (error_) return error_;
    if (closed_) return Error("zip: archive closed");
    if (inEntry_) {
        inEntry_ = false;
        if (archive_write_finish_entry(archive_) != ARCHIVE_OK) {
            return failure("zip: finishing entry");
        }
    }
    struct archive_entry* entry = archive_entry_new();
    if (entry == nullptr) return failure("zip: out of memory");
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, static_cast<time_t>(mtime), 0);
    // No size: the entry is streamed and its sizes follow its data.
    const int rc = archive_write_header(archive_, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return failure("zip: writing entry header");
    inEntry_ = true;
    return Error::none();
}

csv::Sink& Writer::Entry() { return *entry_; }

Error Writer::Close() {
    if (error_) return error_;
    if (closed_) return Error::none();
    // Marked before closing, so a second Close returns none only after a successful first one; a
    // failed close has set error_, which is checked first.
    closed_ = true;
    inEntry_ = false;
    if (archive_write_close(archive_) != ARCHIVE_OK) return failure("zip: closing");
    return Error::none();
}

Error Writer::failure(const char* what) {
    if (!error_) {
        if (sinkError_) {
            error_ = sinkError_;
        } else {
            const char* text = archive_ == nullptr ? nullptr : archive_error_string(archive_);
            error_ = Error(std::string(what) + (text != nullptr ? std::string(": ") + text : ""));
        }
    }
    return error_;
}

ssize_t Writer::writeCallback(struct archive* a, void* self, const void* buffer,
                              std::size_t length) {
    auto& zip = *static_cast<Writer*>(self);
    // Freeing an open archive still flushes its output; reporting those bytes as written keeps
    // them away from the sink.
    if (zip.abandoned_) return static_cast<ssize_t>(length);
    // After one sink failure nothing more is tried, so the sink sees no write after its first
    // error.
    if (zip.sinkError_) return -1;
    if (Error err = zip.out_.Write(std::string_view(static_cast<const char*>(buffer), length))) {
        zip.sinkError_ = err;
        archive_set_error(a, EIO, "%s", err.message().c_str());
        return -1;
    }
    return static_cast<ssize_t>(length);
}

}  // namespace kor::datalogger::zip
