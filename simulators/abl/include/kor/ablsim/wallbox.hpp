#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "kor/base/clock.hpp"
#include "kor/modbus/modbus.hpp"

namespace kor::ablsim {

// State bytes of the wallbox.
inline constexpr std::uint8_t kStateA1 = 0xA1;  // no vehicle
inline constexpr std::uint8_t kStateB1 = 0xB1;  // vehicle plugged, charging not offered
inline constexpr std::uint8_t kStateB2 = 0xB2;  // charging offered, vehicle draws nothing
inline constexpr std::uint8_t kStateC2 = 0xC2;  // charging (C3, C4 likewise)
inline constexpr std::uint8_t kStateE0 = 0xE0;  // outage
// F1 to FB are errors.

// Register values that matter.
inline constexpr std::uint16_t kDutyNoCurrent = 1000;  // register 0x0014, 0.1 %
inline constexpr std::uint16_t kAllowB1toB2 = 0x0011;  // register 0x0008

// How fast a real vehicle follows a new offer: about a second from 6 A to
// 12 A, and as fast down.
inline constexpr std::uint32_t kDefaultRampMaPerSecond = 6000;

struct Vehicle {
    int phases = 3;                     // 1 or 3
    std::uint32_t minCurrentMa = 6000;  // draws nothing below this offer
    std::uint32_t maxCurrentMa = 16000;
    bool paused = false;                    // full battery or timer: stays in B2
    std::uint8_t chargingState = kStateC2;  // C2, C3 or C4 while drawing
};

struct WallboxConfig {
    std::uint8_t slaveId = 1;
    std::uint8_t hardwareCode = 2;          // 0..3; 2 is "PCBA 170725"
    std::uint8_t firmware = 0x23;           // major and minor nibble
    bool measures = true;                   // reports its phase currents
    std::string serial = "2W2212345678AB";  // 14 characters; empty: none (0xFF)
    std::uint16_t duty = kDutyNoCurrent;    // register 0x0014 at power-up
    std::optional<Vehicle> vehicle;         // plugged in at start
};

// The register model of one ABL wallbox with a vehicle model behind it. Not
// thread-safe: the line that serves it holds its lock.
//
// The vehicle moves what it draws towards what it is offered (the offer up to
// its maximum while it charges, else nothing) at rampMaPerSecond, up and
// down; 0 follows at once. Time enters only through advance(), which the
// owner calls with the current time before every look or change, so that
// each stretch of time is ramped towards the target in force during it. A
// vehicle that is there at the start draws its settled current; one plugged
// in later starts from nothing; unplugging or a fault state stops it at once.
//
// The current registers may show what the vehicle drew measureLag before
// (a wallbox whose meter reports late: its values then reach the driver a
// poll or more after the vehicle moved).
class Wallbox {
public:
    explicit Wallbox(WallboxConfig config, std::uint32_t rampMaPerSecond = 0, MonoTime now = {},
                     std::chrono::milliseconds measureLag = {});

    const WallboxConfig& config() const { return config_; }
    void plugIn(const Vehicle& vehicle);
    void unplug();
    void setPaused(bool paused);
    // A state byte the wallbox reports whatever else happens (0xE0, 0xF1 to
    // 0xFB); 0 clears it.
    void setFault(std::uint8_t stateByte);

    // Ramps what the vehicle draws up to now.
    void advance(MonoTime now);
    // Whether what the vehicle draws still differs from its target.
    bool ramping() const;

    std::uint8_t stateByte() const;
    // Currents of wallbox phases 1, 2, 3 in 0.1 A as the registers carry them
    // (1000 while nothing is drawn), measureLag late.
    std::array<std::uint16_t, 3> phaseCurrents() const;
    // What the vehicle draws on wallbox phases 1, 2, 3 in mA, whether or not
    // the wallbox measures it: a meter at the grid connection sees it anyway.
    std::array<std::uint32_t, 3> drawnCurrentsMa() const;
    std::uint16_t duty() const { return config_.duty; }
    bool transitionAllowed() const { return transition_ == kAllowB1toB2; }

    // Serves one request: the answer, or an exception reply.
    modbus::ProtocolDataUnit handle(const modbus::ProtocolDataUnit& request);

private:
    std::optional<std::uint16_t> readRegister(std::uint16_t address) const;
    bool offersCharging() const;
    bool drawing() const;            // a C state with a vehicle
    std::uint64_t targetNa() const;  // what the vehicle would draw now, per phase
    std::array<std::uint32_t, 3> perPhaseMa(std::uint64_t na) const;
    // What the vehicle drew measureLag before the last advance, per phase.
    std::uint64_t measuredNa() const;
    void record();  // drawnNa_ holds from at_ on

    WallboxConfig config_;
    std::uint16_t transition_ = kAllowB1toB2;
    std::uint8_t fault_ = 0;
    std::uint32_t rampMaPerSecond_;
    // What the vehicle draws per phase, in nA so that short steps add up.
    std::uint64_t drawnNa_ = 0;
    MonoTime at_;  // the time drawnNa_ holds for
    std::chrono::milliseconds measureLag_;
    // While measureLag is set: from each time on, what the vehicle drew then
    // and the target it ramped towards until the next entry; oldest first.
    struct Drawn {
        MonoTime at;
        std::uint64_t na;
        std::uint64_t targetNa;
    };
    std::deque<Drawn> history_;
};

// An exception reply to a request.
modbus::ProtocolDataUnit exceptionReply(std::uint8_t functionCode, std::uint8_t code);

}  // namespace kor::ablsim
