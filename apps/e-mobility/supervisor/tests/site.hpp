#pragma once

// A simulated site around the real controller components: a broker, the
// platform stand-in, one or two simulated EVSE drivers with vehicles that
// follow the setpoints their wallboxes last received, a house load and PV
// production per phase, and a smart meter that measures the sum. The
// configuration handler, the EVSE registry and the supervisor run as in the
// program, on a fake clock: each Second() publishes what the wallboxes and
// the meter measure, waits until the controller has taken it, and runs one
// control cycle.

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kor/dbus/service.hpp"
#include "kor/emobility/branding/branding.hpp"
#include "kor/emobility/config/config.hpp"
#include "kor/emobility/evse/registry.hpp"
#include "kor/emobility/supervisor/supervisor.hpp"
#include "kor/emobility/testing/simdriver.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::emobility::supervisor {

using namespace std::chrono_literals;
namespace st = ::kor::evse::evsehandler;

inline constexpr types::UsedPhases kThreePhases{false, true, true, true};
inline constexpr types::UsedPhases kL1Only{false, true, false, false};

struct Vehicle {
    std::string id;
    testing::SimDriver* driver = nullptr;
    uint64_t startAt = 6000;  // smallest offer it starts charging with
    uint64_t max = 16000;     // largest current it takes
    types::UsedPhases phases = kThreePhases;
    bool plugged = true;
    // A wallbox without current measurement: its driver reports the control
    // value as the current, on all three phases.
    bool reportsSetpoint = false;
    // The limits (minimum, maximum) its vehicle reports over the bus.
    std::optional<std::pair<int64_t, int64_t>> limits;

    // What the wallbox holds, from the driver's calls.
    testing::DriverCall setpoint;
    bool override = false;
    int64_t overrideState = 0;
    uint64_t amps = 0;           // what it draws now on each of its phases
    types::MeterReading draw;    // the same per phase
    types::MeterReading values;  // what the last values message said it drew
    std::deque<types::MeterReading> polls;
    uint64_t mark = 0;  // of the last values message

    uint64_t Offered() const {
        uint64_t low = UINT64_MAX;
        const bool on[3] = {setpoint.e1, setpoint.e2, setpoint.e3};
        const uint64_t c[3] = {setpoint.l1, setpoint.l2, setpoint.l3};
        for (int x = 0; x < 3; ++x) {
            if (on[x] && c[x] < low) low = c[x];
        }
        return low == UINT64_MAX ? 0 : low;
    }
};

// When readings are taken: all off, the wallboxes and the meter measure in
// the same instant before each cycle and vehicles follow at once.
struct SiteTiming {
    int valuesLate = 0;  // the driver's values show its polls this many seconds ago
    int meterLate = 0;   // the meter's records show the grid this many seconds ago
    uint64_t ramp = 0;   // mA per second a vehicle moves towards its offer; 0: at once
};

class Site : public ::testing::Test {
protected:
    testsupport::PlatformStandin platform;
    testsupport::MosquittoBroker broker;
    testing::SimDriver driver{broker.host(), broker.port()};
    testing::SimSmartMeter meter{broker.host(), broker.port()};
    testsupport::FakeClock clock;
    testsupport::TempDir dir{"kor-site"};

    std::unique_ptr<mqtt::Client> mqtt;
    std::unique_ptr<notification::Client> notifier;
    std::unique_ptr<dbus::Service> service;
    std::unique_ptr<branding::Handler> brandingHandler;
    std::unique_ptr<config::Handler> cfg;
    evse::NewChargingQueue queue{evse::kNewChargingQueueCapacity};
    std::unique_ptr<evse::Handler> evses;
    std::unique_ptr<Supervisor> sup;

    std::deque<Vehicle> vehicles;  // references stay valid
    types::MeterReading house;     // consumption per phase, mA
    types::MeterReading pv;        // production per phase, mA
    types::MeterReading grid;      // what the meter measured last, per phase (consumption)
    bool meterOn = true;
    SiteTiming timing;
    bool singlePhase = false;                  // every wallbox wired to L1 (set with grid type 1)
    std::vector<types::MeterReading> samples;  // what the grid carried each second
    std::deque<std::array<int64_t, 3>> meterPolls;
    uint64_t mark = 0;
    uint64_t cycles = 0;
    std::map<testing::SimDriver*, std::size_t> seenCalls;

    std::mutex linesMutex;
    std::vector<std::string> probingLines;

