/*
 * Puts absolute device paths under a root read once from the environment; relative paths pass
 * through unchanged.
 */
#include "kor/base/paths.hpp"

#include <cstdlib>

namespace kor {

const std::string& deviceRoot() {
    static const std::string root = [] {
        const char* v = std::getenv(kDeviceRootEnv);
        return std::string(v != nullptr && *v != '\0' ? v : "/");
    }();
    return root;
}

std::string devicePathUnder(std::string_view root, std::string_view absolutePath) {
    if (absolutePath.empty() || absolutePath.front() != '/') {
        return std::string(absolutePath);
    }
    // Trailing slashes are dropped, so "/" becomes empty, and "/tmp/dev/" with "/dev/ttyAPP1"
    // gives "/tmp/dev/dev/ttyAPP1".
    while (!root.empty() && root.back() == '/') {
        root.remove_suffix(1);
    }
    std::string out;
    out.reserve(root.size() + absolutePath.size());
    out.append(root);
    out.append(absolutePath);
    return out;
}

std::string devicePath(std::string_view absolutePath) {
    return devicePathUnder(deviceRoot(), absolutePath);
}

}  // namespace kor
