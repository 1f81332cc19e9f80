#pragma once

// The bus messages: measurement records (GDR) and description records (GCR)
// of the data sources with their containers, in memory and in the protobuf
// wire form of gdr.proto. The codec is our own: it is on every hot path and
// reads bytes from any process of the device.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/gdr/obis.hpp"

namespace kor::gdr {

// Topics whose payloads are these messages: "gdr/local/values/<source>..."
// carries GDRs, "gdr/local/config/<source>..." carries GCRs.
inline constexpr std::string_view ValuesTopicPrefix = "gdr/local/values/";
inline constexpr std::string_view ConfigTopicPrefix = "gdr/local/config/";

// Enums hold any 32-bit number: numbers without a name are carried through.
enum class Status : int32_t {
    STATUS_UNKNOWN = 0,
    STATUS_OK = 1,
    STATUS_WARNING = 2,
    STATUS_ERROR = 3,
};

enum class Class : int32_t {
    CLASS_UNKNOWN = 0,
    CLASS_CONSUMER = 1,
    CLASS_PRODUCER = 2,
    CLASS_HYBRID = 3,
};

enum class FlexValueType : int32_t {
    FLEX_VALUE_TYPE_INTEGER = 0,
    FLEX_VALUE_TYPE_STRING = 1,
};

enum class Unit : int32_t {
    UNIT_UNKNOWN = 0,
    UNIT_AMPERE = 1,
    UNIT_VOLT = 2,
    UNIT_WATT = 3,
    UNIT_HERTZ = 4,
    UNIT_VOLT_AMPERE = 5,
    UNIT_VOLT_AMPERE_REACTIVE = 6,
    UNIT_WATT_HOUR = 7,
    UNIT_KILO_WATT_HOUR = 8,
    UNIT_SECOND = 9,
    UNIT_MINUTE = 10,
    UNIT_HOUR = 11,
    UNIT_DAY = 12,
    UNIT_WEEK = 13,
    UNIT_MONTH = 14,
    UNIT_YEAR = 15,
    UNIT_DEGREE_CELSIUS = 16,
    UNIT_KELVIN = 17,
    UNIT_DEGREE_FAHRENHEIT = 18,
};

enum class DeviceType : int32_t {
    DEVICE_TYPE_UNKNOWN = 0,
    DEVICE_TYPE_PHOTOVOLTAIC_SYSTEM = 1,
    DEVICE_TYPE_ELECTRIC_VEHICLE = 2,
    DEVICE_TYPE_BATTERY = 3,
    DEVICE_TYPE_OVEN = 4,
    DEVICE_TYPE_FLOW_HEATER = 5,
    DEVICE_TYPE_BOILER = 6,
    DEVICE_TYPE_IMMERSION_HEATER = 7,
    DEVICE_TYPE_STOVE = 8,
    DEVICE_TYPE_COOLER = 9,
    DEVICE_TYPE_VENTILATION = 10,
    DEVICE_TYPE_DISHWASHER = 11,
    DEVICE_TYPE_DRYER = 12,
    DEVICE_TYPE_HEAT_PUMP = 13,
    DEVICE_TYPE_WASHING_MACHINE = 14,
    DEVICE_TYPE_INVERTER_ONEPHASE = 15,
    DEVICE_TYPE_INVERTER_THREEPHASE = 16,
    DEVICE_TYPE_CHP = 17,
    DEVICE_TYPE_BUILDING_OFFICE = 18,
    DEVICE_TYPE_BUILDING_COMMERCIAL = 19,
    DEVICE_TYPE_BUILDING_FACTORY = 20,
    DEVICE_TYPE_BUILDING_SINGLE_HOME = 21,
    DEVICE_TYPE_BUILDING_HOTEL = 22,
    DEVICE_TYPE_BUILDING_APARTMENTS = 23,
    DEVICE_TYPE_BUILDING_PARKING = 24,
    DEVICE_TYPE_BUILDING_RESIDENTIAL = 25,
    DEVICE_TYPE_ROOM_BATH = 26,
    DEVICE_TYPE_ROOM_GARAGE = 27,
    DEVICE_TYPE_ROOM_BASEMENT = 28,
    DEVICE_TYPE_ROOM_CHILD = 29,
    DEVICE_TYPE_ROOM_KITCHEN = 30,
    DEVICE_TYPE_ROOM_SAUNA = 31,
    DEVICE_TYPE_ROOM_BED = 32,
    DEVICE_TYPE_ROOM_LIVING = 33,
    DEVICE_TYPE_ROOM_GENERIC = 34,
    DEVICE_TYPE_CONTROLLABLE_LOAD = 35,
    DEVICE_TYPE_LIGHTING = 36,
    DEVICE_TYPE_OFFICES = 37,
    DEVICE_TYPE_DOMESTIC_APPLIANCES = 38,
    DEVICE_TYPE_HEATER_OF_HEAT_PUMP = 39,
    DEVICE_TYPE_INDUSTRIAL_ENGINE = 40,
    DEVICE_TYPE_AIR_CONDITIONING = 41,
    DEVICE_TYPE_COMPRESSOR = 42,
    DEVICE_TYPE_PC_DATA_CENTER = 43,
    DEVICE_TYPE_FUSES_THREE = 44,
    DEVICE_TYPE_FUSES_SIX = 45,
    DEVICE_TYPE_FUSES_NINE = 46,
    DEVICE_TYPE_FUSES_TWELVE = 47,
    DEVICE_TYPE_COMPACTOR = 48,
    DEVICE_TYPE_WHITE_GOODS = 49,
    DEVICE_TYPE_COLD_STORAGE_ROOM = 50,
    DEVICE_TYPE_GARDEN_SHED = 51,
    DEVICE_TYPE_COOLING_COMBINATION = 52,
    DEVICE_TYPE_FACILITIES = 53,
    DEVICE_TYPE_FREEZER = 54,
    DEVICE_TYPE_FRIDGE = 55,
    DEVICE_TYPE_GRID_CONNECTION_POINT = 56,
    DEVICE_TYPE_INVERTER_HYBRID = 57,
};

// Which revision of the DeviceType names a program was built with. The data
// logger keeps the older one, which ends at 55; there 56 and 57 are unnamed
// numbers (printed as digits, not accepted as names). Set once at start-up.
enum class DeviceTypeRevision : uint8_t {
    Current,    // names 0..57
    UpToFridge  // names 0..55
};
void SetDeviceTypeRevision(DeviceTypeRevision revision);
DeviceTypeRevision GetDeviceTypeRevision();

// The enum's name, or an empty view for a number without a name.
std::string_view Name(Status v);
std::string_view Name(Class v);
std::string_view Name(FlexValueType v);
std::string_view Name(Unit v);
std::string_view Name(DeviceType v);
// The name, or the number in decimal when it has none.
std::string String(Status v);
std::string String(Class v);
std::string String(FlexValueType v);
std::string String(Unit v);
std::string String(DeviceType v);

// Every message type M has:
//   size_t EncodedSize() const;
//   std::vector<uint8_t> Encode() const;            exactly EncodedSize() bytes
//   size_t EncodeTo(std::span<uint8_t> buf) const;  bytes written; 0 when buf is too small
//   kor::Error Decode(std::span<const uint8_t>);    replaces *this; left reset on error
//   void Reset();
//   std::string String() const;                     compact text form, one line
// Message-typed fields are owned pointers that may be absent; copies are deep.

// google.protobuf.Timestamp.
struct Timestamp {
    int64_t seconds = 0;  // since 1970-01-01 UTC
    int32_t nanos = 0;    // 0..999999999

