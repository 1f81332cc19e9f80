#pragma once

// The interface one wallbox driver implements, and the factories through
// which the registry creates drivers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kor/base/error.hpp"
#include "kor/evse/configuration/records.hpp"
#include "kor/evse/evsehandler/types.hpp"

namespace kor::evse::evsehandler {

// The text of Connect's error that makes the registry drop (at start) or
// refuse (over REST) a wallbox.
inline constexpr const char* kVendorNotAllowed = "Vendor not allowed";

// One mutex per process, shared by every wallbox, so that no two Modbus
// transactions overlap on the RS485 lines.
using RS485Lock = std::mutex;

class EVSE {
public:
    virtual ~EVSE() = default;

    // Releases the connection and the threads. Afterwards the wallbox is no
    // longer written to; later calls fail or do nothing.
    virtual void Close() = 0;
    // Opens the connection and probes the wallbox.
    virtual Error Connect() = 0;
    virtual configuration::EVSEConfig GetConfig() = 0;
    // Reads the manufacturer data from the wallbox now.
    virtual Result<Details> GetDetails() = 0;
    // The state of the last poll with overrides applied; no bus traffic.
    virtual State GetState() = 0;
    // One poll; never fails: a failure is state 21 with all values 0.
    virtual std::pair<Values, State> ReadDataAndStatus() = 0;
    virtual Error SetCurrentSetpoint(uint64_t l1, uint64_t l2, uint64_t l3, bool l1On, bool l2On,
                                     bool l3On) = 0;
    virtual void SetStateOverride(bool override, State state) = 0;
    // Applies a changed label, slave address or interface; keeps uuid and ip.
    virtual Error Update(const configuration::EVSEConfig& cfg) = 0;
    // Recomputes the phase mapping of the record.
    virtual Error UpdatePhaseRotation() = 0;
};

// Drivers are shared: a caller that took one from the registry may go on
// using it while another thread removes it (it is then closed, not freed).
using SerialFactory = std::function<std::shared_ptr<EVSE>(
    const configuration::EVSEConfig& cfg, RS485Lock& rs485, const std::string& manufacturer)>;
using IPFactory = std::function<std::shared_ptr<EVSE>(const configuration::EVSEConfig& cfg,
                                                      const std::string& manufacturer)>;

}  // namespace kor::evse::evsehandler
