// The wallbox record against simulated ABL wallboxes on a pseudo-terminal,
// on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <thread>
#include <utility>

#include "kor/ablsim/line.hpp"
#include "kor/evse/emobilityconfig/emobilityconfig.hpp"
#include "kor/evseabl/evse/evse.hpp"
#include "kor/evseabl/evse/registers.hpp"
#include "kor/log/log.hpp"
#include "kor/modbus/ascii.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

using namespace kor::evseabl::evse;
using namespace std::chrono_literals;
namespace ablsim = kor::ablsim;
using kor::evse::configuration::EVSEConfig;
using kor::evse::configuration::PhaseMapping;
using kor::testsupport::StderrCapture;
using kor::testsupport::waitFor;

namespace {

// The device root of this test process, set before anything reads it.
kor::testsupport::TempDir& root() {
    static kor::testsupport::TempDir dir("kor-evseabl");
    return dir;
}
// Points KOR_DEVICE_ROOT at the temporary root, where SetUp links the simulated line as
// dev/ttyAPP1.
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

ablsim::LineOptions fastLine() {
    ablsim::LineOptions o;
    o.wireTiming = false;
    o.lateDelay = 150ms;  // beyond the 100 ms read time-out
    // The driver's clock is a fake one, the line's the real one: a vehicle
    // follows each setpoint at once, so a poll right after it sees it.
    o.rampMaPerSecond = 0;
    return o;
}

// One register write as the line saw it.
struct Write {
    int slave;
    int address;
    int value;
    friend bool operator==(const Write&, const Write&) = default;
};

std::ostream& operator<<(std::ostream& os, const Write& w) {
    return os << "{" << w.slave << " 0x" << std::hex << w.address << std::dec << " " << w.value
              << "}";
}

// Parses n hex digits at pos; on bad digits from_chars leaves v untouched, so the result is 0.
int hexField(const std::string& s, std::size_t pos, std::size_t n) {
    int v = 0;
    std::from_chars(s.data() + pos, s.data() + pos + n, v, 16);
    return v;
}

// Each test gets its own simulated line, fake clock, turn-up ramp and smart meter; every record
// evse() makes shares them and the one RS485 lock.
class WallboxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kor::log::InitLogger("error", true); }

    void SetUp() override {
        ASSERT_TRUE(kRootSet);
        ASSERT_TRUE(line.error().isNone()) << line.error().message();
        ASSERT_TRUE(line.link(root() / "dev/ttyAPP1").isNone());
    }

    static ablsim::WallboxConfig box(std::uint8_t id, bool measures = true) {
        ablsim::WallboxConfig c;
        c.slaveId = id;
        c.measures = measures;
        return c;
    }
    static ablsim::Vehicle vehicle(int phases = 3, bool paused = false) {
        ablsim::Vehicle v;
        v.phases = phases;
        v.paused = paused;
        return v;
    }

    // The label "wb" + slave is the name log lines use, as in "evse wb1".
    std::shared_ptr<Evse> evse(const std::string& slave, const std::string& iface = "APP1",
                               std::shared_ptr<emobilityconfig::Handler> settings = nullptr) {
        EVSEConfig cfg;
        cfg.UUID = "uuid-" + slave;
        cfg.Label = "wb" + slave;
        cfg.SlaveAddr = slave;
        cfg.ModbusInterface = iface;
        Environment env;
        env.clock = &clock;
        env.turnUp = turnUp;
        env.smartMeter = meter;
        env.emobility = std::move(settings);
        auto e = NewEVSEWith(cfg, &rs485, env);
        e->UpdatePhaseRotation();  // as the registry does for a wallbox it adds
        return e;
    }

    std::vector<std::string> requests(std::size_t from = 0) const {
        std::vector<std::string> r;
        auto ex = line.exchanges();
        for (std::size_t i = from; i < ex.size(); ++i) {
            r.push_back(ex[i].request);
        }
        return r;
    }
    // The register writes of the line since the given exchange.
    std::vector<Write> writes(std::size_t from = 0) const {
        std::vector<Write> w;
        for (const auto& r : requests(from)) {
            // A Modbus ASCII write request (function 10) is at least 19 characters, with slave,
            // register address and first value at fixed offsets: ":0110001400010200D800" is slave
            // 01, address 0014, value 00D8 = 216.
            if (r.size() >= 19 && r.substr(3, 2) == "10") {
                w.push_back({hexField(r, 1, 2), hexField(r, 5, 4), hexField(r, 15, 4)});
            }
        }
        return w;
    }
    // The line records an exchange just after its answer left, so a test
    // that has its answer may have to wait a moment for the record.
    std::vector<Write> awaitWrites(std::size_t from, std::size_t count) const {
        // The waitFor result is ignored: on time-out the writes seen so far are returned and the
        // caller's comparison shows the shortfall.
        waitFor([&] { return writes(from).size() >= count; });
        return writes(from);
    }
    std::string awaitLastRequest(std::size_t count) const {
        line.awaitExchanges(count);
        return requests().back();
    }
    std::size_t exchangeCount() const { return line.exchanges().size(); }
    int simDuty(std::uint8_t id) {
        // Stays -1 unless withWallbox runs the callback.
        int duty = -1;
        line.withWallbox(id, [&](ablsim::Wallbox& w) { duty = w.duty(); });
        return duty;
    }

    kor::testsupport::FakeClock clock;
    // Built from clock, so it must be declared after it.
    std::shared_ptr<ablevses::TurnUp> turnUp = std::make_shared<ablevses::TurnUp>(clock);
    std::shared_ptr<SmartMeter> meter = std::make_shared<SmartMeter>();
    evsehandler::RS485Lock rs485;
    // Mutable so the const helpers can query and wait on it.
    mutable ablsim::Line line{fastLine()};
};

// --- Connection and register map --------------------------------------------

