#pragma once

#include <string>
#include <vector>

namespace kor::testsupport {

// The command that starts a program file: the file itself, or, for an ARM
// program that the kernel cannot run here (no binfmt entry for ARM: the armhf
// build's tests run under qemu-arm), qemu-arm by its full path and the file.
// ChildProcess starts programs through it; a test that starts one through
// another program (a shell, setpriv) puts it in that program's command line.
std::vector<std::string> programCommand(const std::string& path);

// True when a program built by this project (path below the build tree, as
// for builtProgram) can be started from this test, directly or through
// qemu-arm.
bool canRunBuiltProgram(const std::string& relativePath);

}  // namespace kor::testsupport
