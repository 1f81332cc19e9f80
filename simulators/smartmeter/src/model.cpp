/*
 * Pure calculations of the simulated meter. Profiles give the house and PV currents per phase at a
 * scenario time, toGrid maps a wallbox's phase currents onto grid phases, and measure nets them
 * into a Reading. EnergyCounters integrates that reading's power over time into mWh and carries
 * the remainder below one mWh. makeRecord turns a reading and the counters into the values
 * message. makeDescription lists recordCodes in the retained description.
 */
#include "kor/metersim/model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kor/gdr/smartmeter.hpp"

namespace kor::metersim {

namespace {

// 1 mWh is 1 mW for 3600 s, that is 3,600,000 mW·ms.
constexpr std::uint64_t kMwMsPerMwh = 3'600'000;
constexpr std::uint64_t kFrequencyMilliHz = 50'000;

// Builds the encoded OBIS code from value groups C and D; the other groups are fixed.
constexpr std::uint64_t code(std::uint8_t c, std::uint8_t d) {
    return gdr::OBISCode{1, 0, c, d, 0, 255}.Encode();
}

// Value group C of a quantity on phase i (0 = L1): the all-phase C + 20, 40, 60.
constexpr std::uint8_t onPhase(std::uint8_t c, std::size_t i) {
    // Example: kImportPower (1) on L2 (i = 1) gives 41.
    return static_cast<std::uint8_t>(c + 20 * (i + 1));
}

constexpr std::uint8_t kImportPower = 1;  // active power+ (C), live (D 4) or counter (D 8)
constexpr std::uint8_t kExportPower = 2;  // active power-
constexpr std::uint8_t kCurrent = 11;
constexpr std::uint8_t kVoltage = 12;
constexpr std::uint8_t kFrequency = 14;
constexpr std::uint8_t kLive = 4;
constexpr std::uint8_t kCounter = 8;

// Negatives become 0, so a value of the opposite sign reads as 0 in an unsigned field.
std::uint64_t positive(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

}  // namespace

// Zero outside [sunrise, sunset); inside, half a sine over the span. Halfway the share is 1 and
// gives the full peak; at a quarter the share is sin(π/4) ≈ 0.707, so a peak of 10000 mA gives
// 7071. parseArgs only builds a curve with sunrise before sunset, so the span is positive.
Phases DayCurve::at(Millis timeOfDay) const {
    if (timeOfDay < sunrise || timeOfDay >= sunset) {
        return {};
    }
    const double x = static_cast<double>((timeOfDay - sunrise).count()) /
                     static_cast<double>((sunset - sunrise).count());
    const double share = std::sin(std::numbers::pi * x);
    Phases out{};
    for (std::size_t i = 0; i < 3; ++i) {
        out[i] = std::llround(static_cast<double>(peakMa[i]) * share);
    }
    return out;
}

// upper_bound finds the first step after the time, and the one before it is the latest step at or
// before that time; this needs steps sorted by at, which parseArgs does. With steps at 60 s and
// 120 s, 90 s gives the first step, while 30 s falls back to the curve or the constant.
Phases Profile::at(Millis scenarioTime, Millis dayStart) const {
    auto later = std::upper_bound(steps.begin(), steps.end(), scenarioTime,
                                  [](Millis t, const Step& s) { return t < s.at; });
    if (later != steps.begin()) {
        return std::prev(later)->ma;
    }
    if (curve) {
        // Wraps to a time of day; % on durations can give a negative result, which is moved up by
        // a day. dayStart 23:00 plus 2 h gives 01:00.
        auto tod = (dayStart + scenarioTime) % kDay;
        if (tod < Millis(0)) {
            tod += kDay;
        }
        return curve->at(tod);
    }
    return constantMa;
}

// With straight wiring, or a slave id where id % 3 is 1, the phases keep their order. For slave 2
// drawing {16000,0,0}, source is {2,0,1}, so the current appears on grid L2: {0,16000,0}.
Phases toGrid(std::uint8_t slaveId, const std::array<std::uint32_t, 3>& wallboxMa, Wiring wiring) {
    // Grid phase Ln is fed by wallbox phase source[n].
    std::array<std::size_t, 3> source = {0, 1, 2};
    if (wiring == Wiring::BySlaveId) {
        switch (slaveId % 3) {
            case 2:
                source = {2, 0, 1};
                break;
            case 0:
                source = {1, 2, 0};
                break;
            default:
                break;
        }
    }
    Phases out{};
    for (std::size_t n = 0; n < 3; ++n) {
        out[n] = wallboxMa[source[n]];
    }
    return out;
}

// mA times mV is µW, and /1000 gives mW: 10000 mA at 230000 mV gives 2,300,000 mW, that is 2300 W.
// A negative result means the phase feeds in.
Phases Reading::powerMw() const {
    Phases p{};
    for (std::size_t i = 0; i < 3; ++i) {
        p[i] = netMa[i] * voltageMv[i] / 1000;  // mA·mV is µW
    }
    return p;
}

Reading measure(const Phases& houseMa, const Phases& pvMa, const Phases& wallboxMa,
                const Phases& voltageMv) {
    Reading r{houseMa, pvMa, wallboxMa, voltageMv, {}};
    for (std::size_t i = 0; i < 3; ++i) {
        // House load and wallboxes draw, PV feeds in; a negative net means the phase exports.
        r.netMa[i] = houseMa[i] + wallboxMa[i] - pvMa[i];
    }
    return r;
}

// rest keeps the energy below one mWh, so small amounts add up. Example: 1000 mW for 1000 ms adds
// 1,000,000 to rest and 0 mWh; after four such periods rest reaches 4,000,000, which gives 1 mWh
// and leaves 400,000.
void EnergyCounters::Counter::add(std::uint64_t mw, Millis dt) {
    rest += mw * static_cast<std::uint64_t>(dt.count());
    mwh += rest / kMwMsPerMwh;
    rest %= kMwMsPerMwh;
}

// Positive power goes to the import counter and negative to the export counter; zero counts in
// neither.
void EnergyCounters::Pair::add(std::int64_t mw, Millis dt) {
    if (mw > 0) {
        in.add(static_cast<std::uint64_t>(mw), dt);
    } else if (mw < 0) {
        out.add(static_cast<std::uint64_t>(-mw), dt);
    }
}

// Each phase is counted on its own, while the total counts the netted sum. With +1000 mW on L1 and
// -1000 mW on L2, the per-phase import and export counters both grow but the totals do not.
void EnergyCounters::add(const Reading& reading, Millis dt) {
    if (dt <= Millis(0)) {
        return;
    }
    const Phases p = reading.powerMw();
    for (std::size_t i = 0; i < 3; ++i) {
        phases_[i].add(p[i], dt);
    }
    total_.add(p[0] + p[1] + p[2], dt);
}

const std::vector<std::uint64_t>& recordCodes() {
    // Built once on first use and sorted, so the description lists its codes in ascending order:
    // five totals plus six per phase, 23 in all.
    static const std::vector<std::uint64_t> codes = [] {
        std::vector<std::uint64_t> c = {code(kImportPower, kLive), code(kExportPower, kLive),
                                        code(kFrequency, kLive), code(kImportPower, kCounter),
                                        code(kExportPower, kCounter)};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::uint8_t q : {kImportPower, kExportPower, kCurrent, kVoltage}) {
                c.push_back(code(onPhase(q, i), kLive));
            }
            for (std::uint8_t q : {kImportPower, kExportPower}) {
                c.push_back(code(onPhase(q, i), kCounter));
            }
        }
        std::sort(c.begin(), c.end());
        return c;
    }();
    return codes;
}