    // Starts the controller with a configuration file of this content (none:
    // no file, so the defaults).
    void Start(const std::string& configJson = "") {
        const auto file = dir / "config.json";
        if (!configJson.empty()) dir.write("config.json", configJson);
        mqtt = mqtt::NewClient(broker.host(), broker.port(), "e-mobility");
        ASSERT_TRUE(mqtt);
        auto n = notification::NewClient("e-mobility", clock);
        ASSERT_TRUE(n);
        notifier = std::move(n.value());
        auto s = dbus::NewService("com.vela_group.vela_kor.e_mobility1");
        ASSERT_TRUE(s) << s.error().message();
        service = std::move(s.value());
        brandingHandler = branding::NewHandler(branding::Flags{});
        cfg = config::NewHandler(file.string(), *notifier, *mqtt, *brandingHandler, clock);
        evses = std::make_unique<evse::Handler>(mqtt.get(), queue, clock, evse::DbusClients());
        Options o;
        o.probingLines = [this](std::string_view line) {
            std::lock_guard lock(linesMutex);
            probingLines.emplace_back(line);
        };
        sup =
            std::make_unique<Supervisor>(*mqtt, *cfg, *evses, queue, *service, *notifier, clock, o);
        ASSERT_FALSE(service->Serve());
    }

    void TearDown() override {
        driver.Release();
        if (evses) evses->Close();
        service.reset();
        sup.reset();
        evses.reset();
        cfg.reset();
        if (mqtt) mqtt->Close();
    }

    Vehicle& Plug(const std::string& id, uint64_t startAt = 6000, uint64_t max = 16000,
                  types::UsedPhases phases = kThreePhases, testing::SimDriver* d = nullptr) {
        Vehicle v;
        v.id = id;
        v.driver = d ? d : &driver;
        v.startAt = startAt;
        v.max = max;
        v.phases = phases;
        vehicles.push_back(v);
        return vehicles.back();
    }
    Vehicle& Car(const std::string& id) {
        for (Vehicle& v : vehicles) {
            if (v.id == id) return v;
        }
        throw std::runtime_error("no vehicle " + id);
    }

    // The drivers announce their EVSEs (one per vehicle); waits until the
    // registry knows them all.
    void Announce() {
        std::map<testing::SimDriver*, std::vector<std::string>> byDriver;
        for (const Vehicle& v : vehicles) byDriver[v.driver].push_back(v.id);
        for (auto& [d, ids] : byDriver) ASSERT_FALSE(d->Announce(ids));
        ASSERT_TRUE(testsupport::waitFor([&] {
            for (const Vehicle& v : vehicles) {
                auto e = evses->EVSEs().GetEVSE(v.id);
                if (!e || !e->HasClient()) return false;
            }
            return true;
        }));
    }

    int64_t ReportedState(const Vehicle& v, const types::MeterReading& draw) const {
        if (!v.plugged) return st::StateNoVehicle;
        if (v.override) return v.overrideState;
        return draw.L1 + draw.L2 + draw.L3 > 0 ? st::StateCharging : st::StateConnected;
    }

    // The entry n places before the newest (the oldest while there are
    // fewer); keeps no more than it needs.
    template <class T>
    static const T& late(std::deque<T>& history, int n) {
        while (history.size() > static_cast<std::size_t>(n) + 1) history.pop_front();
        return history.front();
    }

    // Applies the calls the drivers received since the last second.
    void TakeCalls() {
        std::map<testing::SimDriver*, bool> drivers;
        for (const Vehicle& v : vehicles) drivers[v.driver] = true;
        for (auto& [d, _] : drivers) {
            const auto calls = d->Calls();
            for (std::size_t i = seenCalls[d]; i < calls.size(); ++i) {
                for (Vehicle& v : vehicles) {
                    if (v.driver != d || v.id != calls[i].id) continue;
                    if (calls[i].method == "SetMaxChargingCurrent") {
                        v.setpoint = calls[i];
                    } else {
                        v.override = calls[i].override;
                        v.overrideState = static_cast<int64_t>(calls[i].state);
                    }
                }
            }
            seenCalls[d] = calls.size();
        }
    }