TEST_F(WallboxTest, InterfaceAndSlaveAddressChooseTheLineAndTheSlave) {
    ASSERT_TRUE(line.link(root() / "dev/ttyAPP2").isNone());
    line.addWallbox(box(12));
    line.addWallbox(box(44));
    line.addWallbox(box(1));

    // Only the exact names APP1 and APP2 are interfaces; lowercase and empty names fail, and
    // measurement support stays unknown.
    for (const char* bad : {"APP3", "app1", ""}) {
        auto e = evse("12", bad);
        EXPECT_EQ(e->Connect().message(), std::string("Invalid Modbus interface: ") + bad);
        EXPECT_FALSE(e->GetMeasSupported());
    }
    auto x = evse("x");
    EXPECT_EQ(x->Connect().message(), "Invalid Slave Address");
    // Neither failure reached the line.
    EXPECT_EQ(exchangeCount(), 0u);
    // Without a client every operation fails without touching the line.
    EXPECT_EQ(x->SetCurrentSetpoint(16000, 16000, 16000, true, true, true).message(),
              kModbusClientNil);
    EXPECT_EQ(x->ReadDataAndStatus().second, evsehandler::StateOther);  // bridged

    // Each Connect probes with one read of two registers at address 1: slave 12 is 0C, 300 is 2C
    // (44) and 257 is 01, the low eight bits as SlaveId gives them.
    EXPECT_TRUE(evse("12", "APP2")->Connect().isNone());
    EXPECT_TRUE(evse("300")->Connect().isNone());
    EXPECT_TRUE(evse("257")->Connect().isNone());
    ASSERT_TRUE(line.awaitExchanges(3));
    EXPECT_EQ(requests(), (std::vector<std::string>{":0C0300010002EE\r\n", ":2C0300010002CE\r\n",
                                                    ":010300010002F9\r\n"}));
}

TEST_F(WallboxTest, ProbeAnsweredAtTheSecondReadConnectsAndChoosesFromThatAnswer) {
    line.addWallbox(box(1));
    // One unanswered read: the probe's first read times out, its retry is answered.
    line.injectFault(1, ablsim::Fault::NoAnswer);
    auto e = evse("1");
    EXPECT_TRUE(e->Connect().isNone());
    EXPECT_EQ(e->GetMeasSupported(), true);
    // No third read of the identification: the probe's answer chose the handler.
    ASSERT_TRUE(line.awaitExchanges(2));
    EXPECT_EQ(requests(), (std::vector<std::string>(2, ":010300010002F9\r\n")));
}

TEST_F(WallboxTest, ManufacturerDataAndTheHandlerFollowTheIdentification) {
    auto measuring = box(1);
    measuring.serial = std::string(
        "2W\x01"
        "212345678A\x80",
        14);
    line.addWallbox(measuring);
    auto unused = box(2, false);
    unused.hardwareCode = 3;
    unused.firmware = 0x23;
    line.addWallbox(unused);
    auto plain = box(3);
    plain.serial = "";
    plain.hardwareCode = 1;
    line.addWallbox(plain);

    auto e1 = evse("1");
    ASSERT_TRUE(e1->Connect().isNone());
    auto d = e1->GetDetails();
    ASSERT_TRUE(d) << d.error().message();
    // The simulated serial's 0x01 and 0x80 bytes come back as '?'.
    EXPECT_EQ(*d, (evsehandler::Details{"2W?212345678A?", "", "V02.03", "PCBA 170725"}));
    EXPECT_EQ(e1->GetMeasSupported(), true);
    EXPECT_FALSE(e1->PauseState());
    EXPECT_EQ(e1->NumberOfPhases(), 3);

    auto e3 = evse("3");
    ASSERT_TRUE(e3->Connect().isNone());
    // An empty simulated serial reads as "-".
    EXPECT_EQ(e3->GetDetails()->Serial, "-");
    EXPECT_EQ(e3->GetDetails()->Hardware, "PCBA 160307");

    StderrCapture log;
    auto e2 = evse("2");
    // The unused code connects, without measurement, paused and on one phase; GetDetails fails,
    // and that error is logged exactly once.
    ASSERT_TRUE(e2->Connect().isNone());
    EXPECT_EQ(e2->GetMeasSupported(), false);
    EXPECT_TRUE(e2->PauseState());
    EXPECT_EQ(e2->NumberOfPhases(), 1);
    auto bad = e2->GetDetails();
    EXPECT_EQ(bad.error().message(), "Unused hardware code from abl");
    EXPECT_EQ(e2->StateByte(), ablevses::StatusNoCommunication);
    EXPECT_EQ(log.countLine("Unused hardware code from abl"), 1u);
}

TEST_F(WallboxTest, WallboxThatMissedItsProbeGetsItsHandlerWhenItAnswers) {
    line.addWallbox(box(1, false));
    line.withWallbox(1, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(1)); });
    line.injectFault(1, ablsim::Fault::NoAnswer, 2);
    auto e = evse("1");
    // Both probe reads time out, so Connect fails and the record has no handler: no communication
    // and unknown measurement support.
    EXPECT_EQ(e->Connect().message(), "serial: timeout");
    EXPECT_EQ(e->StateByte(), ablevses::StatusNoCommunication);
    EXPECT_EQ(e->GetMeasSupported(), std::nullopt);
    EXPECT_EQ(e->GetState(), evsehandler::StateNoCommunication);
    EXPECT_FALSE(e->ApplySavedControlValues(100, 60));  // kept for the handler

    // The first poll that gets an answer probes once more and takes the
    // handler, with the saved values; the wallbox is no longer paused by
    // every setpoint.
    auto [values, state] = e->ReadDataAndStatus();
    EXPECT_EQ(state, evsehandler::StateConnected);
    EXPECT_EQ(e->GetMeasSupported(), false);
    ASSERT_TRUE(e->LastControlValue().has_value());
    EXPECT_EQ(e->LastControlValue()->Get(), 100u);
    EXPECT_EQ(e->IMinValue()->Get(), 60u);
    EXPECT_TRUE(e->ApplySavedControlValues(100, 60));
    EXPECT_EQ(values.EvseHwImax, 16000u);
    EXPECT_EQ(e->NumberOfPhases(), 1);
    const auto from = exchangeCount();
    // Leaving the pause writes 0x0008 first, then duty 100, which is 6000 mA / 60.
    ASSERT_TRUE(e->SetCurrentSetpoint(16000, 16000, 16000, true, true, true).isNone());
    // The saved start current starts the ramp: 6000 mA.
    EXPECT_EQ(awaitWrites(from, 2), (std::vector<Write>{{1, 0x0008, 0x0011}, {1, 0x0014, 100}}));
    EXPECT_FALSE(e->PauseState());
}