gdr::GDRs makeRecord(const Reading& reading, const EnergyCounters& counters, WallTime time,
                     const std::string& configUuid) {
    // The current field holds the magnitude of the net current, so the direction shows only in the
    // import and export power fields.
    auto record = std::make_unique<gdr::GDR>();
    record->id = std::string(gdr::smartmeter::EntryKey);
    record->status = gdr::Status::STATUS_OK;
    record->timestamp = gdr::TimeToTimestamp(time);
    auto& v = record->values;
    const Phases p = reading.powerMw();
    for (std::size_t i = 0; i < 3; ++i) {
        v[gdr::smartmeter::Currents[i]] = static_cast<std::uint64_t>(std::abs(reading.netMa[i]));
        v[gdr::smartmeter::Voltages[i]] = positive(reading.voltageMv[i]);
        v[gdr::smartmeter::ExportPowers[i]] = positive(-p[i]);
        v[code(onPhase(kImportPower, i), kLive)] = positive(p[i]);
        v[code(onPhase(kImportPower, i), kCounter)] = counters.importMwh(i);
        v[code(onPhase(kExportPower, i), kCounter)] = counters.exportMwh(i);
    }
    const std::int64_t total = p[0] + p[1] + p[2];
    v[code(kImportPower, kLive)] = positive(total);
    v[code(kExportPower, kLive)] = positive(-total);
    v[code(kFrequency, kLive)] = kFrequencyMilliHz;
    v[code(kImportPower, kCounter)] = counters.totalImportMwh();
    v[code(kExportPower, kCounter)] = counters.totalExportMwh();

    // The record is added to the message that makeRecordless builds, so records and recordless
    // messages carry config_uuid the same way.
    gdr::GDRs msg = makeRecordless(configUuid);
    msg.gdrs[record->id] = std::move(record);
    return msg;
}

gdr::GDRs makeRecordless(const std::string& configUuid) {
    gdr::GDRs msg;
    msg.config_uuid = configUuid;
    return msg;
}

// One configuration entry under the same key as the record, listing recordCodes and marked as
// simulated in meta.
gdr::GCRs makeDescription(const std::string& configUuid, WallTime time) {
    auto gcr = std::make_unique<gdr::GCR>();
    gcr->id = std::string(gdr::smartmeter::EntryKey);
    gcr->label = "Smart meter";
    gcr->class_ = gdr::Class::CLASS_HYBRID;
    gcr->codes = recordCodes();
    gcr->devicetype = gdr::DeviceType::DEVICE_TYPE_GRID_CONNECTION_POINT;
    gcr->meta["simulated"] = "true";
    gcr->timestamp = gdr::TimeToTimestamp(time);
    gdr::GCRs msg;
    msg.config_uuid = configUuid;
    msg.gcrs[gcr->id] = std::move(gcr);
    return msg;
}

std::vector<std::uint8_t> garbagePayload() {
    // Field 1 announces 127 bytes and holds 7: "unexpected EOF" for any decoder.
    return {0x0A, 0x7F, 'g', 'a', 'r', 'b', 'a', 'g', 'e'};
}

}  // namespace kor::metersim