    // One second of the site and one control cycle.
    void Second() {
        TakeCalls();
        types::MeterReading ev;
        std::map<testing::SimDriver*, std::vector<std::pair<std::string, testing::EvseValues>>>
            values;
        for (Vehicle& v : vehicles) {
            const uint64_t offered = v.Offered();
            const uint64_t target =
                v.plugged && offered >= v.startAt ? std::min(offered, v.max) : 0;
            if (timing.ramp == 0 || !v.plugged) {
                v.amps = target;
            } else if (v.amps < target) {
                v.amps = std::min(target, v.amps + timing.ramp);
            } else {
                v.amps -= std::min(v.amps - target, timing.ramp);
            }
            v.draw = {};
            for (int x = 1; x <= 3; ++x) {
                if (types::Phase(v.phases, x)) types::Phase(v.draw, x) = v.amps;
            }
            v.draw.Total = v.draw.L1 + v.draw.L2 + v.draw.L3;
            if (singlePhase) {
                ev.L1 += v.draw.Total;
            } else {
                ev.L1 += v.draw.L1;
                ev.L2 += v.draw.L2;
                ev.L3 += v.draw.L3;
            }
            types::MeterReading reported = v.draw;
            if (v.reportsSetpoint && v.amps > 0) {
                const uint64_t c = std::min(offered, v.max);
                reported = {3 * c, c, c, c};
            }
            v.polls.push_back(reported);
            v.values = late(v.polls, timing.valuesLate);
            values[v.driver].push_back(
                {v.id, testing::EvseValues{
                           .state = ReportedState(v, v.values),
                           .l1 = v.values.L1,
                           .l2 = v.values.L2,
                           .l3 = v.values.L3,
                           .hwImax = 32000,
                           .evImax = v.limits ? std::optional(v.limits->second) : std::nullopt,
                           .evImin = v.limits ? std::optional(v.limits->first) : std::nullopt,
                           .mark = v.mark = ++mark}});
        }
        for (auto& [d, entries] : values) ASSERT_FALSE(d->Publish(entries));
        // Wait until the registry has taken this second's messages (the
        // mark in the total power tells them from last second's, which may
        // carry the same currents and state).
        ASSERT_TRUE(testsupport::waitFor([&] {
            for (const Vehicle& v : vehicles) {
                auto e = evses->EVSEs().GetEVSE(v.id);
                if (!e || e->GetCurrentMeasurement() != v.values ||
                    e->GetPowerMeasurement().Total != v.values.Total * 230 + v.mark) {
                    return false;
                }
            }
            return true;
        }));
        std::array<int64_t, 3> now;
        for (int x = 1; x <= 3; ++x) {
            now[x - 1] = static_cast<int64_t>(types::Phase(house, x) + types::Phase(ev, x)) -
                         static_cast<int64_t>(types::Phase(pv, x));
            types::Phase(grid, x) = now[x - 1] > 0 ? static_cast<uint64_t>(now[x - 1]) : 0;
        }
        samples.push_back(grid);
        meterPolls.push_back(now);
        const std::array<int64_t, 3> net = late(meterPolls, timing.meterLate);
        if (meterOn) {
            // The reader drops a record that arrives while it is busy with
            // the last one: the meter sends again until one was taken.
            ASSERT_TRUE(testsupport::waitFor([&] {
                ++mark;
                if (meter.Publish(net[0], net[1], net[2], mark)) return false;
                return testsupport::waitFor(
                    [&] { return sup->Grid().GetVoltage().L1 == 230000 + mark; }, 300ms);
            }));
        }
        clock.advance(1s);
        ASSERT_TRUE(sup->AwaitCycles(++cycles));
    }

    void Seconds(int n) {
        for (int i = 0; i < n && !HasFatalFailure(); ++i) Second();
    }

    // Runs seconds until the condition holds (at most n).
    bool Until(const std::function<bool()>& condition, int n) {
        for (int i = 0; i < n && !HasFatalFailure(); ++i) {
            if (condition()) return true;
            Second();
        }
        return condition();
    }

    // Plugs the vehicles one second apart (so that they join the priority
    // list in this order) and runs until every one is probed.
    void PlugAndProbe(const std::vector<std::string>& ids) {
        for (const std::string& id : ids) Car(id).plugged = false;
        Announce();
        for (const std::string& id : ids) {
            Car(id).plugged = true;
            Second();
        }
        ASSERT_TRUE(Until(
            [&] {
                for (const std::string& id : ids) {
                    if (!Probed(id)) return false;
                }
                return true;
            },
            static_cast<int>(ids.size()) * 200));
    }

    bool Probed(const std::string& id) {
        auto e = evses->EVSEs().GetEVSE(id);
        return e && e->GetProbingState() == types::ProbingStateDone;
    }
};

}  // namespace kor::emobility::supervisor
