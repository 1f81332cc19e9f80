#include "kor/emobility/types/types.hpp"

#include <string_view>

#include "kor/emobility/types/interfaces.hpp"

namespace kor::emobility::types {
namespace {

void appendNum(std::string& out, uint64_t v) { out += std::to_string(v); }
void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

void appendReading(std::string& out, const MeterReading& m, bool names) {
    out += names ? "{Total:" : "{";
    appendNum(out, m.Total);
    out += names ? " L1:" : " ";
    appendNum(out, m.L1);
    out += names ? " L2:" : " ";
    appendNum(out, m.L2);
    out += names ? " L3:" : " ";
    appendNum(out, m.L3);
    out += '}';
}

void appendPhases(std::string& out, const UsedPhases& u, bool names) {
    out += names ? "{Total:" : "{";
    appendBool(out, u.Total);
    out += names ? " L1:" : " ";
    appendBool(out, u.L1);
    out += names ? " L2:" : " ";
    appendBool(out, u.L2);
    out += names ? " L3:" : " ";
    appendBool(out, u.L3);
    out += '}';
}

}  // namespace

Configuration DefaultConfiguration() {
    return Configuration{.ChargeMode = evse::types::DefaultChargeMode(),
                         .EvseLimit = evse::types::DefaultEvseLimit(),
                         .OverloadProtection = evse::types::DefaultOverloadProtection(),
                         .ProbingParameters = {}};
}

UsedPhases CountedPhases(const OverloadProtection& op) {
    if (op.GridType == 1) return UsedPhases{.L1 = true};
    return UsedPhases{.L1 = true, .L2 = true, .L3 = true};
}

std::string SetpointsText(const Setpoints& s) {
    std::string out = "{";
    appendReading(out, s.Currents, false);
    out += ' ';
    appendPhases(out, s.UsedPhases, false);
    out += '}';
    return out;
}

std::string ReadingFieldsText(const MeterReading& m) {
    std::string out;
    appendReading(out, m, true);
    return out;
}

std::string SetpointsRefFieldsText(const Setpoints& s) {
    std::string out = "&{Currents:";
    appendReading(out, s.Currents, true);
    out += " UsedPhases:";
    appendPhases(out, s.UsedPhases, true);
    out += '}';
    return out;
}

std::string EvParametersText(const EvParameters& p) {
    std::string out = "{";
    appendNum(out, p.MinCurrentPerPhase);
    out += ' ';
    appendNum(out, p.MaxCurrentPerPhase);
    out += ' ';
    appendPhases(out, p.PhasesUsed, false);
    out += ' ';
    appendBool(out, p.ProbingSuccessful);
    out += '}';
    return out;
}

std::pair<bool, std::size_t> IsInSlice(const EVSEList& list, const std::string& id) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] && list[i]->GetID() == id) return {true, i};
    }
    return {false, 0};
}

std::pair<uint64_t, MeterReading> SumIMin(const EVSEList& list) {
    uint64_t sum = 0;
    MeterReading phases;
    for (const EVSEPtr& evse : list) {
        const EvParameters p = evse->GetEvParameters();
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(p.PhasesUsed, x)) continue;
            sum += p.MinCurrentPerPhase;
            Phase(phases, x) += p.MinCurrentPerPhase;
        }
    }
    return {sum, phases};
}

void FormatValue(std::string& out, const EVSE& evse) { out += evse.GetID(); }
void FormatValue(std::string& out, const EVSEPtr& evse) {
    out += evse ? std::string_view(evse->GetID()) : std::string_view("<nil>");
}

}  // namespace kor::emobility::types
