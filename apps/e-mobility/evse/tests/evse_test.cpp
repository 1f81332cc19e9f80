/*
 * Checks a single EVSE record against a simulated driver on the test bus, with a fake clock for
 * its timers. The record must be bound before it can reach the driver, and binding the same
 * destination twice creates one client. The listed mark decides which setpoints pass. Pause and
 * resume send overrides, phases that draw are tracked over time, and a stopped vehicle is held
 * back by the protective timeout.
 */
#include "kor/emobility/evse/evse.hpp"

#include <gtest/gtest.h>

#include "bus_client.hpp"
#include "kor/emobility/testing/bus_environment.hpp"
#include "kor/emobility/testing/simdriver.hpp"
#include "kor/log/log.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/stderr_capture.hpp"

namespace kor::emobility::evse {
namespace {

using namespace std::chrono_literals;
using testing::DriverCall;
namespace st = ::kor::evse::evsehandler;

// The total stays 0 and the default flags enable L1 to L3 only.
types::Setpoints Amps(uint64_t l1, uint64_t l2, uint64_t l3, types::UsedPhases on = kAll) {
    return {{0, l1, l2, l3}, on};
}

// Compares only the per-phase currents and flags, because the total is never sent to the driver.
bool Same(const DriverCall& c, uint64_t l1, uint64_t l2, uint64_t l3, bool e1, bool e2, bool e3) {
    return c.l1 == l1 && c.l2 == l2 && c.l3 == l3 && c.e1 == e1 && c.e2 == e2 && c.e3 == e3;
}

class Record : public ::testing::Test {
protected:
    testing::SimDriver driver{"", 0};
    testsupport::FakeClock clock;
    std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);

    // Counts every client created in made, so tests can check that binding happens once.
    std::shared_ptr<EVSE> Bound(const std::string& id, bool listed = true) {
        auto e = std::make_shared<EVSE>(id, clock, BusClients(made));
        EXPECT_FALSE(e->SetDbusInfo(driver.BusName(), driver.ObjectPath()));
        e->SetListed(listed);
        return e;
    }
};

TEST_F(Record, SendsSetpointsThroughItsClientOnlyOnceBound) {
    EVSE fresh("a", clock, BusClients(made));
    EXPECT_EQ(fresh.GetState(), 0);
    EXPECT_FALSE(fresh.IsCharging());
    EXPECT_FALSE(fresh.HasClient());
    EXPECT_FALSE(fresh.GetHwImax());
    fresh.SetListed(true);
    EXPECT_TRUE(fresh.SendMaxCurrent(Amps(6000, 0, 0)));
    EXPECT_TRUE(fresh.SetStateOverride(true, st::StatePaused));

    // Bound once, however often the same destination is announced.
    EXPECT_FALSE(fresh.SetDbusInfo(driver.BusName(), driver.ObjectPath()));
    EXPECT_FALSE(fresh.SetDbusInfo(driver.BusName(), driver.ObjectPath()));
    EXPECT_EQ(*made, 1);

    // Flags {true, true, false, false} arrive as e1 only: the first flag is dropped and the next
    // three become e1 to e3.
    ASSERT_FALSE(fresh.SendMaxCurrent(Amps(6000, 0, 0, {true, true, false, false})));
    ASSERT_FALSE(fresh.SetStateOverride(true, st::StateProbing));
    auto calls = driver.Calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].method, "SetMaxChargingCurrent");
    EXPECT_EQ(calls[0].id, "a");
    // The total current and flag stay at home.
    EXPECT_TRUE(Same(calls[0], 6000, 0, 0, true, false, false));
    EXPECT_EQ(calls[1].method, "SetStateOverride");
    EXPECT_TRUE(calls[1].override);
    EXPECT_EQ(calls[1].state, 11U);

    // A driver's failure comes back unchanged.
    driver.Fail("EVSE not found");
    Error err = fresh.SendMaxCurrent(Amps(6000, 6000, 6000));
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("EVSE not found"), std::string::npos) << err.message();
}

// Unlisted, a non-zero setpoint fails without any driver call, while zero currents pass whatever
// the flags, so two setpoints are recorded.
TEST_F(Record, OutOfThePriorityListOnlyStopsReachTheDriver) {
    auto e = Bound("a", false);
    Error err = e->SendMaxCurrent(Amps(6000, 6000, 6000));
    ASSERT_TRUE(err);
    EXPECT_TRUE(driver.Calls().empty());
    EXPECT_FALSE(e->SendMaxCurrent(Amps(0, 0, 0)));
    EXPECT_FALSE(e->SendMaxCurrent(Amps(0, 0, 0, {})));
    EXPECT_EQ(driver.Setpoints("a").size(), 2U);
}

