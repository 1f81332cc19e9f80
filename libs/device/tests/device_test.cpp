/*
 * Tests the device functions against a temporary device root, set through KOR_DEVICE_ROOT before
 * anything reads it. Identity cases each run in a forked child because the boardident library
 * reads its values only once per process. Network cases run in a child inside a private network
 * namespace, set up with ip commands, and are skipped where that is not allowed. Every child
 * reports its result on standard output as text, which the test compares with the expected string.
 */
#include "kor/device/device.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kor/log/log.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace {

using kor::testsupport::TempDir;
namespace device = kor::device;

// The device root of this test process, set before anything reads it.
TempDir& root() {
    // A function-local static, so the directory exists as soon as the setenv below asks for its
    // path.
    static TempDir dir("kor-device");
    return dir;
}
// Runs during static initialisation, before any test, so the device root is set before the first
// read; tests that use the root assert on it.
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

// Runs body in a forked child and returns what it wrote to its standard
// output, or "exit N: <stderr>" when it failed.
template <class F>
std::string inChild(F body) {
    TempDir dir;
    const auto out = dir / "out";
    const auto err = dir / "err";
    // Flushing before fork keeps buffered output from being written twice, once by the parent and
    // once by the child.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        const int code = body();
        // _exit skips stdio flushing and static destructors, so output is flushed here and the
        // parent's TempDirs are not removed by the child.
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A nonzero exit turns into "exit N: <stderr>", so the comparison shows the child's error.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "exit " + std::to_string(WEXITSTATUS(status)) + ": " +
               kor::testsupport::readFile(err);
    }
    return kor::testsupport::readFile(out);
}

// Fields are joined with "|", so an empty value shows as adjacent bars, as in "1||||".
std::string identity() {
    return device::GetDeviceSerial() + "|" + device::GetFirmwareVersion() + "|" +
           device::GetHardwareRevision() + "|" + device::GetProductName() + "|" +
           device::GetDeviceType();
}

TEST(Device, IdentityFromBoardident) {
    // Each case in its own process: the library reads its values once.
    TempDir a;
    // The library parses this file under the root's etc; the expected result shows that spaces
    // around "=" and comment lines are accepted.
    a.write("etc/boardident.conf",
            "# identity\nserial = 12345678\nfirmware_version=2.3.4\nhardware_revision=B2\n"
            "product_name=Home Manager\ndevice_type=em2\n");
    // Prints the free functions and the Info forwarders separated by ";", so both paths must
    // agree.
    EXPECT_EQ(inChild([&] {
                  ::setenv("KOR_DEVICE_ROOT", a.path().c_str(), 1);
                  auto info = device::NewInfo();
                  std::printf("%s;%s|%s|%s|%s|%s", identity().c_str(), info->GetSerial().c_str(),
                              info->GetFirmwareVersion().c_str(),
                              info->GetHardwareRevision().c_str(), info->GetProductName().c_str(),
                              info->GetDeviceType().c_str());
                  return 0;
              }),
              "12345678|2.3.4|B2|Home Manager|em2;12345678|2.3.4|B2|Home Manager|em2");

    // Values the library cannot give (NULL) read as empty strings.
    TempDir b;
    b.write("etc/boardident.conf", "serial=1\n");
    EXPECT_EQ(inChild([&] {
                  ::setenv("KOR_DEVICE_ROOT", b.path().c_str(), 1);
                  std::printf("%s", identity().c_str());
                  return 0;
              }),
              "1||||");

    // An empty root without a config file yields the library's built-in values shown in the
    // expected string.
    TempDir c;
    EXPECT_EQ(inChild([&] {
                  ::setenv("KOR_DEVICE_ROOT", c.path().c_str(), 1);
                  std::printf("%s", identity().c_str());
                  return 0;
              }),
              "DEMO0000001|1.0.0|A1|Energy Manager Demo|em-demo");
}

TEST(Device, Timezone) {
    ASSERT_TRUE(kRootSet);
    // Nothing is written yet, so a missing file gives an empty name and an error.
    auto [missing, missingErr] = device::GetTimezone();
    EXPECT_EQ(missing, "");
    EXPECT_TRUE(missingErr);

    root().write("cfglog/system/timezone.json", "\"Europe/Berlin\"\n");
    auto [name, err] = device::NewInfo()->GetTimezone();
    EXPECT_EQ(name, "Europe/Berlin");
    EXPECT_FALSE(err) << err.message();

    // A JSON number in place of a string leaves the name empty and reports the conversion error.
    root().write("cfglog/system/timezone.json", "42\n");
    auto [number, numberErr] = device::GetTimezone();
    EXPECT_EQ(number, "");
    EXPECT_EQ(numberErr.message(), "json: cannot unmarshal number into value of type string");
}

