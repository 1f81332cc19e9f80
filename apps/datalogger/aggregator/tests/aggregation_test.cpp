// The aggregation arithmetic and the time-zone rules, without threads or I/O.

#include "kor/datalogger/aggregation.hpp"

#include <gtest/gtest.h>

#include "kor/config/json.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/timezone.hpp"
#include "kor/gdr/gdr.hpp"
#include "obis_codes.hpp"

namespace {

namespace agg = kor::datalogger::aggregator;
namespace gdr = kor::gdr;

gdr::GDRs Message(std::initializer_list<std::tuple<std::string, int64_t, gdr::ValuesMap>> records) {
    gdr::GDRs m;
    for (const auto& [id, seconds, values] : records) {
        auto r = std::make_unique<gdr::GDR>();
        r->id = id;
        if (seconds >= 0)
            r->timestamp = std::make_unique<gdr::Timestamp>(gdr::Timestamp{seconds, 999});
        r->values = values;
        m.gdrs[id] = std::move(r);
    }
    return m;
}

TEST(MinuteBuffer, FoldsCountersAndStatistics) {
    agg::MinuteBuffer buf;
    EXPECT_TRUE(buf.Empty());
    buf.Fold(Message({{"meter", 1000, {{kVoltage, 10}, {kImport, 1000}}}}));
    buf.Fold(Message({{"meter", 1030, {{kVoltage, 40}, {kImport, 1005}, {kCurrent, 0}}},
                      {"wallbox", 1010, {{kImport, 7}}}}));
    // The newest record time counts, not the one folded last.
    buf.Fold(Message({{"meter", 1020, {{kVoltage, 20}}}}));
    // A record without timestamp, and a device entry without record, are
    // left out.
    buf.Fold(Message({{"ghost", -1, {{kVoltage, 99}}}}));
    auto m = buf.Take();
    EXPECT_TRUE(buf.Empty());
    EXPECT_EQ(m.newest, 1030);
    EXPECT_EQ(m.energy.EnergyMap.at("meter").DataMap,
              (std::unordered_map<uint64_t, uint64_t>{{kImport, 1005}}));
    EXPECT_EQ(m.energy.EnergyMap.at("wallbox").DataMap.at(kImport), 7u);
    EXPECT_EQ(m.live.LiveMap.at("meter").DataMap.at(kVoltage), (agg::LiveDatapoint{23, 10, 40}));
    EXPECT_EQ(m.live.LiveMap.at("meter").DataMap.at(kCurrent), (agg::LiveDatapoint{0, 0, 0}));
    // A device with counters only has an empty live map.
    EXPECT_TRUE(m.live.LiveMap.at("wallbox").DataMap.empty());
    EXPECT_EQ(m.energy.EnergyMap.count("ghost"), 0u);

    // The next minute starts empty.
    buf.Fold(Message({{"meter", 1090, {{kVoltage, 5}}}}));
    m = buf.Take();
    EXPECT_EQ(m.newest, 1090);
    EXPECT_EQ(m.live.LiveMap.at("meter").DataMap.at(kVoltage), (agg::LiveDatapoint{5, 5, 5}));
    EXPECT_TRUE(m.energy.EnergyMap.at("meter").DataMap.empty());
}

TEST(Aggregation, RowTimes) {
    const int64_t t = 1'700'006'400;  // 2023-11-15 00:00:00 UTC, a quarter hour
    struct Case {
        int64_t in, minute, quarter;
    };
    const Case cases[] = {
        {t + 29, t, t},      {t + 30, t + 60, t},
        {t - 1, t, t - 900}, {t + 899, t + 900, t},
        {0, 0, 0},           {-31, -60, -900},
        {-30, 0, -900},      {INT64_MAX, INT64_MAX - INT64_MAX % 60, INT64_MAX - INT64_MAX % 900},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agg::MinuteRowTime(c.in), c.minute) << c.in;
        EXPECT_EQ(agg::QuarterStart(c.in), c.quarter) << c.in;
    }
}

TEST(Aggregation, CoarseRows) {
    agg::Energy a, b, c;
    a.EnergyMap["meter"].DataMap = {{kImport, 100}, {0x0100020800FF, 5}};
    a.EnergyMap["gone"].DataMap = {{kImport, 1}};
    b.EnergyMap["meter"].DataMap = {{kImport, 150}};
    c.EnergyMap["meter"].DataMap = {{kImport, 170}};
    // The newest value of each device and code in the window, also of
    // devices and codes missing from the newest row.
    const agg::Energy e = agg::NewestEnergy({a, b, c});
    EXPECT_EQ(e.EnergyMap.at("meter").DataMap,
              (std::unordered_map<uint64_t, uint64_t>{{kImport, 170}, {0x0100020800FF, 5}}));
    EXPECT_EQ(e.EnergyMap.at("gone").DataMap.at(kImport), 1u);
    EXPECT_TRUE(agg::NewestEnergy({}).EnergyMap.empty());

    agg::Live x, y, z;
    x.LiveMap["meter"].DataMap = {{kVoltage, {10, 5, 15}}, {kCurrent, {7, 7, 7}}};
    y.LiveMap["meter"].DataMap = {{kVoltage, {20, 2, 30}}};
    z.LiveMap["meter"];  // a row without the code does not dilute its average
    z.LiveMap["other"];
    const agg::Live l = agg::calculateDatabaseAverage({x, y, z});
    EXPECT_EQ(l.LiveMap.at("meter").DataMap.at(kVoltage), (agg::LiveDatapoint{15, 2, 30}));
    EXPECT_EQ(l.LiveMap.at("meter").DataMap.at(kCurrent), (agg::LiveDatapoint{7, 7, 7}));
    EXPECT_TRUE(l.LiveMap.at("other").DataMap.empty());
}

