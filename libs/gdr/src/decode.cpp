// Decoding of the bus messages. Every read is bounded by the end of the
// enclosing field; allocations grow only with the bytes actually present.

#include <cinttypes>
#include <cstdio>
#include <new>
#include <string_view>

#include "kor/gdr/gdr.hpp"
#include "wire.hpp"

namespace kor::gdr {
namespace {

using namespace wire;

// One kind per error text that Failure::Text can produce. Eof is also the default, so a Failure
// that was never set still formats as "unexpected EOF".
enum class Fault : uint8_t {
    Eof,
    Overflow,
    NegativeLength,
    WrongWireType,
    IllegalTag,
    EndGroupForNonGroup,
    IllegalWireType,
    UnexpectedEndGroup,
};

// Declared ahead because each Failure carries a pointer to the pools of the decode in progress.
struct Pools;

// The first fault of a decode; formatted into its text only when it happens.
struct Failure {
    // Which text Text formats; each Set overwrites it.
    Fault fault = Fault::Eof;
    // Name of the record being decoded, used by the IllegalTag and EndGroupForNonGroup texts.
    const char* message = "";
    // Field name from the OtherField list, used only by the WrongWireType text.
    const char* field = "";
    // Numeric arguments of the text: a wire type or field number in a, a wire type in b.
    int64_t a = 0;
    int64_t b = 0;
    // Set by DecodeInto before decoding starts; the nested-record and map helpers take their
    // reusable parts from here.
    Pools* pools = nullptr;

    // Returns false so that a reader can report and fail in one statement, as in `return
    // f.Set(Fault::Eof)`.
    bool Set(Fault f) {
        fault = f;
        return false;
    }
    bool Set(Fault f, const char* msg, const char* fld, int64_t x, int64_t y) {
        fault = f;
        message = msg;
        field = fld;
        a = x;
        b = y;
        return false;
    }

    // Formats on demand, so a successful decode never builds a message. Texts longer than the
    // 160-byte buffer are cut short by snprintf.
    std::string Text() const {
        char buf[160];
        switch (fault) {
            case Fault::Eof:
                return "unexpected EOF";
            case Fault::Overflow:
                return "proto: integer overflow";
            case Fault::NegativeLength:
                return "proto: negative length found during unmarshaling";
            case Fault::WrongWireType:
                std::snprintf(buf, sizeof buf, "proto: wrong wireType = %" PRId64 " for field %s",
                              a, field);
                return buf;
            case Fault::IllegalTag:
                std::snprintf(buf, sizeof buf,
                              "proto: %s: illegal tag %" PRId64 " (wire type %" PRId64 ")", message,
                              a, b);
                return buf;
            case Fault::EndGroupForNonGroup:
                return std::string("proto: ") + message + ": wiretype end group for non-group";
            case Fault::IllegalWireType:
                std::snprintf(buf, sizeof buf, "proto: illegal wireType %" PRId64, a);
                return buf;
            case Fault::UnexpectedEndGroup:
                return "proto: unexpected end of group";
        }
        // Reached only for a fault value outside the enum.
        return "unexpected EOF";
    }
};

// Decoding into a record that held a message before reuses its map nodes,
// records and strings: the bus carries the same shape of message every
// second, so a consumer that keeps its record decodes without allocating.
// The old content is moved into these per-thread pools and taken back
// entry by entry; whatever is left is freed when the decode ends.
template <class Map>
class NodePool {
public:
    using Node = typename Map::node_type;
    // Moves every node out of the map, key and value allocations included, leaving the map empty.
    // Its bucket array stays, which is why the decoders test bucket_count to see whether a map was
    // reused.
    void Take(Map& map) {
        while (!map.empty()) {
            nodes_.push_back(map.extract(map.begin()));
        }
    }
    // An empty node means no spare is left, and the caller then allocates a fresh entry.
    Node Pop() {
        if (nodes_.empty()) {
            return Node();
        }
        Node n = std::move(nodes_.back());
        nodes_.pop_back();
        return n;
    }
    void Push(Node&& n) { nodes_.push_back(std::move(n)); }
    void Clear() { nodes_.clear(); }

private:
    std::vector<Node> nodes_;
};

// One node pool per map type of the records, plus spare timestamps. Filled by Recycle and drained
// by the decoders; LocalPools gives each thread its own.
struct Pools {
    NodePool<GDRMap> gdrs;
    NodePool<GCRMap> gcrs;
    NodePool<ValuesMap> values;
    NodePool<FlexValuesMap> flexValues;
    NodePool<MetaMap> meta;
    NodePool<FlexDefinitionsMap> flexDefinitions;
    // Timestamps are owned through unique_ptr in GDR and GCR, so they are pooled separately from
    // map nodes.
    std::vector<std::unique_ptr<Timestamp>> timestamps;

