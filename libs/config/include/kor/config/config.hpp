#pragma once

// Reading and writing JSON files in one call; every configuration and data
// file of the programs goes through these.

#include <sys/types.h>

#include <string>

#include "kor/base/error.hpp"
#include "kor/config/json.hpp"

namespace kor::config {

// The whole content of a file; errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

namespace detail {
Error writeFileAtomically(const std::string& path, std::string_view content, mode_t newMode);
Result<bool> createFile(const std::string& path, std::string_view content, mode_t mode);
}  // namespace detail

// Decodes the first JSON value of a text into the target; text after it is
// not examined. What ReadJSON does with a file's content, for callers that
// treat a file that cannot be read apart from content that does not decode.
template <class T>
Error UnmarshalFirst(std::string_view text, T& target) {
    Result<Json> j = detail::parseFirst(text);
    if (!j) return j.error();
    return Decode(*j, target);
}

// The content of the file (ReadFile) decoded by UnmarshalFirst. Returns the
// error of opening, reading or decoding.
template <class T>
Error ReadJSON(const std::string& path, T& target) {
    Result<std::string> text = ReadFile(path);
    if (!text) return text.error();
    return UnmarshalFirst(*text, target);
}

// Writes the value as compact JSON followed by a newline. The file is replaced
// as a whole: the text goes to a new file in the same directory, which is
// flushed to storage and then renamed over the old one, so a crash or power
// loss leaves the old or the new content, never a cut file. The old file's
// mode and owner are kept; a new file gets newFileMode less the umask (0600
// for a file that holds secrets). On an error (encoding, opening, writing) the
// old file is left untouched. A file that may be written in a directory that
// may not is rewritten in place.
template <class T>
Error WriteJSON(const std::string& path, const T& value, mode_t newFileMode = 0666) {
    std::string text;
    Error err;
    detail::encode(text, value, err);
    if (err) return err;
    text.push_back('\n');
    return detail::writeFileAtomically(path, text, newFileMode);
}

// Writes the value as WriteJSON does, but only when no file of that name
// exists: a file that exists, or that another process creates meanwhile, is
// left as it is. The new file appears whole or not at all, with the mode less
// the umask. Returns whether this call created the file.
template <class T>
Result<bool> CreateJSON(const std::string& path, const T& value, mode_t mode) {
    std::string text;
    Error err;
    detail::encode(text, value, err);
    if (err) return err;
    text.push_back('\n');
    return detail::createFile(path, text, mode);
}

// Creates a directory with its missing parents: the directory itself with
// mode, the parents with parentMode (both less the umask). Directories that
// exist are left as they are.
Error MakeDirectories(const std::string& dir, mode_t mode, mode_t parentMode = 0755);

// Replaces a file's content as WriteJSON does (atomically, the old mode kept,
// a new file with newFileMode less the umask).
inline Error WriteFile(const std::string& path, std::string_view content,
                       mode_t newFileMode = 0666) {
    return detail::writeFileAtomically(path, content, newFileMode);
}

// The error of a write that is not made because the file could not be read
// at start: it is left as it is in that run (the next start may read it).
inline Error LeftAsItIs(const std::string& path) {
    return Error(path + " could not be read at start; left as it is until the next start");
}

// Moves a file that cannot be used out of the way without losing an earlier
// one: renamed to "<path>.bad", or to "<path>.bad.1", "<path>.bad.2" ... when
// those exist. Only a regular file is moved. Returns the new name.
Result<std::string> KeepAside(const std::string& path);

// Whether a copy that KeepAside made of this file lies beside it: "<path>.bad"
// or "<path>.bad.<n>", whatever its number (earlier copies may have been
// removed by hand). A directory that cannot be read (whole) counts as
// holding one.
bool KeptAside(const std::string& path);

}  // namespace kor::config
