#pragma once

// Probing of one vehicle: finds the phases it draws on, the smallest offered
// current it starts charging with and the largest current it takes.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kor/emobility/types/interfaces.hpp"

namespace kor::emobility::probinginterface {

// Receives the lines that probing writes to standard output whatever the log
// level ("probingSetpoints: ...", "Error: ..."), without line feed.
using LineSink = std::function<void(std::string_view line)>;
// Writes each line to standard output.
LineSink StdoutSink();

struct CurrentStep {
    uint64_t Current;  // mA
    Nanos Duration;
};
inline constexpr std::array<CurrentStep, 5> kCurrentSteps{{
    {6000, std::chrono::seconds(60)},
    {8000, std::chrono::seconds(30)},
    {10000, std::chrono::seconds(30)},
    {13000, std::chrono::seconds(30)},
    {16000, std::chrono::seconds(30)},
}};
// The step currents as a JSON array, as the REST route serves them.
std::string CurrentStepsJSON();

inline constexpr Nanos kSettleDelay = std::chrono::seconds(5);
// A vehicle that starts with a step draws within this after the delay; one
// that draws nothing by then waits (its own timer), maybe for long.
inline constexpr Nanos kStartTime = std::chrono::seconds(10);
inline constexpr Nanos kIMaxPeriod = std::chrono::seconds(10);
inline constexpr uint8_t kIMaxPeriods = 4;
inline constexpr uint64_t kDrawThreshold = 1000;  // mA

struct ProbingStep {
    bool Finished = false;
    types::Setpoints Setpoints;
    types::ProbingState State = types::ProbingStateInitial;
    bool Valid = false;  // the setpoints may be sent in this cycle
};

class ProbingInterface {
public:
    virtual ~ProbingInterface() = default;
    // One step per due control cycle. evse: the probed EVSE (null when the
    // registry no longer knows it); evsePrioList: the probed EVSEs whose
    // minimum currents count as taken; the two overload-protection limits.
    virtual ProbingStep CalcProbingSetpoints(const types::EVSEPtr& evse,
                                             const types::Configuration& cfg,
                                             const types::EVSEList& evsePrioList,
                                             const types::Setpoints& controlled,
                                             const types::Setpoints& raw) = 0;
    virtual const std::string& GetProbedEV() const = 0;
    // A step current could not be offered within the limits.
    virtual bool IMinInsufficient() const = 0;
    // Set when the last step offered a step current to a vehicle whose
    // terminals are unknown: whether it is budgeted for one terminal
    // (types::BudgetOneTerminal). The caller records it on the EVSE.
    virtual std::optional<bool> OneTerminal() const = 0;
};

std::unique_ptr<ProbingInterface> NewProbing(std::string evseId, uint8_t startIndex,
                                             const types::Clock& clock, LineSink sink);

// Helpers of the state machine, exposed for their tables.
uint64_t RoundToFullAmpere(uint64_t m);
// The probed maximum from the currents at the end of maximum-current probing:
// the largest current m over the used phases against the offered setpoints;
// a vehicle that took (nearly) all of an offer gets 17 A or 32 A.
uint64_t ProbedIMax(uint64_t m, const types::Setpoints& offer, std::optional<uint64_t> hwImax);

}  // namespace kor::emobility::probinginterface
