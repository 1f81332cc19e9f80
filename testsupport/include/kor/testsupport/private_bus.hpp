#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace kor::testsupport {

// A private dbus-daemon that acts as the system bus for the test process:
// its address is exported as DBUS_SYSTEM_BUS_ADDRESS before the constructor
// returns, so the first bus connection the code under test makes reaches it.
// Ready when the constructor returns (the daemon has printed its address).
class PrivateBus {
public:
    struct Options {
        // The <policy context="default"> body. The default lets everyone own
        // any name and call anything, as tests of our own services need.
        std::string defaultPolicy = kPermissivePolicy;
        // Policy files loaded as the device loads /etc/dbus-1/system.d.
        std::vector<std::filesystem::path> policyFiles;
        // Export the address as DBUS_SYSTEM_BUS_ADDRESS (and restore the old
        // value on destruction).
        bool exportAsSystemBus = true;
    };

    static constexpr const char* kPermissivePolicy =
        "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>"
        "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>";
    // What a Debian system bus allows by default: nobody owns names or calls
    // methods unless a policy file says so.
    static constexpr const char* kSystemLikePolicy =
        "<allow user=\"*\"/><deny own=\"*\"/><deny send_type=\"method_call\"/>"
        "<allow send_type=\"signal\"/><allow send_requested_reply=\"true\" "
        "send_type=\"method_return\"/>"
        "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
        "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
        "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
        "<allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>"
        "<allow send_destination=\"org.freedesktop.DBus\" "
        "send_interface=\"org.freedesktop.DBus.Introspectable\"/>";

    PrivateBus();
    explicit PrivateBus(Options options);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    const std::filesystem::path& socketPath() const { return socket_; }
    pid_t pid() const { return process_->pid(); }
    void stop();

private:
    Options options_;
    TempDir dir_{"kor-dbus"};
    std::filesystem::path socket_;
    std::string address_;
    std::unique_ptr<ChildProcess> process_;
    bool hadOldAddress_ = false;
    std::string oldAddress_;
};

}  // namespace kor::testsupport
