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

EnergyJSONWriter::EnergyJSONWriter(size_t expectedBytes) {
    out_.reserve(expectedBytes);
    out_.push_back('[');
}

size_t ExpectedAnswerBytes(int64_t rows, int64_t energyBytes) {
    // Each row's frame ({"timestamp":<10 digits>,"energy":{}} and a comma) and
    // the text of its readings.
    const uint64_t bytes =
        2 + 40 * static_cast<uint64_t>(rows) + 2 * static_cast<uint64_t>(energyBytes);
    return static_cast<size_t>(std::min<uint64_t>(bytes, std::numeric_limits<size_t>::max()));
}

// Each blob is read into flat lists reused from row to row: no maps are built
// for a ten-year answer.
Error EnergyJSONWriter::Row(int64_t timestamp, std::span<const uint8_t> blob) {
    entries_.clear();
    if (Error err = DecodeEnergyEntries(blob, entries_)) return err;
    // A row names a handful of devices: rank their ids once, so that sorting
    // compares numbers.
    devices_.clear();
    for (const EnergyEntry& e : entries_) {
        if (e.marker && std::find(devices_.begin(), devices_.end(), e.device) == devices_.end()) {
            devices_.push_back(e.device);
        }
    }
    std::sort(devices_.begin(), devices_.end());
    items_.clear();
    for (const EnergyEntry& e : entries_) {
        const auto rank = static_cast<uint32_t>(
            std::lower_bound(devices_.begin(), devices_.end(), e.device) - devices_.begin());
        Item it{rank, e.ordinal, static_cast<uint32_t>(items_.size()), e.marker, 0, {}, e.value};
        if (!e.marker) {
            it.len = static_cast<uint8_t>(
                std::to_chars(it.text, it.text + sizeof it.text, e.code).ptr - it.text);
        }
        items_.push_back(it);
    }
    // By device, then by the device's entry (the last one counts), then the
    // marker and the codes in the order of their text, each code's last value
    // counting.
    // Our own rows come in this order already.
    const auto before = [](const Item& a, const Item& b) {
        if (a.device != b.device) return a.device < b.device;
        if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
        if (a.marker != b.marker) return a.marker;
        const int c = std::string_view(a.text, a.len).compare(std::string_view(b.text, b.len));
        return c != 0 ? c < 0 : a.pos < b.pos;
    };
    if (!std::is_sorted(items_.begin(), items_.end(), before))
        std::sort(items_.begin(), items_.end(), before);

    char number[24];
    const auto appendNumber = [&](auto v) {
        out_.append(number, static_cast<size_t>(
                                std::to_chars(number, number + sizeof number, v).ptr - number));
    };
    if (out_.size() > 1) out_.push_back(',');
    out_.append("{\"timestamp\":");
    appendNumber(timestamp);
    out_.append(",\"energy\":{");
    for (size_t k = 0; k < items_.size();) {
        size_t end = k;
        while (end < items_.size() && items_[end].device == items_[k].device) ++end;
        // Only the device's last entry.
        size_t from = end - 1;
        while (from > k && items_[from - 1].ordinal == items_[end - 1].ordinal) --from;
        if (k > 0) out_.push_back(',');
        config::AppendJSONString(out_, devices_[items_[k].device]);
        out_.append(":{");
        bool firstCode = true;
        for (size_t c = from; c < end; ++c) {
            const Item& it = items_[c];
            if (it.marker) continue;
            if (c + 1 < end && std::string_view(items_[c + 1].text, items_[c + 1].len) ==
                                   std::string_view(it.text, it.len)) {
                continue;  // a later value of the same code
            }
            if (!firstCode) out_.push_back(',');
            firstCode = false;
            out_.push_back('"');
            out_.append(it.text, it.len);
            out_.append("\":");
            appendNumber(it.value);
        }
        out_.push_back('}');
        k = end;
    }
    out_.append("}}");
    return Error::none();
}

std::string EnergyJSONWriter::Finish() {
    out_.push_back(']');
    return std::move(out_);
}

}  // namespace kor::datalogger::aggregator
