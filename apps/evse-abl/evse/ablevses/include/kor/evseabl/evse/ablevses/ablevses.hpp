#pragma once

// The measurement handlers of ABL wallboxes. Wallboxes that measure their
// phase currents report them and take every setpoint as it comes; wallboxes
// that do not are reported with their own control value, hold a vehicle at
// its start current for 60 s after it begins to draw and then raise the
// current towards the setpoint in steps of 1000 mA (the turn-up ramp). One
// ticker, shared by all wallboxes without measurement, gives one of them a
// step per tick, in turn.
//
// Units: currents of the ramp in mA; IMinValue and LastControlValue in 0.1 A;
// duty cycles in 0.1 %.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "kor/base/clock.hpp"
#include "kor/modbus/modbus.hpp"

namespace kor::evseabl::evse::ablevses {

// The wallbox's state byte (register 0x002E, low byte).
using EvseStatus = std::uint8_t;
inline constexpr EvseStatus StatusA1 = 0xA1;  // no vehicle
inline constexpr EvseStatus StatusB1 = 0xB1;
inline constexpr EvseStatus StatusB2 = 0xB2;
inline constexpr EvseStatus StatusC2 = 0xC2;
inline constexpr EvseStatus StatusC4 = 0xC4;
inline constexpr EvseStatus StatusE0 = 0xE0;
// The driver's own marker for a failed read or probe.
inline constexpr EvseStatus StatusNoCommunication = 0xFF;

inline constexpr bool IsDrawing(EvseStatus s) { return s >= StatusC2 && s <= StatusC4; }

// Register of the current limit, as pulse-width duty cycle in 0.1 %.
inline constexpr std::uint16_t RegisterCurrentLimit = 0x0014;
// Duty value that stops the current.
inline constexpr std::uint64_t DutyNoCurrent = 1000;
// Highest duty ever written for a current: 1000 would mean "no current".
inline constexpr std::uint64_t DutyMax = 999;

// Duty cycle of a current: mA x 1000 / 60000 rounded down (the same as mA / 60,
// which cannot overflow), limited to DutyMax.
constexpr std::uint64_t DutyOf(std::uint64_t mA) {
    return std::min<std::uint64_t>(mA / 60, DutyMax);
}

// Currents of wallbox phases 1, 2, 3 in 0.1 A.
using Currents = std::array<std::uint32_t, 3>;

// Writes registers of one wallbox (function 16); the wallbox's own writer.
using RegisterWriter = std::function<modbus::Reply(std::uint16_t address, std::uint16_t quantity,
                                                   const modbus::Bytes& value)>;

// What the wallbox record asks of its measurement handler. Every operation may
// be called from any thread.
class ABLEvse {
public:
    virtual ~ABLEvse() = default;

    // The duty cycle for a target current in mA, and whether to write it now.
    virtual std::pair<std::uint64_t, bool> CalculateSetCurrentPercentage(
        std::uint64_t targetMa) = 0;
    // Program end: stops the shared ticker and this handler's start timer.
    virtual void Destructor() = 0;
    // The currents to report from the answer of registers 0x002E-0x0032, the
    // new and the previous state byte and the number of phases in use.
    virtual Currents GetCurrents(std::span<const std::uint8_t> answer, EvseStatus state,
                                 EvseStatus previous, std::uint8_t phases) = 0;
    // Hardware maximum and hardware default maximum, in mA.
    virtual std::pair<std::uint64_t, std::uint64_t> GetEvseHwIMax() const = 0;
    virtual std::uint32_t GetIMinValue() const = 0;
    virtual std::uint32_t GetLastControlValue() const = 0;
    virtual bool GetMeasSupported() const = 0;
    virtual void SetIMinValue(std::uint32_t v) = 0;
    virtual void SetLastControlValue(std::uint32_t v) = 0;
    // The wallbox was closed: no further ramp steps, start timers or writes
    // come from this handler.
    virtual void Close() = 0;
};

class HandlerNotSupported;

// The turn-up ramp shared by the wallboxes without measurement: the list of
// handlers that receive steps, the position served last, and the ticker
// (10 s with one ramping wallbox, 5 s with more). One mutex guards the list,
// the ticker and every handler's ramp state. The ramp owns no handler: the
// ticker and the start timers never keep one alive, and a handler's
// destructor takes it out of the list and joins its timer.
class TurnUp {
public:
    explicit TurnUp(const Clock& clock);
    ~TurnUp();
    TurnUp(const TurnUp&) = delete;
    TurnUp& operator=(const TurnUp&) = delete;

    struct Status {
        std::size_t members = 0;
        std::size_t index = 0;
        Nanos period{};
        bool tickerRunning = false;
        std::uint64_t ticks = 0;  // ticks run so far, immediate steps included
    };
    Status status() const;
    bool contains(const ABLEvse& handler) const;

private:
    friend class HandlerNotSupported;

    void addLocked(HandlerNotSupported& h, bool immediate);
    void removeLocked(HandlerNotSupported& h);
    bool findLocked(const HandlerNotSupported& h) const;
    void eraseLocked(std::size_t pos);
    void forgetLocked(const HandlerNotSupported& h);
    void tickLocked();
    void stopTicker();
    void tickerLoop(std::stop_token stop, MonoTime next);

    const Clock& clock_;
    mutable std::mutex mu_;
    // Members leave the list under mu_ before they are destroyed, so every
    // entry is alive while mu_ is held.
    std::vector<HandlerNotSupported*> list_;
    std::size_t index_ = 0;  // position served last
    bool shortStepPending_ = false;
    bool longStepPending_ = false;
    Nanos period_;
    bool periodChanged_ = false;
    std::uint64_t ticks_ = 0;
    bool tickerRunning_ = false;
    std::jthread ticker_;
};

// The process-wide ramp on the system clock.
std::shared_ptr<TurnUp> DefaultTurnUp();

std::shared_ptr<ABLEvse> NewAblEvseSupported();
// Logs "Creating new measurement NOT supported handler" at debug level.
std::shared_ptr<ABLEvse> NewAblEvseNotSupported(RegisterWriter writer,
                                                std::shared_ptr<TurnUp> turnUp);

}  // namespace kor::evseabl::evse::ablevses
