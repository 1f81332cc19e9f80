#pragma once

// The EVSE registry: every EVSE a driver announced, the priority list of the
// EVSEs that take part in charging control (first = highest priority, in
// order of joining), and the EVSEs the user paused. Each collection guards
// itself; a collection's lock may be held while a record's lock is taken,
// never the reverse, and no lock is held while a record calls its driver.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "kor/emobility/evse/evse.hpp"
#include "kor/emobility/evse/queue.hpp"
#include "kor/emobility/types/interfaces.hpp"
#include "kor/rest/rest.hpp"

namespace kor::mqtt {
class Client;
}

namespace kor::emobility::evse {

using RecordPtr = std::shared_ptr<EVSE>;

// Every known EVSE by id.
class Map {
public:
    using Factory = std::function<RecordPtr(const std::string& id)>;
    explicit Map(Factory factory) : factory_(std::move(factory)) {}

    // A new record in its initial state under the id (replacing any other);
    // prepare, when given, fills it in before anyone can find it.
    RecordPtr AddEVSE(const std::string& id,
                      const std::function<void(const RecordPtr&)>& prepare = nullptr);
    // The record, or null.
    RecordPtr GetEVSE(const std::string& id) const;
    // A copy, safe to iterate while records come and go.
    std::map<std::string, RecordPtr> GetEVSEs() const;
    void RemoveEVSE(const std::string& id);

private:
    Factory factory_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, RecordPtr> evses_;
};

// The priority list.
class PrioList {
public:
    // Appends the EVSE unless its id is listed already; null is ignored.
    void AddEVSEtoPrioList(const types::EVSEPtr& evse);
    // Takes the id out of the list and then sends its EVSE 0 mA on every
    // phase (result ignored); an id not in the list changes nothing. Returns
    // the place the EVSE held, none when it was not listed.
    std::optional<std::size_t> RemoveEVSEFromPrioList(const std::string& id);
    // Puts the EVSE back at the place it held (at the end when the list has
    // become shorter) unless its id is listed already; true when it did.
    bool RestoreEVSEToPrioList(const types::EVSEPtr& evse, std::size_t place);
    types::EVSEList GetEVSEs() const;
    bool Contains(const std::string& id) const;
    Error SendMaxCurrent(const std::string& id, const types::Setpoints& setpoints) const;

private:
    mutable std::shared_mutex mutex_;
    types::EVSEList list_;
};

// The ids the user paused.
class PausedList {
public:
    void Add(const std::string& id);
    void Remove(const std::string& id);
    bool Contains(const std::string& id) const;

private:
    mutable std::shared_mutex mutex_;
    std::set<std::string> ids_;
};

class MqttHandler;

class Handler final : public types::EVSERegistry {
public:
    // Subscribes to the drivers' topics through mqtt (none when null, for
    // tests that fill the registry themselves); records are bound to their
    // drivers through factory and time their timers on clock.
    Handler(mqtt::Client* mqtt, NewChargingQueue& queue, const types::Clock& clock,
            ClientFactory factory);
    // Releases the subscriptions, then ends the EVSE-message thread.
    ~Handler() override;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // From now on no record calls its driver; calls on the way end at once.
    // Lets shutdown finish without waiting for drivers that do not answer.
    void Close();

    // types::EVSERegistry
    types::EVSEList GetEVSEPrioList() override { return prio_.GetEVSEs(); }
    types::EVSEPtr GetEVSE(const std::string& id) override { return map_.GetEVSE(id); }
    bool GetEvPausedState(const std::string& id) override { return paused_.Contains(id); }
    void AddEVSEToPrioList(const types::EVSEPtr& evse) override { prio_.AddEVSEtoPrioList(evse); }
    void RemoveEVSEFromPrioList(const std::string& id) override {
        prio_.RemoveEVSEFromPrioList(id);
    }
    void DisableEVSEProtectiveTimeout(bool userInput) override;

    std::map<std::string, types::EVSEPtr> GetEVSEList() const;
    Error SendEvseSetpoint(const std::string& id, const types::Setpoints& s) const {
        return prio_.SendMaxCurrent(id, s);
    }

    // Pause (charging false) or resume. Unknown EVSE: the error of
    // kInvalidEvseId; a driver that fails: that failure, flagged so that
    // the REST route can tell it from an unknown id. A pause that fails is
    // rolled back: the EVSE keeps its place in the priority list, is not
    // marked paused, and is sent the setpoints it had before, so that the
    // vehicle stays under control and a retry runs the whole pause.
    struct ChargingResult {
        Error err;
        bool driverFailed = false;
    };
    ChargingResult SetEvCharging(const RecordPtr& evse, bool charging);

    // REST routes (see RestRoutes for their paths and roles).
    rest::Response GetEVSEsHTTP(const rest::Request& req);
    rest::Response GetEVSEListHTTP(const rest::Request& req);
    rest::Response GetEvParametersHTTP(const rest::Request& req);
    rest::Response GetAllEvParametersHTTP(const rest::Request& req);
    rest::Response IsEvChargingHTTP(const rest::Request& req);
    rest::Response SetEvChargingHTTP(const rest::Request& req);

    Map& EVSEs() { return map_; }
    PrioList& Prio() { return prio_; }
    PausedList& Paused() { return paused_; }

private:
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    Map map_;
    PrioList prio_;
    PausedList paused_;
    std::unique_ptr<MqttHandler> mqttHandler_;
};

inline constexpr const char* kInvalidEvseId = "invalid evse id: ";

// The path variable of an EVSE route, percent-decoded.
std::string EvseIdFromPath(std::string_view raw);

}  // namespace kor::emobility::evse
