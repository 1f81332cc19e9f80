#pragma once

// The grid reader's arithmetic, without threads or buses: one smart-meter
// record split into consumption and production per phase, the two low-pass
// filters over them, and the PV current modifier with its lapse. Time is
// passed in.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "kor/base/error.hpp"
#include "kor/emobility/types/types.hpp"

namespace kor::emobility::gridcurrent {

// Filter factors in thousandths: one step per read.
inline constexpr uint64_t kConsumptionFactor = types::kConsumptionFilterFactor;
inline constexpr uint64_t kProductionFactor = 111;
// The modifier lapses this long after the last call that set it.
inline constexpr Nanos kPvCurrentModifierTimeout = std::chrono::seconds(10);
// Largest modifier: a third of it lands on each phase, which then carries at
// most the largest main fuse (10,000,000 mA).
inline constexpr uint64_t kMaxPvCurrentModifier = 3 * 10'000'000;

// What one record says, per phase L1-L3 (index 0 = L1); absent codes are 0.
struct Record {
    std::array<uint64_t, 3> Currents{};     // mA
    std::array<uint64_t, 3> Voltages{};     // mV
    std::array<uint64_t, 3> ExportPower{};  // mW fed into the grid
};

// The record of the grid connection (entry "smart-meter") of a smart-meter
// message: the decoder's error, or "smart-meter gdrs not found".
Result<Record> ReadRecord(std::span<const uint8_t> payload);

// A phase that feeds power into the grid carries production, any other
// consumption; totals are the sums of the phases.
struct Split {
    types::MeterReading Consumption;
    types::MeterReading Production;
    types::MeterReading Voltage;  // total 0
};
Split SplitRecord(const Record& r);

// The raw and filtered currents. Not thread-safe: the reader guards it.
class Filters {
public:
    // New raw values; the filtered ones stay.
    void Store(const Split& s);
    // One step of each filter towards the raw currents (production plus a
    // third of the modifier on every phase).
    types::MeasurementValues StepConsumption();
    types::MeasurementValues StepProduction(uint64_t modifier);
    // The filtered currents restart from the raw ones.
    void ResetConsumption() { controlCons_ = rawCons_; }
    void ResetProduction() { controlProd_ = rawProd_; }
    const types::MeterReading& Voltage() const { return voltage_; }

private:
    types::MeterReading rawCons_, controlCons_, rawProd_, controlProd_, voltage_;
};

// The PV current modifier: a value that counts for 10 s after it was set.
class PvModifier {
public:
    // Stores the value, cut to kMaxPvCurrentModifier; returns what was in
    // force before.
    uint64_t Set(uint64_t value, MonoTime now);
    // The value in force: 0 once 10 s have passed since the last Set.
    uint64_t Get(MonoTime now) const;

private:
    uint64_t value_ = 0;
    MonoTime setAt_{};
};

}  // namespace kor::emobility::gridcurrent
