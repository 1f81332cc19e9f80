#pragma once

// The values every component of the charging controller exchanges. Currents
// are unsigned 64-bit mA, power unsigned 64-bit mW; every per-phase quantity
// is a total plus L1, L2, L3. Control arithmetic is unsigned 64-bit integer
// arithmetic, products before divisions, divisions truncating.

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "kor/base/clock.hpp"
#include "kor/config/fields.hpp"
#include "kor/evse/evsehandler/types.hpp"
#include "kor/evse/types/types.hpp"

namespace kor::emobility::types {

// The settings types come from the EVSE library.
using ChargeMode = ::kor::evse::types::ChargeMode;
using EvseLimit = ::kor::evse::types::EvseLimit;
using OverloadProtection = ::kor::evse::types::OverloadProtection;
using State = ::kor::evse::evsehandler::State;

// The time source of every component that measures durations.
using Clock = kor::Clock;
using Time = MonoTime;

// Four values of one quantity.
struct MeterReading {
    uint64_t Total = 0;
    uint64_t L1 = 0;
    uint64_t L2 = 0;
    uint64_t L3 = 0;

    static constexpr auto fields = std::tuple{::kor::config::field("total", &MeterReading::Total),
                                              ::kor::config::field("l1", &MeterReading::L1),
                                              ::kor::config::field("l2", &MeterReading::L2),
                                              ::kor::config::field("l3", &MeterReading::L3)};
    friend bool operator==(const MeterReading&, const MeterReading&) = default;
};

// In setpoints a set flag enables the phase; in vehicle parameters it tells
// that the vehicle draws current on it. Total is carried along, never sent.
struct UsedPhases {
    bool Total = false;
    bool L1 = false;
    bool L2 = false;
    bool L3 = false;

    static constexpr auto fields = std::tuple{::kor::config::field("total", &UsedPhases::Total),
                                              ::kor::config::field("l1", &UsedPhases::L1),
                                              ::kor::config::field("l2", &UsedPhases::L2),
                                              ::kor::config::field("l3", &UsedPhases::L3)};
    friend bool operator==(const UsedPhases&, const UsedPhases&) = default;
};

// What is sent to one EVSE.
struct Setpoints {
    MeterReading Currents;
    types::UsedPhases UsedPhases;

    static constexpr auto fields =
        std::tuple{::kor::config::field("Currents", &Setpoints::Currents),
                   ::kor::config::field("UsedPhases", &Setpoints::UsedPhases)};
    friend bool operator==(const Setpoints&, const Setpoints&) = default;
};

// What is known about the vehicle at one EVSE; all zero when nothing is.
struct EvParameters {
    uint64_t MinCurrentPerPhase = 0;
    uint64_t MaxCurrentPerPhase = 0;
    UsedPhases PhasesUsed;
    bool ProbingSuccessful = false;

    static constexpr auto fields =
        std::tuple{::kor::config::field("min_current", &EvParameters::MinCurrentPerPhase),
                   ::kor::config::field("max_current", &EvParameters::MaxCurrentPerPhase),
                   ::kor::config::field("phases_used", &EvParameters::PhasesUsed),
                   ::kor::config::field("probing_successful", &EvParameters::ProbingSuccessful)};
    friend bool operator==(const EvParameters&, const EvParameters&) = default;
};

// The description of one EVSE as its driver announced it.
struct Information {
    std::string Label;
    std::string ID;
    std::string Topic;
    std::string IP;
    std::string Manufacturer;
    std::string SlaveAddr;
    std::string ModbusInterface;

    static constexpr auto fields =
        std::tuple{::kor::config::field("label", &Information::Label),
                   ::kor::config::field("id", &Information::ID),
                   ::kor::config::field("topic", &Information::Topic),
                   ::kor::config::field("ip", &Information::IP),
                   ::kor::config::field("manufacturer", &Information::Manufacturer),
                   ::kor::config::field("slave_addr", &Information::SlaveAddr),
                   ::kor::config::field("modbus_interface", &Information::ModbusInterface)};
    friend bool operator==(const Information&, const Information&) = default;
};

// Grid-connection currents: as last measured, and filtered.
struct MeasurementValues {
    MeterReading RawValues;
    MeterReading ControledValues;

