#pragma once

// One ABL wallbox on an RS485 interface, spoken to in Modbus ASCII: the
// driver's implementation of evsehandler::EVSE.
//
// Locks, taken in this order when nested: mutex_ (the record), commutex_
// (connecting, reconnecting, closing), then the process-wide RS485 lock, held
// for one register exchange only. The setpoint lock comes before all of them;
// the connection's own pointer lock and the ramp's lock are never held while
// one of the record's locks is taken.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"
#include "kor/evse/configuration/records.hpp"
#include "kor/evse/emobilityconfig/emobilityconfig.hpp"
#include "kor/evse/evsehandler/evse.hpp"
#include "kor/evseabl/evse/ablevses/ablevses.hpp"
#include "kor/evseabl/evse/registers.hpp"
#include "kor/evseabl/evse/smartmeter.hpp"
#include "kor/modbus/modbus.hpp"

namespace kor::modbus {
class ASCIIClientHandler;
}

namespace kor::evseabl::evse {

namespace emobilityconfig = kor::evse::emobilityconfig;

// Text of a register operation on a record that has no RS485 lock.
inline constexpr const char* kRS485MutexNil = "RS485 Mutex is nil";
// Text of a register operation on a record without client: its connection
// never got that far, or it was closed.
inline constexpr const char* kModbusClientNil = "Modbus client is nil";

// What the wallboxes of one program share.
struct Environment {
    const Clock* clock = nullptr;  // the system clock when null
    // The charging controller's settings listener; without it no wallbox
    // follows the overload-protection settings.
    std::shared_ptr<emobilityconfig::Handler> emobility;
    // The ramp of the wallboxes without current measurement; the process-wide
    // one when null.
    std::shared_ptr<ablevses::TurnUp> turnUp;
    // The grid voltages; when null, the program's listener at each poll
    // (SmartMeterInstance), and 0 without one.
    std::shared_ptr<SmartMeter> smartMeter;
};

// The program's settings listener, set once at start-up before any wallbox is
// created (it may stay null).
void SetEmobilityConfigHandler(std::shared_ptr<emobilityconfig::Handler> handler);
std::shared_ptr<emobilityconfig::Handler> EmobilityConfigHandler();

// Accessors of one control value of the measurement handler, in 0.1 A.
struct AblEvseData {
    std::function<std::uint32_t()> Get;
    std::function<void(std::uint32_t)> Set;
};

class Link;

class Evse final : public evsehandler::EVSE, public std::enable_shared_from_this<Evse> {
public:
    Evse(const configuration::EVSEConfig& cfg, evsehandler::RS485Lock* rs485, Environment env);
    ~Evse() override;
    Evse(const Evse&) = delete;
    Evse& operator=(const Evse&) = delete;

    void Close() override;
    Error Connect() override;
    configuration::EVSEConfig GetConfig() override;
    Result<evsehandler::Details> GetDetails() override;
    evsehandler::State GetState() override;
    std::pair<evsehandler::Values, evsehandler::State> ReadDataAndStatus() override;
    Error SetCurrentSetpoint(std::uint64_t l1, std::uint64_t l2, std::uint64_t l3, bool l1On,
                             bool l2On, bool l3On) override;
    void SetStateOverride(bool override, evsehandler::State state) override;
    Error Update(const configuration::EVSEConfig& cfg) override;
    Error UpdatePhaseRotation() override;

    // Phase installation and saved control values (the driver's custom
    // handler reaches the record through the registry and a cast).
    //
    // Phases in use: 1 when the wallbox is installed on one phase or the grid
    // has one phase, and for a wallbox without current measurement that has
    // no phase installation; else 3 (a grid type not known yet counts as
    // three phases). A wallbox without measurement reports its control value
    // on each phase in use.
    std::uint8_t NumberOfPhases() const;
    // The phase installation: 1 for "one_phase", anything else counts as
    // three phases. The phase rotation follows when the phases in use change.
    void SetNumberOfPhases(std::uint8_t installation);
    // The saved control values (0.1 A) of the measurement handler: set now,
    // or, while the wallbox has not answered a probe yet, kept for the
    // handler it gets when it does. True when they were set now.
    bool ApplySavedControlValues(std::uint32_t lastControlValue, std::uint32_t iMinValue);
    // Absent until the wallbox has answered its probe once.
    std::optional<AblEvseData> LastControlValue() const;
    std::optional<AblEvseData> IMinValue() const;
    std::optional<bool> GetMeasSupported() const;
    // The measurement handler's clean-up at program end; nothing without one.
    void Destructor();

