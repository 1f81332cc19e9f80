#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace kor::testsupport {

// A test server written in Python (the FTP, SFTP and SMTP peers of the
// delivery tests), run by Debian's own /usr/bin/python3, where the
// distribution's modules load. The script gets a work directory and a
// descriptor to report on: "--dir <dir> --ready-fd <n>" before its own
// arguments, and writes "ready <port> [more words]\n" there once it serves.
// Ready when the constructor returns.
class ScriptServer {
public:
    ScriptServer(const std::filesystem::path& script, const std::vector<std::string>& args);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    // Whether this test process can start the scripts at all (not, for
    // example, under an emulator that cannot fork). Probed once.
    static bool available();

    uint16_t port() const { return port_; }
    // The words of the ready line after the port.
    const std::vector<std::string>& extra() const { return extra_; }
    // The work directory (the script keeps its files and log there).
    const std::filesystem::path& dir() const { return dir_.path(); }
    // What the script wrote to standard error.
    std::string log() const;

private:
    TempDir dir_{"kor-script-server"};
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
    std::vector<std::string> extra_;
};

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes the
// handshake) and then never says or reads anything: a peer that hangs.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace kor::testsupport
