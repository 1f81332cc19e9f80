/*
 * Simulates one wallbox on a Modbus line. handle() decodes read-holding and write-multiple
 * requests, reads values through readRegister() and accepts writes to only the duty and transition
 * registers. What the registers show comes from stateByte(), which ranks fault, plug, offer and
 * vehicle state, and from the drawn current. That current is kept in nA so that a ramp can move it
 * in steps smaller than one mA. The caller moves time forward with advance(), which ramps the draw
 * towards targetNa(); with a measuring lag, record() keeps a short history from which measuredNa()
 * replays the draw of that long before.
 */
#include "kor/ablsim/wallbox.hpp"

#include <algorithm>

namespace kor::ablsim {

namespace {

// The draw is held in nA; one mA is this many nA.
constexpr std::uint64_t kNaPerMa = 1'000'000;
// Cap on the elapsed time that one ramp step uses, in ns.
constexpr std::int64_t kHourNs = 3'600'000'000'000;

// Standard Modbus exception codes, sent back through exceptionReply().
constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalAddress = 2;
constexpr std::uint8_t kIllegalValue = 3;

// Big-endian 16-bit value at pos; the caller checks that pos + 1 lies inside d.
std::uint16_t get16(const modbus::Bytes& d, std::size_t pos) {
    return static_cast<std::uint16_t>(d[pos] << 8 | d[pos + 1]);
}

void put16(modbus::Bytes& out, std::uint16_t x) {
    out.push_back(static_cast<std::uint8_t>(x >> 8));
    out.push_back(static_cast<std::uint8_t>(x & 0xFF));
}

}  // namespace

// A Modbus exception answer: the request's function code with its high bit set, and the exception
// code as the only data byte. For example, function 0x03 with code 2 gives 0x83 with data {2}.
modbus::ProtocolDataUnit exceptionReply(std::uint8_t functionCode, std::uint8_t code) {
    return {static_cast<std::uint8_t>(functionCode | 0x80), {code}};
}

Wallbox::Wallbox(WallboxConfig config, std::uint32_t rampMaPerSecond, MonoTime now,
                 std::chrono::milliseconds measureLag)
    : config_(std::move(config)),
      rampMaPerSecond_(rampMaPerSecond),
      at_(now),
      measureLag_(measureLag) {
    // Starting at the target means a configured vehicle is settled from the start, with no ramp;
    // record() then seeds the history.
    drawnNa_ = targetNa();
    record();
}

void Wallbox::plugIn(const Vehicle& vehicle) {
    config_.vehicle = vehicle;
    // A newly plugged vehicle draws nothing and ramps up from zero on the next advance().
    drawnNa_ = 0;
    record();
}

void Wallbox::unplug() {
    config_.vehicle.reset();
    drawnNa_ = 0;
    record();
}

// Without a vehicle this does nothing. The draw itself is left alone: pausing makes stateByte()
// B2, which drops targetNa() to zero, so the next advance() ramps down.
void Wallbox::setPaused(bool paused) {
    if (config_.vehicle) {
        config_.vehicle->paused = paused;
    }
}

void Wallbox::setFault(std::uint8_t stateByte) {
    // A nonzero byte overrides stateByte() and cuts the draw at once, without a ramp. Clearing the
    // fault with 0 leaves the draw at zero for advance() to ramp back up.
    fault_ = stateByte;
    if (fault_ != 0) {
        drawnNa_ = 0;  // the wallbox opens its contactor
        record();
    }
}

// Works only with a measuring lag. Each entry stores its draw as both na and targetNa; advance()
// later overwrites the targetNa of the last entry.
void Wallbox::record() {
    if (measureLag_.count() == 0) {
        return;
    }
    // Two records at the same instant keep only the later one.
    if (!history_.empty() && history_.back().at == at_) {
        history_.back() = {at_, drawnNa_, drawnNa_};
    } else {
        history_.push_back({at_, drawnNa_, drawnNa_});
    }
    // The entries that measuredNa() can still need.
    while (history_.size() > 1 && history_[1].at <= at_ - measureLag_) {
        history_.pop_front();
    }
}

std::uint64_t Wallbox::measuredNa() const {
    if (measureLag_.count() == 0) {
        // With no lag the registers show the present draw, or the target itself when there is no
        // ramp.
        return rampMaPerSecond_ == 0 ? targetNa() : drawnNa_;
    }
    const MonoTime t = at_ - measureLag_;
    // Takes the latest entry at or before t; when t precedes every entry it takes the oldest,
    // whose value is then returned unchanged.
    const Drawn* from = &history_.front();
    for (const Drawn& d : history_) {
        if (d.at <= t) {
            from = &d;
        }
    }
    if (t <= from->at || rampMaPerSecond_ == 0) {
        return from->na;
    }
    // Ramped from the entry towards its target, as advance() did.
    const auto ns = std::min<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t - from->at).count(), kHourNs);
    // Same units as in advance(): mA/s times ns, divided by 1000, gives nA. Example: an entry at
    // 1000 ms with 9960 mA ramping towards 7980 mA at 6000 mA/s, looked up 250 ms later, gives a
    // 1500 mA step, so 8460 mA.
    const std::uint64_t step =
        std::uint64_t{rampMaPerSecond_} * static_cast<std::uint64_t>(ns) / 1000;
    if (from->na < from->targetNa) {
        return from->targetNa - from->na > step ? from->na + step : from->targetNa;
    }
    return from->na - from->targetNa > step ? from->na - step : from->targetNa;
}

