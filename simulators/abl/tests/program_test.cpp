// kor-abl-sim as the demo runs it: a program serving a linked pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kor/ablsim/status.hpp"
#include "kor/modbus/ascii.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

using namespace std::chrono_literals;

namespace {

// Path of the built simulator program, as the test support locates it.
std::string simProgram() {
    return kor::testsupport::builtProgram("simulators/abl/kor-abl-sim").string();
}

// Under qemu-arm without binfmt (the armhf test stage) a test cannot start
// another built program; the program is then covered by the host run.
bool canRunBuiltPrograms() {
    // Probed once per test process and kept in the static: the program counts as runnable only if
    // --help exits normally with status 0 within 10 s.
    static const bool ok = [] {
        kor::testsupport::ChildProcess::Options options;
        options.argv = {simProgram(), "--help"};
        options.stdoutFile = "/dev/null";
        kor::testsupport::ChildProcess probe(options);
        auto status = probe.waitExit(10s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }();
    return ok;
}

}  // namespace

TEST(AblSimProgram, ServesTheWallboxesOfItsConfigurationAtTheLink) {
    if (!canRunBuiltPrograms()) {
        GTEST_SKIP() << "built programs cannot be started here";
    }
    kor::testsupport::TempDir dir;
    // One wallbox from the file: slave 3 at duty 266, which offers 15960 mA, with a one-phase
    // vehicle allowed 6000 to 16000 mA. The --wallbox option adds slave 4, which does not measure.
    auto config = dir.write("abl.json", R"({"wire_timing": false, "wallboxes": [
        {"slave_id": 3, "serial": "2W2299999999ZZ", "duty": 266,
         "vehicle": {"phases": 1, "min_ma": 6000, "max_ma": 16000}}]})");
    const auto link = dir / "root/dev/ttyAPP2";
    kor::testsupport::ChildProcess::Options options;
    options.argv = {simProgram(),      "--config", config.string(), "--wallbox",
                    "id=4,measures=0", "--link",   link.string()};
    options.stdoutFile = dir / "out.txt";
    kor::testsupport::ChildProcess sim(options);
    // The program prints a line starting with "ready " once it serves the link; waiting for that
    // line avoids opening the link before it exists.
    ASSERT_TRUE(kor::testsupport::waitFor(
        [&] { return kor::testsupport::readFile(dir / "out.txt").starts_with("ready "); }));
    ASSERT_TRUE(std::filesystem::is_symlink(link));

    auto handler = kor::modbus::NewASCIIClientHandler(link.string());
    handler->Config.BaudRate = 38400;
    handler->Config.Timeout = 100ms;
    handler->SlaveId = 3;
    auto client = kor::modbus::NewClient(handler);
    // Five registers from 0x002E: state, duty, then the current registers for phases 3, 2 and 1.
    auto state = client->ReadHoldingRegisters(0x002E, 5);
    ASSERT_TRUE(state) << state.error().message();
    // State 0xC2 and duty 0x010A (266), then zeros for phases 3 and 2 and 159 for phase 1, which
    // is 15960 mA / 100. The one-phase vehicle draws on the first phase, which sits in the last
    // register.
    EXPECT_EQ(state.value(), (kor::modbus::Bytes{0, 0xC2, 0x01, 0x0A, 0, 0, 0, 0, 0, 159}));
    auto serial = client->ReadHoldingRegisters(0x0050, 8);
    ASSERT_TRUE(serial);
    // Skips register 0x0050, which reads zero; the 14-character serial then fills the remaining
    // seven registers exactly.
    EXPECT_EQ(std::string(serial.value().begin() + 2, serial.value().end()), "2W2299999999ZZ");

    handler->SlaveId = 4;
    auto ident = client->ReadHoldingRegisters(0x0001, 2);
    ASSERT_TRUE(ident);
    // Byte 3 is the low byte of register 0x0002, where a measuring wallbox sets 0x20.
    EXPECT_EQ(ident.value()[3], 0x00);  // no current measurement

    EXPECT_EQ(sim.stop(), 0);
    // symlink_status is used instead of exists(link), so a link left dangling would still be
    // found.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(AblSimProgram, KeepsItsStatusFileUpToDateWithWhatTheVehiclesDraw) {
    if (!canRunBuiltPrograms()) {
        GTEST_SKIP() << "built programs cannot be started here";
    }
    kor::testsupport::TempDir dir;
    const auto link = dir / "root/dev/ttyAPP1";
    const auto status = dir / "root/run/sim/abl-APP1.json";
    kor::testsupport::ChildProcess::Options options;
    // Duty 266 with a three-phase vehicle allowed 6000 to 16000 mA, ramping at 2000 mA/s, with the
    // status file written as it goes.
    options.argv = {simProgram(), "--no-timing", "--wallbox", "id=1,duty=266,vehicle=3:6000:16000",
                    "--link",     link.string(), "--status",  status.string(),
                    "--ramp",     "2000"};
    options.stdoutFile = dir / "out.txt";
    kor::testsupport::ChildProcess sim(options);
    ASSERT_TRUE(kor::testsupport::waitFor(
        [&] { return kor::testsupport::readFile(dir / "out.txt").starts_with("ready "); }));
    // Third-phase draw in mA from the status file; 0 while the file is missing, fails to parse or
    // does not hold exactly one wallbox.
    auto drawn = [&]() -> std::uint32_t {
        auto parsed = kor::ablsim::parseStatus(kor::testsupport::readFile(status));
        return parsed && parsed->size() == 1 ? (*parsed)[0].drawnMa[2] : 0;
    };
    // The file shows the settled 15960 mA before any Modbus exchange.
    EXPECT_EQ(drawn(), 15960u);

    auto handler = kor::modbus::NewASCIIClientHandler(link.string());
    handler->Config.BaudRate = 38400;
    handler->Config.Timeout = 100ms;
    handler->SlaveId = 1;
    auto client = kor::modbus::NewClient(handler);
    ASSERT_TRUE(client->WriteMultipleRegisters(0x0014, 1, {0, 133}));  // 7980 mA
    // The file follows the vehicle down its ramp (4 s at 2000 mA/s), with no
    // exchange on the line meanwhile.
    std::set<std::uint32_t> seen;
    // Every value seen while polling is collected, so the check below can prove that the file
    // passed through intermediate values rather than jumping straight to 7980 mA.
    EXPECT_TRUE(kor::testsupport::waitFor([&] {
        seen.insert(drawn());
        return drawn() == 7980u;
    }));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](std::uint32_t ma) { return ma > 7980 && ma < 15960; }));
    // Only the status file's rename is ever seen: no temporary file remains.
    EXPECT_FALSE(std::filesystem::exists(status.string() + ".tmp"));

    EXPECT_EQ(sim.stop(), 0);
    // Stopping the program removes its status file.
    EXPECT_FALSE(std::filesystem::exists(status));
}

TEST(AblSimProgram, RefusesBadOptionsWithItsUsage) {
    if (!canRunBuiltPrograms()) {
        GTEST_SKIP() << "built programs cannot be started here";
    }
    kor::testsupport::TempDir dir;
    kor::testsupport::ChildProcess::Options options;
    // Slave id 0 is refused, which must end the program with exit status 2 and the usage text on
    // stderr.
    options.argv = {simProgram(), "--wallbox", "id=0"};
    options.stderrFile = dir / "err.txt";
    kor::testsupport::ChildProcess sim(options);
    auto status = sim.waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_NE(kor::testsupport::readFile(dir / "err.txt").find("Usage: kor-abl-sim"),
              std::string::npos);
}
