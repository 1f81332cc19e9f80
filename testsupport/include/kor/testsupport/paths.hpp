#pragma once

#include <filesystem>
#include <string>

namespace kor::testsupport {

// The source tree and the build tree of the running test (from the
// KOR_SOURCE_DIR / KOR_BINARY_DIR environment that CTest sets, else the
// directories the test was built in).
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();

// A program built by this project, by its path below the build tree, such as
// "standins/platform/kor-platform-standin".
std::filesystem::path builtProgram(const std::string& relativePath);

}  // namespace kor::testsupport
