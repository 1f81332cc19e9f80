// Decode -> encode -> decode for every message type: the second decode must
// succeed and give the same record.

#include <cstdlib>

#include "kor/gdr/gdr.hpp"

namespace {

template <class M>
void RoundTrip(const uint8_t* data, size_t size) {
    M first;
    if (first.Decode(std::span(data, size))) {
        return;
    }
    const auto bytes = first.Encode();
    if (bytes.size() != first.EncodedSize()) {
        std::abort();
    }
    M second;
    if (second.Decode(bytes) || !(second == first)) {
        std::abort();
    }
    (void)first.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RoundTrip<kor::gdr::GDRs>(data, size);
    RoundTrip<kor::gdr::GCRs>(data, size);
    RoundTrip<kor::gdr::GDR>(data, size);
    RoundTrip<kor::gdr::GCR>(data, size);
    RoundTrip<kor::gdr::FlexDefinition>(data, size);
    return 0;
}
