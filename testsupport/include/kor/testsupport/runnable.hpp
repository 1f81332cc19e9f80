#pragma once

#include <string>

namespace kor::testsupport {

// True when a program built by this project (path below the build tree, as
// for builtProgram) can be started from this test. Under qemu-arm without
// binfmt (the armhf test stage) it cannot; tests that need such a program
// skip there and are covered by the host run.
bool canRunBuiltProgram(const std::string& relativePath);

}  // namespace kor::testsupport
