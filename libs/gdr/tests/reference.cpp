/*
 * Converts the codec's own records into libprotobuf's generated messages and builds sample
 * messages shared by the tests and the benchmark. Each ToRef copies field by field, casts enums by
 * their number and recurses into nested records, so a record built on our side can be compared
 * with, or serialized by, the reference. SameContent compares two such messages with libprotobuf's
 * MessageDifferencer. The samples are deterministic. EvseGDRs and WallboxGCRs share one
 * config_uuid and the keys from Uuid(i), so each value record has a matching description with the
 * same codes and flex names.
 */
#include "reference.hpp"

#include <google/protobuf/util/message_differencer.h>

#include "kor/gdr/obis.hpp"

namespace kor::gdr::testing {
namespace {

// Seconds and nanos are written as given, so the edge values of the tests reach the reference
// unchanged.
void SetTimestamp(google::protobuf::Timestamp* out, const Timestamp& ts) {
    out->set_seconds(ts.seconds);
    out->set_nanos(ts.nanos);
}

std::string Uuid(int i) {
    char buf[40];
    // i fills two places with two digits each, so for i from 0 to 15 the result is 36 characters,
    // well inside the 40-byte buffer, and different for each i.
    std::snprintf(buf, sizeof buf, "3f2a9c1e-7b4d-4e8a-9c%02d-5d6e7f8a9b%02d", i, i);
    return buf;
}

std::unique_ptr<Timestamp> Stamp(int64_t seconds, int32_t nanos) {
    auto ts = std::make_unique<Timestamp>();
    ts->seconds = seconds;
    ts->nanos = nanos;
    return ts;
}

// Groups A=1, B=0 and F=255 are fixed and the rest are packed. Obis(32, 4) is 1-0:32.4.0*255,
// which encodes to 0x0100200400FF. Being constexpr, it can build codes at compile time.
constexpr uint64_t Obis(uint8_t c, uint8_t d, uint8_t e = 0) {
    return OBISCode{1, 0, c, d, e, 255}.Encode();
}

}  // namespace

::FlexValue ToRef(const FlexValue& m) {
    ::FlexValue out;
    out.set_int_value(m.int_value);
    out.set_string_value(m.string_value);
    return out;
}

::FlexDefinition ToRef(const FlexDefinition& m) {
    ::FlexDefinition out;
    out.set_label(m.label);
    // Enums pass by number, so values outside the named set, such as -7 or 99 in the edge tests,
    // reach the reference message unchanged.
    out.set_type(static_cast<::FlexValueType>(m.type));
    out.set_unit(static_cast<::Unit>(m.unit));
    out.set_decimalpower(m.decimalpower);
    return out;
}

::GDR ToRef(const GDR& m) {
    ::GDR out;
    out.set_id(m.id);
    out.set_status(static_cast<::Status>(m.status));
    // mutable_timestamp marks the submessage as present, so it is called only when there is a
    // timestamp. An absent one then stays absent instead of turning into a zero timestamp.
    if (m.timestamp) {
        SetTimestamp(out.mutable_timestamp(), *m.timestamp);
    }
    for (const auto& [k, v] : m.values) {
        (*out.mutable_values())[k] = v;
    }
    for (const auto& [k, v] : m.flexValues) {
        (*out.mutable_flexvalues())[k] = v ? ToRef(*v) : ::FlexValue();
    }
    return out;
}

::GCR ToRef(const GCR& m) {
    ::GCR out;
    out.set_id(m.id);
    out.set_label(m.label);
    out.set_class_(static_cast<::Class>(m.class_));
    for (const auto& s : m.sources) {
        out.add_sources(s);
    }
    // Order and duplicates are kept, as the reference compares repeated fields by position.
    for (uint64_t c : m.codes) {
        out.add_codes(c);
    }
    out.set_devicetype(static_cast<::DeviceType>(m.devicetype));
    for (const auto& [k, v] : m.meta) {
        (*out.mutable_meta())[k] = v;
    }
    if (m.timestamp) {
        SetTimestamp(out.mutable_timestamp(), *m.timestamp);
    }
    for (const auto& [k, v] : m.flexDefinitions) {
        (*out.mutable_flexdefinitions())[k] = v ? ToRef(*v) : ::FlexDefinition();
    }
    return out;
}

::GDRs ToRef(const GDRs& m) {
    ::GDRs out;
    for (const auto& [k, v] : m.gdrs) {
        (*out.mutable_gdrs())[k] = v ? ToRef(*v) : ::GDR();
    }
    out.set_config_uuid(m.config_uuid);
    return out;
}

::GCRs ToRef(const GCRs& m) {
    ::GCRs out;
    for (const auto& [k, v] : m.gcrs) {
        (*out.mutable_gcrs())[k] = v ? ToRef(*v) : ::GCR();
    }
    out.set_config_uuid(m.config_uuid);
    return out;
}

bool SameContent(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

GDRs SmartMeterGDRs() {
    GDRs m;
    auto gdr = std::make_unique<GDR>();
    gdr->id = "smart-meter";
    gdr->status = Status::STATUS_OK;
    gdr->timestamp = Stamp(1765619483, 250000000);
    // Per phase and in total: voltage, current, power in both directions,
    // reactive and apparent power, frequency, counters.
    const uint8_t groups[] = {1,  2,  3,  4,  9,  10, 13, 14, 21, 22, 23, 24, 29, 30,
                              31, 32, 33, 41, 42, 43, 44, 49, 50, 51, 52, 53, 61, 62,
                              63, 64, 69, 70, 71, 72, 73, 81, 82, 91, 15, 16};
    // A fixed start and the step value * 7 % 1000003 + 12345 give varied, repeatable numbers:
    // 229871 * 7 = 1609097, 1609097 % 1000003 = 609094, and 609094 + 12345 = 621439.
    uint64_t value = 229871;
    for (uint8_t c : groups) {
        // Groups below 5 get D=8 and the rest get D=4, so group 1 gives 1-0:1.8.0*255 and group 32
        // gives 1-0:32.4.0*255. The 40 distinct groups give 40 keys.
        gdr->values[Obis(c, c < 5 ? 8 : 4)] = value;
        value = value * 7 % 1000003 + 12345;
    }
    m.gdrs.emplace("smart-meter", std::move(gdr));
    m.config_uuid = "5e0c1f3a-2b4d-4c6e-8f9a-0b1c2d3e4f50";
    return m;
}

GDRs EvseGDRs() {
    GDRs m;
    m.config_uuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    // Each of the 16 records adds i to its timestamp and its values, so the records differ while
    // keeping one layout.
    for (int i = 0; i < 16; ++i) {
        auto gdr = std::make_unique<GDR>();
        gdr->id = Uuid(i);
        gdr->status = Status::STATUS_OK;
        gdr->timestamp = Stamp(1765619483 + i, 1000000 * i);
        gdr->values[Obis(31, 4)] = 15800 + i;
        gdr->values[Obis(51, 4)] = 15900 + i;
        gdr->values[Obis(71, 4)] = 16000 + i;
        gdr->values[Obis(1, 4)] = 11040000 + i;
        gdr->values[Obis(1, 8)] = 123456789 + i;
        const std::pair<const char*, int64_t> flex[] = {
            {"evse_status", 10}, {"ev_imax", 16000},     {"evse_imax", 32000},
            {"evse_imin", 6000}, {"setpoint_l1", 16000}, {"setpoint_l2", 16000},
            {"setpoint_l3", -1}};
        for (const auto& [name, v] : flex) {
            auto fv = std::make_unique<FlexValue>();
            fv->int_value = v;
            gdr->flexValues.emplace(name, std::move(fv));
        }
        // The map key and the record's id are both Uuid(i), the same keys WallboxGCRs uses.
        m.gdrs.emplace(Uuid(i), std::move(gdr));
    }
    return m;
}

GCRs WallboxGCRs() {
    GCRs m;
    m.config_uuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    for (int i = 0; i < 16; ++i) {
        auto gcr = std::make_unique<GCR>();
        gcr->id = Uuid(i);
        gcr->label = "Wallbox garage " + std::to_string(i + 1);
        gcr->class_ = Class::CLASS_CONSUMER;
        // These are the same five codes that EvseGDRs fills with values.
        gcr->codes = {Obis(31, 4), Obis(51, 4), Obis(71, 4), Obis(1, 4), Obis(1, 8)};
        gcr->devicetype = DeviceType::DEVICE_TYPE_ELECTRIC_VEHICLE;
        gcr->meta = {{"dbus_interface_name", "com.vela_group.vela_kor.evse_abl1"},
                     {"dbus_path_name", "/com/vela_group/vela_kor/evse_abl1"},
                     {"manufacturer", "ABL"},
                     {"serial", "2W22" + std::to_string(100000 + i)},
                     {"modbus_interface", i % 2 ? "APP2" : "APP1"}};
        gcr->timestamp = Stamp(1765600000, 0);
        // These are the same seven names as the flex values in EvseGDRs. Only evse_status has no
        // unit and a decimal power of 0.
        const std::tuple<const char*, const char*, Unit, int32_t> defs[] = {
            {"evse_status", "EVSE status", Unit::UNIT_UNKNOWN, 0},
            {"ev_imax", "EV imax", Unit::UNIT_AMPERE, -3},
            {"evse_imax", "EVSE hardware imax", Unit::UNIT_AMPERE, -3},
            {"evse_imin", "EVSE hardware imin", Unit::UNIT_AMPERE, -3},
            {"setpoint_l1", "Setpoint L1", Unit::UNIT_AMPERE, -3},
            {"setpoint_l2", "Setpoint L2", Unit::UNIT_AMPERE, -3},
            {"setpoint_l3", "Setpoint L3", Unit::UNIT_AMPERE, -3}};
        for (const auto& [name, label, unit, power] : defs) {
            auto def = std::make_unique<FlexDefinition>();
            def->label = label;
            def->type = FlexValueType::FLEX_VALUE_TYPE_INTEGER;
            def->unit = unit;
            def->decimalpower = power;
            gcr->flexDefinitions.emplace(name, std::move(def));
        }
        m.gcrs.emplace(Uuid(i), std::move(gcr));
    }
    return m;
}

}  // namespace kor::gdr::testing
