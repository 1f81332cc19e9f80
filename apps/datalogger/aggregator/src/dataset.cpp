// The proto3 wire form of the stored data sets. Every map entry is written
// with both key and value (as libprotobuf writes map entries); decoding takes
// fields in any order, skips unknown ones and reads every length against the
// end of its enclosing field.

#include "kor/datalogger/dataset.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace kor::datalogger::aggregator {

namespace {

// Protobuf wire types; the group types 3 and 4 are never written and only passed over by
// Reader::Skip.
enum Wire : uint32_t {
    Varint = 0,
    Fixed64 = 1,
    Bytes = 2,
    StartGroup = 3,
    EndGroup = 4,
    Fixed32 = 5
};

// Packs the field number and wire type into a single byte, e.g. Tag(2, Bytes) = 2 << 3 | 2 = 18;
// the fields written here are 1 to 3, whose tags fit one byte.
constexpr uint8_t Tag(uint32_t field, Wire w) { return static_cast<uint8_t>(field << 3 | w); }

// Seven payload bits per byte: 0 to 127 take 1 byte, 128 takes 2, the largest uint64 takes 10.
size_t VarintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}
size_t Delimited(size_t len) { return VarintSize(len) + len; }

// Low 7-bit groups first, high bit set on all but the last byte; e.g. 300 becomes 0xAC 0x02. No
// bounds are checked, so the size functions below must count exactly the bytes the writers emit.
uint8_t* PutVarint(uint8_t* p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    return p;
}
uint8_t* PutHeader(uint8_t* p, uint8_t tag, size_t len) {
    *p++ = tag;
    return PutVarint(p, len);
}
// Writes field 1, the key of a device entry; the id's bytes are copied as they are.
uint8_t* PutString(uint8_t* p, const std::string& s) {
    p = PutHeader(p, Tag(1, Bytes), s.size());
    for (char c : s) *p++ = static_cast<uint8_t>(c);
    return p;
}

// ---- sizes
size_t EnergyPairSize(uint64_t code, uint64_t value) {
    // Two tag bytes plus both varints, since key and value are written even when zero; e.g. code 5
    // with value 300 takes 2 + 1 + 2 = 5 bytes.
    return 2 + VarintSize(code) + VarintSize(value);
}
size_t SingleSize(const EnergySingleMap& m) {
    size_t n = 0;
    // Each map entry adds its tag byte and a length prefix before the pair.
    for (const auto& [code, value] : m.DataMap) n += 1 + Delimited(EnergyPairSize(code, value));
    return n;
}
size_t PointSize(const LiveDatapoint& d) {
    // Zero fields are left out, so an all-zero point has size 0 and its value field is written
    // with length 0.
    return (d.Avg != 0 ? 1 + VarintSize(d.Avg) : 0) + (d.Min != 0 ? 1 + VarintSize(d.Min) : 0) +
           (d.Max != 0 ? 1 + VarintSize(d.Max) : 0);
}
size_t LiveEntry(uint64_t code, const LiveDatapoint& d) {
    return 1 + VarintSize(code) + 1 + Delimited(PointSize(d));
}
size_t SingleSize(const LiveSingleMap& m) {
    size_t n = 0;
    for (const auto& [code, d] : m.DataMap) n += 1 + Delimited(LiveEntry(code, d));
    return n;
}
template <class Single>
size_t DeviceEntry(const std::string& id, const Single& m) {
    // Key tag and id string plus value tag and length-prefixed single map.
    return 1 + Delimited(id.size()) + 1 + Delimited(SingleSize(m));
}

// ---- writing
// Entries go out in a fixed order, devices by id and codes by their decimal
// text: equal sets give equal bytes, and the energy answer, which lists keys
// in that order, finds rows already sorted.
struct CodeText {
    // Twenty characters hold the longest uint64 in decimal, so to_chars always finds room.
    char text[20];
    uint8_t len;
    explicit CodeText(uint64_t code) {
        len = static_cast<uint8_t>(std::to_chars(text, text + sizeof text, code).ptr - text);
    }
    std::string_view view() const { return {text, len}; }
};