    size_t EncodedSize() const;
    std::vector<uint8_t> Encode() const;
    size_t EncodeTo(std::span<uint8_t> buf) const;
    Error Decode(std::span<const uint8_t> bytes);
    void Reset() { *this = Timestamp{}; }
    std::string String() const;

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct FlexValue {
    int64_t int_value = 0;
    std::string string_value;

    size_t EncodedSize() const;
    std::vector<uint8_t> Encode() const;
    size_t EncodeTo(std::span<uint8_t> buf) const;
    Error Decode(std::span<const uint8_t> bytes);
    void Reset();
    std::string String() const;

    friend bool operator==(const FlexValue&, const FlexValue&) = default;
};

struct FlexDefinition {
    std::string label;
    FlexValueType type = FlexValueType::FLEX_VALUE_TYPE_INTEGER;
    Unit unit = Unit::UNIT_UNKNOWN;
    int32_t decimalpower = 0;  // int_value times ten to this power is the quantity

    size_t EncodedSize() const;
    std::vector<uint8_t> Encode() const;
    size_t EncodeTo(std::span<uint8_t> buf) const;
    Error Decode(std::span<const uint8_t> bytes);
    void Reset();
    std::string String() const;

    friend bool operator==(const FlexDefinition&, const FlexDefinition&) = default;
};

using ValuesMap = std::unordered_map<uint64_t, uint64_t>;
using FlexValuesMap = std::unordered_map<std::string, std::unique_ptr<FlexValue>>;
using MetaMap = std::unordered_map<std::string, std::string>;
using FlexDefinitionsMap = std::unordered_map<std::string, std::unique_ptr<FlexDefinition>>;

// One measurement record.
struct GDR {
    std::string id;
    Status status = Status::STATUS_UNKNOWN;
    std::unique_ptr<Timestamp> timestamp;
    ValuesMap values;  // packed OBIS code -> value in thousandths of the unit
    FlexValuesMap flexValues;

    GDR() = default;
    GDR(const GDR& other);
    GDR& operator=(const GDR& other);
    GDR(GDR&&) noexcept = default;
    GDR& operator=(GDR&&) noexcept = default;
    ~GDR() = default;

