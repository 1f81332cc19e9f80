#pragma once

// Test stand-ins for the seams of the control core: EVSE records, the grid
// connection and the registry, which are built on D-Bus and MQTT and cannot
// run inside a unit test. They record what the core does to them.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kor/emobility/types/interfaces.hpp"
#include "kor/emobility/types/vehicle.hpp"

namespace kor::emobility::testing {

using types::EvParameters;
using types::MeasurementValues;
using types::MeterReading;
using types::Setpoints;
using types::UsedPhases;

inline constexpr UsedPhases kAllPhases{.L1 = true, .L2 = true, .L3 = true};
inline constexpr UsedPhases kL1{.L1 = true};

inline EvParameters Vehicle(uint64_t min, uint64_t max, UsedPhases phases = kAllPhases,
                            bool probed = true) {
    return EvParameters{min, max, phases, probed};
}

class FakeEVSE final : public types::EVSE {
public:
    explicit FakeEVSE(std::string id) : id_(std::move(id)) {}

    // What the core did.
    std::vector<Setpoints> sent;                           // every SendMaxCurrent call
    std::vector<std::pair<bool, types::State>> overrides;  // every SetStateOverride call
    bool failSends = false;
    bool timeOutSends = false;  // as a driver that does not answer
    bool failOverrides = false;

    // The record.
    types::State state = ::kor::evse::evsehandler::StateConnected;
    types::ProbingState probingState = types::ProbingStateDone;
    EvParameters params;
    MeterReading currents;
    types::Time currentsAt{};  // when the currents arrived
    std::string destination = "com.vela_group.vela_kor.evse_abl1";
    MeterReading power;
    std::optional<uint64_t> hwImax;
    bool protectiveTimeout = false;
    bool userInput = false;

    const std::string& GetID() const override { return id_; }
    void CheckProtectiveTimeout(types::State) override {}
    void DisableProtectiveTimeout(bool u) override {
        userInput = u;
        protectiveTimeout = false;
    }
    MeterReading GetCurrentMeasurement() const override { return currents; }
    types::TimedReading GetCurrentSample() const override { return {currents, currentsAt}; }
    types::Terminals GetTerminals() const override { return phaseUsage.Known(); }
    void AssumeOneTerminal(bool one) override { phaseUsage.AssumeOneTerminal(one); }
    void RuleOutOneTerminal(bool out) override { phaseUsage.RuleOutOneTerminal(out); }
    std::string GetDbusDestination() const override { return destination; }
    types::Information GetEVSEInfo() const override {
        types::Information info;
        info.Label = info.ID = id_;
        return info;
    }
    EvParameters GetEvParameters() const override { return params; }
    std::optional<uint64_t> GetHwImax() const override { return hwImax; }
    MeterReading GetPowerMeasurement() const override { return power; }
    types::ProbingState GetProbingState() const override { return probingState; }
    types::State GetState() override { return state; }
    bool IsCharging() override { return state == ::kor::evse::evsehandler::StateCharging; }
    bool ProtectiveTimeoutActive() const override { return protectiveTimeout; }
    Error SendMaxCurrent(const Setpoints& s) override {
        sent.push_back(s);
        if (timeOutSends) return Error::Timeout("send timed out");
        return failSends ? Error("send failed") : Error();
    }
    Error SetCharging(bool) override { return {}; }
    void SetCurrentMeasurement(const MeterReading& c) override { currents = c; }
    Error SetDbusInfo(const std::string&, const std::string&) override { return {}; }
    Error SetEVSEInfo(const types::Information&) override { return {}; }
    void SetEvParameters(const EvParameters& p) override { params = p; }
    void SetEvMaxCurrent(uint64_t m) override { params.MaxCurrentPerPhase = m; }
    void SetHwImax(std::optional<uint64_t> v) override { hwImax = v; }
    void SetPowerMeasurement(const MeterReading& p) override { power = p; }
    void SetProbingState(types::ProbingState s) override { probingState = s; }
    void SetState(types::State s) override { state = s; }
    Error SetStateOverride(bool override, types::State s) override {
        overrides.emplace_back(override, s);
        if (failOverrides) return Error("override failed");
        if (override) state = s;
        return {};
    }

    // A values message, as the record takes it: the phases the vehicle draws
    // on are marked, and dropped phases timed against the last setpoint.
    void Measure(const MeterReading& c, types::Time at) {
        const types::PhaseUsageTiming::Outcome o =
            phaseUsage.Update(params, c, sent.empty() ? Setpoints{} : sent.back(), at);
        currents = c;
        currentsAt = at;
        if (o.Changed) SendMaxCurrent(o.Send);
    }
    types::PhaseUsageTiming phaseUsage;