// Sorts by decimal text, not by number: code 10 comes before 9. The returned pointers are valid
// only while the map is unchanged.
template <class Map>
std::vector<const typename Map::value_type*> ByCodeText(const Map& m) {
    std::vector<std::pair<CodeText, const typename Map::value_type*>> keyed;
    keyed.reserve(m.size());
    for (const auto& entry : m) keyed.emplace_back(CodeText(entry.first), &entry);
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
    std::vector<const typename Map::value_type*> out;
    out.reserve(keyed.size());
    for (const auto& k : keyed) out.push_back(k.second);
    return out;
}

// Must emit exactly EnergyPairSize bytes per entry, because the output buffer was sized from those
// counts.
uint8_t* Write(uint8_t* p, const EnergySingleMap& m) {
    for (const auto* entry : ByCodeText(m.DataMap)) {
        const auto& [code, value] = *entry;
        p = PutHeader(p, Tag(1, Bytes), EnergyPairSize(code, value));
        *p++ = Tag(1, Varint);
        p = PutVarint(p, code);
        *p++ = Tag(2, Varint);
        p = PutVarint(p, value);
    }
    return p;
}
uint8_t* Write(uint8_t* p, const LiveSingleMap& m) {
    for (const auto* entry : ByCodeText(m.DataMap)) {
        const auto& [code, d] = *entry;
        p = PutHeader(p, Tag(1, Bytes), LiveEntry(code, d));
        *p++ = Tag(1, Varint);
        p = PutVarint(p, code);
        p = PutHeader(p, Tag(2, Bytes), PointSize(d));
        // Index i writes field i + 1 (Avg 1, Min 2, Max 3), skipping zeros exactly as PointSize
        // counts them.
        const uint64_t fields[3] = {d.Avg, d.Min, d.Max};
        for (uint32_t i = 0; i < 3; ++i) {
            if (fields[i] != 0) {
                *p++ = Tag(i + 1, Varint);
                p = PutVarint(p, fields[i]);
            }
        }
    }
    return p;
}
// Sizes every device entry first, then sorts devices by id and writes into a buffer of exactly
// that size; an empty map gives size 0 and no bytes.
template <class Map>
std::vector<uint8_t> EncodeSet(const Map& devices) {
    std::vector<const typename Map::value_type*> sorted;
    sorted.reserve(devices.size());
    size_t size = 0;
    for (const auto& entry : devices) {
        sorted.push_back(&entry);
        size += 1 + Delimited(DeviceEntry(entry.first, entry.second));
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    std::vector<uint8_t> out(size);
    uint8_t* p = out.data();
    for (const auto* entry : sorted) {
        const auto& [id, m] = *entry;
        p = PutHeader(p, Tag(1, Bytes), DeviceEntry(id, m));
        p = PutString(p, id);
        p = PutHeader(p, Tag(2, Bytes), SingleSize(m));
        p = Write(p, m);
    }
    return out;
}

// ---- reading
class Reader {
public:
    // A cursor over [p, end); the first failure stores its text in err_ and every method then
    // returns false to its caller.
    Reader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

    bool AtEnd() const { return p_ >= end_; }
    const char* Rest() const { return reinterpret_cast<const char*>(p_); }
    size_t RestSize() const { return static_cast<size_t>(end_ - p_); }

    // A tenth byte still with its high bit set pushes the shift to 64 and fails as overflow;
    // running out of bytes mid-integer fails as EOF.
    bool Varint(uint64_t& out) {
        uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (shift >= 64) return Fail("proto: integer overflow");
            if (p_ >= end_) return Fail("unexpected EOF");
            const uint8_t b = *p_++;
            v |= uint64_t{b & 0x7fu} << shift;
            if (b < 0x80) break;
        }
        out = v;
        return true;
    }
    // The payload of a length-delimited field.
    bool Sub(Reader& sub) {
        uint64_t len;
        if (!Varint(len)) return false;
        // Lengths with the top bit set are rejected as negative; the next check bounds the rest by
        // the enclosing reader's end, so a nested reader never reaches past its parent.
        if (static_cast<int64_t>(len) < 0)
            return Fail("proto: negative length found during unmarshaling");
        if (len > static_cast<uint64_t>(end_ - p_)) return Fail("unexpected EOF");
        sub = Reader(p_, p_ + len);
        p_ += len;
        return true;
    }
    // Reads the next tag: field number and wire type.
    bool Tag(const char* message, uint32_t& field, uint32_t& wire) {
        uint64_t tag;
        if (!Varint(tag)) return false;
        wire = static_cast<uint32_t>(tag & 7);
        // The number keeps the bits above the wire type, cut to 32 bits and read as signed, so 0
        // or a number with its top bit set is refused as illegal.
        const auto number = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));
        // An end-group tag cannot open a field; a start group is passed to Skip by the callers.
        if (wire == EndGroup)
            return Fail(std::string("proto: ") + message + ": wiretype end group for non-group");
        if (number <= 0) {
            char buf[120];
            std::snprintf(buf, sizeof buf, "proto: %s: illegal tag %d (wire type %u)", message,
                          number, wire);
            return Fail(buf);
        }
        field = static_cast<uint32_t>(number);
        return true;
    }
    // A known field of another wire type.
    bool WrongWire(uint32_t wire, const char* field) {
        return Fail("proto: wrong wireType = " + std::to_string(wire) + " for field " + field);
    }
    // Skips a field of an unknown number, groups with everything inside.
    bool Skip(uint32_t wire) {
        // For a group, reads tags until the matching end group, counting nested groups; e.g.
        // start, varint, end: depth 1, the varint is skipped, the end brings depth to 0 and
        // returns.
        size_t depth = 0;
        for (;;) {
            switch (wire) {
                case Wire::Varint: {
                    uint64_t ignored;
                    if (!Varint(ignored)) return false;
                    break;
                }
                case Fixed64:
                    if (end_ - p_ < 8) return Fail("unexpected EOF");
                    p_ += 8;
                    break;
                case Bytes: {
                    // The payload is only stepped over; Sub bounds its length before advancing.
                    Reader ignored(nullptr, nullptr);
                    if (!Sub(ignored)) return false;
                    break;
                }
                case StartGroup:
                    ++depth;
                    break;
                case EndGroup:
                    if (depth == 0) return Fail("proto: unexpected end of group");
                    --depth;
                    break;
                case Fixed32:
                    if (end_ - p_ < 4) return Fail("unexpected EOF");
                    p_ += 4;
                    break;
                default:
                    return Fail("proto: illegal wireType " + std::to_string(wire));
            }
            if (depth == 0) return true;
            uint64_t tag;
            if (!Varint(tag)) return false;
            wire = static_cast<uint32_t>(tag & 7);
        }
    }

    Error& error() { return err_; }