    // Destroys everything not reused by this decode. DecodeInto calls it at the end of each
    // decode, so pools never carry content from one Decode call to the next.
    void Clear() {
        gdrs.Clear();
        gcrs.Clear();
        values.Clear();
        flexValues.Clear();
        meta.Clear();
        flexDefinitions.Clear();
        timestamps.clear();
    }
    // A reused timestamp is zeroed, so fields absent from the new message read as 0 rather than as
    // the old values.
    std::unique_ptr<Timestamp> NewTimestamp() {
        if (timestamps.empty()) {
            return std::make_unique<Timestamp>();
        }
        auto ts = std::move(timestamps.back());
        timestamps.pop_back();
        *ts = Timestamp{};
        return ts;
    }
    // Leaves the record's pointer null, so the timestamp counts as absent until a field 3 (GDR) or
    // 8 (GCR) is decoded again.
    void TakeTimestamp(std::unique_ptr<Timestamp>& ts) {
        if (ts) {
            timestamps.push_back(std::move(ts));
        }
    }

    // Empty the record as Reset does, keeping its parts for reuse.
    void Recycle(Timestamp& m) { m = Timestamp{}; }
    // These records hold only scalars and strings, so Reset already does what is wanted.
    void Recycle(FlexValue& m) { m.Reset(); }
    void Recycle(FlexDefinition& m) { m.Reset(); }
    // Only the record's own parts are taken here. The records inside its flexValues nodes are
    // recycled later, when MessageEntry takes one of them back.
    void Recycle(GDR& m) {
        m.id.clear();
        m.status = Status::STATUS_UNKNOWN;
        TakeTimestamp(m.timestamp);
        values.Take(m.values);
        flexValues.Take(m.flexValues);
    }
    void Recycle(GCR& m) {
        m.id.clear();
        m.label.clear();
        m.class_ = Class::CLASS_UNKNOWN;
        // clear keeps the vectors' capacity, so a same-sized message appends without reallocating.
        m.sources.clear();
        m.codes.clear();
        m.devicetype = DeviceType::DEVICE_TYPE_UNKNOWN;
        meta.Take(m.meta);
        TakeTimestamp(m.timestamp);
        flexDefinitions.Take(m.flexDefinitions);
    }
    // Each node still holds its old GDR. MessageEntry hands that record out again as the spare for
    // a new entry.
    void Recycle(GDRs& m) {
        gdrs.Take(m.gdrs);
        m.config_uuid.clear();
    }
    void Recycle(GCRs& m) {
        gcrs.Take(m.gcrs);
        m.config_uuid.clear();
    }

