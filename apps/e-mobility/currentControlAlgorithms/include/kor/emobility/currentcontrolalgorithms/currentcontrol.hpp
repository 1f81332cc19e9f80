#pragma once

// The current-control handler: the supervisor's place for a control
// algorithm over the grid currents. It holds none, so it has nothing to
// compute and nothing to release; the control cycle does not call it.

#include "kor/emobility/types/types.hpp"

namespace kor::emobility::currentcontrolalgorithms {

class Handler {
public:
    // Without an algorithm: logs "Error updating algorithm: unknown
    // algorithm" at error level and returns zero setpoints.
    types::Setpoints DetermineControlAlgorithmResult();
};

}  // namespace kor::emobility::currentcontrolalgorithms
