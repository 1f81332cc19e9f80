/*
 * Each cycle, these modes compute the total the vehicles may draw, in mA, from the grid
 * connection's filtered consumption and production. "grid" passes consumption through, and "lock"
 * fixes every setpoint. "pv" adds the surplus to what the vehicles draw, or subtracts the deficit
 * from it. "hybrid" runs an inner "pv" without cloud adaption, then applies its quotas through its
 * own cloud adaption. CloudAdaption and PVCharging keep state across Process calls, so a mode
 * object must live from cycle to cycle. Hybrid reads consumption three times per cycle and
 * production once.
 */
#include "kor/emobility/algorithms/algorithms.hpp"

#include <algorithm>

#include "kor/log/log.hpp"

namespace kor::emobility::algorithms {

using types::MulDiv;

// Holds only when the value is below the minimum and the previous value met it. With minimum 6000:
// 8000 is stored; 2000 activates the hold and returns 8000; at exactly 300 s it is still held,
// because the test is strictly greater; at 301 s the hold ends and 2000 is returned. A value at or
// above the minimum ends a hold at once and becomes the new previous value.
void CloudAdaption::Eval(uint64_t& value, uint64_t minimum) {
    if (minimum > value && minimum <= previousControlValue_) {
        // Too little to charge now, while the previous value sufficed.
        if (!isActive_) {
            isActive_ = true;
            startTime_ = clock_.now();
            log::Debug("Cloud adaption activated");
            value = previousControlValue_;
        } else if (clock_.now() - startTime_ > kHold) {
            isActive_ = false;
            log::Debug("Cloud adaption deactivated");
            // The low value becomes the previous value, so the next call fails minimum <=
            // previous, and no new hold starts until a sufficient value is seen.
            previousControlValue_ = value;
        } else {
            value = previousControlValue_;
        }
    } else {
        if (isActive_) {
            isActive_ = false;
            log::Debug("Cloud adaption deactivated");
        }
        previousControlValue_ = value;
    }
    log::Debugf("c.previousValue: %d, cloudAdaptionActive: %t\n", previousControlValue_, isActive_);
}

// startTime_ is left as it is; it is rewritten on the next activation before it is read.
void CloudAdaption::Reset() {
    isActive_ = false;
    previousControlValue_ = 0;
}

namespace {

class GridCharging final : public ChargeModeInterface {
public:
    explicit GridCharging(types::GridConnection& grid) : grid_(grid) {}
    std::string GetType() const override { return "grid"; }
    ChargeModeResult Process(const types::Configuration&, uint64_t, uint64_t, uint64_t) override {
        return {grid_.GetCurrentCons(), std::nullopt, {}};
    }
    void Reset() override {}

private:
    types::GridConnection& grid_;
};

class NoCharging final : public ChargeModeInterface {
public:
    std::string GetType() const override { return "lock"; }
    ChargeModeResult Process(const types::Configuration&, uint64_t, uint64_t, uint64_t) override {
        // Values stay empty, and the setpoints carry every one of the four flags set, which
        // replaces overload protection's computation.
        return {{}, types::Setpoints{{}, {true, true, true, true}}, {}};
    }
    void Reset() override {}
};

}  // namespace

PVCharging::PVCharging(types::GridConnection& grid, const types::Clock& clock,
                       bool withCloudAdaption)
    : grid_(grid),
      cloudAdaption_(withCloudAdaption ? std::make_unique<CloudAdaption>(clock) : nullptr) {}

ChargeModeResult PVCharging::Process(const types::Configuration&, uint64_t evControlTotal,
                                     uint64_t sumIMin, uint64_t) {
    // This consumption read is in addition to the one inside DetermineChargingImax.
    ChargeModeResult out{grid_.GetCurrentCons(), std::nullopt, {}};
    out.Values.ControledValues.Total = DetermineChargingImax(evControlTotal, sumIMin);
    out.Fed = fed_;
    return out;
}

// With production 5000, consumption 0 and vehicles drawing 2000, the result is 7000. With
// production 0, consumption 3000, drawing 10000 and a last result of 6000, it is min(7000, 6000) =
// 6000. When the deficit exceeds what the vehicles draw, r stays 0.
uint64_t PVCharging::DetermineChargingImax(uint64_t evControlTotal, uint64_t sumIMin) {
    const types::MeasurementValues prod = grid_.GetCurrentProd();
    // Kept so that Process can pass the raw feed-in on as Fed.
    fed_ = prod.RawValues;
    const uint64_t p = prod.ControledValues.Total;
    const uint64_t c = grid_.GetCurrentCons().ControledValues.Total;
    uint64_t r = 0;
    if (c <= p) {
        r = evControlTotal + (p - c);
    } else if (const uint64_t d = c - p; d <= evControlTotal) {
        // Capping at the last result keeps the grant from rising while power is drawn from the
        // grid.
        r = std::min(evControlTotal - d, lastITotal_);
    }
    if (cloudAdaption_) cloudAdaption_->Eval(r, sumIMin);
    // Stores the value after cloud adaption, so a held value also becomes the cap for a later
    // deficit.
    lastITotal_ = r;
    return r;
}

// lastITotal_ and fed_ survive the reset, so a later deficit is still capped by the last result.
void PVCharging::Reset() {
    if (cloudAdaption_) cloudAdaption_->Reset();
}

HybridCharging::HybridCharging(types::GridConnection& grid, const types::Clock& clock)
    : grid_(grid), pvCharging_(grid, clock, false), cloudAdaption_(clock) {}

ChargeModeResult HybridCharging::Process(const types::Configuration& cfg, uint64_t evControlTotal,
                                         uint64_t sumIMin, uint64_t evMaxTotal) {
    // The inner pv ignores evMaxTotal; its total is the PV-only grant that the quotas are measured
    // against.
    const ChargeModeResult pv = pvCharging_.Process(cfg, evControlTotal, sumIMin, evMaxTotal);
    const uint64_t iPV = pv.Values.ControledValues.Total;
    ChargeModeResult out{grid_.GetCurrentCons(), std::nullopt, pv.Fed};
    out.Values.ControledValues.Total =
        DetermineChargingImax(iPV, sumIMin, evMaxTotal, cfg.ChargeMode.MinPVPowerQuota,
                              cfg.ChargeMode.MinChargingPowerQuota);
    return out;
}

// Quota example: with minChargingQuota 50 and evMaxTotal 32000, the guaranteed minimum is
// max(6000, 16000) = 16000, and minPVQuota 50 makes the PV share 8000. An iPV of 8000 returns
// 16000, while 7999 returns 0. MulDiv truncates, so 16001 * 50 / 100 gives 8000. With both quotas
// 0 the share is 0 and the result is never forced to 0.
uint64_t HybridCharging::DetermineChargingImax(uint64_t iPV, uint64_t sumIMin, uint64_t evMaxTotal,
                                               uint64_t minPVQuota, uint64_t minChargingQuota) {
    uint64_t r = iPV;
    if (sumIMin > evMaxTotal) log::Debug("SumiMax is less than SumiMin.");
    const uint64_t newMinChargingPower =
        std::max(sumIMin, MulDiv(evMaxTotal, minChargingQuota, 100));
    const uint64_t minimumPVPowerShare = MulDiv(newMinChargingPower, minPVQuota, 100);
    log::Debugf("iPVMaxTotal: %+v, sumiMin: %+v, sumiMax: %+v", r, sumIMin, evMaxTotal);
    log::Debugf("minPVPowerQuota: %+v, minChargingPowerQuota: %+v", minPVQuota, minChargingQuota);
    log::Debugf("newMinChargingPower: %+v, minimumPVPowerShare: %+v", newMinChargingPower,
                minimumPVPowerShare);
    // Judged against the PV share, so a drop of PV below that share can be held for up to 300 s.
    cloudAdaption_.Eval(r, minimumPVPowerShare);
    if (r < minimumPVPowerShare) {
        log::Debug("Return 0");
        return 0;
    }
    if (r < newMinChargingPower) {
        log::Debugf("Return newMinChargingPower: %+v", newMinChargingPower);
        return newMinChargingPower;
    }
    // Above the guaranteed minimum, PV is granted up to the vehicles' maximum.
    r = std::min(r, evMaxTotal);
    log::Debugf("Return iPVMaxTotal: %+v", r);
    return r;
}

void HybridCharging::Reset() {
    pvCharging_.Reset();
    cloudAdaption_.Reset();
}

std::unique_ptr<ChargeModeInterface> NewGridChargingMode(types::GridConnection& grid) {
    return std::make_unique<GridCharging>(grid);
}
std::unique_ptr<ChargeModeInterface> NewNoChargingMode() { return std::make_unique<NoCharging>(); }
std::unique_ptr<ChargeModeInterface> NewPVChargeMode(types::GridConnection& grid,
                                                     const types::Clock& clock,
                                                     bool withCloudAdaption) {
    return std::make_unique<PVCharging>(grid, clock, withCloudAdaption);
}
std::unique_ptr<ChargeModeInterface> NewHybridChargeMode(types::GridConnection& grid,
                                                         const types::Clock& clock) {
    return std::make_unique<HybridCharging>(grid, clock);
}

}  // namespace kor::emobility::algorithms
