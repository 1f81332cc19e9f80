#pragma once

// One private system bus for the whole test process: the process's bus
// connection is shared and cannot move to another bus once it owns a name.
// Include in exactly one source file of a test binary.

#include <gtest/gtest.h>

#include <memory>

#include "kor/testsupport/private_bus.hpp"

namespace kor::emobility::testing {

class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override { bus = std::make_unique<testsupport::PrivateBus>(); }
    void TearDown() override { bus.reset(); }
    static inline std::unique_ptr<testsupport::PrivateBus> bus;
};

inline const auto* const kBusEnvironment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

}  // namespace kor::emobility::testing