    // Chooses the pool for the string-keyed maps of owned records that MessageEntry fills. The
    // values and meta maps go through PutValue and PutMeta, which name their pools directly.
    NodePool<GDRMap>& For(GDRMap&) { return gdrs; }
    NodePool<GCRMap>& For(GCRMap&) { return gcrs; }
    NodePool<FlexValuesMap>& For(FlexValuesMap&) { return flexValues; }
    NodePool<FlexDefinitionsMap>& For(FlexDefinitionsMap&) { return flexDefinitions; }
};

// thread_local, so decodes on different threads never share pools and need no locking.
Pools& LocalPools() {
    thread_local Pools pools;
    return pools;
}

// Bytes of input left; pointers stay within [p, end].
inline size_t Left(const uint8_t* p, const uint8_t* end) { return static_cast<size_t>(end - p); }

// Handles every case that is not a single byte below 0x80. With ten or more bytes left it reads
// without per-byte bounds checks. Otherwise each byte is checked against end. Example: 0xAC 0x02
// gives 0x2C | 2 << 7 = 300, and p moves two bytes.
[[gnu::noinline]] bool ReadVarintSlow(const uint8_t*& p, const uint8_t* end, uint64_t& out,
                                      Failure& f) {
    uint64_t v = 0;
    // Ten bytes hold 70 bits, enough for any 64-bit value. A tenth byte that still has its
    // continuation bit set is reported as overflow.
    if (Left(p, end) >= 10) {
        for (unsigned i = 0; i < 10; ++i) {
            const uint8_t b = p[i];
            v |= uint64_t{b & 0x7fu} << (7 * i);
            if (b < 0x80) {
                p += i + 1;
                out = v;
                return true;
            }
        }
        return f.Set(Fault::Overflow);
    }
    // The checked loop runs near the end of the input: running out of bytes is Eof, and a tenth
    // continuation byte is Overflow.
    for (unsigned shift = 0;; shift += 7) {
        if (shift >= 64) {
            return f.Set(Fault::Overflow);
        }
        if (p >= end) {
            return f.Set(Fault::Eof);
        }
        const uint8_t b = *p++;
        v |= uint64_t{b & 0x7fu} << shift;
        if (b < 0x80) {
            break;
        }
    }
    out = v;
    return true;
}

[[gnu::always_inline]] inline bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out,
                                              Failure& f) {
    // One-byte varints (values 0 to 127) are the common case and skip the call.
    if (p < end && *p < 0x80) {
        out = *p++;
        return true;
    }
    return ReadVarintSlow(p, end, out, f);
}

// For the varints that are mostly long (OBIS keys take seven bytes): no
// bounds check per byte while ten bytes are left.
[[gnu::always_inline]] inline bool ReadLongVarint(const uint8_t*& p, const uint8_t* end,
                                                  uint64_t& out, Failure& f) {
    // Same ten-byte unchecked loop as in ReadVarintSlow, inlined because map keys and values
    // usually span several bytes.
    if (Left(p, end) >= 10) {
        uint64_t v = 0;
        for (unsigned i = 0; i < 10; ++i) {
            const uint8_t b = p[i];
            v |= uint64_t{b & 0x7fu} << (7 * i);
            if (b < 0x80) {
                p += i + 1;
                out = v;
                return true;
            }
        }
        return f.Set(Fault::Overflow);
    }
    return ReadVarintSlow(p, end, out, f);
}

// A field tag. Field numbers are 32-bit: higher bits of a long tag are
// dropped, so the number compares as the decoder reads it.
[[gnu::always_inline]] inline bool ReadTag(const uint8_t*& p, const uint8_t* end, uint64_t& tag,
                                           Failure& f) {
    // A one-byte tag has a field number of at most 15, so it needs no truncation.
    if (p < end && *p < 0x80) {
        tag = *p++;
        return true;
    }
    if (!ReadVarintSlow(p, end, tag, f)) {
        return false;
    }
    // Keeps the wire type in the low three bits and only 32 bits of field number above them, so
    // that OtherField's int32 cast sees the number the case labels compare against.
    tag = uint64_t{static_cast<uint32_t>(tag >> 3)} << 3 | (tag & 7);
    return true;
}

// A length prefix, checked against what is left of the input.
[[gnu::always_inline]] inline bool ReadLength(const uint8_t*& p, const uint8_t* end, size_t& len,
                                              Failure& f) {
    uint64_t v;
    if (!ReadVarint(p, end, v, f)) {
        return false;
    }
    // A length with bit 63 set would be negative as a signed 64-bit value and gets its own error
    // text.
    if (static_cast<int64_t>(v) < 0) {
        return f.Set(Fault::NegativeLength);
    }
    // After this check, p + len stays within [p, end], so the callers may advance p without
    // testing again.
    if (v > Left(p, end)) {
        return f.Set(Fault::Eof);
    }
    len = static_cast<size_t>(v);
    return true;
}

[[gnu::always_inline]] inline bool ReadString(const uint8_t*& p, const uint8_t* end,
                                              std::string& out, Failure& f) {
    size_t len;
    if (!ReadLength(p, end, len, f)) {
        return false;
    }
    // assign reuses the string's existing buffer when it is large enough, which is how pooled
    // records avoid allocating.
    out.assign(reinterpret_cast<const char*>(p), len);
    p += len;
    return true;
}

// Returns the bytes of a length-delimited field in place, without copying. start points into the
// input, so it is valid only while the input is.
[[gnu::always_inline]] inline bool ReadSpan(const uint8_t*& p, const uint8_t* end,
                                            const uint8_t*& start, size_t& len, Failure& f) {
    if (!ReadLength(p, end, len, f)) {
        return false;
    }
    start = p;
    p += len;
    return true;
}

// Skips one field whose tag has been read, groups with all their fields.
// Groups are skipped iteratively, so any depth costs no stack.
bool Skip(const uint8_t*& p, const uint8_t* end, uint32_t type, Failure& f) {
    // Counts the groups still open. It starts at zero, so a non-group field is skipped in one pass
    // and the function returns.
    size_t depth = 0;
    for (;;) {
        switch (type) {
            case WireVarint: {
                uint64_t ignored;
                if (!ReadVarint(p, end, ignored, f)) {
                    return false;
                }
                break;
            }
            case WireFixed64:
                if (Left(p, end) < 8) {
                    return f.Set(Fault::Eof);
                }
                p += 8;
                break;
            case WireBytes: {
                size_t len;
                if (!ReadLength(p, end, len, f)) {
                    return false;
                }
                p += len;
                break;
            }
            case WireStartGroup:
                ++depth;
                break;
            // An end-group marker reached here with no group open is a fault. OtherField rejects a
            // top-level end-group before calling Skip, so map entries are where this arises.
            case WireEndGroup:
                if (depth == 0) {
                    return f.Set(Fault::UnexpectedEndGroup);
                }
                --depth;
                break;
            case WireFixed32:
                if (Left(p, end) < 4) {
                    return f.Set(Fault::Eof);
                }
                p += 4;
                break;
            // Wire types 6 and 7 do not exist.
            default:
                return f.Set(Fault::IllegalWireType, "", "", type, 0);
        }
        if (depth == 0) {
            return true;
        }
        // A group still open at the end of the enclosing field is truncated input.
        if (p >= end) {
            return f.Set(Fault::Eof);
        }
        uint64_t tag;
        if (!ReadTag(p, end, tag, f)) {
            return false;
        }
        type = static_cast<uint32_t>(tag & 7);
    }
}

// A field that is not on the fast path of its message: a fault, or a field
// to skip. `expected` gives the wire type of each known field number.
bool OtherField(const uint8_t*& p, const uint8_t* end, uint64_t tag, const char* message,
                std::initializer_list<std::pair<const char*, WireType>> fields, Failure& f) {
    // Reached for any tag the fast switch did not match exactly. A known field number therefore
    // means the field arrived with an unexpected wire type.
    const auto type = static_cast<uint32_t>(tag & 7);
    const auto number = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));
    if (type == WireEndGroup) {
        return f.Set(Fault::EndGroupForNonGroup, message, "", 0, 0);
    }
    // Field number 0, or numbers at or above 2^31 (negative after the int32 cast), are illegal.
    if (number <= 0) {
        return f.Set(Fault::IllegalTag, message, "", number, type);
    }
    // The list must name fields 1..N in number order, because the field number indexes it
    // directly. For example, a GDR tag with field 2 and wire type bytes gives "wrong wireType = 2
    // for field Status".
    if (static_cast<size_t>(number) <= fields.size()) {
        const auto& known = fields.begin()[number - 1];
        return f.Set(Fault::WrongWireType, message, known.first, type, 0);
    }
    return Skip(p, end, type, f);
}

