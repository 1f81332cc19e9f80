#pragma once

// The physics of the simulated smart meter, apart from time sources and I/O:
// what flows through each phase of the grid connection, the energy counters,
// and the bus messages that carry them.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kor/base/clock.hpp"
#include "kor/gdr/gdr.hpp"

namespace kor::metersim {

using Millis = std::chrono::milliseconds;
// One quantity on the phases L1, L2, L3 (mA or mV).
using Phases = std::array<std::int64_t, 3>;

inline constexpr Millis kDay = std::chrono::hours(24);

// A PV day: half a sine wave from sunrise to sunset with its peak at noon
// between them, nothing at night; the same every day.
struct DayCurve {
    Phases peakMa{};
    Millis sunrise = std::chrono::hours(6);
    Millis sunset = std::chrono::hours(20);

    Phases at(Millis timeOfDay) const;
};

// From scenario time `at` on the quantity is `ma`.
struct Step {
    Millis at{0};
    Phases ma{};
};

// A load or a production over scenario time: the latest step at or before
// the time; before the first step the day curve, or without one the
// constant.
struct Profile {
    Phases constantMa{};
    std::optional<DayCurve> curve;
    std::vector<Step> steps;  // ascending by time

    // dayStart: the time of day at scenario time 0.
    Phases at(Millis scenarioTime, Millis dayStart) const;
};

struct Scenario {
    Profile house;
    Profile pv;
    Phases voltageMv{230'000, 230'000, 230'000};
    Millis dayStart{0};
    double speed = 1.0;  // scenario time per real time
};

// How the wallboxes' phases are connected to the grid.
enum class Wiring {
    // Installed in turn by slave id, as the wallbox driver expects of a
    // three-phase grid: id % 3 == 1 straight; == 2 wallbox phases 1, 2, 3 on
    // L2, L3, L1; == 0 on L3, L1, L2.
    BySlaveId,
    Straight,  // wallbox phase n on Ln
};

// The grid currents of one wallbox's phase currents.
Phases toGrid(std::uint8_t slaveId, const std::array<std::uint32_t, 3>& wallboxMa, Wiring wiring);

// One measurement at the grid connection.
struct Reading {
    Phases houseMa{};
    Phases pvMa{};
    Phases wallboxMa{};
    Phases voltageMv{};
    Phases netMa{};  // drawn from the grid (+) or fed into it (-)

    // Active power per phase in mW, signed as netMa.
    Phases powerMw() const;
};

Reading measure(const Phases& houseMa, const Phases& pvMa, const Phases& wallboxMa,
                const Phases& voltageMv);

// Energy counters in mWh: per phase imported (+) and exported (-), and the
// totals of the connection, which net the phases against each other as a
// balancing meter does. Integrated exactly: what is below 1 mWh carries over.
class EnergyCounters {
public:
    void add(const Reading& reading, Millis dt);

    std::uint64_t importMwh(std::size_t phase) const { return phases_[phase].in.mwh; }
    std::uint64_t exportMwh(std::size_t phase) const { return phases_[phase].out.mwh; }
    std::uint64_t totalImportMwh() const { return total_.in.mwh; }
    std::uint64_t totalExportMwh() const { return total_.out.mwh; }

private:
    struct Counter {
        std::uint64_t mwh = 0;
        std::uint64_t rest = 0;  // mW·ms below 1 mWh
        void add(std::uint64_t mw, Millis dt);
    };
    struct Pair {
        Counter in, out;
        void add(std::int64_t mw, Millis dt);
    };
    std::array<Pair, 3> phases_{};
    Pair total_{};
};

// The codes of every record, ascending.
const std::vector<std::uint64_t>& recordCodes();

// The measurement message: the record "smart-meter" with every code.
gdr::GDRs makeRecord(const Reading& reading, const EnergyCounters& counters, WallTime time,
                     const std::string& configUuid);
// The same message without the "smart-meter" record (a fault to inject).
gdr::GDRs makeRecordless(const std::string& configUuid);
// The description of the record.
gdr::GCRs makeDescription(const std::string& configUuid, WallTime time);

// Bytes that do not decode as a bus message (a fault to inject).
std::vector<std::uint8_t> garbagePayload();

}  // namespace kor::metersim
