#pragma once

#include <string>
#include <string_view>

namespace kor {

// Name of the environment variable that moves every absolute device path
// ("/cfglog/...", "/data/...", "/run/kor/...", "/apps/installed/...",
// "/dev/tty...") under another root directory. Unset on the device.
inline constexpr const char* kDeviceRootEnv = "KOR_DEVICE_ROOT";

// The device root: the value of KOR_DEVICE_ROOT, or "/" when it is unset or
// empty. Read once per process.
const std::string& deviceRoot();

// Resolves an absolute device path under the device root. Relative paths are
// returned unchanged (they name files in the working directory, such as a
// configuration file given on the command line).
std::string devicePath(std::string_view absolutePath);

// Same as devicePath, with an explicit root; for tests.
std::string devicePathUnder(std::string_view root, std::string_view absolutePath);

}  // namespace kor
