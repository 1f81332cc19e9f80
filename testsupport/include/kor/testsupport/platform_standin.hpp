#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace kor::testsupport {

// Our stand-in for the device's D-Bus services (web login, health check,
// device settings), started on the bus in DBUS_SYSTEM_BUS_ADDRESS (a
// PrivateBus). Ready when the constructor returns: every name is owned and
// served.
class PlatformStandin {
public:
    static constexpr const char* kWebLoginName = "com.vela_group.vela_kor.web_login1";
    static constexpr const char* kWebLoginPath = "/com/vela_group/vela_kor/web_login1";
    static constexpr const char* kHealthCheckName = "com.vela_group.vela_kor.health_check1";
    static constexpr const char* kHealthCheckPath = "/com/vela_group/vela_kor/health_check1";
    static constexpr const char* kDeviceSettingsName = "com.vela_group.vela_kor.device_settings1";
    static constexpr const char* kDeviceSettingsPath = "/com/vela_group/vela_kor/device_settings1";
    // Control service: SetBehaviour(method s, mode s, text s) with mode "ok",
    // "fail", "wrong-shape" or "stall"; Release() returns every method to
    // normal and ends stalled calls.
    static constexpr const char* kControlName = "com.vela_group.vela_kor.platform_standin1";
    static constexpr const char* kControlPath = "/com/vela_group/vela_kor/platform_standin1";
    static constexpr const char* kControlInterface =
        "com.vela_group.vela_kor.platform_standin1.Control";

    struct Options {
        // The web login's token table: {"<token>": {"user": "...", "roles": [...]}}.
        std::string tokensJson = "{}";
        // Further command-line options, such as {"--behave", "Send=fail:boom"}
        // or {"--bind", "APP2=other"}.
        std::vector<std::string> extraArgs;
    };

    PlatformStandin();
    explicit PlatformStandin(Options options);
    ~PlatformStandin();
    PlatformStandin(const PlatformStandin&) = delete;
    PlatformStandin& operator=(const PlatformStandin&) = delete;

    pid_t pid() const { return process_->pid(); }
    // Switches a method at run time through the control service: mode "ok",
    // "fail" (an error reply with the text) or "stall" (no reply until
    // release()). ("wrong-shape" is a start option: {"--behave", "M=wrong-shape"}.)
    void setBehaviour(const std::string& method, const std::string& mode,
                      const std::string& text = "") const;
    // Every method back to normal; stalled calls end with an error.
    void release() const;
    // Replaces the token table (read on every call).
    void setTokens(const std::string& tokensJson) const;
    // Every call so far, one JSON line each: {"service","method","args"}.
    std::vector<std::string> records() const;
    const std::filesystem::path& recordFile() const { return record_; }

private:
    void control(const std::vector<std::string>& call) const;

    TempDir dir_{"kor-standin"};
    std::string busAddress_;
    std::filesystem::path tokens_;
    std::filesystem::path record_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace kor::testsupport