// Number of fields with the given one-byte tags among the top-level fields
// of a message, to size its containers once. Stops quietly at anything odd:
// the real decode reports it.
template <size_t N>
void CountTags(const uint8_t* p, const uint8_t* end, const uint8_t (&tags)[N],
               size_t (&counts)[N]) {
    // Errors are ignored here, and the loop simply stops. The counts only size reservations, so a
    // short count just lets the container grow later.
    Failure ignored;
    while (p < end) {
        uint64_t tag;
        if (!ReadVarint(p, end, tag, ignored)) {
            return;
        }
        // Compares the raw varint, so only tags of one byte, which are all that are passed in, can
        // match.
        for (size_t i = 0; i < N; ++i) {
            if (tag == tags[i]) {
                ++counts[i];
            }
        }
        switch (tag & 7) {
            case WireVarint: {
                uint64_t v;
                if (!ReadVarint(p, end, v, ignored)) {
                    return;
                }
                break;
            }
            case WireBytes: {
                size_t len;
                if (!ReadLength(p, end, len, ignored)) {
                    return;
                }
                p += len;
                break;
            }
            case WireFixed64:
                if (Left(p, end) < 8) {
                    return;
                }
                p += 8;
                break;
            case WireFixed32:
                if (Left(p, end) < 4) {
                    return;
                }
                p += 4;
                break;
            // Group wire types stop the count, because skipping them would need the depth tracking
            // of Skip.
            default:
                return;
        }
    }
}

// Fields may repeat, and the last one wins. Fields not present keep the values the record already
// holds, which are zero after Recycle or NewTimestamp.
bool DecodeTimestamp(const uint8_t* p, const uint8_t* end, Timestamp& m, Failure& f) {
    static constexpr const char* Name = "Timestamp";
    while (p < end) {
        uint64_t tag;
        if (!ReadTag(p, end, tag, f)) {
            return false;
        }
        uint64_t v;
        switch (tag) {
            case Tag(1, WireVarint):
                if (!ReadVarint(p, end, v, f)) {
                    return false;
                }
                m.seconds = static_cast<int64_t>(v);
                break;
            case Tag(2, WireVarint):
                if (!ReadVarint(p, end, v, f)) {
                    return false;
                }
                // The varint is cut to its low 32 bits and reinterpreted as signed. A 10-byte
                // encoding of -1 therefore yields 0xFFFFFFFF, which is -1.
                m.nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
                break;
            default:
                if (!OtherField(p, end, tag, Name, {{"Seconds", WireVarint}, {"Nanos", WireVarint}},
                                f)) {
                    return false;
                }
        }
    }
    return true;
}

// A message field that may occur more than once: later occurrences merge.
template <class M, class DecodeFn>
bool Nested(const uint8_t*& p, const uint8_t* end, std::unique_ptr<M>& target, DecodeFn decode,
            Failure& f) {
    // The sub-message is decoded within its own bounds, start to start + len. The outer p already
    // points past it.
    const uint8_t* start;
    size_t len;
    if (!ReadSpan(p, end, start, len, f)) {
        return false;
    }
    // A repeated field decodes into the record that already exists: scalars are overwritten and
    // maps gain entries.
    if (!target) {
        target = std::make_unique<M>();
    }
    return decode(start, start + len, *target, f);
}

