/*
 * Holds the EVSE records by ID, the priority list and the set of paused IDs, each behind its own
 * shared mutex, and hands readers copies. Handler owns all three and, when it has an MQTT client,
 * an MqttHandler that feeds them. Each record's listed mark follows its membership of the priority
 * list. Pausing and resuming through SetEvCharging keep the list, the paused set and the wallbox
 * in step, and undo the list change when the driver fails. EvseIdFromPath percent-decodes IDs
 * taken from request paths.
 */
#include "kor/emobility/evse/registry.hpp"

#include <algorithm>
#include <mutex>

#include "kor/emobility/evse/messages.hpp"
#include "kor/emobility/types/load.hpp"
#include "kor/log/log.hpp"

namespace kor::emobility::evse {

// --- Map

RecordPtr Map::AddEVSE(const std::string& id,
                       const std::function<void(const RecordPtr&)>& prepare) {
    // The factory and prepare run without the lock, so slow D-Bus setup blocks no reader, and the
    // record becomes visible only once prepared. An ID already present is replaced.
    RecordPtr evse = factory_(id);
    if (prepare) prepare(evse);
    std::unique_lock lock(mutex_);
    evses_[id] = evse;
    return evse;
}

RecordPtr Map::GetEVSE(const std::string& id) const {
    std::shared_lock lock(mutex_);
    auto it = evses_.find(id);
    return it == evses_.end() ? nullptr : it->second;
}

// The copy shares the records themselves: changes to one are seen through every copy.
std::map<std::string, RecordPtr> Map::GetEVSEs() const {
    std::shared_lock lock(mutex_);
    return evses_;
}

void Map::RemoveEVSE(const std::string& id) {
    std::unique_lock lock(mutex_);
    evses_.erase(id);
}

// --- PrioList

void PrioList::AddEVSEtoPrioList(const types::EVSEPtr& evse) {
    if (!evse) return;
    std::unique_lock lock(mutex_);
    // Duplicates are detected by ID. Only EVSE records get the listed mark, which per the record
    // tests lets non-zero setpoints reach their driver.
    if (types::IsInSlice(list_, evse->GetID()).first) return;
    list_.push_back(evse);
    if (auto* record = dynamic_cast<EVSE*>(evse.get())) record->SetListed(true);
}

// Returns the index the EVSE held, which SetEvCharging can pass to RestoreEVSEToPrioList; for
// example, removing a from [x, a, y] gives 1. An unlisted ID gives nullopt and sends nothing.
std::optional<std::size_t> PrioList::RemoveEVSEFromPrioList(const std::string& id) {
    types::EVSEPtr removed;
    std::size_t place = 0;
    {
        std::unique_lock lock(mutex_);
        auto [found, index] = types::IsInSlice(list_, id);
        if (!found) return std::nullopt;
        place = index;
        log::Debugf("Removing EVSE from and e.evsesPrioList with ID: %s, e.evsePrioList: %+v", id,
                    list_);
        removed = list_[index];
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(index));
        if (auto* record = dynamic_cast<EVSE*>(removed.get())) record->SetListed(false);
    }
    // Outside the lock: a driver that is slow to answer holds up no reader.
    (void)removed->SendMaxCurrent(types::Setpoints{{}, {true, true, true, true}});
    return place;
}

// An EVSE already listed makes this return false with nothing changed. The place is clamped, so
// place 5 in a list of 2 appends at index 2.
bool PrioList::RestoreEVSEToPrioList(const types::EVSEPtr& evse, std::size_t place) {
    std::unique_lock lock(mutex_);
    if (types::IsInSlice(list_, evse->GetID()).first) return false;
    list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(std::min(place, list_.size())), evse);
    if (auto* record = dynamic_cast<EVSE*>(evse.get())) record->SetListed(true);
    return true;
}

types::EVSEList PrioList::GetEVSEs() const {
    std::shared_lock lock(mutex_);
    return list_;
}

bool PrioList::Contains(const std::string& id) const {
    std::shared_lock lock(mutex_);
    return types::IsInSlice(list_, id).first;
}

// Only the pointer is copied under the lock; the driver call runs after it is released.
Error PrioList::SendMaxCurrent(const std::string& id, const types::Setpoints& setpoints) const {
    types::EVSEPtr evse;
    {
        std::shared_lock lock(mutex_);
        auto [found, index] = types::IsInSlice(list_, id);
        if (!found) return Error("Cannot find evse-id (" + id + ") to send max current");
        evse = list_[index];
    }
    return evse->SendMaxCurrent(setpoints);
}