// Pause sends 0 mA on L1 to L3 and then the override, and resume only lifts the override, setting
// the local state back to 0.
TEST_F(Record, PauseStopsTheWallboxAndResumeLiftsTheOverride) {
    auto e = Bound("a", false);
    e->SetState(st::StateCharging);
    ASSERT_FALSE(e->SetCharging(false));
    EXPECT_EQ(e->GetState(), st::StatePaused);
    auto calls = driver.Calls();
    ASSERT_EQ(calls.size(), 2U);
    // 0 mA on enabled phases, then the override.
    EXPECT_TRUE(Same(calls[0], 0, 0, 0, true, true, true));
    EXPECT_EQ(calls[1].method, "SetStateOverride");
    EXPECT_TRUE(calls[1].override);
    EXPECT_EQ(calls[1].state, 14U);

    driver.ClearCalls();
    ASSERT_FALSE(e->SetCharging(true));
    EXPECT_EQ(e->GetState(), 0);
    calls = driver.Calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_FALSE(calls[0].override);
    EXPECT_EQ(calls[0].state, 0U);

    // A failing driver: the state stays as it was.
    e->SetState(st::StateCharging);
    driver.Fail("modbus: timeout");
    EXPECT_TRUE(e->SetCharging(false));
    EXPECT_EQ(e->GetState(), st::StateCharging);
    EXPECT_TRUE(e->SetCharging(true));
    EXPECT_EQ(e->GetState(), st::StateCharging);
}

// Dropping needs strictly more than 180 s at or below the threshold: 180 s keeps L3 and 181 s
// drops it. A reading with L3 drawing again restarts the timing, so the first 100 s never count.
TEST_F(Record, MarksPhasesThatDrawAndDropsOnesTheVehicleLeftAfter180s) {
    log::InitLogger("info", true);
    testsupport::StderrCapture log;
    auto e = Bound("a");
    // Marking: strictly above 1000 mA.
    e->SetCurrentMeasurement({0, 1000, 0, 0});
    EXPECT_FALSE(e->GetEvParameters().PhasesUsed.L1);
    e->SetCurrentMeasurement({0, 1500, 0, 0});
    EXPECT_TRUE(e->GetEvParameters().PhasesUsed.L1);

    e->SetEvParameters({6000, 16000, {false, true, true, true}, true});
    ASSERT_FALSE(e->SendMaxCurrent(Amps(6000, 6000, 6000)));
    driver.ClearCalls();
    const types::MeterReading l3Left{0, 6000, 6000, 500};
    e->SetCurrentMeasurement(l3Left);
    clock.advance(100s);
    // A measurement with L3 drawing again stops the timing.
    e->SetCurrentMeasurement({0, 6000, 6000, 6000});
    e->SetCurrentMeasurement(l3Left);
    clock.advance(180s);
    e->SetCurrentMeasurement(l3Left);
    EXPECT_TRUE(e->GetEvParameters().PhasesUsed.L3);
    EXPECT_TRUE(driver.Calls().empty());
    clock.advance(1s);
    e->SetCurrentMeasurement(l3Left);
    EXPECT_EQ(e->GetEvParameters().PhasesUsed, (types::UsedPhases{false, true, true, false}));
    // Only the dropped phase is stopped: the vehicle keeps its current on
    // the others (0 mA there would stop it).
    auto calls = driver.Setpoints("a");
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_TRUE(Same(calls[0], 6000, 6000, 0, true, true, false));
    EXPECT_EQ(log.countPrefix("Detected changed phase usage: a, "), 4U);
    EXPECT_EQ(e->GetCurrentMeasurement(), l3Left);

    // After a setpoint below the vehicle's minimum nothing is dropped.
    auto b = Bound("b");
    b->SetEvParameters({6000, 16000, {false, true, false, false}, true});
    ASSERT_FALSE(b->SendMaxCurrent(Amps(0, 0, 0)));
    b->SetCurrentMeasurement({0, 500, 0, 0});
    clock.advance(300s);
    b->SetCurrentMeasurement({0, 500, 0, 0});
    EXPECT_TRUE(b->GetEvParameters().PhasesUsed.L1);
}

// The timeout starts when Charging turns into Connected. It is still active at exactly 480 s and
// ends at 481 s, only when the state is read.
TEST_F(Record, ProtectiveTimeoutKeepsAStoppedVehicleOutFor480s) {
    EVSE e("a", clock, nullptr);
    e.SetState(st::StateCharging);
    e.SetState(st::StateConnected);
    EXPECT_TRUE(e.ProtectiveTimeoutActive());
    clock.advance(480s);
    EXPECT_EQ(e.GetState(), st::StateConnected);
    EXPECT_TRUE(e.ProtectiveTimeoutActive());
    clock.advance(1s);
    e.GetState();
    EXPECT_FALSE(e.ProtectiveTimeoutActive());

    // Charging again ends it when the state is read.
    e.SetState(st::StateCharging);
    e.SetState(st::StateConnected);
    e.CheckProtectiveTimeout(st::StateCharging);
    EXPECT_FALSE(e.ProtectiveTimeoutActive());

    // Not after probing, and not once after the user changed the settings.
    e.SetState(st::StateProbing);
    e.SetState(st::StateConnected);
    EXPECT_FALSE(e.ProtectiveTimeoutActive());
    e.SetState(st::StateCharging);
    e.DisableProtectiveTimeout(true);
    e.SetState(st::StateConnected);
    EXPECT_FALSE(e.ProtectiveTimeoutActive());
    e.SetState(st::StateCharging);
    e.SetState(st::StateConnected);
    EXPECT_TRUE(e.ProtectiveTimeoutActive());
    e.DisableProtectiveTimeout(false);
    EXPECT_FALSE(e.ProtectiveTimeoutActive());
}

}  // namespace
}  // namespace kor::emobility::evse
