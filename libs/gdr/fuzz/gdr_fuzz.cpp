// Decode -> encode -> decode for every message type: the second decode must
// succeed and give the same record. Decoding into a record that still holds
// an earlier input must give the same result as decoding into a new one.

#include <cstdlib>

#include "kor/gdr/gdr.hpp"

namespace {

template <class M>
void RoundTrip(const uint8_t* data, size_t size) {
    M first;
    const kor::Error err = first.Decode(std::span(data, size));

    static M reused;
    if (reused.Decode(std::span(data, size)) != err || !(reused == first)) {
        std::abort();
    }
    if (err) {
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