TEST_F(WallboxTest, RegisterAccessWithoutRS485LockFails) {
    line.addWallbox(box(1));
    EVSEConfig cfg;
    cfg.SlaveAddr = "1";
    cfg.ModbusInterface = "APP1";
    Environment env;
    env.clock = &clock;
    env.turnUp = turnUp;
    // Without the RS485 lock every bus operation fails before touching the line.
    auto e = NewEVSEWith(cfg, nullptr, env);
    EXPECT_EQ(e->Connect().message(), kRS485MutexNil);
    EXPECT_EQ(e->GetDetails().error().message(), kRS485MutexNil);
    EXPECT_EQ(exchangeCount(), 0u);
}

TEST_F(WallboxTest, UpdateChangesLabelWithoutBusAndReconnectsOnlyToAWallboxThatAnswers) {
    line.addWallbox(box(1));
    line.addWallbox(box(2));
    auto e = evse("1");
    ASSERT_TRUE(e->Connect().isNone());
    const auto before = exchangeCount();

    EVSEConfig cfg = e->GetConfig();
    cfg.Label = "garage";
    cfg.UUID = "other";
    cfg.IP = "10.0.0.1";
    clock.setWall(kor::WallTime(std::chrono::seconds(1'750'000'000)));
    // Update takes the label and stamps LastChange from the fake wall clock but keeps the UUID and
    // leaves IP empty, all without a bus exchange.
    EXPECT_TRUE(e->Update(cfg).isNone());
    EXPECT_EQ(exchangeCount(), before);
    auto now = e->GetConfig();
    EXPECT_EQ(now.Label, "garage");
    EXPECT_EQ(now.UUID, "uuid-1");
    EXPECT_EQ(now.IP, "");
    EXPECT_EQ(now.LastChange.Seconds, 1'750'000'000);

    cfg.SlaveAddr = "9";  // nobody answers
    // An address that does not answer fails the update and keeps the old configuration.
    EXPECT_EQ(e->Update(cfg).message(), "serial: timeout");
    EXPECT_EQ(e->GetConfig().SlaveAddr, "1");
    auto n = exchangeCount();
    EXPECT_EQ(e->ReadDataAndStatus().second, evsehandler::StateNoVehicle);
    // A read of five registers from 0x2E, still by slave 01.
    EXPECT_EQ(awaitLastRequest(n + 1), ":0103002E0005C9\r\n");  // still slave 1

    cfg.SlaveAddr = "2";
    cfg.ModbusInterface = "APP2";
    // The same simulated line also appears as APP2, so the changed interface finds it.
    ASSERT_TRUE(line.link(root() / "dev/ttyAPP2").isNone());
    EXPECT_TRUE(e->Update(cfg).isNone());
    EXPECT_EQ(e->GetConfig().SlaveAddr, "2");
    EXPECT_EQ(e->GetConfig().ModbusInterface, "APP2");
    n = exchangeCount();
    e->ReadDataAndStatus();
    EXPECT_EQ(awaitLastRequest(n + 1).substr(0, 3), ":02");
}

TEST_F(WallboxTest, ClosedWallboxIsNoLongerWrittenToAndCloseTwiceIsHarmless) {
    line.addWallbox(box(1));
    auto e = evse("1");
    ASSERT_TRUE(e->Connect().isNone());
    e->Close();
    e->Close();
    // Close dropped the client, so neither setpoint nor Connect reaches the line.
    const auto before = exchangeCount();
    EXPECT_EQ(e->SetCurrentSetpoint(10000, 10000, 10000, true, true, true).message(),
              kModbusClientNil);
    EXPECT_FALSE(e->PauseState());
    EXPECT_EQ(e->Connect().message(), kModbusClientNil);
    EXPECT_EQ(exchangeCount(), before);
}

// --- Poll -------------------------------------------------------------------

TEST_F(WallboxTest, PollRotatesTheCurrentsByTheSlaveAddress) {
    struct Case {
        std::uint8_t slave;
        std::array<std::uint64_t, 3> want;  // mA on L1, L2, L3
    };
    // A one-phase vehicle's current lands on the phase the slave address rotates it to: slave 3 on
    // L3, 4 on L1, 5 on L2.
    const Case cases[] = {{3, {0, 0, 16000}}, {4, {16000, 0, 0}}, {5, {0, 16000, 0}}};
    for (const auto& c : cases) {
        line.addWallbox(box(c.slave));
        line.withWallbox(c.slave, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(1)); });
        auto e = evse(std::to_string(c.slave));
        ASSERT_TRUE(e->Connect().isNone());
        ASSERT_TRUE(e->SetCurrentSetpoint(20000, 20000, 20000, true, true, true).isNone());
        auto [v, state] = e->ReadDataAndStatus();
        EXPECT_EQ(state, evsehandler::StateCharging);
        EXPECT_EQ((std::array{v.CurrentL1, v.CurrentL2, v.CurrentL3}), c.want) << int{c.slave};
        EXPECT_EQ(v.EvseHwImax, 32000u);
        EXPECT_EQ(v.EvseHwImaxDefault, 0u);
        EXPECT_EQ(v.StatusCode, 0);
    }
    // Each wallbox costs three exchanges, probe, one setpoint write and poll, so the ninth is
    // slave 5's poll.
    EXPECT_EQ(awaitLastRequest(9), ":0503002E0005C5\r\n");
}

TEST_F(WallboxTest, ThreeFailedReadsAreBridgedTheFourthReportsNoCommunication) {
    line.addWallbox(box(1));
    line.withWallbox(1, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(3)); });
    auto e = evse("1");
    ASSERT_TRUE(e->Connect().isNone());
    ASSERT_TRUE(e->SetCurrentSetpoint(10000, 10000, 10000, true, true, true).isNone());
    auto good = e->ReadDataAndStatus();
    ASSERT_EQ(good.second, evsehandler::StateCharging);
    ASSERT_EQ(good.first.CurrentL1, 9900u);  // duty 166: 9960 mA offered

    StderrCapture log;
    for (int round = 0; round < 2; ++round) {
        // Four faults per round: three reads repeat the last good values and state, the fourth
        // reports no communication with empty values. Round one gets no answers, round two short
        // payloads.
        line.injectFault(1, round == 0 ? ablsim::Fault::NoAnswer : ablsim::Fault::ShortPayload, 4);
        for (int i = 0; i < 3; ++i) {
            auto bridged = e->ReadDataAndStatus();
            EXPECT_EQ(bridged.second, evsehandler::StateCharging);
            EXPECT_EQ(bridged.first.CurrentL1, 9900u);
        }
        auto failed = e->ReadDataAndStatus();
        EXPECT_EQ(failed.second, evsehandler::StateNoCommunication);
        EXPECT_EQ(failed.first, evsehandler::Values{});
        EXPECT_EQ(e->GetState(), evsehandler::StateNoCommunication);
        // One good read resets the count.
        EXPECT_EQ(e->ReadDataAndStatus().second, evsehandler::StateCharging);
    }
    // Only the bridged reads log, three per round.
    EXPECT_EQ(log.countPrefix("Skipping error reading currents from evse wb1. Error: "), 6u);
}