// Like Nested, but a new timestamp comes from the pool rather than from make_unique.
bool NestedTimestamp(const uint8_t*& p, const uint8_t* end, std::unique_ptr<Timestamp>& target,
                     Failure& f) {
    const uint8_t* start;
    size_t len;
    if (!ReadSpan(p, end, start, len, f)) {
        return false;
    }
    if (!target) {
        target = f.pools->NewTimestamp();
    }
    return DecodeTimestamp(start, start + len, *target, f);
}

bool DecodeFlexValue(const uint8_t* p, const uint8_t* end, FlexValue& m, Failure& f) {
    static constexpr const char* Name = "FlexValue";
    while (p < end) {
        uint64_t tag;
        if (!ReadTag(p, end, tag, f)) {
            return false;
        }
        switch (tag) {
            case Tag(1, WireVarint): {
                uint64_t v;
                if (!ReadVarint(p, end, v, f)) {
                    return false;
                }
                m.int_value = static_cast<int64_t>(v);
                break;
            }
            case Tag(2, WireBytes):
                if (!ReadString(p, end, m.string_value, f)) {
                    return false;
                }
                break;
            default:
                if (!OtherField(p, end, tag, Name,
                                {{"IntValue", WireVarint}, {"StringValue", WireBytes}}, f)) {
                    return false;
                }
        }
    }
    return true;
}

bool DecodeFlexDefinition(const uint8_t* p, const uint8_t* end, FlexDefinition& m, Failure& f) {
    static constexpr const char* Name = "FlexDefinition";
    while (p < end) {
        uint64_t tag;
        if (!ReadTag(p, end, tag, f)) {
            return false;
        }
        uint64_t v;
        switch (tag) {
            case Tag(1, WireBytes):
                if (!ReadString(p, end, m.label, f)) {
                    return false;
                }
                break;
            case Tag(2, WireVarint):
                if (!ReadVarint(p, end, v, f)) {
                    return false;
                }
                // Any number is stored, including ones without an enum name. The JSON form writes
                // those as their digits.
                m.type = static_cast<FlexValueType>(static_cast<uint32_t>(v));
                break;
            case Tag(3, WireVarint):
                if (!ReadVarint(p, end, v, f)) {
                    return false;
                }
                m.unit = static_cast<Unit>(static_cast<uint32_t>(v));
                break;
            case Tag(4, WireVarint):
                if (!ReadVarint(p, end, v, f)) {
                    return false;
                }
                // The field is a zigzag-encoded signed 32-bit value, so the low 32 bits are passed
                // through UnZigZag32.
                m.decimalpower = UnZigZag32(static_cast<uint32_t>(v));
                break;
            default:
                if (!OtherField(p, end, tag, Name,
                                {{"Label", WireBytes},
                                 {"Type", WireVarint},
                                 {"Unit", WireVarint},
                                 {"Decimalpower", WireVarint}},
                                f)) {
                    return false;
                }
        }
    }
    return true;
}

// One entry of a map field: key field 1, value field 2, anything else
// (including a key or value of another wire type) skipped. A missing key
// or scalar value is the zero value; a missing message value stays absent.
template <class OnKey, class OnValue>
bool Entry(const uint8_t*& p, const uint8_t* end, uint8_t keyTag, uint8_t valueTag, OnKey onKey,
           OnValue onValue, Failure& f) {
    // The entry's bytes are parsed inside their own span [start, e). A sub-field that runs past e
    // is then an error, even if more input follows.
    const uint8_t* start;
    size_t len;
    if (!ReadSpan(p, end, start, len, f)) {
        return false;
    }
    const uint8_t* e = start + len;
    const uint8_t* q = start;
    while (q < e) {
        uint64_t tag;
        if (!ReadTag(q, e, tag, f)) {
            return false;
        }
        // A key or value that appears twice is read twice, so the later one wins for scalars. For
        // a message value, the second read merges into the same record.
        if (tag == keyTag) {
            if (!onKey(q, e)) {
                return false;
            }
        } else if (tag == valueTag) {
            if (!onValue(q, e)) {
                return false;
            }
        } else if (!Skip(q, e, static_cast<uint32_t>(tag & 7), f)) {
            return false;
        }
    }
    return true;
}

// A view into the input, not a copy. PutMeta and MessageEntry copy it into the map before the
// input can go away.
inline bool KeyString(const uint8_t*& p, const uint8_t* end, std::string_view& key, Failure& f) {
    const uint8_t* start;
    size_t len;
    if (!ReadSpan(p, end, start, len, f)) {
        return false;
    }
    key = std::string_view(reinterpret_cast<const char*>(start), len);
    return true;
}