private:
    // Returning false lets callers write `return Fail(...)` in one step.
    bool Fail(std::string text) {
        err_ = Error(std::move(text));
        return false;
    }

    const uint8_t* p_;
    const uint8_t* end_;
    Error err_;
};

// A nested field failed: its error becomes the parent's.
bool SubFailed(Reader& parent, Reader& sub) {
    // Outer decoders report the parent's error, so a nested reader's failure is copied up.
    parent.error() = sub.error();
    return false;
}

bool ReadPoint(Reader& r, LiveDatapoint& d) {
    while (!r.AtEnd()) {
        uint32_t field, wire;
        if (!r.Tag("LiveDatapoint", field, wire)) return false;
        // Other field numbers are skipped; a repeated field keeps its last value.
        uint64_t* target = field == 1   ? &d.Avg
                           : field == 2 ? &d.Min
                           : field == 3 ? &d.Max
                                        : nullptr;
        if (target == nullptr) {
            if (!r.Skip(wire)) return false;
            continue;
        }
        if (wire != Varint)
            return r.WrongWire(wire, field == 1 ? "Avg" : field == 2 ? "Min" : "Max");
        if (!r.Varint(*target)) return false;
    }
    return true;
}

// One entry of a DataMap: key 1 (varint), value 2.
bool ReadPair(Reader& r, uint64_t& code, uint64_t& value) {
    // A missing key or value reads as 0, the proto3 default.
    code = 0;
    value = 0;
    while (!r.AtEnd()) {
        uint32_t field, wire;
        if (!r.Tag("EnergySingleMap", field, wire)) return false;
        if ((field == 1 || field == 2) && wire == Varint) {
            if (!r.Varint(field == 1 ? code : value)) return false;
        } else if (field == 1 || field == 2) {
            return r.WrongWire(wire, "DataMap");
        } else if (!r.Skip(wire)) {
            return false;
        }
    }
    return true;
}
bool ReadEntry(Reader& r, EnergySingleMap& m) {
    uint64_t code, value;
    if (!ReadPair(r, code, value)) return false;
    // A code repeated within one map keeps the later value.
    m.DataMap[code] = value;
    return true;
}
bool ReadEntry(Reader& r, LiveSingleMap& m) {
    uint64_t code = 0;
    LiveDatapoint d;
    while (!r.AtEnd()) {
        uint32_t field, wire;
        if (!r.Tag("LiveSingleMap", field, wire)) return false;
        if (field == 1 && wire == Varint) {
            if (!r.Varint(code)) return false;
        } else if (field == 2 && wire == Bytes) {
            Reader sub(nullptr, nullptr);
            if (!r.Sub(sub)) return false;
            // A repeated value field replaces the earlier point instead of merging with it.
            d = LiveDatapoint{};
            if (!ReadPoint(sub, d)) return SubFailed(r, sub);
        } else if (field == 1 || field == 2) {
            return r.WrongWire(wire, "DataMap");
        } else if (!r.Skip(wire)) {
            return false;
        }
    }
    // An entry without a key is stored under code 0.
    m.DataMap[code] = d;
    return true;
}

