#pragma once

// The probing scheduler: at most one probing in progress, always for the
// vehicle at the head of the waiting list; reserves the probing current from
// both overload-protection limits and decides what happens when a probing
// ends.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kor/emobility/probinginterface/probing.hpp"
#include "kor/emobility/types/interfaces.hpp"

namespace kor::emobility::probing {

// One vehicle waiting for probing; the zero time lets it run at once.
struct NewEV {
    std::string ID;
    types::Time NextProbingTry{};
    friend bool operator==(const NewEV&, const NewEV&) = default;
};
void FormatValue(std::string& out, const NewEV& ev);

inline constexpr Nanos kRetryInsufficient = std::chrono::seconds(30);
inline constexpr Nanos kRetryFailed = std::chrono::seconds(240);
// How long a vehicle paused by the user waits before it is looked at again.
inline constexpr Nanos kRetryPaused = std::chrono::seconds(30);

struct ProbingResult {
    std::string ID;  // the EVSE probed in this cycle; empty when none
    types::Setpoints Setpoints;
    types::ProbingState State = types::ProbingStateIdle;
    // Whether the probed vehicle, whose terminals are unknown, is budgeted
    // for one terminal (ProbingInterface::OneTerminal); the caller records it.
    std::optional<bool> OneTerminal;
};

class Handler {
public:
    Handler(types::EVSERegistry& registry, const types::Clock& clock,
            probinginterface::LineSink sink = probinginterface::StdoutSink());

    // Once per control cycle. controlled and raw: this cycle's limits, lowered
    // in place by the probing current; newEVs: the waiting list, first = next.
    ProbingResult PerformProbing(const types::Configuration& cfg,
                                 const types::EVSEList& evsePrioList,
                                 const types::EVSEList& allEvseList, types::Setpoints& controlled,
                                 types::Setpoints& raw, std::vector<NewEV>& newEVs,
                                 const types::ProbingParameters& params);

    const probinginterface::ProbingInterface* Active() const { return activeProbing_.get(); }

private:
    void handleProbingExit(const types::Configuration& cfg, const types::EVSEList& allEvseList,
                           const types::EVSE& evse, types::Setpoints& controlled,
                           types::Setpoints& raw, const types::Setpoints& setpoints,
                           std::optional<bool> oneTerminal);
    void dropHead(std::vector<NewEV>& newEVs);
    void moveHeadToEnd(std::vector<NewEV>& newEVs, types::Time next);

    types::EVSERegistry& registry_;
    const types::Clock& clock_;
    probinginterface::LineSink sink_;
    std::unique_ptr<probinginterface::ProbingInterface> activeProbing_;
};

// Per current a - b, or 0 when a is not greater; flags a OR b.
types::Setpoints SubstractProbingCurrent(const types::Setpoints& a, const types::Setpoints& b);

}  // namespace kor::emobility::probing
