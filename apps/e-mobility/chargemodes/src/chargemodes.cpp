/*
 * Keeps one mode object and rebuilds it only when the configured mode text differs from the active
 * object's type. While the mode stays, its state, such as a cloud hold or the last result,
 * persists. Switching to pv or hybrid first resets the production filter. An unknown text leaves
 * the active mode in place and yields zero values and zero setpoints without reading the grid.
 */
#include "kor/emobility/chargemodes/chargemodes.hpp"

#include "kor/log/log.hpp"

namespace kor::emobility::chargemodes {

Handler::Handler(types::GridConnection& grid, const types::Clock& clock)
    : grid_(grid), clock_(clock) {}

Error Handler::updateChargeMode(const types::Configuration& cfg) {
    const std::string& mode = cfg.ChargeMode.Mode;
    // Returning early here is why the production filter is reset only on a change of mode.
    if (activeChargeMode_ && activeChargeMode_->GetType() == mode) return {};
    std::unique_ptr<algorithms::ChargeModeInterface> next;
    if (mode == "pv") {
        // The surplus is judged from fresh production values.
        grid_.ResetProdControlAlgorithm();
        next = algorithms::NewPVChargeMode(grid_, clock_, true);
    } else if (mode == "grid") {
        next = algorithms::NewGridChargingMode(grid_);
    } else if (mode == "lock") {
        next = algorithms::NewNoChargingMode();
    } else if (mode == "hybrid") {
        grid_.ResetProdControlAlgorithm();
        next = algorithms::NewHybridChargeMode(grid_, clock_);
    } else {
        // Returns before activeChargeMode_ is touched, so the previous mode survives an unknown
        // text.
        return Error("unknown chargeMode");
    }
    activeChargeMode_ = std::move(next);
    log::Debugf("New Charge Mode: %s", activeChargeMode_->GetType());
    return {};
}

algorithms::ChargeModeResult Handler::DetermineChargeModeCurrents(const types::Configuration& cfg,
                                                                  uint64_t evControlTotal,
                                                                  uint64_t sumIMin,
                                                                  uint64_t evMaxTotal) {
    if (Error err = updateChargeMode(cfg)) {
        log::Error("Error updating Charge Mode: ", err.message());
        // The setpoints are engaged but zero, unlike the grid and pv modes' nullopt, so they
        // replace the computed setpoints and no vehicle charges.
        return {{}, types::Setpoints{}, {}};
    }
    return activeChargeMode_->Process(cfg, evControlTotal, sumIMin, evMaxTotal);
}

// Does nothing before the first mode exists and keeps the mode object, so the next cycle continues
// with the same mode.
void Handler::ResetChargeMode() {
    if (activeChargeMode_) activeChargeMode_->Reset();
}

}  // namespace kor::emobility::chargemodes