TEST_F(WallboxTest, SessionEnergyAndDurationFollowTheMeasuredTime) {
    meter->setVoltages(230000, 230000, 230000);
    line.addWallbox(box(1));
    line.withWallbox(1, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(1, true)); });
    auto e = evse("1");
    ASSERT_TRUE(e->Connect().isNone());
    ASSERT_TRUE(e->SetCurrentSetpoint(20000, 20000, 20000, true, true, true).isNone());
    ASSERT_EQ(e->ReadDataAndStatus().second, evsehandler::StateConnected);  // B2: session starts
    line.withWallbox(1, [&](ablsim::Wallbox& w) { w.setPaused(false); });

    evsehandler::Values v;
    // 3600 polls one fake second apart at 3496000 mW add 3496000 × 3600 / 3600 = 3496000 of
    // session energy.
    for (int i = 0; i < 3600; ++i) {
        clock.advance(1s);
        v = e->ReadDataAndStatus().first;
    }
    EXPECT_EQ(v.ActivePower, 3496000u);
    EXPECT_EQ(v.SessionEnergy, 3496000u);
    EXPECT_EQ(v.SessionDuration, 3600);

    // A failed poll neither ends nor extends the session; polls 2 s apart
    // count 2 s of energy each.
    line.injectFault(1, ablsim::Fault::NoAnswer, 4);
    // The first three failed polls are bridged, the fourth fails and adds no energy; duration
    // still counts all five seconds.
    for (int i = 0; i < 4; ++i) {
        clock.advance(1s);
        e->ReadDataAndStatus();
    }
    clock.advance(1s);
    v = e->ReadDataAndStatus().first;
    EXPECT_EQ(v.SessionDuration, 3605);
    EXPECT_EQ(v.SessionEnergy, 3496000u + 3496000u * 4 / 3600);  // 3 bridged polls and this one
    clock.advance(2s);
    v = e->ReadDataAndStatus().first;
    // Two seconds since the last poll add 2 × 3496000 / 3600.
    EXPECT_EQ(v.SessionEnergy, 3496000u + 3496000u * 6 / 3600);

    line.withWallbox(1, [&](ablsim::Wallbox& w) { w.unplug(); });
    clock.advance(1s);
    // Unplugging ends the session and clears both counters.
    auto [gone, state] = e->ReadDataAndStatus();
    EXPECT_EQ(state, evsehandler::StateNoVehicle);
    EXPECT_EQ(gone.SessionEnergy, 0u);
    EXPECT_EQ(gone.SessionDuration, 0);
}

TEST_F(WallboxTest, OutOfRangeVoltagesSaturateThePowerWithOneWarning) {
    line.addWallbox(box(1));
    line.withWallbox(1, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(3)); });
    auto e = evse("1");
    ASSERT_TRUE(e->Connect().isNone());
    ASSERT_TRUE(e->SetCurrentSetpoint(16000, 16000, 16000, true, true, true).isNone());
    meter->setVoltages(~0ULL, 230000, 230000);
    kor::log::InitLogger("warning", true);
    StderrCapture log;
    // Three saturated polls report the limit, yet the warning is logged once.
    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        EXPECT_EQ(e->ReadDataAndStatus().first.ActivePower, 429496729u);
    }
    meter->setVoltages(230000, 230000, 230000);
    clock.advance(1s);
    // 15.9 A on three phases, summed in single precision.
    EXPECT_EQ(e->ReadDataAndStatus().first.ActivePower, 10422449u);
    kor::log::InitLogger("error", true);
    EXPECT_EQ(log.countLine("Active power of evse wb1 out of range, limited to 429496729 mW"), 1u);
}

TEST_F(WallboxTest, LateAnswerOfOneWallboxIsNeverTakenForAnother) {
    line.addWallbox(box(1));
    line.withWallbox(1, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(3)); });
    line.addWallbox(box(2));  // no vehicle
    auto e1 = evse("1");
    auto e2 = evse("2");
    ASSERT_TRUE(e1->Connect().isNone());
    ASSERT_TRUE(e2->Connect().isNone());
    ASSERT_TRUE(e1->SetCurrentSetpoint(16000, 16000, 16000, true, true, true).isNone());
    ASSERT_EQ(e1->ReadDataAndStatus().second, evsehandler::StateCharging);
    ASSERT_EQ(e2->ReadDataAndStatus().second, evsehandler::StateNoVehicle);

    // Slave 1 answers 150 ms late, past the read time-out; whether the late frame lands during
    // e2's polls or has already been recorded, e2 must never take it for its own.
    for (bool waitForLateAnswer : {false, true}) {
        line.injectFault(1, ablsim::Fault::LateAnswer);
        const auto n = exchangeCount();
        EXPECT_EQ(e1->ReadDataAndStatus().second, evsehandler::StateCharging);  // bridged
        if (waitForLateAnswer) {
            ASSERT_TRUE(line.awaitExchanges(n + 1));
        }
        for (int i = 0; i < 2; ++i) {
            auto [v, state] = e2->ReadDataAndStatus();
            EXPECT_EQ(state, evsehandler::StateNoVehicle);
            EXPECT_EQ(v.CurrentL1, 0u);
        }
        // e1 reads normally again after the late answer.
        auto [v1, s1] = e1->ReadDataAndStatus();
        EXPECT_EQ(s1, evsehandler::StateCharging);
        EXPECT_EQ(v1.CurrentL1, 15900u);
    }
}

