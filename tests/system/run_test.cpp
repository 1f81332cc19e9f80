// The run command (scripts/run.sh) as a user starts it in a terminal and ends
// it: Ctrl-C sends SIGINT to its whole process group, a service manager or
// kill sends SIGTERM to the script alone. Either way nothing it started may
// be left running, and it ends as an interrupted script does.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kor/testsupport/network.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace ts = kor::testsupport;

// The processes of a process group, by command name.
std::vector<std::string> groupMembers(pid_t group) {
    std::vector<std::string> names;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return names;
    while (const dirent* e = ::readdir(proc)) {
        const std::string stat = ts::readFile(std::string("/proc/") + e->d_name + "/stat");
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') {
            names.push_back(stat.substr(stat.find('(') + 1, close - stat.find('(') - 1));
        }
    }
    ::closedir(proc);
    return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += n + " ";
    return out;
}

TEST(RunCommand, CtrlCOrSigtermEndsEverythingItStarted) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "Ctrl-C" : "SIGTERM");
        ts::TempDir dir("kor-run");
        ts::ChildProcess::Options o;
        // The programs of this build tree, on ports and a device root of the
        // test's own (other whole-device tests run beside it).
        o.argv = {"bash", (ts::sourceDir() / "scripts/run.sh").string(), "--scenario", "overload"};
        o.extraEnv = {{"KOR_BUILD_DIR", ts::binaryDir().string()},
                      {"KOR_DEVICE_ROOT", (dir / "root").string()},
                      {"MQTT_PORT", std::to_string(ts::freeTcpPort())},
                      {"EMOBILITY_PORT", std::to_string(ts::freeTcpPort())}};
        o.stdoutFile = dir / "run.out";
        o.stderrFile = dir / "run.err";
        // In a process group of its own, as a terminal's foreground job.
        ts::ChildProcess run(std::move(o));
        const pid_t group = run.pid();
        struct Reaper {
            pid_t group;
            ~Reaper() { ::kill(-group, SIGKILL); }
        } reaper{group};
        const auto output = [&] {
            return ts::readFile(dir / "run.out") + ts::readFile(dir / "run.err");
        };

        ASSERT_TRUE(ts::waitFor(
            [&] {
                return ts::readFile(dir / "run.out").find("Ctrl-C ends everything") !=
                           std::string::npos ||
                       !run.running();
            },
            120s));
        ASSERT_TRUE(run.running()) << output();
        const auto started = groupMembers(group);
        for (const char* name :
             {"mosquitto", "dbus-daemon", "kor-platform-st", "kor-abl-sim", "kor-meter-sim",
              "kor-app-evse-ab", "kor-app-e-mobil", "kor-app-datalog"}) {
            EXPECT_TRUE(contains(started, name)) << name << " not among " << joined(started);
        }

        if (sig == SIGINT) {
            ::kill(-group, SIGINT);
        } else {
            run.signal(SIGTERM);
        }
        // Every program ends on SIGTERM within a second or two; the script
        // kills what is left after 5 s.
        const auto status = run.waitExit(30s);
        ASSERT_TRUE(status) << "still running: " << joined(groupMembers(group));
        // Ended by the signal itself: a calling shell shows 128 + its number
        // (130, 143) and stops too, as after any interrupted command.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status << "\n"
                                                                      << output();
        EXPECT_EQ(joined(groupMembers(group)), "");
    }
}

}  // namespace
