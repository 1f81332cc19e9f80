#pragma once

// JSON forms of the bus data model: enums as their names (never numbers) and
// the records with every key present, in schema order.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kor/base/error.hpp"
#include "kor/gdr/gdr.hpp"

namespace kor::gdr {

// The enum's name as a JSON string ("\"UNIT_WATT\""); a number without a name
// as a JSON string of its digits. Never fails.
std::string MarshalJSON(Status v);
std::string MarshalJSON(Class v);
std::string MarshalJSON(DeviceType v);
std::string MarshalJSON(Unit v);
std::string MarshalJSON(FlexValueType v);

// Reads a JSON string holding exactly one of the enum's names. On error the
// target is left unchanged: a value that is no string gives the JSON
// decoder's error, any other string (also "" and null) "invalid <enum>: "
// followed by the string.
Error UnmarshalJSON(std::string_view data, Status* v);
Error UnmarshalJSON(std::string_view data, Class* v);
Error UnmarshalJSON(std::string_view data, DeviceType* v);
Error UnmarshalJSON(std::string_view data, Unit* v);
Error UnmarshalJSON(std::string_view data, FlexValueType* v);
// The same for a JSON value that is already parsed.
Error UnmarshalJSONValue(const nlohmann::ordered_json& j, Status* v);
Error UnmarshalJSONValue(const nlohmann::ordered_json& j, Class* v);
Error UnmarshalJSONValue(const nlohmann::ordered_json& j, DeviceType* v);
Error UnmarshalJSONValue(const nlohmann::ordered_json& j, Unit* v);
Error UnmarshalJSONValue(const nlohmann::ordered_json& j, FlexValueType* v);

// Records: keys as the schema's field names in field order; an empty map or
// list and an absent timestamp or record as null; uint64 map keys as decimal
// strings; a timestamp as {"seconds", "nanos"}, each left out when zero.
nlohmann::ordered_json ToJSON(const Timestamp& m);
nlohmann::ordered_json ToJSON(const FlexValue& m);
nlohmann::ordered_json ToJSON(const FlexDefinition& m);
nlohmann::ordered_json ToJSON(const GDR& m);
nlohmann::ordered_json ToJSON(const GCR& m);
nlohmann::ordered_json ToJSON(const GDRs& m);
nlohmann::ordered_json ToJSON(const GCRs& m);

// nlohmann hooks, so that records holding these enums serialise by name.
// from_json throws std::invalid_argument with the texts of UnmarshalJSON.
#define KOR_GDR_JSON_HOOKS(E)                      \
    template <class BasicJson>                     \
    void to_json(BasicJson& j, E v) {              \
        j = String(v);                             \
    }                                              \
    void from_json(const nlohmann::json& j, E& v); \
    void from_json(const nlohmann::ordered_json& j, E& v);
KOR_GDR_JSON_HOOKS(Status)
KOR_GDR_JSON_HOOKS(Class)
KOR_GDR_JSON_HOOKS(DeviceType)
KOR_GDR_JSON_HOOKS(Unit)
KOR_GDR_JSON_HOOKS(FlexValueType)
#undef KOR_GDR_JSON_HOOKS

}  // namespace kor::gdr