    size_t EncodedSize() const;
    std::vector<uint8_t> Encode() const;
    size_t EncodeTo(std::span<uint8_t> buf) const;
    Error Decode(std::span<const uint8_t> bytes);
    void Reset();
    std::string String() const;

    friend bool operator==(const GDR& a, const GDR& b);
};

// One description record.
struct GCR {
    std::string id;
    std::string label;
    Class class_ = Class::CLASS_UNKNOWN;
    std::vector<std::string> sources;
    std::vector<uint64_t> codes;  // packed OBIS codes that GDR.values carries
    DeviceType devicetype = DeviceType::DEVICE_TYPE_UNKNOWN;
    MetaMap meta;
    std::unique_ptr<Timestamp> timestamp;
    FlexDefinitionsMap flexDefinitions;

    GCR() = default;
    GCR(const GCR& other);
    GCR& operator=(const GCR& other);
    GCR(GCR&&) noexcept = default;
    GCR& operator=(GCR&&) noexcept = default;
    ~GCR() = default;

    size_t EncodedSize() const;
    std::vector<uint8_t> Encode() const;
    size_t EncodeTo(std::span<uint8_t> buf) const;
    Error Decode(std::span<const uint8_t> bytes);
    void Reset();
    std::string String() const;

    friend bool operator==(const GCR& a, const GCR& b);
};

using GDRMap = std::unordered_map<std::string, std::unique_ptr<GDR>>;
using GCRMap = std::unordered_map<std::string, std::unique_ptr<GCR>>;

// Payload of the value topics: one record per source entry.
struct GDRs {
    GDRMap gdrs;  // field "GDRs"
    std::string config_uuid;

    GDRs() = default;
    GDRs(const GDRs& other);
    GDRs& operator=(const GDRs& other);
    GDRs(GDRs&&) noexcept = default;
    GDRs& operator=(GDRs&&) noexcept = default;
    ~GDRs() = default;

    size_t EncodedSize() const;
    std::vector<uint8_t> Encode() const;
    size_t EncodeTo(std::span<uint8_t> buf) const;
    Error Decode(std::span<const uint8_t> bytes);
    void Reset();
    std::string String() const;

    friend bool operator==(const GDRs& a, const GDRs& b);
};

// Payload of the configuration topics: one description per source entry.
struct GCRs {
    GCRMap gcrs;  // field "GCRs"
    std::string config_uuid;

    GCRs() = default;
    GCRs(const GCRs& other);
    GCRs& operator=(const GCRs& other);
    GCRs(GCRs&&) noexcept = default;
    GCRs& operator=(GCRs&&) noexcept = default;
    ~GCRs() = default;

    size_t EncodedSize() const;
    std::vector<uint8_t> Encode() const;
    size_t EncodeTo(std::span<uint8_t> buf) const;
    Error Decode(std::span<const uint8_t> bytes);
    void Reset();
    std::string String() const;

    friend bool operator==(const GCRs& a, const GCRs& b);
};

// Accessors: the field, or its zero value when the message is absent.
int64_t GetSeconds(const Timestamp* m);
int32_t GetNanos(const Timestamp* m);

int64_t GetIntValue(const FlexValue* m);
const std::string& GetStringValue(const FlexValue* m);

const std::string& GetLabel(const FlexDefinition* m);
FlexValueType GetType(const FlexDefinition* m);
Unit GetUnit(const FlexDefinition* m);
int32_t GetDecimalpower(const FlexDefinition* m);

const std::string& GetId(const GDR* m);
Status GetStatus(const GDR* m);
const Timestamp* GetTimestamp(const GDR* m);
const ValuesMap& GetValues(const GDR* m);
const FlexValuesMap& GetFlexValues(const GDR* m);

const std::string& GetId(const GCR* m);
const std::string& GetLabel(const GCR* m);
Class GetClass(const GCR* m);
const std::vector<std::string>& GetSources(const GCR* m);
const std::vector<uint64_t>& GetCodes(const GCR* m);
DeviceType GetDevicetype(const GCR* m);
const MetaMap& GetMeta(const GCR* m);
const Timestamp* GetTimestamp(const GCR* m);
const FlexDefinitionsMap& GetFlexDefinitions(const GCR* m);

const GDRMap& GetGDRs(const GDRs* m);
const std::string& GetConfigUuid(const GDRs* m);
const GCRMap& GetGCRs(const GCRs* m);
const std::string& GetConfigUuid(const GCRs* m);

// A new timestamp of t: whole seconds since 1970-01-01 UTC and the
// nanosecond within that second (also for times before 1970).
std::unique_ptr<Timestamp> TimeToTimestamp(std::chrono::system_clock::time_point t);
// The point in time a timestamp names.
std::chrono::system_clock::time_point TimestampToTime(const Timestamp& ts);

}  // namespace kor::gdr