TEST_F(WallboxTest, StateOverrideReplacesOnlyConnectedAndChargingStates) {
    line.addWallbox(box(1));
    line.withWallbox(1, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(3)); });
    auto e = evse("1");
    ASSERT_TRUE(e->Connect().isNone());
    ASSERT_TRUE(e->SetCurrentSetpoint(16000, 16000, 16000, true, true, true).isNone());
    e->SetStateOverride(true, evsehandler::StatePaused);
    EXPECT_EQ(e->ReadDataAndStatus().second, evsehandler::StatePaused);
    EXPECT_EQ(e->GetState(), evsehandler::StatePaused);
    line.withWallbox(1, [&](ablsim::Wallbox& w) { w.unplug(); });
    // The override does not hide an unplugged vehicle; after replugging it applies again.
    EXPECT_EQ(e->ReadDataAndStatus().second, evsehandler::StateNoVehicle);
    line.withWallbox(1, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(3)); });
    EXPECT_EQ(e->ReadDataAndStatus().second, evsehandler::StatePaused);
    e->SetStateOverride(false, evsehandler::StatePaused);
    EXPECT_EQ(e->ReadDataAndStatus().second, evsehandler::StateCharging);
    // An out-of-range state from the bus is reported as it was set.
    e->SetStateOverride(true, evsehandler::StateFromBus(0xFFFFFFFFULL));
    EXPECT_EQ(e->GetState(), -1);
}

// --- Setpoints --------------------------------------------------------------

TEST_F(WallboxTest, SetpointsWriteDutiesAndPauseAndResumeOnce) {
    line.addWallbox(box(1));
    auto e = evse("1");
    ASSERT_TRUE(e->Connect().isNone());
    kor::log::InitLogger("warning", true);
    StderrCapture log;
    struct Step {
        std::array<std::uint64_t, 3> ma;
        std::array<bool, 3> on;
        std::vector<Write> want;
    };
    const std::array<bool, 3> all{true, true, true};
    // Each step gives per-phase mA, the enabled phases and the expected writes. The duty is the
    // lowest enabled setpoint / 60, rounded down: 13000 gives 216. Below 4800 mA the wallbox
    // pauses once (0x0008 = 0, then duty 1000) and a rise resumes it (0x0008 = 0x0011, then the
    // duty); a repeated pause only rewrites 1000, all phases off write nothing, and duties are
    // capped at 999.
    const Step steps[] = {
        {{16000, 10000, 13000}, {true, false, true}, {{1, 0x14, 216}}},
        {{4800, 4800, 4800}, all, {{1, 0x14, 80}}},
        {{4799, 4799, 4799}, all, {{1, 0x08, 0x0000}, {1, 0x14, 1000}}},
        {{0, 0, 0}, all, {{1, 0x14, 1000}}},
        {{16000, 16000, 16000}, all, {{1, 0x08, 0x0011}, {1, 0x14, 266}}},
        {{0, 0, 0}, {false, false, false}, {}},
        {{60000, 60000, 60000}, all, {{1, 0x14, 999}}},  // never "no current"
        {{3600000, 3600000, 3600000}, all, {{1, 0x14, 999}}},
        {{3600060, 3600060, 3600060}, all, {{1, 0x14, 999}}},
        {{~0ULL, ~0ULL, 7000}, {true, true, false}, {{1, 0x14, 999}}},
    };
    for (const auto& s : steps) {
        const auto from = exchangeCount();
        EXPECT_TRUE(
            e->SetCurrentSetpoint(s.ma[0], s.ma[1], s.ma[2], s.on[0], s.on[1], s.on[2]).isNone());
        EXPECT_EQ(awaitWrites(from, s.want.size()), s.want) << s.ma[0];
    }
    EXPECT_FALSE(e->PauseState());
    // The four steps from 60000 mA up hit the cap, each with one warning.
    EXPECT_EQ(log.countPrefix("Setpoint of evse wb1: "), 4u);
    EXPECT_EQ(log.countLine("Setpoint of evse wb1: 18446744073709551615 mA is beyond the current "
                            "limit register, limited to duty 999"),
              1u);
    kor::log::InitLogger("error", true);
    // The first frame in full: 13000 mA is duty 216 (0x00D8).
    EXPECT_EQ(requests()[1], ":0110001400010200D800\r\n");
}

TEST_F(WallboxTest, FailedTransitionWriteKeepsThePauseFlagAndIsRetried) {
    line.addWallbox(box(1));
    auto e = evse("1");
    ASSERT_TRUE(e->Connect().isNone());
    StderrCapture log;

    // Modbus reports an exception with the function's high bit set, so function 144 (0x90) is the
    // failed 0x10 write.
    line.injectFault(1, ablsim::Fault::Exception);  // the 0x0008 write
    auto from = exchangeCount();
    EXPECT_EQ(e->SetCurrentSetpoint(0, 0, 0, true, true, true).message(),
              "modbus: exception '4' (server device failure), function '144'");
    // The failed pause leaves the flag clear although the duty 1000 write went out, so the same
    // setpoint repeats both writes and then sets the flag.
    EXPECT_FALSE(e->PauseState());
    EXPECT_EQ(awaitWrites(from, 2), (std::vector<Write>{{1, 0x08, 0}, {1, 0x14, 1000}}));
    EXPECT_EQ(log.countLine("Setting the current of evse wb1 failed: modbus: exception '4' "
                            "(server device failure), function '144'"),
              1u);
    from = exchangeCount();
    EXPECT_TRUE(e->SetCurrentSetpoint(0, 0, 0, true, true, true).isNone());
    EXPECT_TRUE(e->PauseState());
    EXPECT_EQ(awaitWrites(from, 2), (std::vector<Write>{{1, 0x08, 0}, {1, 0x14, 1000}}));

    line.injectFault(1, ablsim::Fault::Exception);
    from = exchangeCount();
    // Likewise a failed resume keeps the flag set, and the retry repeats both writes.
    EXPECT_FALSE(e->SetCurrentSetpoint(16000, 16000, 16000, true, true, true).isNone());
    EXPECT_TRUE(e->PauseState());
    EXPECT_EQ(awaitWrites(from, 2), (std::vector<Write>{{1, 0x08, 0x11}, {1, 0x14, 266}}));
    from = exchangeCount();
    EXPECT_TRUE(e->SetCurrentSetpoint(16000, 16000, 16000, true, true, true).isNone());
    EXPECT_FALSE(e->PauseState());
    EXPECT_EQ(awaitWrites(from, 2), (std::vector<Write>{{1, 0x08, 0x11}, {1, 0x14, 266}}));

    // A failed current write is returned and logged (twice when pausing).
    line.injectFault(1, ablsim::Fault::NoAnswer, 2);
    EXPECT_EQ(e->SetCurrentSetpoint(1000, 1000, 1000, true, true, true).message(),
              "serial: timeout");
    EXPECT_EQ(log.countLine("Setting the current of evse wb1 failed: serial: timeout"), 2u);
}