// The energy answer is written straight from the blobs; it must say what the
// decoded sets say, whatever the wire order, repeated keys and entries.
TEST(Aggregation, EnergyAnswerFollowsTheDecodedSets) {
    agg::Energy sample;
    sample.EnergyMap["meter"].DataMap = {{kImport, 5}, {9, 1}, {0, 0}, {UINT64_MAX, 7}};
    sample.EnergyMap["a\"<b"].DataMap = {{kImport, 6}};
    sample.EnergyMap[""];
    const auto encoded = agg::EncodeEnergy(sample);
    const auto bytes = [](std::initializer_list<int> b) {
        std::vector<uint8_t> v;
        for (int x : b) v.push_back(static_cast<uint8_t>(x));
        return v;
    };
    const std::vector<std::vector<uint8_t>> blobs = {
        encoded,
        {},
        // "d" twice: the later entry replaces the earlier one.
        bytes({0x0a, 0x0d, 0x0a, 0x01, 'd',  0x12, 0x08, 0x0a, 0x02, 0x08, 0x01, 0x0a,
               0x02, 0x08, 0x02, 0x0a, 0x07, 0x0a, 0x01, 'd',  0x12, 0x02, 0x0a, 0x00}),
        // Value before key; the same code twice (the later counts); the value
        // field twice (merged).
        bytes({0x0a, 0x19, 0x12, 0x0c, 0x0a, 0x04, 0x08, 0x01, 0x10, 0x0a, 0x0a, 0x04, 0x08, 0x01,
               0x10, 0x0b, 0x0a, 0x01, 'e',  0x12, 0x06, 0x0a, 0x04, 0x08, 0x02, 0x10, 0x03}),
    };
    const auto& all = blobs;
    agg::EnergyJSONWriter writer(10);
    std::string expected = "[";
    for (size_t i = 0; i < all.size(); ++i) {
        agg::Energy decoded;
        ASSERT_FALSE(agg::DecodeEnergy(all[i], decoded)) << i;
        ASSERT_FALSE(writer.Row(static_cast<int64_t>(i), all[i]));
        if (i > 0) expected += ",";
        expected += "{\"timestamp\":" + std::to_string(i) +
                    ",\"energy\":" + kor::config::Marshal(agg::EnergyToMapOfMaps(decoded)).value() +
                    "}";
    }
    EXPECT_EQ(writer.Finish(), expected + "]");
    agg::EnergyJSONWriter broken;
    EXPECT_EQ(broken.Row(0, bytes({0x0a, 0x05})).message(), "unexpected EOF");
}

// Start of the local day and of the next one, by the zone's own rules.
TEST(Zone, LocalDays) {
    struct Case {
        const char* zone;
        int64_t t, start, next;
        const char* what;
    };
    const Case cases[] = {
        {"UTC", 1711886400, 1711843200, 1711929600, "plain day"},
        {"Europe/Berlin", 1711886400, 1711839600, 1711922400, "2024-03-31: 23 hours"},
        {"Europe/Berlin", 1730030400, 1729980000, 1730070000, "2024-10-27: 25 hours"},
        {"Europe/Berlin", 1729980000, 1729980000, 1730070000, "at the local midnight itself"},
        {"Europe/London", 1711886400, 1711843200, 1711926000, "2024-03-31: 23 hours"},
        {"Europe/London", 1730030400, 1729983600, 1730073600, "2024-10-27: 25 hours"},
        {"Asia/Kolkata", 1717210800, 1717180200, 1717266600, "+05:30"},
        {"Asia/Kolkata", 1717178400, 1717093800, 1717180200, "+05:30, before local midnight"},
        {"Pacific/Apia", 1325235600, 1325152800, 1325239200, "2011-12-29, the day before the skip"},
        {"Pacific/Apia", 1325246400, 1325239200, 1325325600, "2011-12-31, right after the skip"},
    };
    for (const auto& c : cases) {
        const agg::Zone zone = agg::Zone::Named(c.zone);
        EXPECT_EQ(zone.Name(), c.zone);
        EXPECT_EQ(zone.DayStart(c.t), c.start) << c.zone << " " << c.what;
        EXPECT_EQ(zone.NextDayStart(c.t), c.next) << c.zone << " " << c.what;
    }
    // What the zone's offset at 1970 was (London kept summer time all year).
    EXPECT_EQ(agg::Zone::Named("Europe/London").OffsetAtEpoch(), 3600);
    EXPECT_EQ(agg::Zone::Named("Asia/Kolkata").OffsetAtEpoch(), 19800);
    EXPECT_EQ(agg::Zone::Named("Pacific/Apia").OffsetAtEpoch(), -39600);

    // Unknown names and no name are UTC.
    for (const char* name : {"", "Mars/Olympus", "../../etc/passwd"}) {
        const agg::Zone zone = agg::Zone::Named(name);
        EXPECT_EQ(zone.Name(), "UTC");
        EXPECT_EQ(zone.DayStart(1711886400), 1711843200);
        EXPECT_EQ(zone.OffsetAtEpoch(), 0);
    }
}

}  // namespace
