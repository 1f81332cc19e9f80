// The stored data sets against libprotobuf's classes of the same schema.

#include "kor/datalogger/dataset.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dataset.pb.h"

namespace {

namespace agg = kor::datalogger::aggregator;

// Bytes and Text copy between the std::string that libprotobuf parses and serializes and the byte
// vectors that the kor encoders and decoders take, byte for byte.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Edge cases for the energy set: code 0, a counter of 0 and one of UINT64_MAX, an empty device id,
// and a device with no counters, which must come back from a round trip as an entry with an empty
// map.
agg::Energy SampleEnergy() {
    agg::Energy e;
    e.EnergyMap["meter"].DataMap = {{0x0100010800FF, 123456789}, {0x0100020800FF, 0}, {0, 7}};
    e.EnergyMap[""].DataMap = {{0x0100010800FF, UINT64_MAX}};
    e.EnergyMap["idle"];  // seen, without counters
    return e;
}

// The live counterpart: an all-zero datapoint, UINT64_MAX in max, and a device whose map is empty.
agg::Live SampleLive() {
    agg::Live l;
    l.LiveMap["meter"].DataMap = {{0x0100200400FF, {230000, 229000, 231500}},
                                  {0x0100240400FF, {0, 0, 0}},
                                  {0x01001F0400FF, {5, 0, UINT64_MAX}}};
    l.LiveMap["only counters"];
    return l;
}

// The round trip runs both ways: encodeSetToBytes output is parsed by the generated classes, then
// libprotobuf's own serialization is decoded by the kor decoders and compared with the original
// sets by equality.
TEST(Dataset, OurEncodingReadsBackInLibprotobufAndTheOtherWay) {
    const agg::Energy energy = SampleEnergy();
    const agg::Live live = SampleLive();
    const auto sets = agg::encodeSetToBytes(energy, live);

    ::aggregator::Energy refEnergy;
    ASSERT_TRUE(refEnergy.ParseFromString(Text(sets.energy)));
    // Three entries, counting the empty id and "idle", show that empty ids and empty inner maps
    // are written rather than dropped.
    ASSERT_EQ(refEnergy.energymap_size(), 3);
    EXPECT_EQ(refEnergy.energymap().at("meter").datamap().at(0x0100010800FF), 123456789u);
    EXPECT_EQ(refEnergy.energymap().at("meter").datamap().at(0), 7u);
    EXPECT_EQ(refEnergy.energymap().at("").datamap().at(0x0100010800FF), UINT64_MAX);
    EXPECT_EQ(refEnergy.energymap().at("idle").datamap_size(), 0);
    // Same size as libprotobuf's own encoding of the message: entries are
    // written in full, key and value.
    EXPECT_EQ(refEnergy.ByteSizeLong(), sets.energy.size());

    ::aggregator::Live refLive;
    ASSERT_TRUE(refLive.ParseFromString(Text(sets.live)));
    const auto& point = refLive.livemap().at("meter").datamap().at(0x01001F0400FF);
    EXPECT_EQ(point.avg(), 5u);
    EXPECT_EQ(point.min(), 0u);
    EXPECT_EQ(point.max(), UINT64_MAX);
    EXPECT_EQ(refLive.livemap().at("only counters").datamap_size(), 0);
    EXPECT_EQ(refLive.ByteSizeLong(), sets.live.size());

    // libprotobuf's bytes decode to the same sets, whatever its entry order.
    agg::Energy energyBack;
    // The decoders return an error value that tests false on success, hence ASSERT_FALSE on a good
    // decode.
    ASSERT_FALSE(agg::DecodeEnergy(Bytes(refEnergy.SerializeAsString()), energyBack));
    EXPECT_EQ(energyBack, energy);
    agg::Live liveBack;
    ASSERT_FALSE(agg::DecodeLive(Bytes(refLive.SerializeAsString()), liveBack));
    EXPECT_EQ(liveBack, live);
}

TEST(Dataset, WireDetails) {
    // Empty sets are no bytes; no bytes are empty sets.
    EXPECT_TRUE(agg::EncodeEnergy({}).empty());
    EXPECT_TRUE(agg::EncodeLive({}).empty());
    agg::Live live = SampleLive();
    // The target starts filled with SampleLive and ends empty, so decoding clears the set first
    // instead of merging into what it held.
    ASSERT_FALSE(agg::DecodeLive({}, live));
    EXPECT_TRUE(live.LiveMap.empty());

    // Equal sets give equal bytes, whatever order their maps were filled in:
    // devices by id, codes by their decimal text.
    agg::Energy a, b;
    // a and b hold the same keys filled in opposite orders; by the decimal-text rule the codes 9,
    // 10 and 1099528929535 are written as "10", "1099528929535", "9".
    for (uint64_t c : {9ull, 10ull, 1099528929535ull}) a.EnergyMap["x"].DataMap[c] = c;
    a.EnergyMap["a"];
    b.EnergyMap["a"];
    for (uint64_t c : {1099528929535ull, 9ull, 10ull}) b.EnergyMap["x"].DataMap[c] = c;
    EXPECT_EQ(agg::EncodeEnergy(a), agg::EncodeEnergy(b));
    static constexpr char kWire[] =
        "\x0a\x05\x0a\x01"
        "a\x12\x00"
        "\x0a\x21\x0a\x01x\x12\x1c\x0a\x04\x08\x0a\x10\x0a"
        "\x0a\x0e\x08\xff\x81\xa0\x88\x80\x20\x10\xff\x81\xa0\x88\x80\x20"
        "\x0a\x04\x08\x09\x10\x09";
    // sizeof kWire - 1 leaves out the null that the string literal appends.
    EXPECT_EQ(agg::EncodeEnergy(a), Bytes(std::string(kWire, sizeof kWire - 1)));

    // An all-zero datapoint has no fields on the wire; the entry holds the
    // key and an empty value.
    agg::Live zero;
    zero.LiveMap["d"].DataMap[1] = {};
    // The length 13 is passed explicitly because the bytes contain a zero byte, where the const
    // char* constructor would stop.
    EXPECT_EQ(agg::EncodeLive(zero), Bytes(std::string("\x0a\x0b\x0a\x01"
                                                       "d\x12\x06\x0a\x04\x08\x01\x12\x00",
                                                       13)));
    agg::Live zeroBack;
    ASSERT_FALSE(agg::DecodeLive(agg::EncodeLive(zero), zeroBack));
    EXPECT_EQ(zeroBack, zero);

    // Unknown fields (varint, fixed 64, group, bytes, fixed 32) are skipped;
    // an entry may lack its key; a repeated key replaces the earlier entry.
    const std::string entry = std::string(
        "\x0a\x01"
        "d\x12\x06\x0a\x04\x08\x01\x10\x05",
        11);
    // The pieces holding zero bytes are built with explicit lengths so the nulls stay in the
    // string; unknown appears both before and after the keyed entry, so skipping must resume at
    // the right offset each time.
    const std::string unknown = std::string("\x78\x01\x79", 3) + std::string(8, '\0') +
                                "\x7b\x08\x01\x7c" + std::string("\x7a\x02xy\x7d\0\0\0\0", 9);
    agg::Energy e;
    ASSERT_FALSE(agg::DecodeEnergy(
        Bytes(std::string("\x0a\x02\x0a\x00", 4) + unknown + "\x0a" + char(entry.size()) + entry +
              unknown + std::string("\x0a\x06\x12\x04\x0a\x02\x10\x09", 8)),
        e));
    // The final entry without a device key lands under the empty id, and its datapoint without a
    // code key lands under code 0.
    EXPECT_EQ(e.EnergyMap.at("d").DataMap, (std::unordered_map<uint64_t, uint64_t>{{1, 5}}));
    EXPECT_EQ(e.EnergyMap.at("").DataMap, (std::unordered_map<uint64_t, uint64_t>{{0, 9}}));

    struct Bad {
        std::string bytes;
        std::string error;
    };
    // Each malformed input must fail with this exact text; the messages are compared as strings,
    // so any change in the decoder's wording breaks these cases.
    const Bad bad[] = {
        {std::string("\x0a\x05\x0a\x01", 4), "unexpected EOF"},
        {std::string("\x08\x01", 2), "proto: wrong wireType = 0 for field EnergyMap"},
        {std::string("\x0a\x02\x10\x01", 4), "proto: wrong wireType = 0 for field EnergyMap"},
        {std::string("\x0a\x04\x12\x02\x0a\x00\x0a", 7), "unexpected EOF"},
        {std::string("\x07", 1), "proto: Energy: illegal tag 0 (wire type 7)"},
        {std::string("\x0c", 1), "proto: Energy: wiretype end group for non-group"},
        {std::string("\x7e", 1), "proto: illegal wireType 6"},
        {std::string("\x78\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),
         "proto: integer overflow"},
        {std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
         "proto: negative length found during unmarshaling"},
    };
    for (const auto& b : bad) {
        agg::Energy set;
        const kor::Error err = agg::DecodeEnergy(Bytes(b.bytes), set);
        EXPECT_EQ(err.message(), b.error) << testing::PrintToString(b.bytes);
    }
    // The same Live object is reused for both failing decodes; only the messages are checked, not
    // what l holds afterwards.
    agg::Live l;
    EXPECT_EQ(
        agg::DecodeLive(Bytes(std::string("\x0a\x08\x12\x06\x0a\x04\x0a\x02xx", 10)), l).message(),
        "proto: wrong wireType = 2 for field DataMap");
    EXPECT_EQ(agg::DecodeLive(Bytes(std::string("\x0a\x08\x12\x06\x0a\x04\x12\x02\x0a\x00", 10)), l)
                  .message(),
              "proto: wrong wireType = 2 for field Avg");
}

TEST(Dataset, ListsAndMaps) {
    const auto good = agg::EncodeEnergy(SampleEnergy());
    // One set per blob, in input order, with an empty blob giving an empty set; if any blob fails
    // to decode, the whole result is empty, as the next checks show.
    auto sets = agg::decodeEnergySetsFromBytes({good, {}, good});
    ASSERT_TRUE(sets);
    ASSERT_EQ(sets->size(), 3u);
    EXPECT_EQ((*sets)[0], SampleEnergy());
    EXPECT_TRUE((*sets)[1].EnergyMap.empty());
    EXPECT_FALSE(agg::decodeEnergySetsFromBytes({good, Bytes("\x0a\x05")}));
    EXPECT_FALSE(agg::decodeLiveSetsFromBytes({Bytes("\x0a\x05")}));

    // Devices without counters stay as empty inner maps, so all three devices of SampleEnergy
    // remain.
    const auto plain = agg::EnergyToMapOfMaps(SampleEnergy());
    EXPECT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain.at("meter").at(0x0100010800FF), 123456789u);
    EXPECT_TRUE(plain.at("idle").empty());
}

}  // namespace