// --- Turn-up ramp -----------------------------------------------------------

TEST_F(WallboxTest, TwoWallboxesWithoutMeasurementRampInTurnFromSevenToSixteenAmps) {
    // Two one-phase vehicles, paused at first, on wallboxes without measurement.
    for (std::uint8_t id : {1, 2}) {
        line.addWallbox(box(id, false));
        line.withWallbox(id, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(1, true)); });
    }
    auto e1 = evse("1");
    auto e2 = evse("2");
    for (auto& e : {e1, e2}) {
        ASSERT_TRUE(e->Connect().isNone());
        ASSERT_TRUE(e->IMinValue());
        e->IMinValue()->Set(60);
        ASSERT_TRUE(e->SetCurrentSetpoint(16000, 16000, 16000, true, true, true).isNone());
    }
    EXPECT_EQ(simDuty(1), 100);  // the start current, 6000 mA
    // Two writes per wallbox for the start current.
    ASSERT_EQ(awaitWrites(0, 4).size(), 4u);
    const auto start = exchangeCount();

    // The vehicles begin to draw 5 s apart.
    auto beginsToDraw = [&](std::uint8_t id, Evse& e) {
        ASSERT_EQ(e.ReadDataAndStatus().second, evsehandler::StateConnected);  // B2
        line.withWallbox(id, [&](ablsim::Wallbox& w) { w.setPaused(false); });
        auto [v, state] = e.ReadDataAndStatus();
        ASSERT_EQ(state, evsehandler::StateCharging);
        // Without measurement the control value is reported as the current, on L1 only.
        EXPECT_EQ(v.CurrentL1, 6000u);
        EXPECT_EQ(v.CurrentL2, 0u);
    };
    beginsToDraw(1, *e1);
    clock.advance(5s);
    beginsToDraw(2, *e2);

    auto rampWrites = [&] {
        awaitWrites(start, 20);
        std::vector<Write> w;
        for (const auto& x : writes(start)) {
            if (x.address == 0x14) {
                w.push_back(x);
            }
        }
        return w;
    };
    // 5 s at a time until both reach 16000 mA: ticks at 60 (the first
    // wallbox's immediate step), 70 (the second one's first), then every 5 s
    // until the first one is done at 155, then at 165.
    clock.advance(50s);
    // After each 5 s advance, t is the seconds since the first wallbox began to draw. At t = 65
    // the wait is for both wallboxes to be ramp members instead of for a tick; at t = 160 no tick
    // is awaited.
    for (int t = 60; t <= 165; t += 5) {
        const auto ticks = turnUp->status().ticks;
        clock.advance(5s);
        if (t == 65) {
            ASSERT_TRUE(waitFor([&] { return turnUp->status().members == 2; }));
        } else if (t != 160) {
            ASSERT_TRUE(waitFor([&] { return turnUp->status().ticks > ticks; })) << t;
        }
        if (t == 100) {
            EXPECT_EQ(e1->ReadDataAndStatus().first.CurrentL1, 10000u);
        }
    }
    // Steps of 1000 mA from 7000 to 16000, as duty mA / 60 rounded down from 116 to 266,
    // alternating between the wallboxes.
    const std::vector<Write> want = {
        {1, 0x14, 116}, {2, 0x14, 116}, {1, 0x14, 133}, {2, 0x14, 133}, {1, 0x14, 150},
        {2, 0x14, 150}, {1, 0x14, 166}, {2, 0x14, 166}, {1, 0x14, 183}, {2, 0x14, 183},
        {1, 0x14, 200}, {2, 0x14, 200}, {1, 0x14, 216}, {2, 0x14, 216}, {1, 0x14, 233},
        {2, 0x14, 233}, {1, 0x14, 250}, {2, 0x14, 250}, {1, 0x14, 266}, {2, 0x14, 266}};
    EXPECT_EQ(rampWrites(), want);
    EXPECT_EQ(turnUp->status().members, 0u);
    EXPECT_EQ(simDuty(2), 266);
    auto [v, state] = e2->ReadDataAndStatus();
    EXPECT_EQ(v.CurrentL1, 16000u);
    EXPECT_EQ(v.EvseHwImax, 16000u);
    EXPECT_EQ(v.EvseHwImaxDefault, 16000u);
}

TEST_F(WallboxTest, ClosedWallboxLeavesTheRampAndItsStartTimerNeverFires) {
    for (std::uint8_t id : {1, 2}) {
        line.addWallbox(box(id, false));
        line.withWallbox(id, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(1, true)); });
    }
    auto e1 = evse("1");
    auto e2 = evse("2");
    for (auto& e : {e1, e2}) {
        ASSERT_TRUE(e->Connect().isNone());
        e->IMinValue()->Set(60);
        ASSERT_TRUE(e->SetCurrentSetpoint(16000, 16000, 16000, true, true, true).isNone());
        e->ReadDataAndStatus();
    }
    for (std::uint8_t id : {1, 2}) {
        line.withWallbox(id, [&](ablsim::Wallbox& w) { w.setPaused(false); });
    }
    e1->ReadDataAndStatus();
    clock.advance(60s);
    // The first wallbox has taken its first ramp step, 7000 mA.
    ASSERT_TRUE(waitFor([&] { return simDuty(1) == 116; }));
    e2->ReadDataAndStatus();  // e2's start timer runs to t=120
    e1->Close();
    e2->Close();
    const auto before = exchangeCount();
    // Ten 10 s advances run past e2's start timer; ticks still come, but nothing reaches the line
    // and the ramp stays empty.
    for (int i = 0; i < 10; ++i) {
        const auto ticks = turnUp->status().ticks;
        clock.advance(10s);
        ASSERT_TRUE(waitFor([&] { return turnUp->status().ticks > ticks; }));
    }
    EXPECT_EQ(exchangeCount(), before);
    EXPECT_EQ(turnUp->status().members, 0u);
}

