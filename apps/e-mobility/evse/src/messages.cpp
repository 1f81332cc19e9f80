/*
 * Subscription callbacks keep only the latest payload per topic in two bounded inboxes, one for
 * descriptions and one for values. A single worker thread drains them, one message at a time and
 * descriptions first. Descriptions create, describe and remove EVSE records in the shared Map,
 * scoped to the topic they arrived on. Values update the measurements, state and vehicle limits of
 * known records and decide whether a new charging process starts. A charging process sends a stop,
 * lists the EVSE unless it is paused and queues its ID. The Map, PrioList, PausedList and queue
 * are also used by other threads, so records are changed in single calls.
 */
#include "kor/emobility/evse/messages.hpp"

#include <algorithm>
#include <set>

#include "kor/gdr/gdr.hpp"
#include "kor/log/log.hpp"

namespace kor::emobility::evse {

namespace evsestate = ::kor::evse::evsehandler;

namespace {

// Only the third group varies; the tables below are built at compile time, so Encode must stay
// constexpr.
constexpr uint64_t obis(uint8_t c) { return gdr::OBISCode{1, 0, c, 4, 0, 255}.Encode(); }

// Power in mW and current in mA: total, L1, L2, L3.
constexpr uint64_t kPower[4] = {obis(1), obis(21), obis(41), obis(61)};
constexpr uint64_t kCurrent[4] = {obis(11), obis(31), obis(51), obis(71)};

// A code missing from the record reads as 0 instead of failing, so a record without L3 gives L3 =
// 0. The result follows the order of codes: total, L1, L2, L3.
types::MeterReading reading(const gdr::ValuesMap& values, const uint64_t (&codes)[4]) {
    auto get = [&](uint64_t code) {
        auto it = values.find(code);
        return it == values.end() ? uint64_t{0} : it->second;
    };
    return {get(codes[0]), get(codes[1]), get(codes[2]), get(codes[3])};
}

// An absent name gives nullopt, which the bus conversion helpers treat as not stated; a present
// value is passed on as GetIntValue returns it.
std::optional<int64_t> flex(const gdr::FlexValuesMap& values, const std::string& name) {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return gdr::GetIntValue(it->second.get());
}

// Any other status, including 0 for a missing one, counts as no vehicle, and HandleGDRs then
// forgets the vehicle and unlists the EVSE.
bool vehiclePresent(types::State s) {
    return s == evsestate::StateCharging || s == evsestate::StateProbing ||
           s == evsestate::StateConnected || s == evsestate::StatePaused;
}

// A missing key gives an empty string, so a description without D-Bus keys yields a record that
// has no client.
std::string metaValue(const gdr::MetaMap& meta, const std::string& key) {
    auto it = meta.find(key);
    return it == meta.end() ? std::string() : it->second;
}

}  // namespace

// A topic already held is overwritten in place and keeps its turn, so a burst on one topic
// collapses to its newest payload. A new topic is refused with false once kMaxTopics are held, and
// the caller logs and drops it. There is no lock here: MqttHandler calls this only under
// inboxMutex_.
bool LatestPerTopic::Put(std::string_view topic, std::span<const uint8_t> payload) {
    for (auto& [t, p] : pending_) {
        if (t == topic) {
            p.assign(payload.begin(), payload.end());
            return true;
        }
    }
    if (pending_.size() >= kMaxTopics) return false;
    pending_.emplace_back(std::string(topic), std::vector<uint8_t>(payload.begin(), payload.end()));
    return true;
}

// Topics come out in the order they first arrived; like Put, this runs only under inboxMutex_.
std::optional<std::pair<std::string, std::vector<uint8_t>>> LatestPerTopic::Take() {
    if (pending_.empty()) return std::nullopt;
    auto out = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return out;
}

MqttHandler::MqttHandler(mqtt::Client& mqtt, NewChargingQueue& queue, Map& evses, PrioList& prio,
                         PausedList& paused)
    : mqtt_(mqtt), newCharging_(queue), evses_(evses), prio_(prio), paused_(paused) {
    // Started before subscribing: with both inboxes empty it only waits, so no message can arrive
    // before there is a thread to handle it.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    auto subscribe = [&](const char* filter, LatestPerTopic& slot) {
        // Runs on the MQTT client's network thread and only copies the payload under the lock,
        // never decoding or calling a driver, so a handler stuck in a slow D-Bus call never holds
        // up the network thread.
        auto sub = mqtt_.Subscribe(filter, [this, &slot, filter](std::string_view topic,
                                                                 std::span<const uint8_t> payload) {
            bool kept;
            {
                std::lock_guard lock(inboxMutex_);
                kept = slot.Put(topic, payload);
            }
            if (kept) {
                inboxReady_.notify_one();
            } else {
                log::Warning("Dropping message on " + std::string(topic) + ": too many topics of " +
                             filter);
            }
        });
        // A failed subscription is logged and that kind of message is never received, but
        // construction still succeeds.
        if (!sub) {
            log::Error(std::string("Unable to subscribe to mqtt topic: ") + filter +
                       ", Error: " + sub.error().message());
            return;
        }
        subs_.push_back(std::move(sub.value()));
    };
    subscribe(kConfigTopicFilter, gcrs_);
    subscribe(kValuesTopicFilter, gdrs_);
}

