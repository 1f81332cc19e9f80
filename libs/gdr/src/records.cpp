// Record plumbing: deep copies, equality, reset, accessors, enum names and
// time conversion.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>

#include "kor/gdr/gdr.hpp"

namespace kor::gdr {
namespace {

// Copies the pointed-to record into a new owner. A null pointer stays null, so an absent message
// never turns into an empty one. This relies on M's copy constructor, which is itself deep for the
// record types defined here.
template <class M>
std::unique_ptr<M> Clone(const std::unique_ptr<M>& p) {
    return p ? std::make_unique<M>(*p) : nullptr;
}

// Deep-copies a string-keyed map of owned records entry by entry. Keys whose value is null keep a
// null value, so the copy has exactly the key set of the source.
template <class M>
std::unordered_map<std::string, std::unique_ptr<M>> CloneMap(
    const std::unordered_map<std::string, std::unique_ptr<M>>& map) {
    std::unordered_map<std::string, std::unique_ptr<M>> out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) {
        out.emplace(key, Clone(value));
    }
    return out;
}

// Compares owned records by content. a == b holds when both pointers are null. Otherwise both must
// be present and equal by value, so a null entry never equals a present empty record.
template <class M>
bool SameRecord(const std::unique_ptr<M>& a, const std::unique_ptr<M>& b) {
    return a == b || (a && b && *a == *b);
}

// Equal sizes plus this one-way check prove the maps equal, because keys are unique in each map.
// Every key of a must be found in b with a record that compares equal.
template <class M>
bool SameMap(const std::unordered_map<std::string, std::unique_ptr<M>>& a,
             const std::unordered_map<std::string, std::unique_ptr<M>>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& [key, value] : a) {
        auto it = b.find(key);
        if (it == b.end() || !SameRecord(value, it->second)) {
            return false;
        }
    }
    return true;
}

// Shared default value that the accessors below return by reference when given null. As a
// function-local static it is built once on first use and lives until the program ends, so the
// returned reference never dangles.
template <class T>
const T& Zero() {
    static const T zero{};
    return zero;
}

// Process-wide setting for how many device type names Name(DeviceType) knows. Relaxed ordering is
// used because the flag publishes no other data alongside it.
std::atomic<DeviceTypeRevision> deviceTypeRevision{DeviceTypeRevision::Current};

// Each table is indexed by the enum's numeric value, so position i must hold the name of value i.
// Reordering an entry changes what every value prints as.
constexpr std::array<std::string_view, 4> StatusNames = {"STATUS_UNKNOWN", "STATUS_OK",
                                                         "STATUS_WARNING", "STATUS_ERROR"};
constexpr std::array<std::string_view, 4> ClassNames = {"CLASS_UNKNOWN", "CLASS_CONSUMER",
                                                        "CLASS_PRODUCER", "CLASS_HYBRID"};
constexpr std::array<std::string_view, 2> FlexValueTypeNames = {"FLEX_VALUE_TYPE_INTEGER",
                                                                "FLEX_VALUE_TYPE_STRING"};
constexpr std::array<std::string_view, 19> UnitNames = {"UNIT_UNKNOWN",
                                                        "UNIT_AMPERE",
                                                        "UNIT_VOLT",
                                                        "UNIT_WATT",
                                                        "UNIT_HERTZ",
                                                        "UNIT_VOLT_AMPERE",
                                                        "UNIT_VOLT_AMPERE_REACTIVE",
                                                        "UNIT_WATT_HOUR",
                                                        "UNIT_KILO_WATT_HOUR",
                                                        "UNIT_SECOND",
                                                        "UNIT_MINUTE",
                                                        "UNIT_HOUR",
                                                        "UNIT_DAY",
                                                        "UNIT_WEEK",
                                                        "UNIT_MONTH",
                                                        "UNIT_YEAR",
                                                        "UNIT_DEGREE_CELSIUS",
                                                        "UNIT_KELVIN",
                                                        "UNIT_DEGREE_FAHRENHEIT"};
