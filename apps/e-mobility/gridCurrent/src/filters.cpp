/*
 * Turns one decoded smart-meter message into per-phase currents, voltages and export powers, and
 * sorts each phase's current into consumption or production. It then smooths each with one
 * first-order step per read. ReadRecord feeds SplitRecord, whose result Filters::Store keeps as
 * raw values, and the Step methods move the filtered values towards them. PvModifier keeps a value
 * that lapses 10 s after it was set.
 */
#include "kor/emobility/gridcurrent/filters.hpp"

#include <algorithm>
#include <string>

#include "kor/emobility/types/vehicle.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/gdr/smartmeter.hpp"

namespace kor::emobility::gridcurrent {

using types::Phase;

namespace {

// An absent code reads as 0, so a record without export powers counts every phase as consumption.
uint64_t value(const gdr::GDR& r, uint64_t code) {
    auto it = r.values.find(code);
    return it == r.values.end() ? 0 : it->second;
}

}  // namespace

Result<Record> ReadRecord(std::span<const uint8_t> payload) {
    namespace sm = gdr::smartmeter;
    gdr::GDRs msg;
    if (Error e = msg.Decode(payload)) return e;
    auto it = msg.gdrs.find(std::string(sm::EntryKey));
    // A present entry whose pointer is null is treated the same as a missing entry.
    if (it == msg.gdrs.end() || !it->second) return Error("smart-meter gdrs not found");
    const gdr::GDR& r = *it->second;
    Record rec;
    for (std::size_t i = 0; i < 3; ++i) {
        // Cut to the largest fuse, as the drivers' currents are.
        rec.Currents[i] = std::min(value(r, sm::Currents[i]), types::kMaxBusCurrent);
        rec.Voltages[i] = value(r, sm::Voltages[i]);
        rec.ExportPower[i] = value(r, sm::ExportPowers[i]);
    }
    return rec;
}

Split SplitRecord(const Record& r) {
    Split s;
    for (int x = 1; x <= 3; ++x) {
        const uint64_t current = r.Currents[x - 1];
        if (r.ExportPower[x - 1] > 0) {
            Phase(s.Production, x) = current;
        } else {
            Phase(s.Consumption, x) = current;
        }
        Phase(s.Voltage, x) = r.Voltages[x - 1];
    }
    s.Consumption.Total = s.Consumption.L1 + s.Consumption.L2 + s.Consumption.L3;
    s.Production.Total = s.Production.L1 + s.Production.L2 + s.Production.L3;
    return s;
}

void Filters::Store(const Split& s) {
    rawCons_ = s.Consumption;
    rawProd_ = s.Production;
    voltage_ = s.Voltage;
}

types::MeasurementValues Filters::StepConsumption() {
    for (int x = 1; x <= 3; ++x) {
        Phase(controlCons_, x) =
            types::GeneratePT1(Phase(controlCons_, x), Phase(rawCons_, x), kConsumptionFactor);
    }
    controlCons_.Total = controlCons_.L1 + controlCons_.L2 + controlCons_.L3;
    return {rawCons_, controlCons_};
}

types::MeasurementValues Filters::StepProduction(uint64_t modifier) {
    for (int x = 1; x <= 3; ++x) {
        // Integer division: a modifier of 3000 adds 1000 to each phase, and one of 10 adds 3,
        // dropping the remainder.
        const uint64_t target = Phase(rawProd_, x) + modifier / 3;
        Phase(controlProd_, x) =
            types::GeneratePT1(Phase(controlProd_, x), target, kProductionFactor);
    }
    controlProd_.Total = controlProd_.L1 + controlProd_.L2 + controlProd_.L3;
    return {rawProd_, controlProd_};
}

uint64_t PvModifier::Set(uint64_t value, MonoTime now) {
    // Read at the new time, so a value that had already lapsed is reported as 0.
    const uint64_t before = Get(now);
    value_ = std::min(value, kMaxPvCurrentModifier);
    setAt_ = now;
    return before;
}

uint64_t PvModifier::Get(MonoTime now) const {
    // Strict less-than: exactly 10 s after Set the value already reads 0.
    return now - setAt_ < kPvCurrentModifierTimeout ? value_ : 0;
}

}  // namespace kor::emobility::gridcurrent
