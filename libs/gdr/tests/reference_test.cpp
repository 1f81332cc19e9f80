// Our codec against libprotobuf's generated classes for the same schema, in
// both directions. Content is compared, as map order is not canonical.

#include "reference.hpp"

#include <gtest/gtest.h>

// GCC 12 at -O3 for armhf warns falsely on assigning short literals to
// std::string (GCC bug 105651).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <functional>

namespace gdr = kor::gdr;
using namespace kor::gdr::testing;

namespace {

std::unique_ptr<gdr::Timestamp> MakeStamp(int64_t s, int32_t n) {
    return std::make_unique<gdr::Timestamp>(gdr::Timestamp{s, n});
}

// Each field is taken to its edges: statuses -7 and INT32_MAX outside the named set, the lowest
// and highest 64-bit keys and values, and INT64_MIN as a flex value. It also holds empty map keys,
// a string with UTF-8 bytes and quotes, an all-default record, and a large negative timestamp with
// the largest valid nanos, 999999999.
gdr::GDRs EdgeGDRs() {
    gdr::GDRs m;
    auto a = std::make_unique<gdr::GDR>();
    a->status = static_cast<gdr::Status>(-7);
    a->timestamp = MakeStamp(0, 0);
    // Zero as both key and value checks that map entries holding default fields survive in both
    // directions.
    a->values = {{0, 0}, {UINT64_MAX, 1}, {1, UINT64_MAX}, {0x0100200400FF, 230123}};
    a->flexValues[""] = std::make_unique<gdr::FlexValue>(gdr::FlexValue{INT64_MIN, ""});
    a->flexValues["s"] = std::make_unique<gdr::FlexValue>(gdr::FlexValue{0, "caf\xc3\xa9 \"x\""});
    m.gdrs[""] = std::move(a);
    m.gdrs["empty"] = std::make_unique<gdr::GDR>();
    auto b = std::make_unique<gdr::GDR>();
    b->id = "b";
    b->status = static_cast<gdr::Status>(INT32_MAX);
    b->timestamp = MakeStamp(-62135596800, 999999999);
    m.gdrs["b"] = std::move(b);
    return m;
}

// Description edges: a negative class, sources with empty and repeated entries, the unnamed device
// type 99 and flex type 5, and a decimal power of INT32_MIN. It also holds an empty meta entry, a
// flex definition left at its defaults, and a record b with nothing set.
gdr::GCRs EdgeGCRs() {
    gdr::GCRs m;
    m.config_uuid = "u";
    auto a = std::make_unique<gdr::GCR>();
    a->class_ = static_cast<gdr::Class>(-1);
    a->sources = {"", "x", ""};
    // A varint carries 7 bits per byte, so 127 and 128 straddle the one-byte limit, and UINT64_MAX
    // needs the longest form.
    a->codes = {0, 1, 127, 128, UINT64_MAX};
    a->devicetype = static_cast<gdr::DeviceType>(99);
    a->meta = {{"", ""}, {"k", "v"}};
    auto def = std::make_unique<gdr::FlexDefinition>();
    def->type = static_cast<gdr::FlexValueType>(5);
    def->unit = gdr::Unit::UNIT_DEGREE_FAHRENHEIT;
    def->decimalpower = INT32_MIN;
    a->flexDefinitions["d"] = std::move(def);
    a->flexDefinitions["e"] = std::make_unique<gdr::FlexDefinition>();
    m.gcrs["a"] = std::move(a);
    m.gcrs["b"] = std::make_unique<gdr::GCR>();
    return m;
}

// The reference message is built once and checked against two results. One is libprotobuf parsing
// our Encode output. The other is our Decode of libprotobuf's SerializeAsString, brought back
// through ToRef for the comparison.
template <class Ours>
void CheckBothWays(const Ours& ours, const char* name) {
    const auto want = ToRef(ours);

    // Our bytes, read by libprotobuf.
    const auto bytes = ours.Encode();
    // The reference type comes from what ToRef returns, so one template serves every record type
    // that has a ToRef overload.
    std::decay_t<decltype(want)> theirs;
    ASSERT_TRUE(theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << name;
    EXPECT_TRUE(SameContent(theirs, want)) << name << "\n" << theirs.DebugString();

    // libprotobuf's bytes, read by us.
    const std::string theirBytes = want.SerializeAsString();
    Ours decoded;
    // Decode reports success with a false error value.
    ASSERT_FALSE(decoded.Decode(
        std::span(reinterpret_cast<const uint8_t*>(theirBytes.data()), theirBytes.size())))
        << name;
    EXPECT_TRUE(SameContent(ToRef(decoded), want)) << name;
}

// A single GDR and a single GCR are also checked on their own, outside their containers.
TEST(Reference, RoundTripsBothWays) {
    CheckBothWays(SmartMeterGDRs(), "smart meter");
    CheckBothWays(EvseGDRs(), "evse values");
    CheckBothWays(WallboxGCRs(), "wallbox descriptions");
    CheckBothWays(EdgeGDRs(), "edge GDRs");
    CheckBothWays(EdgeGCRs(), "edge GCRs");
    CheckBothWays(gdr::GDRs{}, "empty GDRs");
    CheckBothWays(gdr::GCRs{}, "empty GCRs");
    // The temporary from EdgeGDRs lives until the end of the full call, so the dereferenced record
    // stays valid inside CheckBothWays.
    CheckBothWays(*EdgeGDRs().gdrs[""], "GDR");
    CheckBothWays(*EdgeGCRs().gcrs["a"], "GCR");
}

// A record decoded into again reuses its parts; nothing of the earlier
// content may show through.
TEST(Reference, DecodingIntoAUsedRecordEqualsAFreshDecode) {
    // The lambda is generic, so it encodes both GDRs and GCRs.
    auto bytesOf = [](const auto& m) { return m.Encode(); };
    // Duplicate keys, the second without value; a record without timestamp.
    const std::vector<uint8_t> duplicates = {0x0a, 0x07, 0x0a, 0x01, 0x6b, 0x12, 0x02,
                                             0x08, 0x01, 0x0a, 0x03, 0x0a, 0x01, 0x6b};
    // Large, small, edge, empty and hand-made inputs alternate, so each decode lands on a record
    // that still holds different earlier content.
    const std::vector<std::vector<uint8_t>> gdrs = {bytesOf(EvseGDRs()),
                                                    bytesOf(SmartMeterGDRs()),
                                                    bytesOf(EdgeGDRs()),
                                                    bytesOf(EvseGDRs()),
                                                    duplicates,
                                                    bytesOf(gdr::GDRs{}),
                                                    bytesOf(EdgeGDRs()),
                                                    {0x0a, 0x05},
                                                    bytesOf(SmartMeterGDRs())};
    gdr::GDRs reused;
    for (size_t i = 0; i < gdrs.size(); ++i) {
        gdr::GDRs fresh;
        // Failures are allowed here. The fresh decode sets the expected result, and the reused
        // record must return the same error value and end with the same content.
        const auto want = fresh.Decode(gdrs[i]);
        EXPECT_EQ(reused.Decode(gdrs[i]), want) << i;
        EXPECT_TRUE(reused == fresh) << i << "\n" << reused.String() << "\n" << fresh.String();
    }
    const std::vector<std::vector<uint8_t>> gcrs = {bytesOf(WallboxGCRs()), bytesOf(EdgeGCRs()),
                                                    bytesOf(WallboxGCRs()), bytesOf(gdr::GCRs{})};
    gdr::GCRs reusedGcrs;
    for (size_t i = 0; i < gcrs.size(); ++i) {
        gdr::GCRs fresh;
        // Every GCR input comes from Encode, so each decode must succeed.
        ASSERT_FALSE(fresh.Decode(gcrs[i]));
        ASSERT_FALSE(reusedGcrs.Decode(gcrs[i]));
        EXPECT_TRUE(reusedGcrs == fresh) << i;
    }
}

// With at most one entry per map the byte form is canonical: ours must be
// libprotobuf's, byte for byte (field order, zero values, packing).
TEST(Reference, SameBytesWhereTheFormIsCanonical) {
    // Each field is set to a value that tests the writer: an empty string among the sources, a
    // zero code, an empty meta value, a timestamp present but all zero, and one flex definition.
    gdr::GCR gcr;
    gcr.id = "id";
    gcr.label = "Wallbox";
    gcr.class_ = gdr::Class::CLASS_CONSUMER;
    gcr.sources = {"", "a"};
    gcr.codes = {0x0100200400FF, 1, 0};
    gcr.devicetype = gdr::DeviceType::DEVICE_TYPE_INVERTER_HYBRID;
    gcr.meta["dbus_path_name"] = "";
    gcr.timestamp = MakeStamp(0, 0);
    auto def = std::make_unique<gdr::FlexDefinition>();
    def->label = "EVSE hardware imax";
    def->unit = gdr::Unit::UNIT_AMPERE;
    def->decimalpower = -3;
    gcr.flexDefinitions["evse_imax"] = std::move(def);

    gdr::GDR rec;
    rec.id = "smart-meter";
    // A negative status and nanos of 1 check sign handling and a small non-zero nested field.
    rec.status = static_cast<gdr::Status>(-1);
    rec.timestamp = MakeStamp(1765619483, 1);
    rec.values[0] = 0;
    rec.flexValues["evse_status"] = std::make_unique<gdr::FlexValue>(gdr::FlexValue{-1, "x"});
    gdr::GDRs gdrs;
    // make_unique copies rec here, so rec itself is still encoded on its own below.
    gdrs.gdrs["k"] = std::make_unique<gdr::GDR>(rec);
    gdrs.config_uuid = "c";
    gdr::GCRs gcrs;
    gcrs.gcrs[""] = std::make_unique<gdr::GCR>(gcr);

    // The encoded bytes must equal SerializeAsString of the reference copy exactly, not only in
    // content.
    auto same = [](const auto& ours) {
        const auto bytes = ours.Encode();
        return std::string(bytes.begin(), bytes.end()) == ToRef(ours).SerializeAsString();
    };
    EXPECT_TRUE(same(gcr));
    EXPECT_TRUE(same(rec));
    EXPECT_TRUE(same(gdrs));
    EXPECT_TRUE(same(gcrs));
}

}  // namespace