// Index 55 is DEVICE_TYPE_FRIDGE, 56 DEVICE_TYPE_GRID_CONNECTION_POINT and 57
// DEVICE_TYPE_INVERTER_HYBRID. DeviceTypeNamesUpToFridge depends on this order.
constexpr std::array<std::string_view, 58> DeviceTypeNames = {
    "DEVICE_TYPE_UNKNOWN",
    "DEVICE_TYPE_PHOTOVOLTAIC_SYSTEM",
    "DEVICE_TYPE_ELECTRIC_VEHICLE",
    "DEVICE_TYPE_BATTERY",
    "DEVICE_TYPE_OVEN",
    "DEVICE_TYPE_FLOW_HEATER",
    "DEVICE_TYPE_BOILER",
    "DEVICE_TYPE_IMMERSION_HEATER",
    "DEVICE_TYPE_STOVE",
    "DEVICE_TYPE_COOLER",
    "DEVICE_TYPE_VENTILATION",
    "DEVICE_TYPE_DISHWASHER",
    "DEVICE_TYPE_DRYER",
    "DEVICE_TYPE_HEAT_PUMP",
    "DEVICE_TYPE_WASHING_MACHINE",
    "DEVICE_TYPE_INVERTER_ONEPHASE",
    "DEVICE_TYPE_INVERTER_THREEPHASE",
    "DEVICE_TYPE_CHP",
    "DEVICE_TYPE_BUILDING_OFFICE",
    "DEVICE_TYPE_BUILDING_COMMERCIAL",
    "DEVICE_TYPE_BUILDING_FACTORY",
    "DEVICE_TYPE_BUILDING_SINGLE_HOME",
    "DEVICE_TYPE_BUILDING_HOTEL",
    "DEVICE_TYPE_BUILDING_APARTMENTS",
    "DEVICE_TYPE_BUILDING_PARKING",
    "DEVICE_TYPE_BUILDING_RESIDENTIAL",
    "DEVICE_TYPE_ROOM_BATH",
    "DEVICE_TYPE_ROOM_GARAGE",
    "DEVICE_TYPE_ROOM_BASEMENT",
    "DEVICE_TYPE_ROOM_CHILD",
    "DEVICE_TYPE_ROOM_KITCHEN",
    "DEVICE_TYPE_ROOM_SAUNA",
    "DEVICE_TYPE_ROOM_BED",
    "DEVICE_TYPE_ROOM_LIVING",
    "DEVICE_TYPE_ROOM_GENERIC",
    "DEVICE_TYPE_CONTROLLABLE_LOAD",
    "DEVICE_TYPE_LIGHTING",
    "DEVICE_TYPE_OFFICES",
    "DEVICE_TYPE_DOMESTIC_APPLIANCES",
    "DEVICE_TYPE_HEATER_OF_HEAT_PUMP",
    "DEVICE_TYPE_INDUSTRIAL_ENGINE",
    "DEVICE_TYPE_AIR_CONDITIONING",
    "DEVICE_TYPE_COMPRESSOR",
    "DEVICE_TYPE_PC_DATA_CENTER",
    "DEVICE_TYPE_FUSES_THREE",
    "DEVICE_TYPE_FUSES_SIX",
    "DEVICE_TYPE_FUSES_NINE",
    "DEVICE_TYPE_FUSES_TWELVE",
    "DEVICE_TYPE_COMPACTOR",
    "DEVICE_TYPE_WHITE_GOODS",
    "DEVICE_TYPE_COLD_STORAGE_ROOM",
    "DEVICE_TYPE_GARDEN_SHED",
    "DEVICE_TYPE_COOLING_COMBINATION",
    "DEVICE_TYPE_FACILITIES",
    "DEVICE_TYPE_FREEZER",
    "DEVICE_TYPE_FRIDGE",
    "DEVICE_TYPE_GRID_CONNECTION_POINT",
    "DEVICE_TYPE_INVERTER_HYBRID",
};
// The older revision of the schema ends with DEVICE_TYPE_FRIDGE.
constexpr size_t DeviceTypeNamesUpToFridge = 56;