// --- Overload-protection settings and phases --------------------------------

class SettingsTest : public WallboxTest {
protected:
    void SetUp() override {
        WallboxTest::SetUp();
        client = kor::mqtt::NewClient(broker.host(), broker.port(), "evse-abl-test");
        ASSERT_TRUE(client);
        // Three-phase grid with 16 A fuses, published before the handler exists; the wait below
        // confirms it arrived.
        publish(R"({"grid_type":3,"main_fuse":[16000,16000,16000]})");
        settings = emobilityconfig::NewEmobilityConfigHandler(*client);
        ASSERT_TRUE(waitFor([&] { return settings->GetOverloadProtectionConfig().GridType == 3; }));
    }
    void TearDown() override {
        // The handler goes before the client it was built on.
        settings.reset();
        client->Close();
    }
    void publish(const std::string& json) {
        ASSERT_TRUE(
            client
                ->PublishRaw(emobilityconfig::kOverloadProtectionTopic, 1, true,
                             {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()})
                .isNone());
    }

    kor::testsupport::MosquittoBroker broker;
    std::unique_ptr<kor::mqtt::Client> client;
    std::shared_ptr<emobilityconfig::Handler> settings;
};

TEST_F(SettingsTest, GridTypeInstallationAndMeasurementDecideThePhasesAndTheRotation) {
    line.addWallbox(box(3));
    line.addWallbox(box(6, false));
    // Slave 3, measuring, counts three phases and gets its rotation before Connect.
    auto e = evse("3", "APP1", settings);
    EXPECT_EQ(e->NumberOfPhases(), 3);
    EXPECT_EQ(e->GetConfig().PhaseRotation, (PhaseMapping{1, 2, 0}));
    ASSERT_TRUE(e->Connect().isNone());
    auto plain = evse("6", "APP1", settings);
    ASSERT_TRUE(plain->Connect().isNone());
    // Without measurement and with no installation set, the wallbox counts one phase, unrotated.
    EXPECT_EQ(plain->NumberOfPhases(), 1);
    EXPECT_EQ(plain->GetConfig().PhaseRotation, (PhaseMapping{0, 1, 2}));

    publish(R"({"grid_type":1})");
    ASSERT_TRUE(waitFor([&] { return e->NumberOfPhases() == 1; }));
    EXPECT_EQ(e->GetConfig().PhaseRotation, (PhaseMapping{0, 1, 2}));

    StderrCapture log;
    publish(R"({"grid_type":2})");
    // Grid type 2 is logged as unsupported and the phase count stays as it was.
    ASSERT_TRUE(log.waitPrefix("Overload protection: number of phases (2) not supported", 2));
    EXPECT_EQ(e->NumberOfPhases(), 1);

    publish(R"({"grid_type":3})");
    ASSERT_TRUE(waitFor([&] { return e->NumberOfPhases() == 3; }));
    EXPECT_EQ(e->GetConfig().PhaseRotation, (PhaseMapping{1, 2, 0}));
    EXPECT_EQ(plain->NumberOfPhases(), 1);  // no measurement and no installation

    // A one-phase installation keeps one phase on a three-phase grid.
    e->SetNumberOfPhases(1);
    EXPECT_EQ(e->NumberOfPhases(), 1);
    EXPECT_EQ(e->GetConfig().PhaseRotation, (PhaseMapping{0, 1, 2}));
    e->SetNumberOfPhases(3);
    EXPECT_EQ(e->GetConfig().PhaseRotation, (PhaseMapping{1, 2, 0}));

    // After Close the settings no longer reach the wallbox.
    e->Close();
    // A second receiver proves the new grid type was delivered while the closed record kept three
    // phases.
    auto witness = std::make_shared<emobilityconfig::OverloadProtectionMailbox>();
    settings->RegisterOverloadProtection(witness);
    publish(R"({"grid_type":1})");
    std::optional<kor::evse::types::OverloadProtection> seen;
    ASSERT_TRUE(waitFor([&] {
        seen = witness->TryTake();
        return seen.has_value();
    }));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->GridType, 1);
    EXPECT_EQ(e->NumberOfPhases(), 3);
    settings->UnregisterOverloadProtection(witness);
}

// A wallbox without measurement reports its control value as the current:
// on all three phases (rotated by its slave address) when it is installed on
// three phases of a three-phase grid, so that a three-phase car's load on L2
// and L3 is seen; on L1 alone otherwise.
TEST_F(SettingsTest, WallboxWithoutMeasurementReportsOnThePhasesItIsInstalledOn) {
    line.addWallbox(box(5, false));
    line.withWallbox(5, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(3, true)); });
    auto e = evse("5", "APP1", settings);
    ASSERT_TRUE(e->Connect().isNone());
    ASSERT_TRUE(e->SetCurrentSetpoint(10000, 10000, 10000, true, true, true).isNone());
    ASSERT_EQ(e->ReadDataAndStatus().second, evsehandler::StateConnected);  // B2
    line.withWallbox(5, [&](ablsim::Wallbox& w) { w.setPaused(false); });   // B2 -> C2

    using Reported = std::array<std::uint64_t, 3>;
    auto reported = [&] {
        auto [v, state] = e->ReadDataAndStatus();
        EXPECT_EQ(state, evsehandler::StateCharging);
        return Reported{v.CurrentL1, v.CurrentL2, v.CurrentL3};
    };
    const Reported onL1{10000, 0, 0};
    const Reported onAll{10000, 10000, 10000};
    EXPECT_EQ(reported(), onL1);  // no installation: it cannot tell

    e->SetNumberOfPhases(3);
    EXPECT_EQ(e->NumberOfPhases(), 3);
    EXPECT_EQ(e->GetConfig().PhaseRotation, (PhaseMapping{2, 0, 1}));
    EXPECT_EQ(reported(), onAll);

    publish(R"({"grid_type":1})");
    ASSERT_TRUE(waitFor([&] { return e->NumberOfPhases() == 1; }));
    EXPECT_EQ(e->GetConfig().PhaseRotation, (PhaseMapping{0, 1, 2}));
    EXPECT_EQ(reported(), onL1);

    publish(R"({"grid_type":3})");
    ASSERT_TRUE(waitFor([&] { return e->NumberOfPhases() == 3; }));
    EXPECT_EQ(e->GetConfig().PhaseRotation, (PhaseMapping{2, 0, 1}));
    EXPECT_EQ(reported(), onAll);

    e->SetNumberOfPhases(1);
    EXPECT_EQ(reported(), onL1);
}

