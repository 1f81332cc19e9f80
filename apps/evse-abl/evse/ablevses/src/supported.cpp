/*
 * Reports the phase currents of a wallbox that measures them, and turns every setpoint straight
 * into a duty cycle that is written at once. GetCurrents reads three big-endian registers from the
 * answer. The remaining getters and setters hold no state and return fixed values.
 */
#include "kor/evseabl/evse/ablevses/ablevses.hpp"

namespace kor::evseabl::evse::ablevses {

namespace {

// A wallbox that measures its phase currents.
class HandlerSupported final : public ABLEvse {
public:
    std::pair<std::uint64_t, bool> CalculateSetCurrentPercentage(std::uint64_t targetMa) override {
        // Example: 16000 mA gives 16000 / 60 = 266, so the duty is 26.6 % and it is written
        // immediately.
        return {DutyOf(targetMa), true};
    }
    void Destructor() override {}
    Currents GetCurrents(std::span<const std::uint8_t> answer, EvseStatus, EvseStatus,
                         std::uint8_t) override {
        // Fewer than 10 bytes cannot hold the five registers 0x002E-0x0032, so all three currents
        // are reported as 0.
        if (answer.size() < 10) {
            return {};
        }
        // Each register is two bytes, high byte first. Offset 4 is register 0x0030, 6 is 0x0031
        // and 8 is 0x0032.
        auto reg = [&](std::size_t pos) {
            return static_cast<std::uint32_t>(answer[pos] << 8 | answer[pos + 1]);
        };
        // Register 0x0032 is phase 1, 0x0031 phase 2, 0x0030 phase 3.
        Currents c{reg(8), reg(6), reg(4)};
        // 1000 on phase 1: nothing is drawn; 1 is noise.
        if (c[0] == 1000) {
            return {};
        }
        for (auto& x : c) {
            if (x == 1) {
                x = 0;
            }
        }
        return c;
    }
    std::pair<std::uint64_t, std::uint64_t> GetEvseHwIMax() const override { return {32000, 0}; }
    std::uint32_t GetIMinValue() const override { return 0; }
    std::uint32_t GetLastControlValue() const override { return 0; }
    bool GetMeasSupported() const override { return true; }
    void SetIMinValue(std::uint32_t) override {}
    void SetLastControlValue(std::uint32_t) override {}
    void Close() override {}
};

}  // namespace

std::shared_ptr<ABLEvse> NewAblEvseSupported() { return std::make_shared<HandlerSupported>(); }

}  // namespace kor::evseabl::evse::ablevses