template <class Single>
bool ReadSingle(Reader& r, Single& m, const char* message) {
    while (!r.AtEnd()) {
        uint32_t field, wire;
        if (!r.Tag(message, field, wire)) return false;
        if (field != 1) {
            if (!r.Skip(wire)) return false;
            continue;
        }
        if (wire != Bytes) return r.WrongWire(wire, "DataMap");
        Reader sub(nullptr, nullptr);
        if (!r.Sub(sub)) return false;
        if (!ReadEntry(sub, m)) return SubFailed(r, sub);
    }
    return true;
}

// One device entry: key 1 (string), value 2 (the single map, merged when
// repeated).
template <class Single>
bool ReadDevice(Reader& r, std::unordered_map<std::string, Single>& devices, const char* message,
                const char* singleMessage, const char* fieldName) {
    std::string id;
    // Repeated value fields of one entry fill the same single map; a missing key leaves the id
    // empty.
    Single single;
    while (!r.AtEnd()) {
        uint32_t field, wire;
        if (!r.Tag(message, field, wire)) return false;
        if (field != 1 && field != 2) {
            if (!r.Skip(wire)) return false;
            continue;
        }
        if (wire != Bytes) return r.WrongWire(wire, fieldName);
        Reader sub(nullptr, nullptr);
        if (!r.Sub(sub)) return false;
        if (field == 1) {
            id.assign(sub.Rest(), sub.RestSize());
        } else if (!ReadSingle(sub, single, singleMessage)) {
            return SubFailed(r, sub);
        }
    }
    // Stored only after the whole entry is read, so a failed entry adds nothing; a later entry of
    // the same id replaces the earlier one.
    devices[std::move(id)] = std::move(single);
    return true;
}

template <class Single>
Error DecodeSet(std::span<const uint8_t> blob, std::unordered_map<std::string, Single>& devices,
                const char* message, const char* singleMessage, const char* fieldName) {
    // Cleared first so the set is replaced, not merged; on failure it keeps the devices decoded
    // before the failing entry.
    devices.clear();
    Reader r(blob.data(), blob.data() + blob.size());
    while (!r.AtEnd()) {
        uint32_t field, wire;
        if (!r.Tag(message, field, wire)) return r.error();
        if (field != 1) {
            if (!r.Skip(wire)) return r.error();
            continue;
        }
        if (wire != Bytes) {
            r.WrongWire(wire, fieldName);
            return r.error();
        }
        Reader sub(nullptr, nullptr);
        if (!r.Sub(sub)) return r.error();
        // ReadDevice reports through the entry's reader, so its error is returned rather than the
        // outer one.
        if (!ReadDevice(sub, devices, message, singleMessage, fieldName)) return sub.error();
    }
    return Error::none();
}

// Entries of one EnergySingleMap payload.
bool ReadEntries(Reader& r, std::string_view device, uint32_t ordinal,
                 std::vector<EnergyEntry>& out) {
    // Each pair is appended with the device view known so far; DecodeEnergyEntries overwrites it
    // once the whole device entry is read.
    while (!r.AtEnd()) {
        uint32_t field, wire;
        if (!r.Tag("EnergySingleMap", field, wire)) return false;
        if (field != 1) {
            if (!r.Skip(wire)) return false;
            continue;
        }
        if (wire != Bytes) return r.WrongWire(wire, "DataMap");
        Reader sub(nullptr, nullptr);
        if (!r.Sub(sub)) return false;
        uint64_t code, value;
        if (!ReadPair(sub, code, value)) return SubFailed(r, sub);
        out.push_back(EnergyEntry{device, ordinal, false, code, value});
    }
    return true;
}

}  // namespace