// --- PausedList

void PausedList::Add(const std::string& id) {
    std::unique_lock lock(mutex_);
    ids_.insert(id);
}

void PausedList::Remove(const std::string& id) {
    std::unique_lock lock(mutex_);
    ids_.erase(id);
}

bool PausedList::Contains(const std::string& id) const {
    std::shared_lock lock(mutex_);
    return ids_.count(id) > 0;
}

// --- Handler

Handler::Handler(mqtt::Client* mqtt, NewChargingQueue& queue, const types::Clock& clock,
                 ClientFactory factory)
    : map_([this, &clock, factory = std::move(factory)](const std::string& id) {
          // Every record shares closing_, so one Close reaches them all. The clock is held by
          // reference and must outlive the Handler.
          return std::make_shared<EVSE>(id, clock, factory, closing_);
      }) {
    // Without a client there is no MqttHandler, and messages have to be handed to one built
    // separately.
    if (mqtt) mqttHandler_ = std::make_unique<MqttHandler>(*mqtt, queue, map_, prio_, paused_);
}

// Resetting first stops and joins the worker thread while the map and lists it uses are still
// alive.
Handler::~Handler() { mqttHandler_.reset(); }

void Handler::Close() { closing_->store(true); }

void Handler::DisableEVSEProtectiveTimeout(bool userInput) {
    // Only EVSEs in the priority list are affected.
    for (const types::EVSEPtr& evse : prio_.GetEVSEs()) evse->DisableProtectiveTimeout(userInput);
}

std::map<std::string, types::EVSEPtr> Handler::GetEVSEList() const {
    std::map<std::string, types::EVSEPtr> out;
    for (auto& [id, evse] : map_.GetEVSEs()) out.emplace(id, evse);
    return out;
}

// A request for the state the EVSE is already in returns success and does nothing. Resume contacts
// the driver before changing anything, so its failure leaves everything as it was. driverFailed
// tells a wallbox failure apart from a null record.
Handler::ChargingResult Handler::SetEvCharging(const RecordPtr& evse, bool charging) {
    if (!evse) return {Error(kInvalidEvseId), false};
    const std::string& id = evse->GetID();
    const bool paused = paused_.Contains(id);
    if (charging && paused) {
        if (Error err = evse->SetCharging(true)) return {err, true};
        prio_.AddEVSEtoPrioList(evse);
        paused_.Remove(id);
    } else if (!charging && !paused) {
        const types::Setpoints before = evse->GetSetpoints();
        const std::optional<std::size_t> place = prio_.RemoveEVSEFromPrioList(id);
        if (Error err = evse->SetCharging(false)) {
            // Left out of the list and unmarked, the vehicle would be out of
            // control until unplugged, with nothing for a resume to undo. The
            // stop may have reached the wallbox: the setpoints it had before
            // go out again, or the cycle, which still counts them as sent,
            // would leave the vehicle at 0 mA.
            // Only a wallbox its driver still announces comes back: one
            // dropped meanwhile would stay as a ghost with a share. The
            // driver's removal takes it from the map before the list, so a
            // restore that finds it gone from the map after taking its place
            // undoes itself.
            if (place && map_.GetEVSE(id) == evse && prio_.RestoreEVSEToPrioList(evse, *place)) {
                if (map_.GetEVSE(id) != evse) {
                    prio_.RemoveEVSEFromPrioList(id);
                    return {err, true};
                }
                const types::MeterReading& c = before.Currents;
                // If every phase was already at 0 mA, the stop already sent matches the old
                // setpoints and nothing is resent.
                if (c.L1 != 0 || c.L2 != 0 || c.L3 != 0) (void)evse->SendMaxCurrent(before);
            }
            return {err, true};
        }
        paused_.Add(id);
    }
    return {};
}

// Decodes %XX in either case: "a%2Fb" gives "a/b". A % without two hex digits after it is copied
// as is, so "%zz" stays "%zz". The index check never reads past the end.
std::string EvseIdFromPath(std::string_view raw) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int hi = hex(raw[i + 1]);
            const int lo = hex(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(raw[i]);
    }
    return out;
}

}  // namespace kor::emobility::evse