// Looks up v among the first count entries of names. A negative value, or one at or past count,
// gives an empty view. For example, Status 2 gives "STATUS_WARNING", while Status 4 or -1 gives
// "".
template <class E, size_t N>
std::string_view NameIn(const std::array<std::string_view, N>& names, E v, size_t count = N) {
    const auto n = static_cast<int32_t>(v);
    return n >= 0 && static_cast<size_t>(n) < count ? names[static_cast<size_t>(n)]
                                                    : std::string_view();
}

// Returns the name when the value has one, and otherwise its decimal number; a Class of 9 becomes
// "9". Name(DeviceType) honours the revision, so one value can print as a name under one revision
// and as a number under the other.
template <class E>
std::string NameOrNumber(E v) {
    const std::string_view name = Name(v);
    return name.empty() ? std::to_string(static_cast<int32_t>(v)) : std::string(name);
}

}  // namespace

// Takes effect for every later Name and String call on DeviceType from any thread, including those
// inside the text form.
void SetDeviceTypeRevision(DeviceTypeRevision revision) {
    deviceTypeRevision.store(revision, std::memory_order_relaxed);
}
DeviceTypeRevision GetDeviceTypeRevision() {
    return deviceTypeRevision.load(std::memory_order_relaxed);
}

std::string_view Name(Status v) { return NameIn(StatusNames, v); }
std::string_view Name(Class v) { return NameIn(ClassNames, v); }
std::string_view Name(FlexValueType v) { return NameIn(FlexValueTypeNames, v); }
std::string_view Name(Unit v) { return NameIn(UnitNames, v); }
// Under UpToFridge only indices 0 to 55 have names. Values 56 and 57 therefore give "" here and
// print as numbers through String.
std::string_view Name(DeviceType v) {
    return NameIn(DeviceTypeNames, v,
                  GetDeviceTypeRevision() == DeviceTypeRevision::UpToFridge
                      ? DeviceTypeNamesUpToFridge
                      : DeviceTypeNames.size());
}
std::string String(Status v) { return NameOrNumber(v); }
std::string String(Class v) { return NameOrNumber(v); }
std::string String(FlexValueType v) { return NameOrNumber(v); }
std::string String(Unit v) { return NameOrNumber(v); }
std::string String(DeviceType v) { return NameOrNumber(v); }

// Prints the six fields as A-B:C.D.E*F. For example, the values 1, 0, 1, 8, 0 and 255 give
// "1-0:1.8.0*255".
std::string OBISCode::String() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d-%d:%d.%d.%d*%d", Media, Channel, Indicator, Mode, Quantities,
                  Storage);
    return buf;
}

// ---- copies, equality, reset

GDR::GDR(const GDR& o)
    : id(o.id),
      status(o.status),
      timestamp(Clone(o.timestamp)),
      values(o.values),
      flexValues(CloneMap(o.flexValues)) {}
// Makes a deep copy through the copy constructor and assigns that temporary. Assigning a record to
// itself does nothing.
GDR& GDR::operator=(const GDR& o) {
    if (this != &o) {
        *this = GDR(o);
    }
    return *this;
}
// Owned messages compare by content through SameRecord and SameMap. Two separate deep copies are
// therefore equal, while an absent timestamp differs from a present zero one.
bool operator==(const GDR& a, const GDR& b) {
    return a.id == b.id && a.status == b.status && SameRecord(a.timestamp, b.timestamp) &&
           a.values == b.values && SameMap(a.flexValues, b.flexValues);
}
// Returns every field to the value the accessors report for a null record, and destroys the owned
// timestamp and flex values.
void GDR::Reset() {
    id.clear();
    status = Status::STATUS_UNKNOWN;
    timestamp.reset();
    values.clear();
    flexValues.clear();
}

// Plain fields are copied as they are. Only timestamp and flexDefinitions hold owning pointers, so
// only they go through Clone and CloneMap.
GCR::GCR(const GCR& o)
    : id(o.id),
      label(o.label),
      class_(o.class_),
      sources(o.sources),
      codes(o.codes),
      devicetype(o.devicetype),
      meta(o.meta),
      timestamp(Clone(o.timestamp)),
      flexDefinitions(CloneMap(o.flexDefinitions)) {}
