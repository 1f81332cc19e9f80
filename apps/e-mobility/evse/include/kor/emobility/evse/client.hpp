#pragma once

// What an EVSE record needs of its driver: the two setpoint methods of the
// driver's D-Bus object. The production client lives in evsedbus; tests may
// bind records to any other implementation.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kor/base/error.hpp"

namespace kor::emobility::evse {

class DriverClient {
public:
    virtual ~DriverClient() = default;

    // Every call is bounded in time; a driver that does not answer fails it.
    virtual Error SetMaxChargingCurrent(const std::string& id, uint64_t l1, uint64_t l2,
                                        uint64_t l3, bool l1On, bool l2On, bool l3On) = 0;
    virtual Error SetStateOverride(const std::string& id, bool override, uint64_t state) = 0;
};

// Binds a client to a driver's bus name and object path.
using ClientFactory = std::function<Result<std::shared_ptr<DriverClient>>(
    const std::string& destination, const std::string& path)>;

}  // namespace kor::emobility::evse
