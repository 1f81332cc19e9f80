#pragma once

// The charge modes "grid", "lock", "pv" and "hybrid", and the cloud adaption
// that bridges short drops of PV surplus.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kor/emobility/types/interfaces.hpp"
#include "kor/emobility/types/types.hpp"

namespace kor::emobility::algorithms {

// What a mode grants: grid consumption currents whose ControledValues.Total
// carries the total the vehicles may draw ("pv", "hybrid"), and, only when the
// mode fixes them ("lock"), per-phase setpoints that replace overload
// protection's computation. Fed: the raw currents the phases feed into the
// grid, where the mode read them (a load that rises there shows in nothing
// else).
struct ChargeModeResult {
    types::MeasurementValues Values;
    std::optional<types::Setpoints> Setpoints;
    types::MeterReading Fed;
};

class CloudAdaptionInterface {
public:
    virtual ~CloudAdaptionInterface() = default;
    virtual void Eval(uint64_t& value, uint64_t minimum) = 0;
    virtual void Reset() = 0;
};

// Holds a value that sufficed for up to 300 s while the new one is below the
// minimum needed to charge.
class CloudAdaption final : public CloudAdaptionInterface {
public:
    static constexpr Nanos kHold = std::chrono::seconds(300);

    explicit CloudAdaption(const types::Clock& clock) : clock_(clock) {}
    void Eval(uint64_t& value, uint64_t minimum) override;
    void Reset() override;

    bool Active() const { return isActive_; }
    uint64_t Previous() const { return previousControlValue_; }

private:
    const types::Clock& clock_;
    uint64_t previousControlValue_ = 0;
    bool isActive_ = false;
    types::Time startTime_{};
};

class ChargeModeInterface {
public:
    virtual ~ChargeModeInterface() = default;
    virtual std::string GetType() const = 0;
    // evControlTotal: filtered total of the vehicles' currents; sumIMin: the
    // vehicles' minimum currents over their used phases; evMaxTotal: the
    // probed vehicles' maximum currents over their used phases (all mA).
    virtual ChargeModeResult Process(const types::Configuration& cfg, uint64_t evControlTotal,
                                     uint64_t sumIMin, uint64_t evMaxTotal) = 0;
    virtual void Reset() = 0;
};

// "pv": the vehicles may take what they draw now plus the surplus fed into the
// grid; while power is drawn from the grid they give up the deficit and never
// rise above the previous result.
class PVCharging final : public ChargeModeInterface {
public:
    PVCharging(types::GridConnection& grid, const types::Clock& clock, bool withCloudAdaption);

    std::string GetType() const override { return "pv"; }
    ChargeModeResult Process(const types::Configuration& cfg, uint64_t evControlTotal,
                             uint64_t sumIMin, uint64_t evMaxTotal) override;
    void Reset() override;

    // One production and one consumption filter step.
    uint64_t DetermineChargingImax(uint64_t evControlTotal, uint64_t sumIMin);
    const CloudAdaption* Cloud() const { return cloudAdaption_.get(); }

private:
    types::GridConnection& grid_;
    std::unique_ptr<CloudAdaption> cloudAdaption_;
    uint64_t lastITotal_ = 0;
    types::MeterReading fed_;  // the last production read
};

// "hybrid": a guaranteed minimum, part of which must come from PV surplus.
class HybridCharging final : public ChargeModeInterface {
public:
    HybridCharging(types::GridConnection& grid, const types::Clock& clock);

    std::string GetType() const override { return "hybrid"; }
    ChargeModeResult Process(const types::Configuration& cfg, uint64_t evControlTotal,
                             uint64_t sumIMin, uint64_t evMaxTotal) override;
    void Reset() override;

    uint64_t DetermineChargingImax(uint64_t iPV, uint64_t sumIMin, uint64_t evMaxTotal,
                                   uint64_t minPVQuota, uint64_t minChargingQuota);
    const CloudAdaption& Cloud() const { return cloudAdaption_; }

private:
    types::GridConnection& grid_;
    PVCharging pvCharging_;
    CloudAdaption cloudAdaption_;
};

std::unique_ptr<ChargeModeInterface> NewGridChargingMode(types::GridConnection& grid);
std::unique_ptr<ChargeModeInterface> NewNoChargingMode();
std::unique_ptr<ChargeModeInterface> NewPVChargeMode(types::GridConnection& grid,
                                                     const types::Clock& clock,
                                                     bool withCloudAdaption);
std::unique_ptr<ChargeModeInterface> NewHybridChargeMode(types::GridConnection& grid,
                                                         const types::Clock& clock);

}  // namespace kor::emobility::algorithms