GCR& GCR::operator=(const GCR& o) {
    if (this != &o) {
        *this = GCR(o);
    }
    return *this;
}
// sources and codes are vectors, so they compare item by item in order: the same items in another
// order count as unequal.
bool operator==(const GCR& a, const GCR& b) {
    return a.id == b.id && a.label == b.label && a.class_ == b.class_ && a.sources == b.sources &&
           a.codes == b.codes && a.devicetype == b.devicetype && a.meta == b.meta &&
           SameRecord(a.timestamp, b.timestamp) && SameMap(a.flexDefinitions, b.flexDefinitions);
}
// CLASS_UNKNOWN and DEVICE_TYPE_UNKNOWN are the values numbered 0, which the text form leaves out.
void GCR::Reset() {
    id.clear();
    label.clear();
    class_ = Class::CLASS_UNKNOWN;
    sources.clear();
    codes.clear();
    devicetype = DeviceType::DEVICE_TYPE_UNKNOWN;
    meta.clear();
    timestamp.reset();
    flexDefinitions.clear();
}

// Each contained GDR is deep-copied, and null entries stay null.
GDRs::GDRs(const GDRs& o) : gdrs(CloneMap(o.gdrs)), config_uuid(o.config_uuid) {}
GDRs& GDRs::operator=(const GDRs& o) {
    if (this != &o) {
        *this = GDRs(o);
    }
    return *this;
}
// config_uuid is compared first. When it differs, the maps are not walked at all.
bool operator==(const GDRs& a, const GDRs& b) {
    return a.config_uuid == b.config_uuid && SameMap(a.gdrs, b.gdrs);
}
void GDRs::Reset() {
    gdrs.clear();
    config_uuid.clear();
}

GCRs::GCRs(const GCRs& o) : gcrs(CloneMap(o.gcrs)), config_uuid(o.config_uuid) {}
GCRs& GCRs::operator=(const GCRs& o) {
    if (this != &o) {
        *this = GCRs(o);
    }
    return *this;
}
bool operator==(const GCRs& a, const GCRs& b) {
    return a.config_uuid == b.config_uuid && SameMap(a.gcrs, b.gcrs);
}
void GCRs::Reset() {
    gcrs.clear();
    config_uuid.clear();
}

void FlexValue::Reset() {
    int_value = 0;
    string_value.clear();
}
// The type goes back to FLEX_VALUE_TYPE_INTEGER, number 0, which is also what GetType returns for
// a null definition.
void FlexDefinition::Reset() {
    label.clear();
    type = FlexValueType::FLEX_VALUE_TYPE_INTEGER;
    unit = Unit::UNIT_UNKNOWN;
    decimalpower = 0;
}

// ---- accessors

int64_t GetSeconds(const Timestamp* m) { return m ? m->seconds : 0; }
// Like GetSeconds, this returns 0 for null. Calls therefore chain:
// GetSeconds(GetTimestamp(nullptr)) gives 0 with no check in between.
int32_t GetNanos(const Timestamp* m) { return m ? m->nanos : 0; }

int64_t GetIntValue(const FlexValue* m) { return m ? m->int_value : 0; }
// For null, the returned reference points at the shared empty string from Zero, which stays valid
// for the whole program.
const std::string& GetStringValue(const FlexValue* m) {
    return m ? m->string_value : Zero<std::string>();
}

const std::string& GetLabel(const FlexDefinition* m) { return m ? m->label : Zero<std::string>(); }
FlexValueType GetType(const FlexDefinition* m) {
    return m ? m->type : FlexValueType::FLEX_VALUE_TYPE_INTEGER;
}
Unit GetUnit(const FlexDefinition* m) { return m ? m->unit : Unit::UNIT_UNKNOWN; }
int32_t GetDecimalpower(const FlexDefinition* m) { return m ? m->decimalpower : 0; }

