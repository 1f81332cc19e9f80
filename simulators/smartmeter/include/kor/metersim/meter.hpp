#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"
#include "kor/metersim/model.hpp"
#include "kor/mqtt/client.hpp"

namespace kor::metersim {

// The description's identity unless told otherwise: the same on every start,
// so that a restart does not look like a new meter to its readers.
inline constexpr std::string_view kDefaultConfigUuid = "6f1c2a4e-8d3b-4b7a-9e05-3c1d7f2a9b60";

struct MeterConfig {
    Scenario scenario;
    // Status files of simulated wallbox lines (kor-abl-sim --status).
    std::vector<std::filesystem::path> wallboxStatus;
    Wiring wiring = Wiring::BySlaveId;
    Millis period{1000};
    // The retained description is published again this often, so that it
    // is back soon after a broker restart has lost it.
    Millis describeEvery{60'000};
    std::string configUuid{kDefaultConfigUuid};
};

// Faults of the publisher, for tests of its readers.
enum class Fault {
    None,
    Silent,    // publishes nothing (the meter keeps measuring)
    Garbage,   // bytes that are no bus message
    NoRecord,  // the message without its "smart-meter" record
};
const char* faultName(Fault fault);
bool parseFault(std::string_view name, Fault& out);

// The simulated smart meter: every period it measures house load, PV and
// what the simulated wallboxes draw, and publishes the record on
// "gdr/local/values/smart-meter". Its description stays retained on
// "gdr/local/config/smart-meter".
class Meter {
public:
    Meter(const Clock& clock, mqtt::Client& client, MeterConfig config);
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // Publishes the description (acknowledged) and starts measuring; the
    // first record leaves at once. Scenario time 0 is this call.
    Error start();

    // Applies one control line; the answer begins with "ok" or "error".
    //   house A[,A,A] | house profile    pv A[,A,A] | pv profile
    //   voltage V[,V,V]                  fault NAME [COUNT]      show
    //   delay MS
    std::string command(std::string_view line);

    // The last measurement; the number of periods measured and of records
    // published.
    Reading lastReading() const;
    std::uint64_t measured() const;
    std::uint64_t published() const;

private:
    struct Publication {
        std::vector<std::uint8_t> payload;  // empty: nothing this period
        bool describe = false;
    };

    void run(std::stop_token stop);
    void tick();
    Phases readWallboxes();
    Publication measureLocked(MonoTime now, WallTime wall, const Phases& wallboxMa);
    std::string show() const;

    const Clock& clock_;
    mqtt::Client& client_;
    const MeterConfig config_;

    // Touched by the measuring thread alone.
    std::vector<Phases> wallboxLast_;     // per status file
    std::vector<std::string> fileState_;  // per status file: what was last logged
    bool publishFailed_ = false;
    MonoTime lastDescribed_{};

    mutable std::mutex mu_;
    MonoTime start_{};
    std::optional<MonoTime> lastTick_;
    std::optional<Phases> houseOverride_;
    std::optional<Phases> pvOverride_;
    Phases voltageMv_;
    Fault fault_ = Fault::None;
    int faultCount_ = 0;  // periods left; < 0 until cleared
    Millis delay_{0};     // added once to the time until the next record
    EnergyCounters counters_;
    Reading last_;
    std::uint64_t measured_ = 0;
    std::uint64_t published_ = 0;

    std::jthread thread_;
};

}  // namespace kor::metersim
