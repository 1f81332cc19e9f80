// Stored rows are read back from a file that a power loss or another program
// may have damaged: the decoders must take any bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "kor/datalogger/dataset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace aggregator = kor::datalogger::aggregator;
    const std::span<const uint8_t> bytes(data, size);
    aggregator::Energy energy;
    if (!aggregator::DecodeEnergy(bytes, energy)) {
        aggregator::Energy again;
        if (aggregator::DecodeEnergy(aggregator::EncodeEnergy(energy), again) ||
            !(again == energy)) {
            __builtin_trap();
        }
    }
    aggregator::Live live;
    if (!aggregator::DecodeLive(bytes, live)) {
        aggregator::Live again;
        if (aggregator::DecodeLive(aggregator::EncodeLive(live), again) || !(again == live)) {
            __builtin_trap();
        }
    }
    return 0;
}