    // The state byte of the last poll, and whether charging is held paused.
    ablevses::EvseStatus StateByte() const;
    bool PauseState() const;

private:
    struct Connection;

    Error connectLocked();
    Result<Connection> openConnection(const configuration::EVSEConfig& cfg);
    void chooseHandlerLocked(std::span<const std::uint8_t> identification);
    void adoptLateHandler();
    std::uint8_t effectivePhasesLocked() const;
    void phasesMayHaveChangedLocked();
    Error updatePhaseRotationLocked();
    void startListener();
    void applyOverloadProtection(const kor::evse::types::OverloadProtection& op);

    struct Reading {
        std::array<std::uint32_t, 3> rotated{};
        ablevses::EvseStatus stateByte = ablevses::StatusNoCommunication;
        Error error;
    };
    Reading readCurrentsAndState(const std::string& label);
    std::array<std::uint64_t, 3> voltages() const;

    Error writeRegister(std::uint16_t address, std::uint16_t value);
    Error disableCurrentOutput();
    Error enableTransitionB1toB2(const std::string& label);
    Error disableTransitionB1toB2(const std::string& label);

    const Clock& clock_;
    const Environment env_;
    const std::shared_ptr<Link> link_;

    mutable std::shared_mutex mutex_;
    std::mutex commutex_;
    std::mutex setpointMutex_;

    // Guarded by mutex_.
    configuration::EVSEConfig config_;
    evsehandler::Details details_;
    ablevses::EvseStatus state_ = 0;
    ablevses::EvseStatus previousState_ = 0;
    struct StateOverride {
        bool override = false;
        evsehandler::State state = 0;
    } stateOverride_;
    bool pauseState_ = false;
    std::uint8_t installationPhases_ = 0;  // 1 or 3 once set; 0 without installation
    std::uint8_t gridType_ = 0;
    std::uint8_t numberOfPhases_ = 3;
    std::shared_ptr<ablevses::ABLEvse> ablevse_;
    struct SavedValues {
        std::uint32_t lastControlValue = 0;
        std::uint32_t iMinValue = 0;
    };
    std::optional<SavedValues> pendingSaved_;  // for a handler not chosen yet
    bool closed_ = false;

    // Touched by the poll thread alone.
    std::optional<MonoTime> startTime_;
    std::optional<MonoTime> lastPoll_;
    std::uint32_t activePower_ = 0;    // mW
    std::uint64_t sessionEnergy_ = 0;  // mW x ms
    std::uint8_t modbusErrorCnt_ = 0;
    std::array<std::uint32_t, 3> lastCurrentArr_{};
    bool powerSaturated_ = false;

    // The overload-protection mailbox, registered when the record is
    // created, and its listener, started when the wallbox connects (declared
    // last: it stops first).
    std::shared_ptr<emobilityconfig::OverloadProtectionMailbox> opConfigChannel_;
    std::jthread listener_;
};

// The serial-wallbox factory of the registry: a record on the program's
// shared state (system clock, settings listener, ramp, voltage listener).
// Nothing is sent to the wallbox until Connect. The manufacturer is not used.
std::shared_ptr<evsehandler::EVSE> NewEVSE(const configuration::EVSEConfig& cfg,
                                           evsehandler::RS485Lock& rs485,
                                           const std::string& manufacturer);
// The same with the shared state given; rs485 may be null (every register
// operation then fails with kRS485MutexNil).
std::shared_ptr<Evse> NewEVSEWith(const configuration::EVSEConfig& cfg,
                                  evsehandler::RS485Lock* rs485, Environment env);

}  // namespace kor::evseabl::evse