// A map from string to an owned message, reusing a pooled node and its
// record when there is one.
template <class M, class DecodeFn>
bool MessageEntry(const uint8_t*& p, const uint8_t* end,
                  std::unordered_map<std::string, std::unique_ptr<M>>& map, DecodeFn decode,
                  Failure& f) {
    // The popped node, if any, already has a key string and a record with allocated buffers from
    // the previous message.
    auto& pool = f.pools->For(map);
    auto node = pool.Pop();
    // The spare record is used only if the entry has a value field. Otherwise it is freed when
    // this function returns, and the entry maps its key to a null pointer.
    std::unique_ptr<M> spare;
    if (!node.empty()) {
        spare = std::move(node.mapped());
    }
    std::string_view key;
    std::unique_ptr<M> value;
    if (!Entry(
            p, end, Tag(1, WireBytes), Tag(2, WireBytes),
            [&](const uint8_t*& q, const uint8_t* e) { return KeyString(q, e, key, f); },
            [&](const uint8_t*& q, const uint8_t* e) {
                // The record is recycled only when first taken. A second value field then merges
                // into it instead of emptying it again.
                if (!value && spare) {
                    value = std::move(spare);
                    f.pools->Recycle(*value);
                }
                return Nested(q, e, value, decode, f);
            },
            f)) {
        // On a fault the node goes back to the pool intact, and the map gains no half-read entry.
        if (!node.empty()) {
            pool.Push(std::move(node));
        }
        return false;
    }
    if (node.empty()) {
        map.insert_or_assign(std::string(key), std::move(value));
        return true;
    }
    // assign copies into the node's existing key buffer, so a key no longer than the old one needs
    // no allocation.
    node.key().assign(key);
    node.mapped() = std::move(value);
    auto result = map.insert(std::move(node));
    // The new record is swapped in, and the node returns to the pool carrying the old record,
    // ready for a later entry.
    if (!result.inserted) {
        // A later entry with the same key replaces the earlier one.
        result.position->second.swap(result.node.mapped());
        pool.Push(std::move(result.node));
    }
    return true;
}

// Same reuse as MessageEntry for the uint64-to-uint64 map. A repeated key overwrites the value and
// gives the spare node back.
inline void PutValue(ValuesMap& map, uint64_t key, uint64_t value, Failure& f) {
    auto node = f.pools->values.Pop();
    if (node.empty()) {
        map.insert_or_assign(key, value);
        return;
    }
    node.key() = key;
    node.mapped() = value;
    auto result = map.insert(std::move(node));
    if (!result.inserted) {
        result.position->second = value;
        f.pools->values.Push(std::move(result.node));
    }
}

// A repeated key takes the new value by swap, and the node that goes back to the pool keeps the
// old string's buffer.
inline void PutMeta(MetaMap& map, std::string_view key, std::string_view value, Failure& f) {
    auto node = f.pools->meta.Pop();
    if (node.empty()) {
        map.insert_or_assign(std::string(key), std::string(value));
        return;
    }
    node.key().assign(key);
    node.mapped().assign(value);
    auto result = map.insert(std::move(node));
    if (!result.inserted) {
        result.position->second.swap(result.node.mapped());
        f.pools->meta.Push(std::move(result.node));
    }
}

// Fields 4 (values) and 5 (flexValues) add one map entry per occurrence. The other fields
// overwrite, except the timestamp, which merges.
bool DecodeGDR(const uint8_t* p, const uint8_t* end, GDR& m, Failure& f) {
    static constexpr const char* Name = "GDR";
    // A reused record keeps its buckets from the last message.
    if (m.values.bucket_count() <= 1 && m.flexValues.bucket_count() <= 1) {
        // A first decode counts the map entries up front, so each map rehashes at most once.
        static constexpr uint8_t tags[] = {Tag(4, WireBytes), Tag(5, WireBytes)};
        size_t counts[] = {0, 0};
        CountTags(p, end, tags, counts);
        if (counts[0] > 0) {
            m.values.reserve(m.values.size() + counts[0]);
        }
        if (counts[1] > 0) {
            m.flexValues.reserve(m.flexValues.size() + counts[1]);
        }
    }
    while (p < end) {
        uint64_t tag;
        if (!ReadTag(p, end, tag, f)) {
            return false;
        }
        switch (tag) {
            case Tag(1, WireBytes):
                if (!ReadString(p, end, m.id, f)) {
                    return false;
                }
                break;
            case Tag(2, WireVarint): {
                uint64_t v;
                if (!ReadVarint(p, end, v, f)) {
                    return false;
                }
                m.status = static_cast<Status>(static_cast<uint32_t>(v));
                break;
            }
            case Tag(3, WireBytes):
                if (!NestedTimestamp(p, end, m.timestamp, f)) {
                    return false;
                }
                break;
            case Tag(4, WireBytes): {
                // Absent key or value fields leave 0. An entry with neither is stored as key 0
                // mapped to 0.
                uint64_t key = 0;
                uint64_t value = 0;
                if (!Entry(
                        p, end, Tag(1, WireVarint), Tag(2, WireVarint),
                        [&](const uint8_t*& q, const uint8_t* e) {
                            return ReadLongVarint(q, e, key, f);
                        },
                        [&](const uint8_t*& q, const uint8_t* e) {
                            return ReadLongVarint(q, e, value, f);
                        },
                        f)) {
                    return false;
                }
                PutValue(m.values, key, value, f);
                break;
            }
            case Tag(5, WireBytes):
                if (!MessageEntry(p, end, m.flexValues, DecodeFlexValue, f)) {
                    return false;
                }
                break;
            default:
                if (!OtherField(p, end, tag, Name,
                                {{"Id", WireBytes},
                                 {"Status", WireVarint},
                                 {"Timestamp", WireBytes},
                                 {"Values", WireBytes},
                                 {"FlexValues", WireBytes}},
                                f)) {
                    return false;
                }
        }
    }
    return true;
}

