#pragma once

// The charge-mode handler: creates the object of the configured mode on first
// use and replaces it when the configuration names another mode.

#include <cstdint>
#include <memory>

#include "kor/emobility/algorithms/algorithms.hpp"
#include "kor/emobility/types/interfaces.hpp"

namespace kor::emobility::chargemodes {

class Handler {
public:
    Handler(types::GridConnection& grid, const types::Clock& clock);

    // The currents the active mode grants this cycle. A mode that is none of
    // the four gives zero values with zero setpoints, so no vehicle charges.
    algorithms::ChargeModeResult DetermineChargeModeCurrents(const types::Configuration& cfg,
                                                             uint64_t evControlTotal,
                                                             uint64_t sumIMin, uint64_t evMaxTotal);
    // For cycles without control.
    void ResetChargeMode();

    // The active mode; null before the first cycle with control.
    const algorithms::ChargeModeInterface* Active() const { return activeChargeMode_.get(); }

private:
    Error updateChargeMode(const types::Configuration& cfg);

    types::GridConnection& grid_;
    const types::Clock& clock_;
    std::unique_ptr<algorithms::ChargeModeInterface> activeChargeMode_;
};

}  // namespace kor::emobility::chargemodes
