/*
 * Subscribes to the value and description topics of one source, folds incoming value messages into
 * a minute buffer, and turns that buffer into minute rows, quarter-hour rows and day rows in the
 * database. The network thread fills minute_ and the current description under mutex_.
 * Aggregate1Min drains them and writes without that lock. The coarse runs build each table from
 * the finer one under coarseMutex_. Queries decode stored rows or stream the energy answer
 * straight into JSON. Both the subscriptions and the start-up catch-up wait for a valid device
 * clock, and startPending retries them after every minute run.
 */
#include <mutex>

#include "kor/datalogger/aggregation.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/timezone.hpp"
#include "kor/device/device.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/rest/json.hpp"

namespace kor::datalogger::aggregator {

namespace {

using database::AggrInterval;

// Built once and shared by every run and query: the minute, quarter-hour and day tables.
const AggrInterval kMin(database::kMin);
const AggrInterval kMin15(database::kMin15);
const AggrInterval kDay(database::kDay);

// Whole seconds since the epoch; duration_cast truncates toward zero.
int64_t EpochSeconds(WallTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class HandlerImpl final : public Handler {
public:
    // The config uuid starts from the newest stored description. Subscribing happens only when
    // enabled and is skipped inside subscribeLocked until the clock is valid. The catch-up then
    // runs, or marks itself pending.
    HandlerImpl(mqtt::Client& mqtt, std::unique_ptr<database::DBHandler> db,
                const std::string& source, bool enabled, Environment env)
        : mqtt_(mqtt),
          db_(std::move(db)),
          source_(source),
          clock_(*env.clock),
          device_(env.device ? std::move(env.device)
                             : std::shared_ptr<const device::BasicInfo>(device::NewBasicInfo(
                                   std::string(device::kDataloggerInterface)))),
          enabled_(enabled) {
        auto last = db_->ReadLastConfig();
        if (!last) {
            log::Error(last.error().message());
        } else {
            curConfigUUID_ = last->uuid;
        }
        // A failed read and an empty stored uuid both end here, so minute rows written before any
        // description arrives carry kEmptyInitial, never an empty uuid.
        if (curConfigUUID_.empty()) curConfigUUID_ = kEmptyInitial;
        if (enabled) {
            std::lock_guard lock(switchMutex_);
            subscribeLocked();
        }
        // aggregateOnReboot writes coarse rows and touches catchUpPending_, both of which belong
        // to coarseMutex_.
        std::lock_guard lock(coarseMutex_);
        aggregateOnReboot();
    }

    // Unsubscribing first stops new callbacks. scoped_lock then takes both mutexes without risk of
    // deadlock, so db_ is released only once no query or coarse run is using it.
    ~HandlerImpl() override {
        {
            std::lock_guard lock(switchMutex_);
            unsubscribeLocked();
        }
        // Let a query or a coarse run that still holds the database finish.
        std::scoped_lock lock(mutex_, coarseMutex_);
        db_.reset();
    }

    Error Aggregate15Min(int64_t now) override {
        std::lock_guard lock(coarseMutex_);
        // The aggregation error is kept, but pruning still runs.
        const Error err = aggregateRegular(kMin, kMin15, QuarterStart(now), aheadLogged15_);
        // Pruning keeps the tables bounded even while aggregation fails.
        Error prune = db_->DeleteDBOldValues(kMin, 0);
        // The quarter-hour table is pruned only if pruning the minute table succeeded. The
        // aggregation error takes precedence in the result.
        if (!prune) prune = db_->DeleteDBOldValues(kMin15, 0);
        return err ? err : prune;
    }

    // The minute, uuid and any pending description are copied out under mutex_. The database write
    // then happens without that lock, so the network callbacks are not blocked by disk I/O.
    Error Aggregate1Min() override {
        MinuteBuffer::Minute minute;
        std::string uuid;
        std::vector<uint8_t> gcr;
        bool gcrChanged = false;
        bool empty = true;
        {
            std::lock_guard lock(mutex_);
            empty = minute_.Empty();
            if (!empty) {
                minute = minute_.Take();
                uuid = curConfigUUID_;
                gcrChanged = curGCRchanged_;
                if (gcrChanged) gcr = curGCRproto_;
            }
        }
        Error err;
        // An empty minute writes no row, but startPending still runs, so a clock that has just
        // become valid is noticed within a minute.
        if (!empty) err = writeMinute(minute, uuid, gcrChanged, gcr);
        startPending();
        return err;
    }

    Error AggregateOneDay(int64_t now) override {
        std::lock_guard lock(coarseMutex_);
        // The zone is read from the file on every run, so a changed time zone applies to the next
        // day row.
        const Zone zone = Zone::FromFile(kTimezoneFile);
        const Error err = aggregateRegular(kMin15, kDay, zone.DayStart(now), aheadLoggedDay_);
        const Error prune = db_->DeleteDBOldValues(kDay, 0);
        return err ? err : prune;
    }

    std::optional<rest::Response> GetEnergyValuesHTTP(const rest::Request& request) override {
        // Held for the whole query. This makes the destructor wait for it, and it also keeps the
        // network thread from folding values until the answer is built.
        std::lock_guard lock(mutex_);
        auto valid = ValidateRestRequest(request);
        if (!valid) {
            log::Error(valid.error().message());
            return rest::NewJSONResponseWithStatus(400, "Invalid request format");
        }
        // Straight from the stored blobs to the answer, without copies or
        // decoded sets, in room made once for what the rows hold; failing as
        // ReadEnergyValues would.
        auto size = db_->MeasureEnergyValues(valid->interval, valid->start, valid->end);
        if (!size) {
            log::Error(size.error().message());
            return rest::NewJSONResponseWithStatus(500, "Database error");
        }
        // ExpectedAnswerBytes only reserves capacity. A larger answer still grows the string.
        EnergyJSONWriter writer(ExpectedAnswerBytes(size->rows, size->energyBytes));
        const Error err =
            db_->ScanEnergyValues(valid->interval, valid->start, valid->end,
                                  [&](int64_t timestamp, std::span<const uint8_t> blob) {
                                      return writer.Row(timestamp, blob);
                                  });
        if (err) {
            log::Error(err.message());
            return rest::NewJSONResponseWithStatus(500, "Database error");
        }
        // With no rows in the range, Finish yields "[]".
        return rest::Response{"application/json", 200, writer.Finish()};
    }

    Result<StoredConfig> ReadConfig(const std::string& uuid) override {
        auto rec = db_->ReadConfig(uuid);
        if (!rec) return rec.error();
        // The payload is the raw description bytes as stored, undecoded.
        return StoredConfig{rec->timestamp, std::move(rec->gcr)};
    }

    Result<EnergyRows> ReadEnergyValues(const AggrInterval& interval, int64_t start,
                                        int64_t end) override {
        return energyRows(db_->ReadEnergyValues(interval, start, end));
    }

    // Only the oldest row in the range is read (limit 1). An empty range returns a default
    // FirstConfig with no error. Read and decode failures go into out.error instead of ending the
    // call early.
    FirstConfig ReadFirstConfig(const AggrInterval& interval, int64_t start, int64_t end) override {
        FirstConfig out;
        auto oldest = ReadFull(interval, start, end, 1);
        if (!oldest) {
            out.error = oldest.error();
            return out;
        }
        if (oldest->uuids.empty()) return out;
        out.uuid = oldest->uuids.front();
        out.timestamp = oldest->timestamps.front();
        auto rec = ReadConfig(out.uuid);
        if (!rec) {
            out.error = rec.error();
        } else if (Error err = out.gcrs.Decode(rec->payload)) {
            out.error = err;
        }
        return out;
    }

    Result<FullRows> ReadFull(const AggrInterval& interval, int64_t start, int64_t end,
                              int64_t limit) override {
        // Both the energy and live blobs are decoded; the first failure is logged and returned.
        auto rows = db_->ReadFull(interval, start, end, limit);
        if (!rows) return logged(rows.error());
        auto energy = decodeEnergySetsFromBytes(rows->energy);
        if (!energy) return logged(energy.error());
        auto live = decodeLiveSetsFromBytes(rows->live);
        if (!live) return logged(live.error());
        return FullRows{std::move(rows->timestamps), std::move(rows->uuids), std::move(*energy),
                        std::move(*live)};
    }

    Result<EnergyRows> ReadLastEnergyValue(const AggrInterval& interval, int64_t start,
                                           int64_t end) override {
        return energyRows(db_->ReadLastEnergyValue(interval, start, end));
    }

    Result<LiveRows> ReadLiveValues(const AggrInterval& interval, int64_t start,
                                    int64_t end) override {
        auto rows = db_->ReadLiveValues(interval, start, end);
        if (!rows) return logged(rows.error());
        auto sets = decodeLiveSetsFromBytes(rows->blobs);
        if (!sets) return logged(sets.error());
        return LiveRows{std::move(rows->timestamps), std::move(*sets)};
    }

    void SetEnableLogging(bool enable) override {
        // The folding lock is never held while the broker is waited for: the
        // network thread may need it to finish the callback it runs.
        std::lock_guard lock(switchMutex_);
        {
            std::lock_guard state(mutex_);
            // Returns early only when nothing would change. For example, enable=true and
            // enabled_=true with subGCR_ missing makes subscribedLocked false, so the call goes on
            // and retries the failed subscription.
            if (enable == enabled_ && !(enable && !subscribedLocked())) return;
            enabled_ = enable;
        }
        if (enable) {
            // Still under switchMutex_ but no longer under mutex_, so a callback waiting on mutex_
            // can finish while the broker is waited for.
            subscribeLocked();
        } else {
            unsubscribeLocked();
        }
    }

private:
    static Error logged(const Error& err) {
        log::Error(err.message());
        return err;
    }

    Result<EnergyRows> energyRows(Result<database::BlobRows> rows) {
        if (!rows) return logged(rows.error());
        auto sets = decodeEnergySetsFromBytes(rows->blobs);
        if (!sets) return logged(sets.error());
        return EnergyRows{std::move(rows->timestamps), std::move(*sets)};
    }

    // ---- MQTT

    bool subscribedLocked() const { return subGDR_ && subGCR_; }

    // The two topics are subscribed independently, so one failure keeps the other. A missing one
    // is retried by startPending or SetEnableLogging. Each topic name is its prefix followed by
    // source_.
    void subscribeLocked() {
        if (!device_->GetTimestampValidity()) return;
        if (!subGDR_) {
            auto sub = mqtt_.Subscribe(std::string(gdr::ValuesTopicPrefix) + source_,
                                       [this](std::string_view, std::span<const uint8_t> payload) {
                                           gdrCallback(payload);
                                       });
            if (sub) {
                subGDR_ = std::move(*sub);
            } else {
                log::Error(sub.error().message());
            }
        }
        if (!subGCR_) {
            auto sub = mqtt_.Subscribe(std::string(gdr::ConfigTopicPrefix) + source_,
                                       [this](std::string_view, std::span<const uint8_t> payload) {
                                           gcrCallback(payload);
                                       });
            if (sub) {
                subGCR_ = std::move(*sub);
            } else {
                log::Error(sub.error().message());
            }
        }
    }

    // Resetting the pointers makes subscribedLocked report false, so a later enable subscribes
    // again.
    void unsubscribeLocked() {
        if (subGCR_) {
            subGCR_->Unsubscribe();
            subGCR_.reset();
        }
        if (subGDR_) {
            subGDR_->Unsubscribe();
            subGDR_.reset();
        }
    }

    // Network thread.
    void gdrCallback(std::span<const uint8_t> payload) {
        {
            std::lock_guard lock(mutex_);
            // Checked before decoding, so no work is done while disabled. It is checked again
            // after decoding because SetEnableLogging may switch off in between.
            if (!enabled_) return;
        }
        // Decoded outside the lock into a record kept between messages
        // (callbacks run one after another), so its storage is reused.
        if (Error err = message_.Decode(payload)) {
            log::Error("Error reading protobuf: " + err.message());
            return;
        }
        std::lock_guard lock(mutex_);
        if (enabled_) minute_.Fold(message_);
    }

    // Network thread.
    void gcrCallback(std::span<const uint8_t> payload) {
        // Descriptions are compared by uuid only. One that repeats the current uuid is dropped
        // even if its content differs. A new one is kept as its raw payload, to be stored as
        // received.
        gdr::GCRs gcrs;
        if (Error err = gcrs.Decode(payload)) {
            log::Error("Error reading protobuf: " + err.message());
            return;
        }
        std::lock_guard lock(mutex_);
        if (gcrs.config_uuid != curConfigUUID_) {
            curGCRchanged_ = true;
            curGCRproto_.assign(payload.begin(), payload.end());
            curConfigUUID_ = gcrs.config_uuid;
        }
    }

    // ---- minute

    Error writeMinute(const MinuteBuffer::Minute& minute, const std::string& uuid, bool gcrChanged,
                      const std::vector<uint8_t>& gcr) {
        const auto sets = encodeSetToBytes(minute.energy, minute.live);
        // A description that cannot be stored now is retried with the next
        // row; the minute itself is written in any case.
        Error gcrErr;
        if (gcrChanged) {
            // Descriptions are stamped with wall time in nanoseconds, unlike rows, which use
            // seconds.
            const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      clock_.wallNow().time_since_epoch())
                                      .count();
            // A failure leaves curGCRchanged_ set, so the next minute write retries the
            // description.
            gcrErr = db_->WriteGCRs(uuid, nanos, gcr);
            if (!gcrErr) {
                std::lock_guard lock(mutex_);
                // Unless a newer description came meanwhile.
                if (curConfigUUID_ == uuid) curGCRchanged_ = false;
            }
        }
        // The row error takes precedence over the description error.
        Error rowErr = db_->Write(kMin, MinuteRowTime(minute.newest), uuid, sets.energy, sets.live);
        return rowErr ? rowErr : gcrErr;
    }

    // What waits for a valid clock: the subscriptions of an enabled handler
    // (also those that failed) and the start-up catch-up.
    void startPending() {
        {
            // Decided and done in one step: a switch off meanwhile would be
            // undone by subscribing after it.
            std::lock_guard lock(switchMutex_);
            bool enabled = false;
            {
                std::lock_guard state(mutex_);
                // enabled_ is read under mutex_ because the callbacks and SetEnableLogging share
                // it.
                enabled = enabled_;
            }
            if (enabled && !subscribedLocked()) subscribeLocked();
        }
        std::lock_guard lock(coarseMutex_);
        // This retries the catch-up that the constructor deferred for want of a valid clock.
        if (catchUpPending_) aggregateOnReboot();
    }

    // ---- coarse rows (under coarseMutex_)

    // A regular run: the row of dst that ends at end, after the newest one,
    // stamped with the config uuid of the newest src row.
    Error aggregateRegular(const AggrInterval& src, const AggrInterval& dst, int64_t end,
                           bool& aheadLogged) {
        auto last = db_->ReadLastTimestamp(dst);
        // The newest destination row sets the lower bound of the source range. The newest source
        // row supplies the uuid, hence the separate error.
        if (!last) return Error(kErrLastTimestamp);
        auto newest = db_->ReadLastTimestamp(src);
        if (!newest) return Error(kErrLastUUID);
        return aggregateDatabase(src, dst, last->timestamp, end, newest->uuid, aheadLogged);
    }

    // One row of dst at end from the src rows in (last, end].
    Error aggregateDatabase(const AggrInterval& src, const AggrInterval& dst, int64_t last,
                            int64_t end, const std::string& uuid, bool& aheadLogged) {
        // For example, last=1800 and end=900 means the stored row is newer than the slot being
        // built, so nothing is written.
        if (end <= last) {
            // A newest row ahead of the clock (the clock was set back): say so
            // once, not with every run until the clock has caught up.
            if (!aheadLogged) log::Error(kErrAhead);
            aheadLogged = true;
            return Error::none();
        }
        aheadLogged = false;
        // The range (last, end] is read as last+1 to end. For example, last=900 and end=1800
        // covers 901 to 1800.
        auto energy = ReadEnergyValues(src, last + 1, end);
        if (!energy) return Error(kErrReadEnergy);
        // No energy rows means no destination row, and this is not an error. The live values are
        // then not read at all.
        if (energy->sets.empty()) return Error::none();
        auto live = ReadLiveValues(src, last + 1, end);
        if (!live) return Error(kErrReadLive);
        const auto sets =
            encodeSetToBytes(NewestEnergy(energy->sets), calculateDatabaseAverage(live->sets));
        return db_->Write(dst, end, uuid, sets.energy, sets.live);
    }

    // At most one missed quarter hour and one missed day, each right after
    // the newest row of its table.
    void aggregateOnReboot() {
        // With no valid clock, now would be meaningless, so the flag makes startPending retry
        // later.
        if (!device_->GetTimestampValidity()) {
            catchUpPending_ = true;
            return;
        }
        catchUpPending_ = false;
        const int64_t now = EpochSeconds(clock_.wallNow());
        // The catch-up shares no ahead-logging state with the regular runs.
        bool ignored = false;

        if (auto last = db_->ReadLastTimestamp(kMin15); !last) {
            log::Error(kErrLastTimestamp);
        } else if (last->timestamp < QuarterStart(now) - 900) {
            if (Error err = aggregateDatabase(kMin, kMin15, last->timestamp, last->timestamp + 900,
                                              last->uuid, ignored)) {
                log::Error(err.message());
            }
        }

        if (auto last = db_->ReadLastTimestamp(kDay); !last) {
            log::Error(kErrLastTimestamp);
        } else {
            const Zone zone = Zone::FromFile(kTimezoneFile);
            const int64_t next = zone.NextDayStart(last->timestamp);
            // A day row is written at next only when today's start lies beyond it, meaning the day
            // after last has already ended. Only that one day is filled.
            if (zone.DayStart(now) > next) {
                if (Error err = aggregateDatabase(kMin15, kDay, last->timestamp, next, last->uuid,
                                                  ignored)) {
                    log::Error(err.message());
                }
            }
        }
    }

    mqtt::Client& mqtt_;
    std::unique_ptr<database::DBHandler> db_;
    const std::string source_;
    // A reference into env.clock, so that clock must outlive the handler.
    const Clock& clock_;
    // Without a device from the environment, a basic info for the datalogger interface is created.
    const std::shared_ptr<const device::BasicInfo> device_;

    // Lock order: switchMutex_, then mutex_ or coarseMutex_, then the
    // database's own.
    std::mutex switchMutex_;  // (un)subscribing
    // Both subscriptions are guarded by switchMutex_.
    std::unique_ptr<mqtt::Subscription> subGDR_;
    std::unique_ptr<mqtt::Subscription> subGCR_;

    std::mutex mutex_;  // the running minute, the switch, the description
    MinuteBuffer minute_;
    std::string curConfigUUID_;
    std::vector<uint8_t> curGCRproto_;
    // Set by gcrCallback. Cleared by writeMinute once stored, but only if the uuid has not changed
    // meanwhile.
    bool curGCRchanged_ = false;
    bool enabled_;

    std::mutex coarseMutex_;  // one coarse run at a time
    // Set when the start-up catch-up had to wait for a valid clock.
    bool catchUpPending_ = false;
    // One flag per table, so a clock set back is logged once per table until rows catch up.
    bool aheadLogged15_ = false;
    bool aheadLoggedDay_ = false;

    // Reused between messages so its storage survives from one decode to the next.
    gdr::GDRs message_;  // network thread only
};

}  // namespace

std::unique_ptr<Handler> NewHandler(mqtt::Client& mqtt, std::unique_ptr<database::DBHandler> db,
                                    const std::string& source, bool enabled,
                                    Environment environment) {
    return std::make_unique<HandlerImpl>(mqtt, std::move(db), source, enabled,
                                         std::move(environment));
}

std::vector<HandlerDesc> SourceTable() {
    return {
        {"smart-meter", 1, "", nullptr}, {"sensors", 1, "", nullptr}, {"groups", 1, "", nullptr}};
}

}  // namespace kor::datalogger::aggregator