Error DecodeEnergyEntries(std::span<const uint8_t> blob, std::vector<EnergyEntry>& out) {
    Reader r(blob.data(), blob.data() + blob.size());
    // Device entries are numbered from 1 in wire order, so entries from a repeated device id get
    // distinct ordinals.
    uint32_t ordinal = 0;
    while (!r.AtEnd()) {
        uint32_t field, wire;
        if (!r.Tag("Energy", field, wire)) return r.error();
        if (field != 1) {
            if (!r.Skip(wire)) return r.error();
            continue;
        }
        if (wire != Bytes) {
            r.WrongWire(wire, "EnergyMap");
            return r.error();
        }
        Reader entry(nullptr, nullptr);
        if (!r.Sub(entry)) return r.error();
        // Key and value may come in any order, each more than once: the
        // entries take the device of the last key once the entry is read.
        ++ordinal;
        const size_t first = out.size();
        // The marker goes first so a device entry without counters still shows up; its code and
        // value stay 0.
        out.push_back(EnergyEntry{{}, ordinal, true, 0, 0});
        std::string_view device;
        while (!entry.AtEnd()) {
            if (!entry.Tag("Energy", field, wire)) return entry.error();
            if (field != 1 && field != 2) {
                if (!entry.Skip(wire)) return entry.error();
                continue;
            }
            if (wire != Bytes) {
                entry.WrongWire(wire, "EnergyMap");
                return entry.error();
            }
            Reader sub(nullptr, nullptr);
            if (!entry.Sub(sub)) return entry.error();
            if (field == 1) {
                // The view points into the blob, so the entries are valid only while the blob's
                // bytes live.
                device = std::string_view(sub.Rest(), sub.RestSize());
            } else if (!ReadEntries(sub, device, ordinal, out)) {
                return sub.error();
            }
        }
        // Covers the marker and every pair of this entry; e.g. a value before key "m" first gets
        // an empty view, then "m" here.
        for (size_t i = first; i < out.size(); ++i) out[i].device = device;
    }
    return Error::none();
}

std::vector<uint8_t> EncodeEnergy(const Energy& set) { return EncodeSet(set.EnergyMap); }
std::vector<uint8_t> EncodeLive(const Live& set) { return EncodeSet(set.LiveMap); }

EncodedSets encodeSetToBytes(const Energy& energy, const Live& live) {
    return EncodedSets{EncodeEnergy(energy), EncodeLive(live)};
}

Error DecodeEnergy(std::span<const uint8_t> blob, Energy& set) {
    return DecodeSet(blob, set.EnergyMap, "Energy", "EnergySingleMap", "EnergyMap");
}
Error DecodeLive(std::span<const uint8_t> blob, Live& set) {
    return DecodeSet(blob, set.LiveMap, "Live", "LiveSingleMap", "LiveMap");
}

Result<std::vector<Energy>> decodeEnergySetsFromBytes(
    const std::vector<std::vector<uint8_t>>& blobs) {
    // Sized up front so output order matches input; an empty blob leaves its set empty because the
    // decode loop never runs.
    std::vector<Energy> sets(blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i) {
        // The first failing blob turns the whole result into its error; sets decoded earlier are
        // dropped.
        if (Error err = DecodeEnergy(blobs[i], sets[i])) return err;
    }
    return sets;
}

Result<std::vector<Live>> decodeLiveSetsFromBytes(const std::vector<std::vector<uint8_t>>& blobs) {
    std::vector<Live> sets(blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i) {
        if (Error err = DecodeLive(blobs[i], sets[i])) return err;
    }
    return sets;
}

// std::map orders ids as strings and codes numerically, unlike the wire order by decimal text.
MapOfMaps EnergyToMapOfMaps(const Energy& set) {
    MapOfMaps out;
    for (const auto& [id, single] : set.EnergyMap) {
        auto& m = out[id];
        m.insert(single.DataMap.begin(), single.DataMap.end());
    }
    return out;
}

}  // namespace kor::datalogger::aggregator
