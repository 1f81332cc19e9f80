/*
 * Holds shared helpers: the default configuration, the phases a site's limits count, text
 * renderings of setpoints, readings and vehicle parameters, and lookup and printing of EVSE
 * records in a list. Every rendering goes through appendFour, which writes Total before L1, L2 and
 * L3.
 */
#include "kor/emobility/types/types.hpp"

#include <string_view>

#include "kor/emobility/types/interfaces.hpp"

namespace kor::emobility::types {
namespace {

void appendValue(std::string& out, uint64_t v) { out += std::to_string(v); }
void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }

// "{1 2 3 4}", or with names "{Total:1 L1:2 L2:3 L3:4}": a reading's
// currents or the phase flags of a setpoint.
template <class Four>
void appendFour(std::string& out, const Four& f, bool names) {
    // For example {0 9000 8000 10000}, or {Total:0 L1:9000 L2:8000 L3:10000} with names.
    out += names ? "{Total:" : "{";
    appendValue(out, f.Total);
    out += names ? " L1:" : " ";
    appendValue(out, f.L1);
    out += names ? " L2:" : " ";
    appendValue(out, f.L2);
    out += names ? " L3:" : " ";
    appendValue(out, f.L3);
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
    // A single-phase site counts only grid L1; Total is never set in either result.
    if (SinglePhaseSite(op)) return UsedPhases{.L1 = true};
    return UsedPhases{.L1 = true, .L2 = true, .L3 = true};
}

// Gives {{0 9000 8000 10000} {false true true true}}: the currents, then the phase flags.
std::string SetpointsText(const Setpoints& s) {
    std::string out = "{";
    appendFour(out, s.Currents, false);
    out += ' ';
    appendFour(out, s.UsedPhases, false);
    out += '}';
    return out;
}

std::string ReadingFieldsText(const MeterReading& m) {
    std::string out;
    appendFour(out, m, true);
    return out;
}

std::string SetpointsRefFieldsText(const Setpoints& s) {
    std::string out = "&{Currents:";
    appendFour(out, s.Currents, true);
    out += " UsedPhases:";
    appendFour(out, s.UsedPhases, true);
    out += '}';
    return out;
}

std::string EvParametersText(const EvParameters& p) {
    std::string out = "{";
    appendValue(out, p.MinCurrentPerPhase);
    out += ' ';
    appendValue(out, p.MaxCurrentPerPhase);
    out += ' ';
    appendFour(out, p.PhasesUsed, false);
    out += ' ';
    appendValue(out, p.ProbingSuccessful);
    out += '}';
    return out;
}

std::pair<bool, std::size_t> IsInSlice(const EVSEList& list, const std::string& id) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Null entries are skipped and the first match wins. When the id is absent the index is 0,
        // so the flag must be checked first.
        if (list[i] && list[i]->GetID() == id) return {true, i};
    }
    return {false, 0};
}

void FormatValue(std::string& out, const EVSE& evse) { out += evse.GetID(); }
void FormatValue(std::string& out, const EVSEPtr& evse) {
    // A null pointer prints as <nil> instead of being dereferenced.
    out += evse ? std::string_view(evse->GetID()) : std::string_view("<nil>");
}

}  // namespace kor::emobility::types
