// The energy query's request validation and answer.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "kor/config/json.hpp"
#include "kor/datalogger/aggregator.hpp"

namespace kor::datalogger::aggregator {

namespace {

// An optional sign and decimal digits, nothing else, within [lo, hi].
template <class T>
bool ParseInteger(std::string_view s, T& out) {
    std::string_view digits = s;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    // Parse with the sign so that the lowest value fits.
    std::string text;
    if (negative) text.push_back('-');
    text.append(digits);
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = v;
    return true;
}

struct Code {
    char text[20];
    uint8_t len;
    uint64_t value;
};

}  // namespace

Result<ValidRequest> ValidateRestRequest(const rest::Request& request) {
    ValidRequest v;
    if (!ParseInteger(request.Var("start"), v.start) || !ParseInteger(request.Var("end"), v.end)) {
        return Error("Invalid HTTP request: Found non-integer value");
    }
    int8_t interval = 0;
    if (!ParseInteger(request.Var("interval"), interval) || interval < 1 || interval > 3) {
        return Error("Invalid HTTP request: Unkown time interval");
    }
    static const std::string_view kNames[] = {database::kMin, database::kMin15, database::kDay};
    v.interval = std::string(kNames[interval - 1]);
    return v;
}

std::string EnergyJSON(const EnergyRows& rows) {
    std::string out;
    out.reserve(64 + rows.sets.size() * 256);
    out.push_back('[');
    std::vector<const std::pair<const std::string, EnergySingleMap>*> devices;
    std::vector<Code> codes;
    char number[24];
    for (size_t i = 0; i < rows.sets.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append("{\"timestamp\":");
        out.append(number, std::to_chars(number, number + sizeof number, rows.timestamps[i]).ptr);
        out.append(",\"energy\":{");
        devices.clear();
        for (const auto& entry : rows.sets[i].EnergyMap) devices.push_back(&entry);
        std::sort(devices.begin(), devices.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (size_t d = 0; d < devices.size(); ++d) {
            if (d > 0) out.push_back(',');
            config::AppendJSONString(out, devices[d]->first);
            out.append(":{");
            codes.clear();
            for (const auto& [code, value] : devices[d]->second.DataMap) {
                Code c{};
                c.len = static_cast<uint8_t>(
                    std::to_chars(c.text, c.text + sizeof c.text, code).ptr - c.text);
                c.value = value;
                codes.push_back(c);
            }
            // Keys in the order of their text, as every JSON map of ours.
            std::sort(codes.begin(), codes.end(), [](const Code& a, const Code& b) {
                return std::string_view(a.text, a.len) < std::string_view(b.text, b.len);
            });
            for (size_t k = 0; k < codes.size(); ++k) {
                if (k > 0) out.push_back(',');
                out.push_back('"');
                out.append(codes[k].text, codes[k].len);
                out.append("\":");
                out.append(number,
                           std::to_chars(number, number + sizeof number, codes[k].value).ptr);
            }
            out.push_back('}');
        }
        out.append("}}");
    }
    out.push_back(']');
    return out;
}

}  // namespace kor::datalogger::aggregator
