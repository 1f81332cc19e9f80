/*
 * Checks the D-Bus policy files in the source tree against a private bus whose default policy
 * denies what a system bus denies. Only root may own the tested names or call Ping on them, and
 * the callers template, once filled in with a group, lets members of that group call. Each test
 * builds the bus with `bus()` and starts `dbus_test_peer` with `startPeer`, as root or through
 * setpriv as nobody. It waits for "ready" in the peer's log, then runs busctl as root or as nobody
 * and checks the exit status and the error text. `SetUp` skips every test unless the process is
 * root and nobody can execute the peer.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <cstdio>

#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::dbus {
namespace {

namespace fs = std::filesystem;
using testsupport::PrivateBus;

// The names under test; each needs "<name>.conf" in `policyDir()`, and the peer exports Ping for
// each.
const char* const kNames[] = {"com.vela_group.vela_kor.evse_abl1",
                              "com.vela_group.vela_kor.e_mobility1"};

// The policy files are read directly from the source tree, so the test checks these files rather
// than a copy.
fs::path policyDir() { return testsupport::sourceDir() / "dist/dbus-1/system.d"; }

// Runs a shell command; returns its exit status and output.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    // Standard error is merged into the output so callers can search for the daemon's error text,
    // such as "denied".
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    // A failed popen gives -1, which fails WIFEXITED, so it reports -1, as does a command ended by
    // a signal.
    int status = p != nullptr ? ::pclose(p) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string asNobody(const std::string& command) {
    // Runs with nobody's real and effective uid and nogroup's gid; --init-groups gives nobody its
    // own supplementary groups, which the group test relies on.
    return "setpriv --reuid=nobody --regid=nogroup --init-groups " + command;
}

std::string ping(const PrivateBus& bus, const std::string& name) {
    // busctl takes service, object path, interface and method; the interface "<name>.Test" matches
    // what the peer exports.
    return "busctl --address=" + bus.address() + " call " + name + " /kor/test " + name +
           ".Test Ping";
}

// The peer service, owning the name on the bus (as root, or as nobody).
std::unique_ptr<testsupport::ChildProcess> startPeer(const PrivateBus& bus, const std::string& name,
                                                     const fs::path& out, bool nobody) {
    testsupport::ChildProcess::Options o;
    const auto peer = testsupport::builtProgram("libs/dbus/dbus_test_peer").string();
    if (nobody) {
        // The setpriv prefix goes before the peer's command, so the peer process itself, not just
        // a wrapper, runs as nobody.
        o.argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--init-groups"};
    }
    const auto command = testsupport::programCommand(peer);
    o.argv.insert(o.argv.end(), command.begin(), command.end());
    o.argv.push_back(name);
    // The peer finds the private bus through this variable, because the bus is not exported as the
    // system bus to this process.
    o.extraEnv = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
    // Both streams go to one file so "ready" and the ownership error can both be searched for
    // there.
    o.stdoutFile = out;
    o.stderrFile = out;
    return std::make_unique<testsupport::ChildProcess>(std::move(o));
}

class Policy : public ::testing::Test {
protected:
    void SetUp() override {
        const auto peer = testsupport::builtProgram("libs/dbus/dbus_test_peer").string();
        // Without root the peer cannot be started as root or switched to nobody; if nobody cannot
        // execute the built peer, the nobody cases would fail for the wrong reason.
        if (::geteuid() != 0 || run(asNobody("test -x " + peer)).first != 0) {
            GTEST_SKIP() << "cannot run the test peer as nobody here";
        }
    }

    // A bus that denies what a Debian system bus denies, with our policy
    // files; with a group, also the callers file naming it.
    std::unique_ptr<PrivateBus> bus(const std::string& callerGroup = "") {
        PrivateBus::Options o;
        // With a deny-by-default policy, only the loaded files can grant owning or calling, so the
        // tests see exactly what those files allow.
        o.defaultPolicy = PrivateBus::kSystemLikePolicy;
        o.exportAsSystemBus = false;
        for (const char* name : kNames) {
            o.policyFiles.push_back(policyDir() / (std::string(name) + ".conf"));
        }
        if (!callerGroup.empty()) {
            auto text =
                testsupport::readFile(policyDir() / "com.vela_group.vela_kor.callers.conf.in");
            const std::string placeholder = "@KOR_DBUS_CALLER_GROUP@";
            // As the installer's sed does: on every line.
            for (auto at = text.find(placeholder); at != std::string::npos;
                 at = text.find(placeholder, at)) {
                text.replace(at, placeholder.size(), callerGroup);
            }
            // Written into the fixture's temp dir under the name without ".in", and loaded after
            // the per-name files.
            o.policyFiles.push_back(dir.write("com.vela_group.vela_kor.callers.conf", text));
        }
        return std::make_unique<PrivateBus>(o);
    }

    // Lives as long as the fixture, holding the peer logs and the generated callers file.
    testsupport::TempDir dir{"kor-policy"};
};

TEST_F(Policy, OnlyRootOwnsAndCallsOurNames) {
    auto b = bus();
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        const auto out = dir / (std::string(name) + ".log");
        // nobody cannot own the name.
        auto intruder = startPeer(*b, name, out, true);
        auto status = intruder->waitExit(std::chrono::seconds(10));
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        // The peer prints the `NewService` error message, which carries the bus's refusal to let
        // nobody own the name.
        EXPECT_NE(testsupport::readFile(out).find("not allowed to own"), std::string::npos)
            << testsupport::readFile(out);

        auto peer = startPeer(*b, name, out, false);
        // "ready" appears only after `Serve` succeeded, so the name is owned before any call is
        // made.
        ASSERT_TRUE(testsupport::waitFor([&] {
            return testsupport::readFile(out).find("ready") != std::string::npos;
        })) << testsupport::readFile(out);

        auto [rootStatus, rootOut] = run(ping(*b, name));
        EXPECT_EQ(rootStatus, 0) << rootOut;
        // The same call as the root one above; only the caller's identity differs, so a difference
        // in result comes from policy.
        auto [nobodyStatus, nobodyOut] = run(asNobody(ping(*b, name)));
        EXPECT_NE(nobodyStatus, 0);
        EXPECT_NE(nobodyOut.find("denied"), std::string::npos) << nobodyOut;
    }
}

TEST_F(Policy, TheCallersFileAdmitsOneGroup) {
    // The group admitted is the group of nobody's primary gid, which nobody belongs to when run
    // through asNobody.
    const group* g = ::getgrgid(::getpwnam("nobody")->pw_gid);
    ASSERT_NE(g, nullptr);
    auto b = bus(g->gr_name);
    const std::string name = kNames[0];
    const auto out = dir / "peer.log";
    // The peer runs as root because owning the name is still restricted to root.
    auto peer = startPeer(*b, name, out, false);
    ASSERT_TRUE(testsupport::waitFor([&] {
        return testsupport::readFile(out).find("ready") != std::string::npos;
    })) << testsupport::readFile(out);
    // Calling is granted to the group (nobody's own group).
    auto [status, text] = run(asNobody(ping(*b, name)));
    EXPECT_EQ(status, 0) << text;
}

}  // namespace
}  // namespace kor::dbus
