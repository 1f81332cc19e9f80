// The one-line text form of the messages (protobuf compact text format):
// `name:value ` per field, messages in angle brackets, zero scalars left
// out, map entries sorted by key.

#include <algorithm>
#include <cstdio>

#include "kor/gdr/gdr.hpp"
#include "sorted.hpp"

namespace kor::gdr {
namespace {

// Writes s in double quotes with C-style escapes. Bytes outside printable ASCII become three octal
// digits, so 0x01 becomes \001 and 0xff becomes \377. The cast to unsigned char stops bytes above
// 0x7f from comparing as negative.
void Quoted(std::string& out, const std::string& s) {
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += ch;
                } else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\%03o", c);
                    out += buf;
                }
        }
    }
    out += '"';
}

void FieldName(std::string& out, const char* name) {
    out += name;
    out += ':';
}

// Writes name:"v" followed by a space. An empty string is left out unless always is set, which
// callers use for map keys, map values and repeated elements, where an empty item still counts.
void Str(std::string& out, const char* name, const std::string& v, bool always = false) {
    if (v.empty() && !always) {
        return;
    }
    FieldName(out, name);
    Quoted(out, v);
    out += ' ';
}

// Zero is skipped unless always is set, so a values entry 7 -> 0 still prints value:0.
// std::to_string gives plain decimal, with a minus sign for negative values.
template <class T>
void Num(std::string& out, const char* name, T v, bool always = false) {
    if (v == 0 && !always) {
        return;
    }
    FieldName(out, name);
    out += std::to_string(v);
    out += ' ';
}

// An enum numbered 0 is left out. Others print through String, so a value without a name prints as
// its number, as in class:9.
template <class E>
void Enum(std::string& out, const char* name, E v) {
    if (static_cast<int32_t>(v) == 0) {
        return;
    }
    FieldName(out, name);
    out += String(v);
    out += ' ';
}

void Fields(std::string& out, const Timestamp& m);
void Fields(std::string& out, const FlexValue& m);
void Fields(std::string& out, const FlexDefinition& m);
void Fields(std::string& out, const GDR& m);
void Fields(std::string& out, const GCR& m);

// A present message is always written, even when all its fields are zero, giving for example
// timestamp:<> with nothing inside.
template <class M>
void Message(std::string& out, const char* name, const M& m) {
    FieldName(out, name);
    out += '<';
    Fields(out, m);
    out += "> ";
}

using detail::Sorted;

// Writes one entry per key in sorted key order. A null value writes only the key, as in
// flexValues:<key:"e" >, which keeps an absent record apart from an empty one.
template <class M>
void MessageMap(std::string& out, const char* name,
                const std::unordered_map<std::string, std::unique_ptr<M>>& map) {
    for (const auto* e : Sorted(map)) {
        FieldName(out, name);
        out += '<';
        Str(out, "key", e->first, true);
        if (e->second) {
            Message(out, "value", *e->second);
        }
        out += "> ";
    }
}

void Fields(std::string& out, const Timestamp& m) {
    Num(out, "seconds", m.seconds);
    Num(out, "nanos", m.nanos);
}

void Fields(std::string& out, const FlexValue& m) {
    Num(out, "int_value", m.int_value);
    Str(out, "string_value", m.string_value);
}

void Fields(std::string& out, const FlexDefinition& m) {
    Str(out, "label", m.label);
    Enum(out, "type", m.type);
    Enum(out, "unit", m.unit);
    Num(out, "decimalpower", m.decimalpower);
}

void Fields(std::string& out, const GDR& m) {
    Str(out, "id", m.id);
    Enum(out, "status", m.status);
    if (m.timestamp) {
        Message(out, "timestamp", *m.timestamp);
    }
    // Sorting by key makes a map holding {7,0} and {3,4} always print key 3 first, whatever order
    // the unordered_map holds them in.
    for (const auto* e : Sorted(m.values)) {
        FieldName(out, "values");
        out += '<';
        Num(out, "key", e->first, true);
        Num(out, "value", e->second, true);
        out += "> ";
    }
    MessageMap(out, "flexValues", m.flexValues);
}

void Fields(std::string& out, const GCR& m) {
    Str(out, "id", m.id);
    Str(out, "label", m.label);
    Enum(out, "class", m.class_);
    for (const auto& s : m.sources) {
        Str(out, "sources", s, true);
    }
    for (uint64_t c : m.codes) {
        Num(out, "codes", c, true);
    }
    Enum(out, "devicetype", m.devicetype);
    for (const auto* e : Sorted(m.meta)) {
        FieldName(out, "meta");
        out += '<';
        Str(out, "key", e->first, true);
        Str(out, "value", e->second, true);
        out += "> ";
    }
    if (m.timestamp) {
        Message(out, "timestamp", *m.timestamp);
    }
    MessageMap(out, "flexDefinitions", m.flexDefinitions);
}

template <class M>
std::string Text(const M& m) {
    std::string out;
    Fields(out, m);
    return out;
}

}  // namespace

std::string Timestamp::String() const { return Text(*this); }
std::string FlexValue::String() const { return Text(*this); }
std::string FlexDefinition::String() const { return Text(*this); }
std::string GDR::String() const { return Text(*this); }
std::string GCR::String() const { return Text(*this); }

// The records are listed under the field name GDRs, followed by config_uuid, which is left out
// when empty.
std::string GDRs::String() const {
    std::string out;
    MessageMap(out, "GDRs", gdrs);
    Str(out, "config_uuid", config_uuid);
    return out;
}

std::string GCRs::String() const {
    std::string out;
    MessageMap(out, "GCRs", gcrs);
    Str(out, "config_uuid", config_uuid);
    return out;
}

}  // namespace kor::gdr