std::uint64_t Wallbox::targetNa() const {
    // Zero unless the state is a drawing one. Otherwise it is duty × 60 mA capped by the vehicle's
    // maximum: duty 266 offers 15960 mA, so a vehicle with a 10000 mA maximum takes 10000 mA.
    if (!drawing()) {
        return 0;
    }
    const std::uint32_t ma =
        std::min(std::uint32_t{config_.duty} * 60, config_.vehicle->maxCurrentMa);
    return std::uint64_t{ma} * kNaPerMa;
}

void Wallbox::advance(MonoTime now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - at_);
    // Time that runs backwards is ignored, and the draw and at_ stay unchanged.
    if (elapsed.count() < 0) {
        return;
    }
    // at_ moves first so that record() stamps the new time.
    at_ = now;
    const std::uint64_t target = targetNa();
    // The stretch since the last entry ramped towards this target.
    if (!history_.empty()) {
        history_.back().targetNa = target;
    }
    if (rampMaPerSecond_ == 0) {
        drawnNa_ = target;
        record();
        return;
    }
    // mA/s times ns is pA; an hour bounds the product far below 2^64.
    const auto ns = static_cast<std::uint64_t>(std::min<std::int64_t>(elapsed.count(), kHourNs));
    // Example: 6000 mA/s over 500 ms is 3·10^12 pA, which is 3000 mA, so 15960 mA falls to 12960
    // mA on its way to a 7980 mA target.
    const std::uint64_t step = std::uint64_t{rampMaPerSecond_} * ns / 1000;
    // Moves by the step towards the target and stops on it without overshooting; each unsigned
    // difference is taken in the direction that cannot wrap.
    if (drawnNa_ < target) {
        drawnNa_ = target - drawnNa_ > step ? drawnNa_ + step : target;
    } else {
        drawnNa_ = drawnNa_ - target > step ? drawnNa_ - step : target;
    }
    record();
}

bool Wallbox::ramping() const { return rampMaPerSecond_ != 0 && drawnNa_ != targetNa(); }

// Through the duty × 60 rule of targetNa(), duty 80 is an offer of 4800 mA.
bool Wallbox::offersCharging() const {
    // The pulse-width signal is on for a duty below 100 % that allows at
    // least the smallest current, and only while B1 to B2 is allowed.
    return transition_ == kAllowB1toB2 && config_.duty >= 80 && config_.duty < kDutyNoCurrent;
}

std::uint8_t Wallbox::stateByte() const {
    // Checked in this order: a fault byte wins, then no vehicle (A1), then no offer (B1), then a
    // paused vehicle or an offer below its minimum (B2), and only after that the vehicle's own
    // charging state. Example: duty 99 offers 5940 mA, which is below a 6000 mA minimum, so the
    // state is B2.
    if (fault_ != 0) {
        return fault_;
    }
    if (!config_.vehicle) {
        return kStateA1;
    }
    if (!offersCharging()) {
        return kStateB1;
    }
    const auto& v = *config_.vehicle;
    const std::uint32_t offerMa = std::uint32_t{config_.duty} * 60;
    if (v.paused || offerMa < v.minCurrentMa) {
        return kStateB2;
    }
    return v.chargingState;
}

bool Wallbox::drawing() const {
    const std::uint8_t s = stateByte();
    // Only the state bytes 0xC2 to 0xC4 count as drawing; fault bytes and the A and B states do
    // not.
    return config_.vehicle && s >= 0xC2 && s <= 0xC4;
}

std::array<std::uint32_t, 3> Wallbox::perPhaseMa(std::uint64_t na) const {
    if (!config_.vehicle) {
        return {0, 0, 0};
    }
    // nA are truncated to whole mA. A one-phase vehicle draws on the first phase only; any other
    // phase count draws the same current on all three.
    const auto ma = static_cast<std::uint32_t>(na / kNaPerMa);
    if (config_.vehicle->phases == 1) {
        return {ma, 0, 0};
    }
    return {ma, ma, ma};
}

std::array<std::uint32_t, 3> Wallbox::drawnCurrentsMa() const {
    // Without a ramp, drawnNa_ catches up with a new duty or state only at the next advance(), so
    // the target is used directly.
    return perPhaseMa(rampMaPerSecond_ == 0 ? targetNa() : drawnNa_);
}

