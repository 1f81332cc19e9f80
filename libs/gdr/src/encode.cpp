// Encoding of the bus messages: one pass computes the exact size (caching
// the sizes of the records inside the containers), a second writes the
// bytes front to back. Map entries come out in the map's iteration order.

#include <cassert>

#include "kor/gdr/gdr.hpp"
#include "wire.hpp"

namespace kor::gdr {
namespace {

using namespace wire;

// Sizes of the records of a container in iteration order, kept between the
// sizing and the writing pass. Small containers stay on the stack.
class SizeCache {
public:
    // Sizes are kept in push order: the first 32 go into inline_, the rest are appended to heap_.
    // Index i is therefore inline_[i] below 32 and heap_[i - 32] above, the split that Next relies
    // on.
    void Push(size_t n) {
        if (count_ < Inline) {
            inline_[count_] = n;
        } else {
            heap_.push_back(n);
        }
        ++count_;
    }
    // Hands the sizes back one per call, in the order they were pushed, without checking next_
    // against count_. The writing pass must make exactly one call per pushed size, iterating in
    // the same order as the sizing pass.
    size_t Next() {
        const size_t i = next_++;
        return i < Inline ? inline_[i] : heap_[i - Inline];
    }

private:
    static constexpr size_t Inline = 32;
    // Left uninitialised; only slots below count_ are ever read.
    size_t inline_[Inline];
    std::vector<size_t> heap_;
    // count_ counts every push, including those spilled to heap_; next_ is the read cursor used by
    // Next.
    size_t count_ = 0;
    size_t next_ = 0;
};

// Default values (an empty string or zero) cost nothing because they are omitted. Any other value
// costs one tag byte plus the Delimited or varint payload, the same bytes the matching Put* writer
// emits.
inline size_t StringField(const std::string& s) { return s.empty() ? 0 : 1 + Delimited(s.size()); }
inline size_t VarintField(uint64_t v) { return v == 0 ? 0 : 1 + VarintSize(v); }
// The value goes through FromInt32 both here and in PutEnumField, so the size and the bytes
// written agree.
inline size_t EnumField(int32_t v) { return v == 0 ? 0 : 1 + VarintSize(FromInt32(v)); }

// Each Put* helper mirrors its size function above. Changing one without the other makes the
// written length differ from the computed length, which trips the assert in the Encode* helpers.
inline uint8_t* PutStringField(uint8_t* p, uint8_t tag, const std::string& s) {
    if (s.empty()) {
        return p;
    }
    *p++ = tag;
    return PutBytes(p, s);
}
inline uint8_t* PutVarintField(uint8_t* p, uint8_t tag, uint64_t v) {
    if (v == 0) {
        return p;
    }
    *p++ = tag;
    return PutVarint(p, v);
}
inline uint8_t* PutEnumField(uint8_t* p, uint8_t tag, int32_t v) {
    return PutVarintField(p, tag, FromInt32(v));
}
// Writes only the tag and the varint length; the caller writes the payload right after it.
inline uint8_t* PutHeader(uint8_t* p, uint8_t tag, size_t len) {
    *p++ = tag;
    return PutVarint(p, len);
}

// ---- Timestamp
size_t Size(const Timestamp& m) {
    // seconds is cast to uint64_t, so it is sized and written as a plain varint; nanos goes
    // through the int32 enum path.
    return VarintField(static_cast<uint64_t>(m.seconds)) + EnumField(m.nanos);
}
uint8_t* Write(uint8_t* p, const Timestamp& m) {
    p = PutVarintField(p, Tag(1, WireVarint), static_cast<uint64_t>(m.seconds));
    return PutEnumField(p, Tag(2, WireVarint), m.nanos);
}

// ---- FlexValue
size_t Size(const FlexValue& m) {
    return VarintField(static_cast<uint64_t>(m.int_value)) + StringField(m.string_value);
}
uint8_t* Write(uint8_t* p, const FlexValue& m) {
    p = PutVarintField(p, Tag(1, WireVarint), static_cast<uint64_t>(m.int_value));
    return PutStringField(p, Tag(2, WireBytes), m.string_value);
}

// ---- FlexDefinition
size_t Size(const FlexDefinition& m) {
    // decimalpower goes through ZigZag32 rather than the FromInt32 path used for type and unit.
    return StringField(m.label) + EnumField(static_cast<int32_t>(m.type)) +
           EnumField(static_cast<int32_t>(m.unit)) + VarintField(ZigZag32(m.decimalpower));
}
uint8_t* Write(uint8_t* p, const FlexDefinition& m) {
    p = PutStringField(p, Tag(1, WireBytes), m.label);
    p = PutEnumField(p, Tag(2, WireVarint), static_cast<int32_t>(m.type));
    p = PutEnumField(p, Tag(3, WireVarint), static_cast<int32_t>(m.unit));
    return PutVarintField(p, Tag(4, WireVarint), ZigZag32(m.decimalpower));
}

// A present timestamp is written even when zero.
inline size_t TimestampField(const std::unique_ptr<Timestamp>& ts) {
    // Size(*ts) is computed here and again in PutTimestampField rather than cached; both calls see
    // the same Timestamp, so they agree.
    return ts ? 1 + Delimited(Size(*ts)) : 0;
}
inline uint8_t* PutTimestampField(uint8_t* p, uint8_t tag, const std::unique_ptr<Timestamp>& ts) {
    if (!ts) {
        return p;
    }
    p = PutHeader(p, tag, Size(*ts));
    return Write(p, *ts);
}

// Entry of a map from string to a leaf message: key always, value when present.
template <class M>
inline size_t LeafEntry(const std::string& key, const std::unique_ptr<M>& value) {
    // The key field is counted even when the key is empty, unlike StringField. The value field
    // (tag 2) is counted only when the pointer is non-null.
    return 1 + Delimited(key.size()) + (value ? 1 + Delimited(Size(*value)) : 0);
}
template <class M>
size_t LeafMap(const std::unordered_map<std::string, std::unique_ptr<M>>& map) {
    size_t n = 0;
    for (const auto& [key, value] : map) {
        // Each entry costs an outer tag byte plus its Delimited entry body.
        n += 1 + Delimited(LeafEntry(key, value));
    }
    return n;
}
template <class M>
uint8_t* PutLeafMap(uint8_t* p, uint8_t tag,
                    const std::unordered_map<std::string, std::unique_ptr<M>>& map) {
    for (const auto& [key, value] : map) {
        // valueSize is computed once and used both for the entry length and for the inner header.
        // The formula must stay identical to LeafEntry.
        size_t valueSize = value ? Size(*value) : 0;
        size_t entry = 1 + Delimited(key.size()) + (value ? 1 + Delimited(valueSize) : 0);
        p = PutHeader(p, tag, entry);
        *p++ = Tag(1, WireBytes);
        p = PutBytes(p, key);
        if (value) {
            p = PutHeader(p, Tag(2, WireBytes), valueSize);
            p = Write(p, *value);
        }
    }
    return p;
}

// ---- GDR
inline size_t ValueEntry(uint64_t key, uint64_t value) {
    // Two tag bytes plus both varints. Key and value are always written, even when zero, unlike
    // VarintField.
    return 2 + VarintSize(key) + VarintSize(value);
}
size_t Size(const GDR& m) {
    size_t n =
        StringField(m.id) + EnumField(static_cast<int32_t>(m.status)) + TimestampField(m.timestamp);
    // Size and Write both iterate m.values, so they see the same order only if the map is not
    // modified between the two passes.
    for (const auto& [key, value] : m.values) {
        n += 1 + Delimited(ValueEntry(key, value));
    }
    return n + LeafMap(m.flexValues);
}
uint8_t* Write(uint8_t* p, const GDR& m) {
    p = PutStringField(p, Tag(1, WireBytes), m.id);
    p = PutEnumField(p, Tag(2, WireVarint), static_cast<int32_t>(m.status));
    p = PutTimestampField(p, Tag(3, WireBytes), m.timestamp);
    for (const auto& [key, value] : m.values) {
        p = PutHeader(p, Tag(4, WireBytes), ValueEntry(key, value));
        *p++ = Tag(1, WireVarint);
        p = PutVarint(p, key);
        *p++ = Tag(2, WireVarint);
        p = PutVarint(p, value);
    }
    return PutLeafMap(p, Tag(5, WireBytes), m.flexValues);
}

// ---- GCR
size_t CodesPayload(const std::vector<uint64_t>& codes) {
    size_t n = 0;
    for (uint64_t c : codes) {
        n += VarintSize(c);
    }
    return n;
}
size_t Size(const GCR& m) {
    size_t n = StringField(m.id) + StringField(m.label) + EnumField(static_cast<int32_t>(m.class_));
    // Each source is written with its tag even when the string is empty, unlike StringField.
    for (const auto& s : m.sources) {
        n += 1 + Delimited(s.size());
    }
    // An empty codes vector emits nothing; otherwise it emits one packed field under tag 5.
    if (!m.codes.empty()) {
        n += 1 + Delimited(CodesPayload(m.codes));
    }
    n += EnumField(static_cast<int32_t>(m.devicetype));
    for (const auto& [key, value] : m.meta) {
        // The meta entry body is two tag bytes plus the Delimited key and value; both are written
        // even when empty.
        n += 1 + Delimited(2 + Delimited(key.size()) + Delimited(value.size()));
    }
    return n + TimestampField(m.timestamp) + LeafMap(m.flexDefinitions);
}
uint8_t* Write(uint8_t* p, const GCR& m) {
    p = PutStringField(p, Tag(1, WireBytes), m.id);
    p = PutStringField(p, Tag(2, WireBytes), m.label);
    p = PutEnumField(p, Tag(3, WireVarint), static_cast<int32_t>(m.class_));
    for (const auto& s : m.sources) {
        *p++ = Tag(4, WireBytes);
        p = PutBytes(p, s);
    }
    if (!m.codes.empty()) {
        p = PutHeader(p, Tag(5, WireBytes), CodesPayload(m.codes));
        for (uint64_t c : m.codes) {
            p = PutVarint(p, c);
        }
    }
    p = PutEnumField(p, Tag(6, WireVarint), static_cast<int32_t>(m.devicetype));
    for (const auto& [key, value] : m.meta) {
        p = PutHeader(p, Tag(7, WireBytes), 2 + Delimited(key.size()) + Delimited(value.size()));
        *p++ = Tag(1, WireBytes);
        p = PutBytes(p, key);
        *p++ = Tag(2, WireBytes);
        p = PutBytes(p, value);
    }
    p = PutTimestampField(p, Tag(8, WireBytes), m.timestamp);
    return PutLeafMap(p, Tag(9, WireBytes), m.flexDefinitions);
}

// ---- GDRs, GCRs: the records' sizes are computed once and cached.
template <class Container>
size_t ContainerSize(const Container& m, const auto& map, SizeCache* cache) {
    size_t n = StringField(m.config_uuid);
    for (const auto& [key, value] : map) {
        size_t entry = 1 + Delimited(key.size());
        if (value) {
            const size_t valueSize = Size(*value);
            if (cache) {
                cache->Push(valueSize);
            }
            entry += 1 + Delimited(valueSize);
        }
        n += 1 + Delimited(entry);
    }
    return n;
}
template <class Container>
uint8_t* WriteContainer(uint8_t* p, const Container& m, const auto& map, SizeCache& cache) {
    for (const auto& [key, value] : map) {
        // Takes the cached size instead of calling Size(*value) again, since that would walk the
        // record's nested maps a second time. Next is called only for non-null values, matching
        // the pushes.
        const size_t valueSize = value ? cache.Next() : 0;
        const size_t entry = 1 + Delimited(key.size()) + (value ? 1 + Delimited(valueSize) : 0);
        p = PutHeader(p, Tag(1, WireBytes), entry);
        *p++ = Tag(1, WireBytes);
        p = PutBytes(p, key);
        if (value) {
            p = PutHeader(p, Tag(2, WireBytes), valueSize);
            p = Write(p, *value);
        }
    }
    // config_uuid goes out as tag 2 after all the entries.
    return PutStringField(p, Tag(2, WireBytes), m.config_uuid);
}

// The default null cache gives plain sizing; EncodeContainer* pass a cache so the writer can reuse
// the sizes.
size_t Size(const GDRs& m, SizeCache* cache = nullptr) { return ContainerSize(m, m.gdrs, cache); }
size_t Size(const GCRs& m, SizeCache* cache = nullptr) { return ContainerSize(m, m.gcrs, cache); }

template <class M>
size_t EncodeInto(const M& m, std::span<uint8_t> buf) {
    // Returns 0 and writes nothing when buf is too small. A message with all fields at default
    // also sizes to 0, so it returns 0 with any buffer.
    const size_t n = Size(m);
    if (buf.size() < n) {
        return 0;
    }
    [[maybe_unused]] uint8_t* end = Write(buf.data(), m);
    // Checks in debug builds that the writer produced exactly the computed size.
    assert(end == buf.data() + n);
    return n;
}
template <class M>
std::vector<uint8_t> EncodeNew(const M& m) {
    // The vector is allocated at the exact size and then overwritten by Write.
    std::vector<uint8_t> out(Size(m));
    [[maybe_unused]] uint8_t* end = Write(out.data(), m);
    assert(end == out.data() + out.size());
    return out;
}

template <class Container>
size_t EncodeContainerInto(const Container& m, const auto& map, std::span<uint8_t> buf) {
    // A fresh cache per call, so sizes never carry over between encodes. Size must run before
    // WriteContainer fills from it.
    SizeCache cache;
    const size_t n = Size(m, &cache);
    if (buf.size() < n) {
        return 0;
    }
    [[maybe_unused]] uint8_t* end = WriteContainer(buf.data(), m, map, cache);
    assert(end == buf.data() + n);
    return n;
}
template <class Container>
std::vector<uint8_t> EncodeContainerNew(const Container& m, const auto& map) {
    SizeCache cache;
    std::vector<uint8_t> out(Size(m, &cache));
    [[maybe_unused]] uint8_t* end = WriteContainer(out.data(), m, map, cache);
    assert(end == out.data() + out.size());
    return out;
}

}  // namespace

// Gives each non-container message the same three members: size, encode into a new vector, and
// encode into a caller's buffer.
#define KOR_GDR_LEAF_CODEC(M)                                           \
    size_t M::EncodedSize() const { return Size(*this); }               \
    std::vector<uint8_t> M::Encode() const { return EncodeNew(*this); } \
    size_t M::EncodeTo(std::span<uint8_t> buf) const { return EncodeInto(*this, buf); }

KOR_GDR_LEAF_CODEC(Timestamp)
KOR_GDR_LEAF_CODEC(FlexValue)
KOR_GDR_LEAF_CODEC(FlexDefinition)
KOR_GDR_LEAF_CODEC(GDR)
KOR_GDR_LEAF_CODEC(GCR)
#undef KOR_GDR_LEAF_CODEC

size_t GDRs::EncodedSize() const { return Size(*this); }
// Encode and EncodeTo use the caching path; EncodedSize only computes the size without keeping a
// cache.
std::vector<uint8_t> GDRs::Encode() const { return EncodeContainerNew(*this, gdrs); }
size_t GDRs::EncodeTo(std::span<uint8_t> buf) const {
    return EncodeContainerInto(*this, gdrs, buf);
}

size_t GCRs::EncodedSize() const { return Size(*this); }
std::vector<uint8_t> GCRs::Encode() const { return EncodeContainerNew(*this, gcrs); }
size_t GCRs::EncodeTo(std::span<uint8_t> buf) const {
    return EncodeContainerInto(*this, gcrs, buf);
}

}  // namespace kor::gdr
