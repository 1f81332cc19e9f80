#pragma once

// Shared by the tests and the benchmark: libprotobuf's generated classes for
// the same schema as the reference, and realistic sample messages.

#include "gdr.pb.h"
#include "kor/gdr/gdr.hpp"

namespace kor::gdr::testing {

// The same content as a libprotobuf message (an absent map value becomes an
// empty one, as libprotobuf has no absent map values).
::GDRs ToRef(const GDRs& m);
::GCRs ToRef(const GCRs& m);
::GDR ToRef(const GDR& m);
::GCR ToRef(const GCR& m);
::FlexValue ToRef(const FlexValue& m);
::FlexDefinition ToRef(const FlexDefinition& m);

// Equal content, map order aside.
bool SameContent(const google::protobuf::Message& a, const google::protobuf::Message& b);

// The smart meter's message: one record of 40 values with a timestamp.
GDRs SmartMeterGDRs();
// An EVSE driver's message: 16 wallboxes of 5 values and 7 flex values each.
GDRs EvseGDRs();
// An EVSE driver's description: 16 wallboxes with meta, codes and flex definitions.
GCRs WallboxGCRs();

}  // namespace kor::gdr::testing