std::array<std::uint16_t, 3> Wallbox::phaseCurrents() const {
    const auto drawn = perPhaseMa(measuredNa());
    // A vehicle that still ramps down after charging stopped is measured.
    if (!config_.measures || (!drawing() && drawn[0] == 0)) {
        return {1000, 1000, 1000};
    }
    std::array<std::uint16_t, 3> deciA{};
    for (std::size_t i = 0; i < 3; ++i) {
        // The registers count in units of 100 mA, truncated: 15960 mA reads 159.
        deciA[i] = static_cast<std::uint16_t>(drawn[i] / 100);
    }
    return deciA;
}

std::optional<std::uint16_t> Wallbox::readRegister(std::uint16_t address) const {
    switch (address) {
        case 0x0001:
            // The low two bits of the hardware code go to bits 6 and 7: code 1 reads 0x0040.
            return static_cast<std::uint16_t>((config_.hardwareCode & 0x03) << 6);
        case 0x0002:
            // Firmware goes in the high byte, and bit 0x20 is set when the wallbox measures:
            // firmware 0x14 without measuring reads 0x1400.
            return static_cast<std::uint16_t>(config_.firmware << 8 |
                                              (config_.measures ? 0x20 : 0));
        case 0x002E:
            return stateByte();
        case 0x002F:
            return config_.duty;
        case 0x0030:
            // The current registers run from the third phase down: 0x0030 holds phase 3 and 0x0032
            // holds phase 1.
            return phaseCurrents()[2];
        case 0x0031:
            return phaseCurrents()[1];
        case 0x0032:
            return phaseCurrents()[0];
        default:
            break;
    }
    if (address >= 0x0050 && address <= 0x0057) {
        if (address == 0x0050) {
            return 0x0000;
        }
        // Registers 0x0051 to 0x0057 hold two serial characters each, high byte first, 14 in all;
        // 0x0051 gives characters 0 and 1. A shorter serial is padded with spaces, and an empty
        // serial reads 0xFF in every byte.
        const std::size_t pos = 2 * (address - 0x0051);
        auto ch = [&](std::size_t i) -> std::uint16_t {
            if (config_.serial.empty()) {
                return 0xFF;
            }
            return i < config_.serial.size() ? static_cast<unsigned char>(config_.serial[i]) : ' ';
        };
        return static_cast<std::uint16_t>(ch(pos) << 8 | ch(pos + 1));
    }
    return std::nullopt;
}

modbus::ProtocolDataUnit Wallbox::handle(const modbus::ProtocolDataUnit& request) {
    const auto& d = request.Data;
    switch (request.FunctionCode) {
        case modbus::FuncCodeReadHoldingRegisters: {
            if (d.size() != 4) {
                return exceptionReply(request.FunctionCode, kIllegalValue);
            }
            const std::uint16_t address = get16(d, 0);
            const std::uint16_t quantity = get16(d, 2);
            // One read covers at most 125 registers, the Modbus limit.
            if (quantity < 1 || quantity > 125) {
                return exceptionReply(request.FunctionCode, kIllegalValue);
            }
            modbus::ProtocolDataUnit answer{request.FunctionCode, {}};
            answer.Data.push_back(static_cast<std::uint8_t>(2 * quantity));
            // Counting in 32 bits keeps the loop from wrapping past 0xFFFF. Any register without a
            // value fails the whole read with an illegal-address reply.
            for (std::uint32_t a = address; a < std::uint32_t{address} + quantity; ++a) {
                auto value = readRegister(static_cast<std::uint16_t>(a));
                if (!value) {
                    return exceptionReply(request.FunctionCode, kIllegalAddress);
                }
                put16(answer.Data, *value);
            }
            return answer;
        }
        case modbus::FuncCodeWriteMultipleRegisters: {
            // Byte 4 is the byte count and must equal the number of bytes that follow it.
            if (d.size() < 5 || d[4] != d.size() - 5) {
                return exceptionReply(request.FunctionCode, kIllegalValue);
            }
            const std::uint16_t address = get16(d, 0);
            const std::uint16_t quantity = get16(d, 2);
            // Each write may cover exactly one register.
            if (quantity != 1 || d[4] != 2) {
                return exceptionReply(request.FunctionCode, kIllegalValue);
            }
            const std::uint16_t value = get16(d, 5);
            // Only the duty and transition registers can be written. A new duty reaches the draw
            // only at the next advance(), because no ramp step runs here.
            if (address == 0x0014) {
                if (value > kDutyNoCurrent) {
                    return exceptionReply(request.FunctionCode, kIllegalValue);
                }
                config_.duty = value;
            } else if (address == 0x0008) {
                if (value != 0x0000 && value != kAllowB1toB2) {
                    return exceptionReply(request.FunctionCode, kIllegalValue);
                }
                transition_ = value;
            } else {
                return exceptionReply(request.FunctionCode, kIllegalAddress);
            }
            modbus::ProtocolDataUnit answer{request.FunctionCode, {}};
            // The reply echoes the address and the quantity written.
            put16(answer.Data, address);
            put16(answer.Data, quantity);
            return answer;
        }
        default:
            return exceptionReply(request.FunctionCode, kIllegalFunction);
    }
}

}  // namespace kor::ablsim
