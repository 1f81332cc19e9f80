#pragma once

// Binds EVSE records to their driver over the test's bus with the real
// D-Bus client, counting the clients made.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "kor/emobility/evse/client.hpp"

namespace kor::emobility::evse {

// L1, L2 and L3 in use.
inline constexpr types::UsedPhases kAll{false, true, true, true};

inline ClientFactory BusClients(std::shared_ptr<std::atomic<int>> made = nullptr,
                                std::chrono::milliseconds timeout = evsedbus::kCallTimeout) {
    return [made, inner = DbusClients(timeout)](const std::string& destination,
                                                const std::string& path) {
        auto client = inner(destination, path);
        if (client && made) ++*made;
        return client;
    };
}

}  // namespace kor::emobility::evse