    // The current the vehicle is allowed by the last sent setpoint that
    // enables a phase (a wallbox ignores one that enables none): the smallest
    // current over the enabled phases, as the wallbox applies it.
    uint64_t Offered() const {
        for (auto s = sent.rbegin(); s != sent.rend(); ++s) {
            std::optional<uint64_t> low;
            for (int x = 1; x <= 3; ++x) {
                if (types::Phase(s->UsedPhases, x)) {
                    uint64_t v = types::Phase(s->Currents, x);
                    if (!low || v < *low) low = v;
                }
            }
            if (low) return *low;
        }
        return 0;
    }

private:
    std::string id_;
};

// The grid-connection reader's filters over raw values the test sets: PT1
// steps of 166/1000 (consumption) and 111/1000 (production), one per read.
class FakeGrid final : public types::GridConnection {
public:
    MeterReading rawCons, rawProd;
    MeterReading ctlCons, ctlProd;
    int consCalls = 0, prodCalls = 0, prodResets = 0, resets = 0;
    bool frozen = false;     // reads take no filter step
    bool stale = false;      // what SmartMeterStale answers
    types::Time recordAt{};  // what LastRecordTime answers

    // Sets per-phase raw currents from net grid currents (positive draws
    // from the grid, negative feeds into it); totals are the sums.
    void SetNet(int64_t l1, int64_t l2, int64_t l3) {
        rawCons = rawProd = {};
        const int64_t net[3] = {l1, l2, l3};
        for (int x = 1; x <= 3; ++x) {
            int64_t v = net[x - 1];
            if (v < 0) {
                types::Phase(rawProd, x) = static_cast<uint64_t>(-v);
            } else {
                types::Phase(rawCons, x) = static_cast<uint64_t>(v);
            }
        }
        rawCons.Total = rawCons.L1 + rawCons.L2 + rawCons.L3;
        rawProd.Total = rawProd.L1 + rawProd.L2 + rawProd.L3;
    }

    MeasurementValues GetCurrentCons() override {
        ++consCalls;
        step(ctlCons, rawCons, types::kConsumptionFilterFactor);
        return {rawCons, ctlCons};
    }
    MeasurementValues GetCurrentProd() override {
        ++prodCalls;
        step(ctlProd, rawProd, 111);
        return {rawProd, ctlProd};
    }
    MeterReading GetVoltage() const override { return {}; }
    void ResetConsControlAlgorithm() override { ctlCons = rawCons; }
    void ResetControlAlgorithm() override {
        ++resets;
        ctlCons = rawCons;
        ctlProd = rawProd;
    }
    void ResetProdControlAlgorithm() override {
        ++prodResets;
        ctlProd = rawProd;
    }
    Error SetPvCurrentModifier(uint64_t) override { return {}; }
    bool SmartMeterStale() const override { return stale; }
    types::Time LastRecordTime() const override { return recordAt; }

private:
    void step(MeterReading& ctl, const MeterReading& raw, uint64_t factor) const {
        if (frozen) return;
        for (int x = 1; x <= 3; ++x) {
            types::Phase(ctl, x) =
                types::GeneratePT1(types::Phase(ctl, x), types::Phase(raw, x), factor);
        }
        ctl.Total = ctl.L1 + ctl.L2 + ctl.L3;
    }
};

class FakeRegistry final : public types::EVSERegistry {
public:
    std::map<std::string, std::shared_ptr<FakeEVSE>> known;
    types::EVSEList prio;
    std::set<std::string> paused;
    int disableCalls = 0;

    std::shared_ptr<FakeEVSE> Add(const std::string& id, bool inPrio = true) {
        auto evse = std::make_shared<FakeEVSE>(id);
        known[id] = evse;
        if (inPrio) prio.push_back(evse);
        return evse;
    }
    // As the registry pauses: out of the list (0 mA), override to 14.
    void Pause(const std::string& id) {
        RemoveEVSEFromPrioList(id);
        paused.insert(id);
        known.at(id)->SetStateOverride(true, ::kor::evse::evsehandler::StatePaused);
    }
    void Resume(const std::string& id) {
        auto& e = known.at(id);
        e->SetStateOverride(false, 0);
        e->state = 0;
        AddEVSEToPrioList(e);
        paused.erase(id);
    }
    bool InPrio(const std::string& id) const { return types::IsInSlice(prio, id).first; }

    types::EVSEList GetEVSEPrioList() override { return prio; }
    types::EVSEPtr GetEVSE(const std::string& id) override {
        auto it = known.find(id);
        return it == known.end() ? nullptr : it->second;
    }
    bool GetEvPausedState(const std::string& id) override { return paused.count(id) > 0; }
    void AddEVSEToPrioList(const types::EVSEPtr& evse) override {
        if (evse && !types::IsInSlice(prio, evse->GetID()).first) prio.push_back(evse);
    }
    void RemoveEVSEFromPrioList(const std::string& id) override {
        auto it = std::find_if(prio.begin(), prio.end(),
                               [&](const types::EVSEPtr& e) { return e->GetID() == id; });
        if (it == prio.end()) return;
        (*it)->SendMaxCurrent(Setpoints{{}, {true, true, true, true}});
        prio.erase(it);
    }
    void DisableEVSEProtectiveTimeout(bool userInput) override {
        ++disableCalls;
        for (auto& e : prio) e->DisableProtectiveTimeout(userInput);
    }
};

}  // namespace kor::emobility::testing
