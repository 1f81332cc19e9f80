#pragma once

// The whole device on this machine, as the system tests and benchmarks use it:
// a broker, a private system bus with the platform stand-in, simulated ABL
// wallboxes on a pseudo-terminal, the simulated smart meter that adds what
// they draw, and the three programs as built, each on a socket of its own
// under a temporary device root.

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace kor::mqtt {
class Client;
class Subscription;
}  // namespace kor::mqtt

namespace kor::systemtest {

// The wallboxes' uuids in the driver's configuration, by slave id 1, 2.
inline constexpr const char* kBox1 = "0b6c2c1e-0000-4000-8000-000000000001";
inline constexpr const char* kBox2 = "0b6c2c1e-0000-4000-8000-000000000002";

enum class Program { Driver, Controller, Logger };

struct DeviceOptions {
    // kor-abl-sim --wallbox specs.
    std::vector<std::string> wallboxes = {"id=1,vehicle=3:6000:16000", "id=2"};
    // kor-meter-sim options after the broker, status file and control pipe.
    std::vector<std::string> meter = {"--house", "2"};
    // Programs started by the constructor.
    std::vector<Program> programs = {Program::Driver, Program::Controller, Program::Logger};
    // Further kor-abl-sim options (such as --measure-lag MS).
    std::vector<std::string> abl = {};
};

using Steady = std::chrono::steady_clock;

// One record of the smart meter, as it arrived on the broker.
struct GridSample {
    Steady::time_point at;
    std::array<double, 3> amps{};  // per phase; negative while it feeds the grid
    int64_t time = 0;              // the record's own, Unix seconds
    uint64_t importMwh = 0;        // the connection's imported energy (1-0:1.8.0*255)
};

// One wallbox as the simulator's status file shows it.
struct Wallbox {
    std::string state;
    int duty = 0;  // 0.1 %
    std::array<int64_t, 3> drawnMa{};
};

class Device {
public:
    explicit Device(DeviceOptions options = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The programs: started (and ready: their REST socket answers), ended
    // with SIGTERM (returns the wait status), killed with SIGKILL.
    void start(Program p);
    int stop(Program p);
    void kill(Program p);
    testsupport::ChildProcess& process(Program p);
    std::string log(Program p) const;

    // A command line to the meter or the wallbox simulator.
    void meter(const std::string& command);
    void abl(const std::string& command);
    // The meter's last measurement in A per phase, by name: "grid", "house",
    // "pv", "wallboxes".
    std::map<std::string, std::array<double, 3>> measurement();
    std::array<double, 3> grid() { return measurement()["grid"]; }

    std::optional<Wallbox> wallbox(int slaveId) const;

    // Every record of the smart meter that arrived since this moment.
    std::vector<GridSample> gridSince(Steady::time_point from) const;
    // When the wallbox driver's values arrived since this moment (a message
    // a poll).
    std::vector<Steady::time_point> pollsSince(Steady::time_point from) const;
    // Moves the meter's schedule so that its records leave this long after
    // the driver's polls (both keep their 1 s period).
    void meterAfterPoll(std::chrono::milliseconds after);

    // A REST call to a program with the admin token.
    std::optional<rest::testing::RawResponse> http(Program p, const std::string& method,
                                                   const std::string& path,
                                                   const std::string& body = "") const;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path configFile(Program p) const;
    testsupport::MosquittoBroker& broker() { return *broker_; }

private:
    std::filesystem::path socket(Program p) const;
    void writeLine(const std::filesystem::path& fifo, const std::string& line);

    DeviceOptions options_;
    testsupport::TempDir dir_{"kor-system"};
    std::map<std::string, std::string> env_;
    std::unique_ptr<testsupport::PrivateBus> bus_;
    std::unique_ptr<testsupport::PlatformStandin> platform_;
    std::unique_ptr<testsupport::MosquittoBroker> broker_;
    std::unique_ptr<testsupport::ChildProcess> abl_;
    std::unique_ptr<testsupport::ChildProcess> meter_;
    int ablFifo_ = -1;
    int meterFifo_ = -1;
    std::map<Program, std::unique_ptr<testsupport::ChildProcess>> programs_;
    struct GridLog;
    std::shared_ptr<GridLog> gridLog_;
    std::unique_ptr<mqtt::Client> tap_;
    std::unique_ptr<mqtt::Subscription> tapSub_;
    std::unique_ptr<mqtt::Subscription> pollSub_;
    std::map<Program, int> launches_;
};

// True when the programs can be started here (directly or through qemu-arm).
bool canRunPrograms();

}  // namespace kor::systemtest
