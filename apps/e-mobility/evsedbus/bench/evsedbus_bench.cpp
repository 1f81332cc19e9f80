// One setpoint call to a driver over a private bus, reply included: what the
// control cycle pays per EVSE whose setpoint it sends.

#include <benchmark/benchmark.h>

#include "kor/dbus/service.hpp"
#include "kor/emobility/evsedbus/evsedbus.hpp"
#include "kor/testsupport/private_bus.hpp"

namespace {

// A driver on a private bus, made once: the process's bus connection is
// bound to the first bus it reaches.
struct Driver {
    Driver() {
        service = kor::dbus::NewService(name);
        if (!service) return;
        (*service)->Export(
            path, name + ".MaxChargingCurrent",
            kor::dbus::Methods().add("SetMaxChargingCurrent",
                                     [](const std::string&, uint64_t, uint64_t, uint64_t, bool,
                                        bool, bool) -> kor::Error { return {}; }));
        (void)(*service)->Serve();
    }
    kor::testsupport::PrivateBus bus;
    const std::string name = "com.vela_group.vela_kor.evse_bench1";
    const std::string path = "/com/vela_group/vela_kor/evse_bench1";
    kor::Result<std::unique_ptr<kor::dbus::Service>> service = kor::Error("not started");
};

void BM_SetMaxChargingCurrentRoundTrip(benchmark::State& state) {
    static Driver driver;
    if (!driver.service) {
        state.SkipWithError(driver.service.error().message().c_str());
        return;
    }
    auto client = kor::emobility::evsedbus::NewClient(driver.name, driver.path);
    if (!client) {
        state.SkipWithError(client.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        kor::Error e =
            (*client)->SetMaxChargingCurrent("evse-1", 16000, 16000, 16000, true, true, true);
        if (e) state.SkipWithError(e.message().c_str());
    }
}
BENCHMARK(BM_SetMaxChargingCurrentRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
