// kor-meter-sim as the demo runs it: beside kor-abl-sim, the loop closed
// through the wallboxes' status file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "kor/gdr/gdr.hpp"
#include "kor/gdr/smartmeter.hpp"
#include "kor/modbus/ascii.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace sm = kor::gdr::smartmeter;
namespace ts = kor::testsupport;

// The paths are relative to the build tree and are resolved by builtProgram.
constexpr const char* kMeter = "simulators/smartmeter/kor-meter-sim";
constexpr const char* kAbl = "simulators/abl/kor-abl-sim";

using Currents = std::array<std::uint64_t, 3>;

// The grid currents of the newest "smart-meter" record.
class GridWatch {
public:
    // Messages that fail to decode, or that carry no smart-meter record, are skipped, so latest
    // keeps the last good currents. A current code missing from a record reads as 0.
    explicit GridWatch(const ts::MosquittoBroker& broker)
        : client_(kor::mqtt::NewClient(broker.host(), broker.port(), "watch")) {
        if (!client_) {
            return;
        }
        auto sub = client_->Subscribe(std::string(sm::ValuesTopic),
                                      [this](std::string_view, std::span<const std::uint8_t> p) {
                                          kor::gdr::GDRs msg;
                                          if (msg.Decode(p) || !msg.gdrs.count("smart-meter")) {
                                              return;
                                          }
                                          const auto& v = msg.gdrs.at("smart-meter")->values;
                                          std::lock_guard lock(mu_);
                                          for (std::size_t i = 0; i < 3; ++i) {
                                              auto it = v.find(sm::Currents[i]);
                                              latest_[i] = it == v.end() ? 0 : it->second;
                                          }
                                      });
        if (sub) {
            sub_ = std::move(*sub);
        }
    }

    bool ok() const { return sub_ != nullptr; }

    // This returns a copy under the lock, because the subscription callback writes latest_ from
    // the client's thread.
    Currents latest() {
        std::lock_guard lock(mu_);
        return latest_;
    }

    // Waits until a record shows these currents; false (with the last seen
    // in the failure message) when none does within the bound.
    ::testing::AssertionResult shows(const Currents& want) {
        // Polls until the newest record matches or waitFor's bound runs out; then it reads once
        // more to report what was last seen.
        if (ts::waitFor([&] { return latest() == want; })) {
            return ::testing::AssertionSuccess();
        }
        const Currents got = latest();
        return ::testing::AssertionFailure()
               << "last record " << got[0] << ", " << got[1] << ", " << got[2];
    }

private:
    std::unique_ptr<kor::mqtt::Client> client_;
    std::unique_ptr<kor::mqtt::Subscription> sub_;
    std::mutex mu_;
    Currents latest_{};
};

// The child's standard output goes to a file, so the tests poll that file for "ready" and for
// command answers.
std::unique_ptr<ts::ChildProcess> startProgram(std::vector<std::string> argv,
                                               const std::filesystem::path& out) {
    ts::ChildProcess::Options options;
    options.argv = std::move(argv);
    options.stdoutFile = out;
    return std::make_unique<ts::ChildProcess>(options);
}