// Unsubscribing first stops callbacks from touching the inboxes. The stop request then ends both
// the wait in run and a Push blocked on a full queue, so the join returns.
MqttHandler::~MqttHandler() {
    for (auto& sub : subs_) sub->Unsubscribe();
    subs_.clear();
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void MqttHandler::run(std::stop_token stop) {
    while (true) {
        std::optional<std::pair<std::string, std::vector<uint8_t>>> gcr, gdr;
        {
            std::unique_lock lock(inboxMutex_);
            // The wait returns the predicate's value, so it gives false only once stop is
            // requested and both inboxes are empty; messages already stored are still handled
            // after a stop request.
            if (!inboxReady_.wait(lock, stop, [&] { return !gcrs_.Empty() || !gdrs_.Empty(); })) {
                return;
            }
            // Descriptions first: they create the EVSEs that values refer to.
            if (!gcrs_.Empty()) {
                // Exactly one of gcr and gdr is set per pass, and the lock is dropped before
                // handling so callbacks can keep storing while a message is decoded.
                gcr = gcrs_.Take();
            } else {
                gdr = gdrs_.Take();
            }
        }
        if (gcr) HandleGCRs(gcr->first, gcr->second);
        if (gdr) HandleGDRs(gdr->second);
    }
}

// A message that fails to decode changes nothing. Every key is collected in listed, a known record
// is described again, and a new one is described before it enters the map. Records of this topic
// that are not listed are then removed.
void MqttHandler::HandleGCRs(const std::string& topic, std::span<const uint8_t> payload) {
    gdr::GCRs msg;
    if (Error err = msg.Decode(payload)) {
        log::Error("Error reading protobuf: " + err.message());
        return;
    }
    std::set<std::string> listed;
    for (const auto& [key, gcr] : msg.gcrs) {
        listed.insert(key);
        const gdr::MetaMap& meta = gdr::GetMeta(gcr.get());
        // A new EVSE is listed only once it is described: a reader never
        // finds one without its topic (the check below) or its D-Bus client.
        auto describe = [&](const RecordPtr& e) {
            // The error is only logged and the rest of the description is still stored. Announcing
            // the same destination again binds no second client.
            if (Error err = e->SetDbusInfo(metaValue(meta, "dbus_interface_name"),
                                           metaValue(meta, "dbus_path_name"))) {
                log::Error("Error creating dbus client: " + err.message());
            }
            types::Information info;
            info.Label = gdr::GetLabel(gcr.get());
            info.ID = gdr::GetId(gcr.get());
            info.Topic = topic;
            info.IP = metaValue(meta, "ip");
            info.Manufacturer = metaValue(meta, "manufacturer");
            info.SlaveAddr = metaValue(meta, "slave_addr");
            info.ModbusInterface = metaValue(meta, "modbus_interface");
            (void)e->SetEVSEInfo(info);
        };
        // AddEVSE runs describe before inserting the record, which is what the comment above
        // relies on.
        if (RecordPtr evse = evses_.GetEVSE(key)) {
            describe(evse);
        } else {
            evses_.AddEVSE(key, describe);
        }
    }
    // EVSEs this driver announced before and no longer lists are gone.
    for (const auto& [key, evse] : evses_.GetEVSEs()) {
        // GetEVSEs returns a copy, so removing entries inside the loop is allowed. Only this
        // topic's records count: after a driver announces {a, b} and then {a}, b goes, while a
        // record from another driver's topic stays.
        if (listed.count(key) > 0 || evse->GetEVSEInfo().Topic != topic) continue;
        // Map first, then the list, which sends the wallbox a stop, and the paused mark last.
        // SetEvCharging relies on the map being cleared before the list.
        evses_.RemoveEVSE(key);
        prio_.RemoveEVSEFromPrioList(key);
        paused_.Remove(key);
        log::Debugf(
            "Removing EVSE from e.evses and e.evsesPrioList with ID: %s, e.evses: %+v, "
            "e.evsePrioList: %+v",
            key, evses_.GetEVSEs(), prio_.GetEVSEs());
    }
}

// Values for keys not in the map are skipped. For each known record, triggerProbing runs before
// SetState and SetHwImax, because it compares the new values with the stored previous ones.
void MqttHandler::HandleGDRs(std::span<const uint8_t> payload) {
    gdr::GDRs msg;
    if (Error err = msg.Decode(payload)) {
        log::Error("Error reading protobuf: " + err.message());
        return;
    }
    for (const auto& [key, record] : msg.gdrs) {
        RecordPtr evse = evses_.GetEVSE(key);
        if (!evse) continue;
        const gdr::ValuesMap& values = gdr::GetValues(record.get());
        evse->SetPowerMeasurement(reading(values, kPower));
        // Cut like the vehicle limits: sums over phases and EVSEs of values
        // up to the largest fuse cannot wrap.
        types::MeterReading currents = reading(values, kCurrent);
        // Example: an L1 of 2^64 - 1 becomes kMaxBusCurrent, which the intake test expects to be
        // 10,000,000 mA, while 6000 stays 6000.
        for (uint64_t* c : {&currents.Total, &currents.L1, &currents.L2, &currents.L3}) {
            *c = std::min(*c, types::kMaxBusCurrent);
        }
        evse->SetCurrentMeasurement(currents);

        const gdr::FlexValuesMap& flexValues = gdr::GetFlexValues(record.get());
        // A missing status becomes state 0, which counts as no vehicle.
        const types::State state = static_cast<types::State>(
            static_cast<uint32_t>(flex(flexValues, "evse_status").value_or(0)));
        const std::optional<uint64_t> hwImax =
            types::HwImaxFromBus(flex(flexValues, "evse_hw_imax"));
        const types::VehicleLimits limits =
            types::VehicleLimitsFromBus(flex(flexValues, "ev_imax_default"),
                                        flex(flexValues, "ev_imax"), flex(flexValues, "ev_imin"));

        triggerProbing(evse, state, hwImax, limits.Min, limits.Max);
        if (!vehiclePresent(state)) {
            // No vehicle, or one the wallbox cannot serve: what was learnt
            // about it no longer holds.
            evse->ForgetVehicle();
            // Unlisting sends a stop only when the EVSE was listed, so a second error message
            // sends no second stop.
            prio_.RemoveEVSEFromPrioList(key);
        }
        evse->SetState(state);
        evse->SetHwImax(hwImax);
    }
}

// The stop goes out first, whatever its result. Then come the told parameters, if any, then
// listing, and last the queue Push, which can block this thread until the queue has room or stop
// is requested.
void MqttHandler::startChargingProcess(const RecordPtr& evse,
                                       const std::optional<types::EvParameters>& params) {
    (void)evse->SendMaxCurrent(kStopSetpoints);
    if (params) evse->SetEvParameters(*params);
    // A paused EVSE rejoins the list only when the user resumes it.
    if (!paused_.Contains(evse->GetID())) prio_.AddEVSEtoPrioList(evse);
    log::Debugf("Adding EVSE to e.evsesPrioList with ID: %s, e.evses: %+v, e.evsePrioList: %+v",
                evse->GetID(), evses_.GetEVSEs(), prio_.GetEVSEs());
    // Waits while the control thread is behind; ends at shutdown.
    (void)newCharging_.Push(evse->GetID(), thread_.get_stop_token());
}

// Both limits stated: a new pair starts a charging process with them as successfully probed
// parameters, and a repeated pair starts nothing. Example: 6000/16000 starts, the same pair again
// does not, and 6000/20000 starts again. Otherwise an unprobed vehicle starts one on arriving in a
// charging, connected or paused state, or when the hardware maximum changes while charging.
void MqttHandler::triggerProbing(const RecordPtr& evse, types::State newState,
                                 std::optional<uint64_t> hwImax, std::optional<uint64_t> min,
                                 std::optional<uint64_t> max) {
    if (min && max) {
        // The last field marks probing as successful, so later values with only a state change
        // skip probing.
        const types::EvParameters told{*min, *max, {false, true, true, true}, true};
        if (!evse->ReportLimits(*min, *max)) {
            // Nothing new. A probing that failed since cleared the parameters:
            // they are back for its retry, which the scheduler times; a new
            // charging process would start it at once, every second.
            if (!evse->GetEvParameters().ProbingSuccessful) evse->SetEvParameters(told);
            return;
        }
        // The vehicle told its limits: no probing needed, only a fresh start.
        startChargingProcess(evse, told);
        return;
    }
    // The maximum alone, in one step: a copy written back could undo a
    // probing result stored meanwhile by the control thread.
    if (max) evse->SetEvMaxCurrent(*max);
    // Once probing has succeeded, state and hardware changes start nothing.
    if (evse->GetEvParameters().ProbingSuccessful) return;

    const types::State previous = evse->GetState();
    // StateProbing is left out as a new state: it begins no charging process even when the
    // previous state showed no vehicle.
    if ((newState == evsestate::StateCharging || newState == evsestate::StateConnected ||
         newState == evsestate::StatePaused) &&
        !vehiclePresent(previous)) {
        log::Info("Triggering probing for changed state on evse: " + evse->GetEVSEInfo().Label);
    } else if (hwImax != evse->GetHwImax() && newState == evsestate::StateCharging) {
        log::Info("Triggering probing for changed HwIMax on evse: " + evse->GetEVSEInfo().Label);
    } else {
        return;
    }
    startChargingProcess(evse, std::nullopt);
}

}  // namespace kor::emobility::evse
