/*
 * Tests the record codec and the code around it: the exact bytes Encode writes, what Decode
 * accepts and the error text it reports, deep copies and equality by content, the accessors that
 * tolerate null, and the compact text form. Hex turns spaced lowercase hex into bytes and ToHex
 * turns bytes back into that text, so every case states its bytes as readable text. Encoded runs
 * Encode, EncodedSize and EncodeTo on one record and fails the test if they disagree. Decode
 * returns something that tests false on success and otherwise carries message(). One test switches
 * the process-wide device type revision and sets it back before it ends.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kor/gdr/gdr.hpp"

namespace gdr = kor::gdr;

namespace {

// Accepts only lowercase hex digits and skips spaces. Every second nibble completes a byte, so an
// odd trailing nibble is dropped.
std::vector<uint8_t> Hex(std::string_view hex) {
    std::vector<uint8_t> out;
    int nibbles = 0;
    uint8_t cur = 0;
    for (char c : hex) {
        if (c == ' ') {
            continue;
        }
        cur = static_cast<uint8_t>(cur << 4 | (c <= '9' ? c - '0' : c - 'a' + 10));
        if (++nibbles % 2 == 0) {
            out.push_back(cur);
            cur = 0;
        }
    }
    return out;
}

// Writes two lowercase digits per byte with one space between bytes, the same form the expected
// strings use.
std::string ToHex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string Repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// Builds an owned Timestamp. The record holding it counts as having a timestamp even when both
// fields are zero.
std::unique_ptr<gdr::Timestamp> Stamp(int64_t s, int32_t n) {
    auto ts = std::make_unique<gdr::Timestamp>();
    ts->seconds = s;
    ts->nanos = n;
    return ts;
}

// Encodes m both ways and checks that the sizes agree.
template <class M>
std::string Encoded(const M& m) {
    auto bytes = m.Encode();
    EXPECT_EQ(bytes.size(), m.EncodedSize());
    // The buffer is three bytes longer than the encoding and is filled with 0xee. EncodeTo gets
    // more room than it needs and must still report exactly bytes.size().
    std::vector<uint8_t> buf(bytes.size() + 3, 0xee);
    EXPECT_EQ(m.EncodeTo(buf), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf.begin()));
    return ToHex(bytes);
}

// Each case builds its record inside a lambda and passes it through Encoded. The resulting hex
// text is compared with want, and the name labels a failing case.
TEST(Encode, WritesTheChosenZeroValuesAndForms) {
    struct Case {
        const char* name;
        std::function<std::string()> encode;
        const char* want;
    };
    const Case cases[] = {
        {"empty GDRs", [] { return Encoded(gdr::GDRs{}); }, ""},
        {"map entry 0 -> 0",
         [] {
             gdr::GDR m;
             // A map entry is written even when both its key and its value are zero.
             m.values[0] = 0;
             return Encoded(m);
         },
         "22 04 08 00 10 00"},
        {"packed codes",
         [] {
             gdr::GCR m;
             m.codes = {1, 300};
             return Encoded(m);
         },
         "2a 03 01 ac 02"},
        {"negative int64 in ten bytes",
         [] {
             gdr::FlexValue m;
             // A negative int64 takes the full ten-byte varint.
             m.int_value = -1;
             return Encoded(m);
         },
         "08 ff ff ff ff ff ff ff ff ff 01"},
        {"zigzag sint32",
         [] {
             gdr::FlexDefinition m;
             // decimalpower uses zigzag encoding, so -3 stays short, unlike the ten-byte negative
             // int64 and negative enum cases.
             m.decimalpower = -3;
             return Encoded(m);
         },
         "20 05"},
        {"negative enum in ten bytes",
         [] {
             gdr::GDR m;
             // A negative enum number is sign-extended to 64 bits, like an int32 field.
             m.status = static_cast<gdr::Status>(-1);
             return Encoded(m);
         },
         "10 ff ff ff ff ff ff ff ff ff 01"},
        {"present zero timestamp",
         [] {
             gdr::GDR m;
             // A timestamp that is present is written as an empty message even when both its
             // fields are zero.
             m.timestamp = Stamp(0, 0);
             return Encoded(m);
         },
         "1a 00"},
        {"absent and empty record values",
         [] {
             gdr::GDRs absent;
             // A key mapped to null and a key mapped to an empty GDR must encode differently, so
             // the two are kept apart on the wire.
             absent.gdrs[""] = nullptr;
             gdr::GDRs empty;
             empty.gdrs[""] = std::make_unique<gdr::GDR>();
             return Encoded(absent) + " | " + Encoded(empty);
         },
         "0a 02 0a 00 | 0a 04 0a 00 12 00"},
        {"empty meta key and value",
         [] {
             gdr::GCR m;
             // Both an empty map key and an empty map value are written.
             m.meta[""] = "";
             return Encoded(m);
         },
         "3a 04 0a 00 12 00"},
        {"every source, empty ones too",
         [] {
             gdr::GCR m;
             // Repeated strings keep their empty items.
             m.sources = {"", "a"};
             return Encoded(m);
         },
         "22 00 22 01 61"},
        {"fields in number order",
         [] {
             // The fields are set in reverse order, yet the expected bytes list them by field
             // number. The output order comes from the encoder, not from the order of assignment.
             gdr::GCR m;
             m.flexDefinitions["f"] = std::make_unique<gdr::FlexDefinition>();
             m.timestamp = Stamp(1, 0);
             m.meta["k"] = "v";
             m.devicetype = gdr::DeviceType::DEVICE_TYPE_BATTERY;
             m.codes = {2};
             m.sources = {"s"};
             m.class_ = gdr::Class::CLASS_HYBRID;
             m.label = "l";
             m.id = "i";
             return Encoded(m);
         },
         "0a 01 69 12 01 6c 18 03 22 01 73 2a 01 02 30 03 3a 06 0a 01 6b 12 01 76 42 02 08 01 "
         "4a 05 0a 01 66 12 00"},
        {"timestamp and flex value",
         [] {
             gdr::GDR m;
             m.id = "x";
             // Half a second in nanos, with a flex value that has only its string set.
             m.timestamp = Stamp(1, 500000000);
             auto fv = std::make_unique<gdr::FlexValue>();
             fv->string_value = "ok";
             m.flexValues["s"] = std::move(fv);
             return Encoded(m);
         },
         "0a 01 78 1a 08 08 01 10 80 ca b5 ee 01 2a 09 0a 01 73 12 04 12 02 6f 6b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.encode(), c.want) << c.name;
    }
}

// The keys are spread by a large multiplier, so the unordered_map order is unlikely to match
// insertion order or numeric order.
TEST(Encode, MapEntriesFollowIterationOrder) {
    gdr::GDR m;
    for (uint64_t k = 1; k <= 20; ++k) {
        m.values[k * 1000003] = k;
    }
    std::string want;
    // The expected text joins one-entry encodings in m.values iteration order. The encoder must
    // therefore follow that order, unlike the text form, which sorts.
    for (const auto& [k, v] : m.values) {
        gdr::GDR one;
        one.values[k] = v;
        want += Encoded(one) + " ";
    }
    // Drops the trailing space the loop leaves behind.
    want.pop_back();
    EXPECT_EQ(Encoded(m), want);
}

TEST(Encode, RefusesATooSmallBuffer) {
    gdr::GDR m;
    m.id = "abc";
    // The buffer is one byte short, four bytes here. EncodeTo must return 0 and write nothing, so
    // the buffer stays all zeros.
    std::vector<uint8_t> buf(m.EncodedSize() - 1, 0);
    EXPECT_EQ(m.EncodeTo(buf), 0u);
    EXPECT_EQ(ToHex(buf), "00 00 00 00");
}

TEST(Decode, AcceptsWhatProto3Allows) {
    {
        gdr::GCR packed, unpacked, mixed;
        // codes are accepted packed, unpacked, or as both mixed, including an empty packed run.
        // All three forms must give the same list.
        ASSERT_FALSE(packed.Decode(Hex("2a 03 01 ac 02")));
        ASSERT_FALSE(unpacked.Decode(Hex("28 01 28 ac 02")));
        ASSERT_FALSE(mixed.Decode(Hex("28 01 2a 02 ac 02 2a 00")));
        EXPECT_EQ(packed.codes, (std::vector<uint64_t>{1, 300}));
        EXPECT_EQ(unpacked.codes, packed.codes);
        EXPECT_EQ(mixed.codes, packed.codes);
    }
    {
        // Unknown fields of every wire type, a group with nested fields among
        // them, are skipped and not written again.
        gdr::GDR m;
        ASSERT_FALSE(
            m.Decode(Hex("78 05 0a 01 61 7a 02 01 02 79 01 02 03 04 05 06 07 08 7d 01 02 "
                         "03 04 7b 08 01 83 01 0a 00 84 01 7c 10 01")));
        EXPECT_EQ(m.id, "a");
        EXPECT_EQ(m.status, gdr::Status::STATUS_OK);
        // Re-encoding shows that the skipped unknown fields were not kept in the record.
        EXPECT_EQ(Encoded(m), "0a 01 61 10 01");
    }
    {
        // Any enum number is carried through, as are bytes that are no UTF-8.
        gdr::GCR m;
        ASSERT_FALSE(m.Decode(Hex("0a 02 ff fe 30 63 18 ff ff ff ff 07")));
        EXPECT_EQ(m.devicetype, static_cast<gdr::DeviceType>(99));
        EXPECT_EQ(m.class_, static_cast<gdr::Class>(INT32_MAX));
        EXPECT_EQ(m.id, "\xff\xfe");
        // On re-encoding, the out-of-range class and devicetype come back with their numbers
        // unchanged.
        EXPECT_EQ(Encoded(m), "0a 02 ff fe 18 ff ff ff ff 07 30 63");
    }
    {
        // Later singular fields win, nested messages merge, later map
        // entries replace, repeated fields append.
        gdr::GDR m;
        ASSERT_FALSE(
            m.Decode(Hex("0a 01 61 0a 01 62 1a 02 08 01 1a 02 10 02 22 04 08 01 10 02 "
                         "22 04 08 01 10 03 2a 08 0a 01 6b 12 03 12 01 78 "
                         "2a 03 0a 01 6b")));
        EXPECT_EQ(m.id, "b");
        ASSERT_TRUE(m.timestamp);
        EXPECT_EQ(*m.timestamp, (gdr::Timestamp{1, 2}));
        EXPECT_EQ(m.values, (gdr::ValuesMap{{1, 3}}));
        ASSERT_EQ(m.flexValues.count("k"), 1u);
        // The later entry for "k" replaced the earlier one and carried no value, so the key now
        // maps to null.
        EXPECT_EQ(m.flexValues["k"], nullptr);
    }
    {
        // Map entries: missing key or value, value before key, fields other
        // than key and value (also a key of another wire type) skipped, a
        // value message occurring twice merged.
        gdr::GDR m;
        ASSERT_FALSE(
            m.Decode(Hex("22 00 22 06 10 07 18 01 08 05 22 04 0a 00 08 09 "
                         "2a 0a 12 02 08 01 12 02 12 00 0a 00")));
        // The entries that lack a key or a value get zero for the missing part.
        EXPECT_EQ(m.values, (gdr::ValuesMap{{0, 0}, {5, 7}, {9, 0}}));
        ASSERT_TRUE(m.flexValues[""]);
        EXPECT_EQ(*m.flexValues[""], (gdr::FlexValue{1, ""}));
    }
    {
        // A long tag keeps its low 32 bits of field number.
        gdr::FlexValue m;
        ASSERT_FALSE(m.Decode(Hex("88 80 80 80 80 01 05")));
        EXPECT_EQ(m.int_value, 5);
    }
}

TEST(Decode, ReplacesTheRecord) {
    gdr::GDRs m;
    m.config_uuid = "old";
    m.gdrs["old"] = std::make_unique<gdr::GDR>();
    // Decode throws away the earlier contents, including map entries, and not just the fields that
    // appear in the input.
    ASSERT_FALSE(m.Decode(Hex("12 03 6e 65 77")));
    EXPECT_EQ(m.config_uuid, "new");
    EXPECT_TRUE(m.gdrs.empty());
    // Empty input gives a record equal to a default one.
    ASSERT_FALSE(m.Decode({}));
    EXPECT_EQ(m, gdr::GDRs{});
}

// Each case feeds one message type a valid leading field followed by faulty bytes. It checks the
// exact error text and that the record ends equal to a default-constructed one.
TEST(Decode, ReportsFaultsAndLeavesTheRecordReset) {
    struct Case {
        const char* message;
        std::string bytes;
        const char* want;
    };
    const Case cases[] = {
        {"GDR", "08 01", "proto: wrong wireType = 0 for field Id"},
        {"GDR", "15 00 00 00 00", "proto: wrong wireType = 5 for field Status"},
        {"GDR", "19 00 00 00 00 00 00 00 00", "proto: wrong wireType = 1 for field Timestamp"},
        {"GDR", "20 01", "proto: wrong wireType = 0 for field Values"},
        {"GDR", "28 01", "proto: wrong wireType = 0 for field FlexValues"},
        {"GCR", "2d 01 00 00 00", "proto: wrong wireType = 5 for field Codes"},
        {"GCR", "4b", "proto: wrong wireType = 3 for field FlexDefinitions"},
        {"GDRs", "08 00", "proto: wrong wireType = 0 for field GDRs"},
        {"GCRs", "10 00", "proto: wrong wireType = 0 for field ConfigUuid"},
        {"FlexDefinition", "22 00", "proto: wrong wireType = 2 for field Decimalpower"},
        {"FlexValue", "0a 00", "proto: wrong wireType = 2 for field IntValue"},
        {"Timestamp", "0a 00", "proto: wrong wireType = 2 for field Seconds"},
        {"GDR", "0a 01 61 00", "proto: GDR: illegal tag 0 (wire type 0)"},
        {"GCRs", "02 00", "proto: GCRs: illegal tag 0 (wire type 2)"},
        {"GDR", "0c", "proto: GDR: wiretype end group for non-group"},
        {"FlexValue", "7c", "proto: FlexValue: wiretype end group for non-group"},
        {"GDR", "7e", "proto: illegal wireType 6"},
        {"GCR", "7f", "proto: illegal wireType 7"},
        {"GDR", "0a ff ff ff ff ff ff ff ff ff 01",
         "proto: negative length found during unmarshaling"},
        {"GDR", "10 ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
        {"GDR", "ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
        {"GDR", "22 01 0c", "proto: unexpected end of group"},
        {"GDR", "0a 05 61", "unexpected EOF"},
        {"GDR", "10", "unexpected EOF"},
        {"GDR", "10 80", "unexpected EOF"},
        {"GDRs", "0a 04 0a 00 12 05 0a 01", "unexpected EOF"},
        {"GDR", "79 01 02", "unexpected EOF"},
        {"GDR", "7b 08 01", "unexpected EOF"},
        {"GDR", "0a 0a ff ff ff ff ff ff ff ff 7f", "unexpected EOF"},
        // A varint that runs past the end of its packed list or map entry
        // is not completed from the bytes after it.
        {"GCR", "2a 01 ac 02", "unexpected EOF"},
        {"GDR", "22 02 08 ac 02", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        // A good field first, so that a half-decoded record would show.
        const std::string name = c.message;
        const auto bytes = Hex(c.bytes);
        std::string got;
        bool reset = false;
        // The record is taken by value, so each case starts from a fresh default object. The
        // result is compared with a value-initialised object of the same type.
        auto check = [&](auto m, std::vector<uint8_t> prefix) {
            prefix.insert(prefix.end(), bytes.begin(), bytes.end());
            got = m.Decode(prefix).message();
            reset = m == decltype(m){};
        };
        if (name == "GDR") {
            check(gdr::GDR{}, Hex("0a 01 78 10 01"));
        } else if (name == "GCR") {
            check(gdr::GCR{}, Hex("12 01 78"));
        } else if (name == "GDRs") {
            check(gdr::GDRs{}, Hex("12 01 78"));
        } else if (name == "GCRs") {
            check(gdr::GCRs{}, Hex("12 01 78"));
        } else if (name == "FlexValue") {
            check(gdr::FlexValue{}, Hex("12 01 78"));
        } else if (name == "FlexDefinition") {
            check(gdr::FlexDefinition{}, Hex("0a 01 78"));
        } else {
            check(gdr::Timestamp{}, Hex("10 01"));
        }
        EXPECT_EQ(got, c.want) << c.message << ": " << c.bytes;
        EXPECT_TRUE(reset) << c.message << ": " << c.bytes;
    }
    // Unknown groups are skipped at any depth.
    gdr::GDR deep;
    // A thousand nested unknown groups come before a real field. Decoding must skip all of them
    // and still read id.
    EXPECT_FALSE(deep.Decode(Hex(Repeat("7b ", 1000) + Repeat("7c ", 1000) + "0a 01 61")));
    EXPECT_EQ(deep.id, "a");
}

TEST(Records, CopyDeeplyAndCompareByContent) {
    gdr::GDRs m;
    auto rec = std::make_unique<gdr::GDR>();
    rec->timestamp = Stamp(5, 6);
    rec->flexValues["a"] = std::make_unique<gdr::FlexValue>(gdr::FlexValue{1, "x"});
    rec->flexValues["b"] = nullptr;
    m.gdrs["k"] = std::move(rec);
    // The copy constructor must deep-copy both the present flex value and the null one.
    gdr::GDRs copy = m;
    EXPECT_EQ(copy, m);
    // Different addresses show the GDR was copied, not shared.
    EXPECT_NE(copy.gdrs["k"].get(), m.gdrs["k"].get());
    copy.gdrs["k"]->flexValues["a"]->int_value = 2;
    EXPECT_FALSE(copy == m);
    // Copy assignment must restore equality after the earlier change.
    copy = m;
    // The original maps "b" to null and the copy now maps it to an empty FlexValue, which counts
    // as a difference.
    copy.gdrs["k"]->flexValues["b"] = std::make_unique<gdr::FlexValue>();
    EXPECT_FALSE(copy == m) << "absent and empty differ";
}

TEST(Records, AccessorsGiveZeroValuesForAbsentMessages) {
    const gdr::GDR* none = nullptr;
    EXPECT_EQ(gdr::GetId(none), "");
    EXPECT_EQ(gdr::GetStatus(none), gdr::Status::STATUS_UNKNOWN);
    EXPECT_EQ(gdr::GetTimestamp(none), nullptr);
    EXPECT_TRUE(gdr::GetValues(none).empty());
    // Accessors chain, so a missing timestamp inside a missing record still gives 0 seconds.
    EXPECT_EQ(gdr::GetSeconds(gdr::GetTimestamp(none)), 0);
    EXPECT_EQ(gdr::GetIntValue(nullptr), 0);
    EXPECT_EQ(gdr::GetUnit(nullptr), gdr::Unit::UNIT_UNKNOWN);
    EXPECT_TRUE(gdr::GetCodes(nullptr).empty());
    EXPECT_EQ(gdr::GetConfigUuid(static_cast<const gdr::GCRs*>(nullptr)), "");
    gdr::GDR m;
    m.id = "x";
    m.timestamp = Stamp(3, 4);
    EXPECT_EQ(gdr::GetId(&m), "x");
    EXPECT_EQ(gdr::GetNanos(gdr::GetTimestamp(&m)), 4);
}

TEST(Text, IsTheCompactTextFormat) {
    gdr::GDRs m;
    auto rec = std::make_unique<gdr::GDR>();
    rec->id = "a\"b\n\x01";
    rec->status = gdr::Status::STATUS_OK;
    rec->timestamp = Stamp(0, 0);
    rec->values = {{7, 0}, {3, 4}};
    rec->flexValues["z"] = std::make_unique<gdr::FlexValue>(gdr::FlexValue{-2, ""});
    rec->flexValues["e"] = nullptr;
    m.gdrs["k"] = std::move(rec);
    m.config_uuid = "u";
    // Traced: the values print in key order, 3 before 7, with value 0 kept. The zero timestamp
    // prints as timestamp:<>, the null "e" prints only its key, and byte 0x01 in the id becomes
    // \001.
    EXPECT_EQ(m.String(),
              "GDRs:<key:\"k\" value:<id:\"a\\\"b\\n\\001\" status:STATUS_OK timestamp:<> "
              "values:<key:3 value:4 > values:<key:7 value:0 > flexValues:<key:\"e\" > "
              "flexValues:<key:\"z\" value:<int_value:-2 > > > > config_uuid:\"u\" ");

    gdr::GCR c;
    // Class 9 has no name and prints as its number. The empty source is still printed.
    c.class_ = static_cast<gdr::Class>(9);
    c.sources = {""};
    c.codes = {1, 2};
    c.devicetype = gdr::DeviceType::DEVICE_TYPE_INVERTER_HYBRID;
    c.meta["k"] = "";
    auto def = std::make_unique<gdr::FlexDefinition>();
    def->unit = gdr::Unit::UNIT_WATT;
    def->decimalpower = -3;
    c.flexDefinitions["p"] = std::move(def);
    EXPECT_EQ(c.String(),
              "class:9 sources:\"\" codes:1 codes:2 devicetype:DEVICE_TYPE_INVERTER_HYBRID "
              "meta:<key:\"k\" value:\"\" > "
              "flexDefinitions:<key:\"p\" value:<unit:UNIT_WATT decimalpower:-3 > > ");
    // A default record prints as an empty string, since every zero field is left out.
    EXPECT_EQ(gdr::GDR{}.String(), "");

    // Under the older revision, INVERTER_HYBRID (57) lies past the named range and prints as a
    // number. The revision is set back at once, so later tests in the process see the current
    // names.
    gdr::SetDeviceTypeRevision(gdr::DeviceTypeRevision::UpToFridge);
    const std::string old = c.String();
    gdr::SetDeviceTypeRevision(gdr::DeviceTypeRevision::Current);
    EXPECT_NE(old.find(" devicetype:57 "), std::string::npos) << old;
}

}  // namespace
