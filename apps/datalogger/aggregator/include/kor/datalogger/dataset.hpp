#pragma once

// The data sets of an aggregation row (proto/dataset.proto, package
// aggregator): the counter readings of every device ("energy") and the
// average, minimum and maximum of every other quantity ("live"), keyed by
// device id and packed OBIS code. Our own codec, as for the bus messages.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kor/base/error.hpp"

namespace kor::datalogger::aggregator {

// A code whose OBIS value group D is 8 is a counter (a time integral).
inline bool IsCounter(uint64_t code) { return ((code >> 16) & 0xFF) == 8; }

struct EnergySingleMap {
    std::unordered_map<uint64_t, uint64_t> DataMap;  // OBIS code -> reading (thousandths)
    friend bool operator==(const EnergySingleMap&, const EnergySingleMap&) = default;
};

struct Energy {
    std::unordered_map<std::string, EnergySingleMap> EnergyMap;  // device id -> counters
    friend bool operator==(const Energy&, const Energy&) = default;
};

struct LiveDatapoint {
    uint64_t Avg = 0;
    uint64_t Min = 0;
    uint64_t Max = 0;
    friend bool operator==(const LiveDatapoint&, const LiveDatapoint&) = default;
};

struct LiveSingleMap {
    std::unordered_map<uint64_t, LiveDatapoint> DataMap;
    friend bool operator==(const LiveSingleMap&, const LiveSingleMap&) = default;
};

struct Live {
    std::unordered_map<std::string, LiveSingleMap> LiveMap;  // device id -> quantities
    friend bool operator==(const Live&, const Live&) = default;
};

// The proto3 encodings: map entries ordered by device id, then by the code's
// decimal text (readers must not rely on it: other writers order them as they
// like); an empty set encodes to no bytes.
std::vector<uint8_t> EncodeEnergy(const Energy& set);
std::vector<uint8_t> EncodeLive(const Live& set);

struct EncodedSets {
    std::vector<uint8_t> energy;
    std::vector<uint8_t> live;
};
// Both sets of a row. Encoding cannot fail for any content.
EncodedSets encodeSetToBytes(const Energy& energy, const Live& live);

// Replace *set with the decoded blob; unknown fields are skipped. On an error
// the set holds what was decoded before it.
Error DecodeEnergy(std::span<const uint8_t> blob, Energy& set);
Error DecodeLive(std::span<const uint8_t> blob, Live& set);

// Lists of blobs into lists of sets of the same length and order; an empty
// blob gives an empty set. The first blob that fails ends the call.
Result<std::vector<Energy>> decodeEnergySetsFromBytes(
    const std::vector<std::vector<uint8_t>>& blobs);
Result<std::vector<Live>> decodeLiveSetsFromBytes(const std::vector<std::vector<uint8_t>>& blobs);

// One counter reading of an energy blob as the wire holds it, for readers
// that need no maps. device views the blob's bytes; ordinal counts the
// device entries of the blob (a later entry of the same device replaces an
// earlier one); an entry without code marks a device entry (a device seen
// without counters has only that).
struct EnergyEntry {
    std::string_view device;
    uint32_t ordinal = 0;
    bool marker = false;
    uint64_t code = 0;
    uint64_t value = 0;
};
// Appends the entries of the blob in wire order.
Error DecodeEnergyEntries(std::span<const uint8_t> blob, std::vector<EnergyEntry>& out);

// A plain copy, ordered (for JSON output).
using MapOfMaps = std::map<std::string, std::map<uint64_t, uint64_t>>;
MapOfMaps EnergyToMapOfMaps(const Energy& set);

}  // namespace kor::datalogger::aggregator
