// A minimal service for the policy tests: owns the bus name given as its
// argument on the system bus (DBUS_SYSTEM_BUS_ADDRESS), exports Ping on
// "/kor/test" under the interface "<name>.Test" and writes "ready" to standard
// output. Exits 1 when the name cannot be owned.

#include <signal.h>

#include <cstdio>

#include "kor/dbus/service.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dbus_test_peer NAME\n");
        return 2;
    }
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    auto service = kor::dbus::NewService(argv[1]);
    if (!service) {
        std::fprintf(stderr, "%s\n", service.error().message().c_str());
        return 1;
    }
    (*service)->Export("/kor/test", std::string(argv[1]) + ".Test",
                       kor::dbus::Methods().add("Ping", []() -> kor::Error { return {}; }));
    if (auto err = (*service)->Serve()) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&sigs, &sig);
    return 0;
}
