// The OBIS header table: label and unit of every code 1-0:C.D.0*255 that
// the smart meter, sensors and groups deliver.

#include <algorithm>
#include <array>
#include <vector>

#include "kor/csv/csv.hpp"

namespace kor::csv {

namespace {

struct Quantity {
    uint8_t c;
    const char* label;
    const char* unit;
    const char* counterLabel;  // D 8; null: no counter
    const char* counterUnit;
    bool perPhase;
};

// Units as the exports have always shown them, "vah" included.
constexpr std::array<Quantity, 10> kQuantities{{
    {1, "Active power+", "W", "Active energy+", "Wh", true},
    {2, "Active power-", "W", "Active energy-", "Wh", true},
    {3, "Reactive power+", "var", "Reactive energy+", "varh", true},
    {4, "Reactive power-", "var", "Reactive energy-", "varh", true},
    {9, "Apparent power+", "VA", "Apparent energy+", "vah", true},
    {10, "Apparent power-", "VA", "Apparent energy-", "vah", true},
    {11, "Current", "A", nullptr, nullptr, true},
    {12, "Voltage", "V", nullptr, nullptr, true},
    {13, "Power factor", "(unitless)", nullptr, nullptr, true},
    {14, "Supply frequency", "Hz", nullptr, nullptr, false},
}};

HeaderEntry entry(uint8_t c, uint8_t d, std::string label, const char* unit) {
    return HeaderEntry{gdr::OBISCode{1, 0, c, d, 0, 255}, ColType::Value, std::move(label), unit};
}

std::vector<HeaderEntry> build() {
    static constexpr std::array<const char*, 4> kPhaseSuffix{"", " (L1)", " (L2)", " (L3)"};
    std::vector<HeaderEntry> t;
    t.reserve(135);
    for (const Quantity& q : kQuantities) {
        for (uint8_t phase = 0; phase < (q.perPhase ? 4 : 1); ++phase) {
            const auto c = static_cast<uint8_t>(q.c + 20 * phase);
            const std::string label = std::string(q.label) + kPhaseSuffix[phase];
            t.push_back(entry(c, 4, label, q.unit));
            t.push_back(entry(c, 3, label + " min", q.unit));
            t.push_back(entry(c, 6, label + " max", q.unit));
            if (q.counterLabel != nullptr) {
                t.push_back(
                    entry(c, 8, std::string(q.counterLabel) + kPhaseSuffix[phase], q.counterUnit));
            }
        }
    }
    std::sort(t.begin(), t.end(), [](const HeaderEntry& a, const HeaderEntry& b) {
        return a.obisCode.Encode() < b.obisCode.Encode();
    });
    return t;
}

const std::vector<HeaderEntry>& table() {
    static const std::vector<HeaderEntry> t = build();
    return t;
}

// Built with the program's static objects, so that no stream pays for it and
// concurrent first uses do not wait on each other.
[[maybe_unused]] const auto& kWarm = table();

}  // namespace

std::span<const HeaderEntry> HeaderTable() { return table(); }

const HeaderEntry* FindHeaderEntry(uint64_t code) {
    const auto& t = table();
    const auto it =
        std::lower_bound(t.begin(), t.end(), code,
                         [](const HeaderEntry& e, uint64_t k) { return e.obisCode.Encode() < k; });
    return it != t.end() && it->obisCode.Encode() == code ? &*it : nullptr;
}

}  // namespace kor::csv