// The settings listener, with a change of the grid type that arrives right
// after a wallbox record has read the current one.
class ChangeAfterRead final : public emobilityconfig::Handler {
public:
    ChangeAfterRead(std::shared_ptr<emobilityconfig::Handler> real, std::function<void()> change)
        : real_(std::move(real)), change_(std::move(change)) {}

    kor::evse::types::ChargeMode GetChargeModeConfig() const override {
        return real_->GetChargeModeConfig();
    }
    // Returns the value read before the change, then runs the change once; std::exchange empties
    // change_, so later calls only forward.
    kor::evse::types::OverloadProtection GetOverloadProtectionConfig() const override {
        auto current = real_->GetOverloadProtectionConfig();
        if (auto change = std::exchange(change_, nullptr)) change();
        return current;
    }
    void RegisterChargeMode(std::shared_ptr<emobilityconfig::ChargeModeReceiver> r) override {
        real_->RegisterChargeMode(std::move(r));
    }
    void RegisterOverloadProtection(
        std::shared_ptr<emobilityconfig::OverloadProtectionReceiver> r) override {
        real_->RegisterOverloadProtection(std::move(r));
    }
    void UnregisterChargeMode(
        const std::shared_ptr<emobilityconfig::ChargeModeReceiver>& r) override {
        real_->UnregisterChargeMode(r);
    }
    void UnregisterOverloadProtection(
        const std::shared_ptr<emobilityconfig::OverloadProtectionReceiver>& r) override {
        real_->UnregisterOverloadProtection(r);
    }

private:
    std::shared_ptr<emobilityconfig::Handler> real_;
    // Mutable because the const getter clears it.
    mutable std::function<void()> change_;
};

TEST_F(SettingsTest, GridTypeChangedWhileTheRecordIsCreatedIsNotMissed) {
    line.addWallbox(box(3));
    auto changing = std::make_shared<ChangeAfterRead>(settings, [&] {
        // Handed to every receiver registered by now.
        auto witness = std::make_shared<emobilityconfig::OverloadProtectionMailbox>();
        settings->RegisterOverloadProtection(witness);
        publish(R"({"grid_type":1})");
        EXPECT_TRUE(waitFor([&] { return witness->TryTake().has_value(); }));
        settings->UnregisterOverloadProtection(witness);
    });
    // Creating the record reads the grid type and so triggers the change; the record starts at the
    // three phases it read and must still end at one.
    auto e = evse("3", "APP1", changing);
    EXPECT_EQ(e->NumberOfPhases(), 3);  // as read
    ASSERT_TRUE(e->Connect().isNone());
    EXPECT_TRUE(waitFor([&] { return e->NumberOfPhases() == 1; }));
    EXPECT_EQ(e->GetConfig().PhaseRotation, (PhaseMapping{0, 1, 2}));
}

TEST_F(SettingsTest, WallboxWithoutHandlerKeepsTheGridTypeForLater) {
    line.addWallbox(box(3));
    line.injectFault(3, ablsim::Fault::NoAnswer, 2);
    auto e = evse("3", "APP1", settings);
    StderrCapture log;
    EXPECT_FALSE(e->Connect().isNone());
    publish(R"({"grid_type":1})");
    // The line may come first from the grid type the record was registered
    // with: the new one has arrived once the record counts one phase.
    ASSERT_TRUE(log.waitPrefix("Get measurement wrapper functions is nil"));
    ASSERT_TRUE(waitFor([&] { return e->NumberOfPhases() == 1; }));
    e->ReadDataAndStatus();  // late handler, measuring: the grid keeps it at one phase
    EXPECT_EQ(e->GetMeasSupported(), true);
    EXPECT_EQ(e->NumberOfPhases(), 1);
}

// --- Concurrency --------------------------------------------------------------

TEST_F(WallboxTest, PollSetpointsUpdatesAndCloseRunConcurrentlyWithoutHarm) {
    for (std::uint8_t id : {1, 2}) {
        line.addWallbox(box(id, id == 2));
        line.withWallbox(id, [&](ablsim::Wallbox& w) { w.plugIn(vehicle(3)); });
    }
    auto e = evse("1");
    ASSERT_TRUE(e->Connect().isNone());
    e->IMinValue()->Set(60);
    std::atomic<bool> stop{false};
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
        while (!stop) {
            e->ReadDataAndStatus();
            clock.advance(1s);
        }
    });
    threads.emplace_back([&] {
        for (std::uint64_t i = 0; !stop; ++i) {
            // L1's setpoint cycles through 6000 to 17000 mA.
            e->SetCurrentSetpoint(6000 + (i % 12) * 1000, 16000, 16000, true, true, true);
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            e->SetStateOverride(true, evsehandler::StateProbing);
            e->GetState();
            e->SetNumberOfPhases(1);
            e->SetNumberOfPhases(3);
            e->GetDetails();
        }
    });
    // Meanwhile the main thread switches the slave address between 2 and 1 twenty times.
    for (int i = 0; i < 20; ++i) {
        EVSEConfig cfg = e->GetConfig();
        cfg.SlaveAddr = i % 2 == 0 ? "2" : "1";
        cfg.Label = "wb" + std::to_string(i);
        e->Update(cfg);
    }
    // Close comes before stop, so the workers also run against the closed record.
    e->Close();
    stop = true;
    // Destroying the jthreads joins them once their loops see stop.
    threads.clear();
    EXPECT_EQ(e->SetCurrentSetpoint(16000, 16000, 16000, true, true, true).message(),
              kModbusClientNil);
}

}  // namespace