const std::string& GetId(const GDR* m) { return m ? m->id : Zero<std::string>(); }
Status GetStatus(const GDR* m) { return m ? m->status : Status::STATUS_UNKNOWN; }
// Returns a non-owning pointer that is valid only while the record keeps its timestamp. It is null
// when either the record or its timestamp is absent.
const Timestamp* GetTimestamp(const GDR* m) { return m ? m->timestamp.get() : nullptr; }
const ValuesMap& GetValues(const GDR* m) { return m ? m->values : Zero<ValuesMap>(); }
const FlexValuesMap& GetFlexValues(const GDR* m) {
    return m ? m->flexValues : Zero<FlexValuesMap>();
}

const std::string& GetId(const GCR* m) { return m ? m->id : Zero<std::string>(); }
const std::string& GetLabel(const GCR* m) { return m ? m->label : Zero<std::string>(); }
Class GetClass(const GCR* m) { return m ? m->class_ : Class::CLASS_UNKNOWN; }
const std::vector<std::string>& GetSources(const GCR* m) {
    return m ? m->sources : Zero<std::vector<std::string>>();
}
const std::vector<uint64_t>& GetCodes(const GCR* m) {
    return m ? m->codes : Zero<std::vector<uint64_t>>();
}
DeviceType GetDevicetype(const GCR* m) {
    return m ? m->devicetype : DeviceType::DEVICE_TYPE_UNKNOWN;
}
const MetaMap& GetMeta(const GCR* m) { return m ? m->meta : Zero<MetaMap>(); }
const Timestamp* GetTimestamp(const GCR* m) { return m ? m->timestamp.get() : nullptr; }
const FlexDefinitionsMap& GetFlexDefinitions(const GCR* m) {
    return m ? m->flexDefinitions : Zero<FlexDefinitionsMap>();
}

const GDRMap& GetGDRs(const GDRs* m) { return m ? m->gdrs : Zero<GDRMap>(); }
const std::string& GetConfigUuid(const GDRs* m) { return m ? m->config_uuid : Zero<std::string>(); }
const GCRMap& GetGCRs(const GCRs* m) { return m ? m->gcrs : Zero<GCRMap>(); }
const std::string& GetConfigUuid(const GCRs* m) { return m ? m->config_uuid : Zero<std::string>(); }

// ---- time

std::unique_ptr<Timestamp> TimeToTimestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    // floor, unlike truncation, keeps nanos within 0 to 999999999 for times before 1970. For
    // example, -1.5 s becomes seconds -2 and nanos 500000000.
    const auto secs = floor<seconds>(ns);
    auto ts = std::make_unique<Timestamp>();
    ts->seconds = secs.count();
    ts->nanos = static_cast<int32_t>((ns - secs).count());
    return ts;
}

// Out-of-range seconds map to the clock's min or max time point, so the sum below never leaves the
// clock's duration range.
std::chrono::system_clock::time_point TimestampToTime(const Timestamp& ts) {
    using namespace std::chrono;
    using Duration = system_clock::duration;
    // Timestamps come from other processes and may lie beyond the clock's
    // range (about 292 years around 1970): clamp instead of overflowing. The
    // margin leaves room for the nanos, which may exceed a second.
    constexpr int64_t Margin = 3;
    // An int32 nanos field spans at most about ±2.15 seconds, which the three-second margin covers
    // on either side.
    constexpr int64_t MaxSeconds = duration_cast<seconds>(Duration::max()).count() - Margin;
    constexpr int64_t MinSeconds = duration_cast<seconds>(Duration::min()).count() + Margin;
    if (ts.seconds > MaxSeconds) {
        return system_clock::time_point::max();
    }
    if (ts.seconds < MinSeconds) {
        return system_clock::time_point::min();
    }
    // Nanos are added as given, without normalising, so a negative nanos or one above a second
    // simply shifts the result.
    return system_clock::time_point(duration_cast<Duration>(seconds(ts.seconds)) +
                                    duration_cast<Duration>(nanoseconds(ts.nanos)));
}

}  // namespace kor::gdr
