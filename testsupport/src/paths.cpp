/*
 * Resolves the source and build trees from the environment, falling back to directories fixed when
 * the support library was compiled.
 */
#include "kor/testsupport/paths.hpp"

#include <cstdlib>

namespace kor::testsupport {

namespace {

// A set but empty variable counts as unset.
std::filesystem::path fromEnv(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::filesystem::path(v != nullptr && *v != '\0' ? v : fallback);
}

}  // namespace

std::filesystem::path sourceDir() { return fromEnv("KOR_SOURCE_DIR", KOR_SOURCE_DIR_DEFAULT); }

std::filesystem::path binaryDir() { return fromEnv("KOR_BINARY_DIR", KOR_BINARY_DIR_DEFAULT); }

std::filesystem::path builtProgram(const std::string& relativePath) {
    return binaryDir() / relativePath;
}

}  // namespace kor::testsupport