// The house draws 2 A per phase and wallbox 1 at duty 266 draws 15960 mA on each phase, giving
// 17960. Wallbox 2's car draws nothing until it gets a duty.
TEST(MeterSimProgram, VehiclesOnTheSimulatedWallboxesLoadTheirGridPhases) {
    if (!ts::canRunBuiltProgram(kMeter) || !ts::canRunBuiltProgram(kAbl)) {
        GTEST_SKIP() << "built programs cannot be started here";
    }
    ts::MosquittoBroker broker;
    ts::TempDir dir;
    const auto tty = dir / "root/dev/ttyAPP1";
    const auto status = dir / "root/run/sim/abl-APP1.json";
    const auto control = dir / "root/run/sim/meter.ctl";

    // A three-phase car charging at 16 A on wallbox 1, a single-phase car
    // waiting for current on wallbox 2 (whose phase 1 is L2).
    auto abl = startProgram(
        {ts::builtProgram(kAbl).string(), "--no-timing", "--wallbox",
         "id=1,duty=266,vehicle=3:6000:16000", "--wallbox", "id=2,vehicle=1:6000:16000", "--link",
         tty.string(), "--status", status.string()},
        dir / "abl.out");
    ASSERT_TRUE(ts::waitFor([&] { return ts::readFile(dir / "abl.out").starts_with("ready"); }));
    auto meter = startProgram({ts::builtProgram(kMeter).string(), "--broker-port",
                               std::to_string(broker.port()), "--house", "2", "--period", "100",
                               "--abl-status", status.string(), "--control", control.string()},
                              dir / "meter.out");
    // Waiting for "ready" ensures the meter publishes before the watcher subscribes to the values.
    ASSERT_TRUE(ts::waitFor([&] { return ts::readFile(dir / "meter.out").starts_with("ready"); }));

    GridWatch grid(broker);
    ASSERT_TRUE(grid.ok());
    EXPECT_TRUE(grid.shows({17960, 17960, 17960}));

    // The wallbox driver's writes, as they reach the wallboxes.
    auto handler = kor::modbus::NewASCIIClientHandler(tty.string());
    handler->Config.BaudRate = 38400;
    handler->Config.Timeout = 200ms;
    auto modbus = kor::modbus::NewClient(handler);
    handler->SlaveId = 1;
    // Register 0x0014 takes the duty; 133 gives 7980 mA per phase, so the grid shows 2000 + 7980 =
    // 9980.
    ASSERT_TRUE(modbus->WriteMultipleRegisters(0x0014, 1, {0, 133}));  // 7.98 A
    EXPECT_TRUE(grid.shows({9980, 9980, 9980}));
    handler->SlaveId = 2;
    // Wallbox 2's single-phase car draws 15960 mA on its phase 1, which wiring by slave id puts on
    // L2: 9980 + 15960 = 25940.
    ASSERT_TRUE(modbus->WriteMultipleRegisters(0x0014, 1, {0x01, 0x0A}));  // 266: 15.96 A
    EXPECT_TRUE(grid.shows({9980, 25940, 9980}));

    // Commands through the named pipe, answered on standard output.
    const int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The 5000-byte line is answered with "error: line too long", and the line after it is still
    // read and answered "ok". House 0,0,12 then gives L1 7980, L2 7980 + 15960 = 23940 and L3
    // 12000 + 7980 = 19980.
    std::string command(5000, 'x');
    command += "\nhouse 0,0,12\n";
    ASSERT_EQ(::write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    ::close(fd);
    EXPECT_TRUE(grid.shows({7980, 23940, 19980}));
    EXPECT_NE(ts::readFile(dir / "meter.out").find("ready\nerror: line too long\nok\n"),
              std::string::npos);

    // A clean stop exits with 0 and removes the control pipe.
    EXPECT_EQ(meter->stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(control));
    EXPECT_EQ(abl->stop(), 0);
}

// A usage error exits with 2 and an unreachable broker exits with 1, each with its message on
// standard error.
TEST(MeterSimProgram, RefusesBadOptionsAndAnAbsentBroker) {
    if (!ts::canRunBuiltProgram(kMeter)) {
        GTEST_SKIP() << "built programs cannot be started here";
    }
    ts::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // No broker listens on port 1 of the loopback.
    const Case cases[] = {
        {{"--house", "lots"}, 2, "Usage: kor-meter-sim"},
        {{"--broker-port", "1"}, 1, "cannot reach the MQTT broker 127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        ts::ChildProcess::Options options;
        options.argv = {ts::builtProgram(kMeter).string()};
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        options.stderrFile = dir / "err.txt";
        ts::ChildProcess meter(options);
        auto status = meter.waitExit(20s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.args[0];
        EXPECT_NE(ts::readFile(dir / "err.txt").find(c.says), std::string::npos)
            << ts::readFile(dir / "err.txt");
    }
}

}  // namespace