// A packed run of varints inside one length-delimited field.
bool Codes(const uint8_t*& p, const uint8_t* end, std::vector<uint64_t>& codes, Failure& f) {
    const uint8_t* start;
    size_t len;
    if (!ReadSpan(p, end, start, len, f)) {
        return false;
    }
    const uint8_t* e = start + len;
    // Each varint ends in exactly one byte below 0x80, so this counts the complete varints in the
    // span. For example, 0x96 0x01 0x05 counts 2 and yields 150 and 5.
    size_t count = 0;
    for (const uint8_t* q = start; q < e; ++q) {
        count += *q < 0x80;
    }
    codes.reserve(codes.size() + count);
    for (const uint8_t* q = start; q < e;) {
        uint64_t v;
        if (!ReadVarint(q, e, v, f)) {
            return false;
        }
        codes.push_back(v);
    }
    return true;
}

bool DecodeGCR(const uint8_t* p, const uint8_t* end, GCR& m, Failure& f) {
    static constexpr const char* Name = "GCR";
    // Sources have no buckets, but the vector is sized in the same first pass as the two maps.
    if (m.meta.bucket_count() <= 1 && m.flexDefinitions.bucket_count() <= 1) {
        static constexpr uint8_t tags[] = {Tag(4, WireBytes), Tag(7, WireBytes), Tag(9, WireBytes)};
        size_t counts[] = {0, 0, 0};
        CountTags(p, end, tags, counts);
        if (counts[0] > 0) {
            m.sources.reserve(m.sources.size() + counts[0]);
        }
        if (counts[1] > 0) {
            m.meta.reserve(m.meta.size() + counts[1]);
        }
        if (counts[2] > 0) {
            m.flexDefinitions.reserve(m.flexDefinitions.size() + counts[2]);
        }
    }
    while (p < end) {
        uint64_t tag;
        if (!ReadTag(p, end, tag, f)) {
            return false;
        }
        uint64_t v;
        switch (tag) {
            case Tag(1, WireBytes):
                if (!ReadString(p, end, m.id, f)) {
                    return false;
                }
                break;
            case Tag(2, WireBytes):
                if (!ReadString(p, end, m.label, f)) {
                    return false;
                }
                break;
            case Tag(3, WireVarint):
                if (!ReadVarint(p, end, v, f)) {
                    return false;
                }
                m.class_ = static_cast<Class>(static_cast<uint32_t>(v));
                break;
            case Tag(4, WireBytes):
                // The string is appended before it is read. On a fault the empty element stays,
                // but DecodeInto then resets the whole record.
                if (!ReadString(p, end, m.sources.emplace_back(), f)) {
                    return false;
                }
                break;
            // Codes are accepted both packed (wire type bytes) and as separate varint fields, and
            // both forms append to the same vector.
            case Tag(5, WireBytes):
                if (!Codes(p, end, m.codes, f)) {
                    return false;
                }
                break;
            case Tag(5, WireVarint):
                if (!ReadVarint(p, end, v, f)) {
                    return false;
                }
                m.codes.push_back(v);
                break;
            case Tag(6, WireVarint):
                if (!ReadVarint(p, end, v, f)) {
                    return false;
                }
                m.devicetype = static_cast<DeviceType>(static_cast<uint32_t>(v));
                break;
            case Tag(7, WireBytes): {
                std::string_view key;
                std::string_view value;
                // A meta entry missing a key or value stores the empty string for it.
                if (!Entry(
                        p, end, Tag(1, WireBytes), Tag(2, WireBytes),
                        [&](const uint8_t*& q, const uint8_t* e) {
                            return KeyString(q, e, key, f);
                        },
                        [&](const uint8_t*& q, const uint8_t* e) {
                            return KeyString(q, e, value, f);
                        },
                        f)) {
                    return false;
                }
                PutMeta(m.meta, key, value, f);
                break;
            }
            case Tag(8, WireBytes):
                if (!NestedTimestamp(p, end, m.timestamp, f)) {
                    return false;
                }
                break;
            case Tag(9, WireBytes):
                if (!MessageEntry(p, end, m.flexDefinitions, DecodeFlexDefinition, f)) {
                    return false;
                }
                break;
            default:
                if (!OtherField(p, end, tag, Name,
                                {{"Id", WireBytes},
                                 {"Label", WireBytes},
                                 {"Class", WireVarint},
                                 {"Sources", WireBytes},
                                 {"Codes", WireBytes},
                                 {"Devicetype", WireVarint},
                                 {"Meta", WireBytes},
                                 {"Timestamp", WireBytes},
                                 {"FlexDefinitions", WireBytes}},
                                f)) {
                    return false;
                }
        }
    }
    return true;
}