TEST(Device, TimestampValidity) {
    ASSERT_TRUE(kRootSet);
    const auto marker = root() / "run/kor/system/time-invalid";
    // Starts from an absent marker, whatever an earlier run left behind.
    std::filesystem::remove(marker);
    EXPECT_TRUE(device::GetTimestampValidity());
    root().write("run/kor/system/time-invalid", "");
    EXPECT_FALSE(device::GetTimestampValidity());
    // BasicInfo reads the same marker whatever its interface.
    EXPECT_FALSE(device::NewBasicInfo("eth0")->GetTimestampValidity());
    std::filesystem::remove(marker);
    EXPECT_TRUE(device::GetTimestampValidity());
    // A query that fails for another reason than a missing file: not valid.
    std::filesystem::remove_all(root() / "run/kor/system");
    // A file in place of the directory makes stat fail with ENOTDIR rather than ENOENT, which
    // counts as invalid.
    root().write("run/kor/system", "not a directory");
    EXPECT_FALSE(device::GetTimestampValidity());
    std::filesystem::remove(root() / "run/kor/system");
}

// Network facts in a private network namespace of a child process. Returns
// "skip: <reason>" when the machine does not allow one.
std::string inNetns(const std::string& setup, std::string (*query)()) {
    return inChild([&] {
        // Creating a network namespace needs privileges, so failing here is reported as a skip
        // rather than an error.
        if (::unshare(CLONE_NEWNET) != 0) {
            std::printf("skip: no private network namespace (%s)", std::strerror(errno));
            return 0;
        }
        // set -e stops at the first failing command; exec >&2 keeps the ip output out of standard
        // output, which carries the result.
        const std::string script = "set -e; exec >&2; ip link set lo up; " + setup;
        if (std::system(script.c_str()) != 0) {
            std::printf("skip: cannot set up interfaces: %s", setup.c_str());
            return 0;
        }
        std::printf("%s", query().c_str());
        return 0;
    });
}

// A macro because GTEST_SKIP must return from the test body itself.
#define RUN_IN_NETNS(result, setup, query)            \
    const std::string result = inNetns(setup, query); \
    if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result

TEST(DeviceNetwork, AddressOfBr0PrefersUniverseScope) {
    // Falls back to a dummy link where bridges are unavailable; the fixed address gives the MAC a
    // known value.
    const std::string br0 =
        "(ip link add br0 type bridge || ip link add br0 type dummy); "
        "ip link set br0 address 02:1a:2b:3c:4d:5e; ip link set br0 up; "
        "ip addr add 169.254.1.2/16 dev br0 scope link; ";
    RUN_IN_NETNS(both, br0 + "ip addr add 192.168.1.5/24 dev br0",
                 [] { return device::GetDeviceIP() + "|" + device::GetDeviceMac(); });
    EXPECT_EQ(both, "192.168.1.5|02:1a:2b:3c:4d:5e");

    // With only the link-scope address, that last listed address is returned.
    RUN_IN_NETNS(linkOnly, br0, [] { return device::NewInfo()->GetIP(); });
    EXPECT_EQ(linkOnly, "169.254.1.2");
}

TEST(DeviceNetwork, WithoutBr0AnyInterfaceCounts) {
    RUN_IN_NETNS(other,
                 "ip link add v0 type veth peer name v1; ip addr add 10.1.2.3/8 dev v0 scope link; "
                 "ip addr add 10.9.8.7/8 dev v1",
                 [] { return device::GetDeviceIP(); });
    EXPECT_EQ(other, "10.9.8.7");

    // Only loopback exists, so its host-scope address is the last one listed and is returned.
    RUN_IN_NETNS(loopbackOnly, "true", [] { return device::GetDeviceIP(); });
    EXPECT_EQ(loopbackOnly, "127.0.0.1");
}

TEST(DeviceNetwork, MissingInterfaceIsLogged) {
    RUN_IN_NETNS(log, "true", [] {
        kor::log::InitLogger("error", true);
        ::dup2(1, 2);  // the log line into the result
        // Both MACs are empty, so the result is only the log lines, written to standard output as
        // they happen, followed by "|".
        std::string macs = device::GetDeviceMac() + "|";
        macs += device::NewBasicInfo("eth0")->GetMac();
        std::fflush(stdout);
        return macs;
    });
    EXPECT_EQ(log, "Failed to get MAC address of br0\nFailed to get MAC address of eth0\n|");
}

}  // namespace
