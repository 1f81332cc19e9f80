/*
 * Converts the bus messages to JSON with nlohmann ordered_json, and converts the enums to and from
 * their JSON string form. Enums are written as String(v) and parsed by scanning Name() for a
 * matching value; unknown names give an Error whose text starts with a per-enum prefix. Each
 * ToJSON writes keys in a fixed insertion order. Empty collections and absent nested messages
 * become null, and map entries are visited in the order detail::Sorted returns. The from_json
 * overloads let nlohmann's get<> use the same parser, throwing std::invalid_argument when it
 * fails.
 */
#include "kor/gdr/json.hpp"

#include <algorithm>
#include <stdexcept>

#include "sorted.hpp"

namespace kor::gdr {
namespace {

using ojson = nlohmann::ordered_json;

template <class E>
std::string Marshal(E v) {
    // dump() quotes and escapes the name, so the result is a JSON string literal.
    return ojson(String(v)).dump();
}

// Names are looked up through Name(), so the DeviceType revision in force
// decides which names exist.
template <class E>
bool Lookup(std::string_view name, E& out) {
    // Tries values 0 through 63 in order and stops at the first empty name. Only values contiguous
    // from 0 are reachable. An empty input name never matches, because the loop breaks before
    // comparing.
    for (int32_t n = 0; n < 64; ++n) {
        const std::string_view candidate = Name(static_cast<E>(n));
        if (candidate.empty()) {
            break;
        }
        if (candidate == name) {
            out = static_cast<E>(n);
            return true;
        }
    }
    return false;
}

template <class E>
Error Unmarshal(const ojson& j, E* v, const char* prefix) {
    std::string name;
    // JSON null leaves name empty, which Lookup never matches. Null therefore fails with an error
    // text that is just the prefix.
    if (!j.is_null()) {
        if (!j.is_string()) {
            // For a non-string value, get<std::string> throws, and its message becomes the
            // returned Error.
            try {
                (void)j.get<std::string>();
            } catch (const std::exception& e) {
                return Error(e.what());
            }
        }
        name = j.get_ref<const std::string&>();
    }
    // *v is written only on success; on any error it is left unchanged.
    E parsed{};
    if (!Lookup(name, parsed)) {
        return Error(prefix + name);
    }
    *v = parsed;
    return Error();
}

template <class E>
Error Unmarshal(std::string_view data, E* v, const char* prefix) {
    ojson j;
    try {
        // Parse failures are returned as an Error, not thrown.
        j = ojson::parse(data);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return Unmarshal(j, v, prefix);
}

constexpr const char* StatusPrefix = "invalid status: ";
constexpr const char* ClassPrefix = "invalid class: ";
constexpr const char* DeviceTypePrefix = "invalid device type: ";
constexpr const char* UnitPrefix = "invalid unit: ";
constexpr const char* FlexValueTypePrefix = "invalid flexible value type: ";

template <class E, class J>
void FromJSON(const J& j, E& v, const char* prefix) {
    // Copying into ordered_json lets both nlohmann::json and ordered_json inputs share the one
    // Unmarshal overload.
    ojson copy = j;
    if (Error err = Unmarshal(copy, &v, prefix)) {
        throw std::invalid_argument(err.message());
    }
}

ojson Null() { return ojson(nullptr); }

ojson TimestampOrNull(const std::unique_ptr<Timestamp>& ts) { return ts ? ToJSON(*ts) : Null(); }

using detail::Sorted;

template <class M>
ojson RecordMap(const std::unordered_map<std::string, std::unique_ptr<M>>& map) {
    // An empty map is written as null, not {}.
    if (map.empty()) {
        return Null();
    }
    ojson out = ojson::object();
    for (const auto* e : Sorted(map)) {
        // A key with a null record pointer maps to null.
        out[e->first] = e->second ? ToJSON(*e->second) : Null();
    }
    return out;
}

}  // namespace

std::string MarshalJSON(Status v) { return Marshal(v); }
std::string MarshalJSON(Class v) { return Marshal(v); }
std::string MarshalJSON(DeviceType v) { return Marshal(v); }
std::string MarshalJSON(Unit v) { return Marshal(v); }
std::string MarshalJSON(FlexValueType v) { return Marshal(v); }

Error UnmarshalJSON(std::string_view d, Status* v) { return Unmarshal(d, v, StatusPrefix); }
Error UnmarshalJSON(std::string_view d, Class* v) { return Unmarshal(d, v, ClassPrefix); }
Error UnmarshalJSON(std::string_view d, DeviceType* v) { return Unmarshal(d, v, DeviceTypePrefix); }
Error UnmarshalJSON(std::string_view d, Unit* v) { return Unmarshal(d, v, UnitPrefix); }
Error UnmarshalJSON(std::string_view d, FlexValueType* v) {
    return Unmarshal(d, v, FlexValueTypePrefix);
}
Error UnmarshalJSONValue(const ojson& j, Status* v) { return Unmarshal(j, v, StatusPrefix); }
Error UnmarshalJSONValue(const ojson& j, Class* v) { return Unmarshal(j, v, ClassPrefix); }
Error UnmarshalJSONValue(const ojson& j, DeviceType* v) {
    return Unmarshal(j, v, DeviceTypePrefix);
}
Error UnmarshalJSONValue(const ojson& j, Unit* v) { return Unmarshal(j, v, UnitPrefix); }
Error UnmarshalJSONValue(const ojson& j, FlexValueType* v) {
    return Unmarshal(j, v, FlexValueTypePrefix);
}

#define KOR_GDR_FROM_JSON(E)                                                     \
    void from_json(const nlohmann::json& j, E& v) { FromJSON(j, v, E##Prefix); } \
    void from_json(const nlohmann::ordered_json& j, E& v) { FromJSON(j, v, E##Prefix); }
KOR_GDR_FROM_JSON(Status)
KOR_GDR_FROM_JSON(Class)
KOR_GDR_FROM_JSON(DeviceType)
KOR_GDR_FROM_JSON(Unit)
KOR_GDR_FROM_JSON(FlexValueType)
#undef KOR_GDR_FROM_JSON

ojson ToJSON(const Timestamp& m) {
    ojson out = ojson::object();
    // Unlike the other ToJSON functions, zero fields are left out here, so a zero Timestamp
    // becomes {}.
    if (m.seconds != 0) {
        out["seconds"] = m.seconds;
    }
    if (m.nanos != 0) {
        out["nanos"] = m.nanos;
    }
    return out;
}

ojson ToJSON(const FlexValue& m) {
    ojson out = ojson::object();
    out["int_value"] = m.int_value;
    out["string_value"] = m.string_value;
    return out;
}

ojson ToJSON(const FlexDefinition& m) {
    ojson out = ojson::object();
    out["label"] = m.label;
    out["type"] = String(m.type);
    out["unit"] = String(m.unit);
    out["decimalpower"] = m.decimalpower;
    return out;
}

ojson ToJSON(const GDR& m) {
    ojson out = ojson::object();
    out["id"] = m.id;
    out["status"] = String(m.status);
    out["timestamp"] = TimestampOrNull(m.timestamp);
    if (m.values.empty()) {
        out["values"] = Null();
    } else {
        std::vector<std::pair<std::string, uint64_t>> entries;
        entries.reserve(m.values.size());
        for (const auto& [key, value] : m.values) {
            // Keys become decimal strings and are sorted as strings, so keys 9 and 10 come out as
            // "10" before "9".
            entries.emplace_back(std::to_string(key), value);
        }
        std::sort(entries.begin(), entries.end());
        ojson values = ojson::object();
        for (auto& [key, value] : entries) {
            values[std::move(key)] = value;
        }
        out["values"] = std::move(values);
    }
    out["flexValues"] = RecordMap(m.flexValues);
    return out;
}

ojson ToJSON(const GCR& m) {
    ojson out = ojson::object();
    out["id"] = m.id;
    out["label"] = m.label;
    out["class"] = String(m.class_);
    // Empty sources and codes become null rather than [].
    out["sources"] = m.sources.empty() ? Null() : ojson(m.sources);
    out["codes"] = m.codes.empty() ? Null() : ojson(m.codes);
    out["devicetype"] = String(m.devicetype);
    if (m.meta.empty()) {
        out["meta"] = Null();
    } else {
        ojson meta = ojson::object();
        for (const auto* e : Sorted(m.meta)) {
            meta[e->first] = e->second;
        }
        out["meta"] = std::move(meta);
    }
    out["timestamp"] = TimestampOrNull(m.timestamp);
    out["flexDefinitions"] = RecordMap(m.flexDefinitions);
    return out;
}

ojson ToJSON(const GDRs& m) {
    ojson out = ojson::object();
    out["GDRs"] = RecordMap(m.gdrs);
    // config_uuid is always present, even when it is empty.
    out["config_uuid"] = m.config_uuid;
    return out;
}

ojson ToJSON(const GCRs& m) {
    ojson out = ojson::object();
    out["GCRs"] = RecordMap(m.gcrs);
    out["config_uuid"] = m.config_uuid;
    return out;
}

}  // namespace kor::gdr