    static constexpr auto fields =
        std::tuple{::kor::config::field("RawValues", &MeasurementValues::RawValues),
                   ::kor::config::field("ControledValues", &MeasurementValues::ControledValues)};
    friend bool operator==(const MeasurementValues&, const MeasurementValues&) = default;
};

using ProbingState = int32_t;
inline constexpr ProbingState ProbingStateInitial = 0;
inline constexpr ProbingState ProbingStateIdle = 7;  // scheduler result only
inline constexpr ProbingState ProbingStateRequested = 8;
inline constexpr ProbingState ProbingStateIMin = 9;
inline constexpr ProbingState ProbingStateIMax = 10;
inline constexpr ProbingState ProbingStateDone = 11;
inline constexpr ProbingState ProbingStateFailed = 12;
inline constexpr ProbingState ProbingStateEVOffline = 13;

struct ProbingParameters {
    uint64_t MinStepIndex = 0;

    static constexpr auto fields =
        std::tuple{::kor::config::field("min_step_index", &ProbingParameters::MinStepIndex)};
    friend bool operator==(const ProbingParameters&, const ProbingParameters&) = default;
};

// The controller's configuration, as its file holds it. The control core is
// handed one copy per cycle, so every component of a cycle sees the same
// settings.
struct Configuration {
    types::ChargeMode ChargeMode;
    types::EvseLimit EvseLimit;
    types::OverloadProtection OverloadProtection;
    types::ProbingParameters ProbingParameters;

    static constexpr auto fields =
        std::tuple{::kor::config::field("charge_mode", &Configuration::ChargeMode),
                   ::kor::config::field("evse_limit", &Configuration::EvseLimit),
                   ::kor::config::field("overload_protection", &Configuration::OverloadProtection),
                   ::kor::config::field("probing_parameters", &Configuration::ProbingParameters)};
    friend bool operator==(const Configuration&, const Configuration&) = default;
};

// The built-in defaults: "grid", limit 5, three-phase 16 A fuses, index 0.
Configuration DefaultConfiguration();

// The phase of a per-phase quantity, 1 to 3.
inline uint64_t& Phase(MeterReading& m, int phase) {
    return phase == 1 ? m.L1 : phase == 2 ? m.L2 : m.L3;
}
inline uint64_t Phase(const MeterReading& m, int phase) {
    return phase == 1 ? m.L1 : phase == 2 ? m.L2 : m.L3;
}
inline bool& Phase(UsedPhases& u, int phase) {
    return phase == 1 ? u.L1 : phase == 2 ? u.L2 : u.L3;
}
inline bool Phase(const UsedPhases& u, int phase) {
    return phase == 1 ? u.L1 : phase == 2 ? u.L2 : u.L3;
}

// What the controller knows of the terminals of a wallbox that its vehicle
// draws on: those it was measured drawing more than 1000 mA on since it
// arrived, and, while it has drawn on none, whether one terminal is assumed
// in place of the costlier three, and whether that is ruled out (see
// load.hpp).
struct Terminals {
    UsedPhases Drawn;
    bool OneAssumed = false;
    bool OneRuledOut = false;
    friend bool operator==(const Terminals&, const Terminals&) = default;
};

// A single-phase connection (grid type 1): every wallbox is wired to L1.
inline bool SinglePhaseSite(const OverloadProtection& site) { return site.GridType == 1; }

// The phases that count for shares, drops and limits: on a single-phase
// connection only L1, which carries every vehicle's current.
UsedPhases CountedPhases(const OverloadProtection& op);

// a * num / den, truncating, without the intermediate product wrapping:
// exactly (a * num) / den whenever that product fits, for num <= den.
inline uint64_t MulDiv(uint64_t a, uint64_t num, uint64_t den) {
    return a / den * num + a % den * num / den;
}

// The lag of the grid reader's consumption filter, in thousandths a step.
// The control cycle filters the vehicles' current and the house load with it
// too: the filtered house load caps the filtered consumption only while the
// two lag alike.
inline constexpr uint64_t kConsumptionFilterFactor = 166;

// One step of a first-order lag from previous towards target, factor in
// thousandths (at most 1000); never overshoots.
inline uint64_t GeneratePT1(uint64_t previous, uint64_t target, uint64_t factor) {
    if (previous < target) return previous + MulDiv(target - previous, factor, 1000);
    return previous - MulDiv(previous - target, factor, 1000);
}

// Texts of the exact forms the controller's output lines use:
// "{{0 6000 6000 6000} {false true true true}}" for setpoints (%v),
// "{Total:0 L1:6000 L2:0 L3:0}" for a reading (%+v),
// "&{Currents:{Total:0 L1:...} UsedPhases:{Total:false L1:true ...}}" for a
// reference to setpoints (%+v).
std::string SetpointsText(const Setpoints& s);
std::string ReadingFieldsText(const MeterReading& m);
std::string SetpointsRefFieldsText(const Setpoints& s);
// "{6000 16000 {false true false false} true}" (%v).
std::string EvParametersText(const EvParameters& p);

}  // namespace kor::emobility::types