// Shared body of GDRs and GCRs: field 1 is one map entry each time it appears, and field 2 is
// config_uuid, where the last one wins. name and mapField only label error texts.
template <class Container, class M, class DecodeFn>
bool DecodeContainer(const uint8_t* p, const uint8_t* end, Container& m,
                     std::unordered_map<std::string, std::unique_ptr<M>>& map, const char* name,
                     const char* mapField, DecodeFn decode, Failure& f) {
    if (map.bucket_count() <= 1) {
        static constexpr uint8_t tags[] = {Tag(1, WireBytes)};
        size_t counts[] = {0};
        CountTags(p, end, tags, counts);
        if (counts[0] > 0) {
            map.reserve(map.size() + counts[0]);
        }
    }
    while (p < end) {
        uint64_t tag;
        if (!ReadTag(p, end, tag, f)) {
            return false;
        }
        switch (tag) {
            case Tag(1, WireBytes):
                if (!MessageEntry(p, end, map, decode, f)) {
                    return false;
                }
                break;
            case Tag(2, WireBytes):
                if (!ReadString(p, end, m.config_uuid, f)) {
                    return false;
                }
                break;
            default:
                if (!OtherField(p, end, tag, name,
                                {{mapField, WireBytes}, {"ConfigUuid", WireBytes}}, f)) {
                    return false;
                }
        }
    }
    return true;
}

bool DecodeGDRs(const uint8_t* p, const uint8_t* end, GDRs& m, Failure& f) {
    return DecodeContainer(p, end, m, m.gdrs, "GDRs", "GDRs", DecodeGDR, f);
}

bool DecodeGCRs(const uint8_t* p, const uint8_t* end, GCRs& m, Failure& f) {
    return DecodeContainer(p, end, m, m.gcrs, "GCRs", "GCRs", DecodeGCR, f);
}

// Decode replaces the record; on a fault it leaves it reset, so that no
// half-decoded record can pass for a good one.
template <class M, class DecodeFn>
Error DecodeInto(M& m, std::span<const uint8_t> bytes, DecodeFn decode) {
    // Recycle runs before decoding, so the record's old content is unavailable as soon as Decode
    // is called, whether or not decoding succeeds.
    Pools& pools = LocalPools();
    pools.Recycle(m);
    Failure f;
    f.pools = &pools;
    bool ok = false;
    try {
        ok = decode(bytes.data(), bytes.data() + bytes.size(), m, f);
    } catch (const std::bad_alloc&) {
        // Allocations are bounded by the input; this is a device out of
        // memory, which the caller hears of as an error, not an exception.
        pools.Clear();
        m.Reset();
        return Error("proto: out of memory");
    }
    // Spare parts not reused by this message are freed here.
    pools.Clear();
    if (ok) {
        return Error();
    }
    // Reset rather than Recycle, so a failed record holds nothing: its maps and timestamp are
    // emptied, not moved into pools.
    m.Reset();
    return Error(f.Text());
}

}  // namespace

// Each public Decode replaces the whole record from bytes. On success the Error is empty; on
// failure the record is reset and the Error carries the text of the fault.
Error Timestamp::Decode(std::span<const uint8_t> bytes) {
    return DecodeInto(*this, bytes, DecodeTimestamp);
}
Error FlexValue::Decode(std::span<const uint8_t> bytes) {
    return DecodeInto(*this, bytes, DecodeFlexValue);
}
Error FlexDefinition::Decode(std::span<const uint8_t> bytes) {
    return DecodeInto(*this, bytes, DecodeFlexDefinition);
}
// The GDR and GCR decoders also reuse the maps and timestamp the record already holds, through the
// per-thread pools.
Error GDR::Decode(std::span<const uint8_t> bytes) { return DecodeInto(*this, bytes, DecodeGDR); }
Error GCR::Decode(std::span<const uint8_t> bytes) { return DecodeInto(*this, bytes, DecodeGCR); }
// The outer map's nodes and records are reused, and so are the maps inside each record once
// MessageEntry takes it back.
Error GDRs::Decode(std::span<const uint8_t> bytes) { return DecodeInto(*this, bytes, DecodeGDRs); }
Error GCRs::Decode(std::span<const uint8_t> bytes) { return DecodeInto(*this, bytes, DecodeGCRs); }

}  // namespace kor::gdr
