/*
 * Builds one scheduler in the device's zone and adds the minute, quarter-hour and localized day
 * jobs, which call into AggregationJobs. It starts the scheduler when the stored configuration has
 * logging on. SetCronStatus decodes the switch, updates the cached configuration under
 * stateMutex_, persists it, then switches the source handlers and the scheduler. switchMutex_
 * orders switches against each other and against Shutdown, so that no Start can follow the final
 * StopAndWait.
 */
#include "kor/cron/handler.hpp"

#include <mutex>
#include <utility>

#include "kor/config/json.hpp"
#include "kor/cron/aggregation_jobs.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/configuration.hpp"
#include "kor/log/log.hpp"
#include "kor/rest/json.hpp"

namespace kor::cron {

namespace {

using datalogger::aggregator::HandlerDesc;
using datalogger::configuration::CronConfig;

class HandlerImpl final : public Handler {
public:
    HandlerImpl(datalogger::configuration::Handler& config, std::vector<HandlerDesc> handlers,
                notification::Client& notifications, Environment env)
        : config_(config),
          handlers_(std::move(handlers)),
          jobs_(handlers_, notifications, *env.clock),
          clock_(*env.clock),
          cronConfig_(config.GetCronConfig()) {
        // The zone is read once. Its name goes into the day expression, and the scheduler gets the
        // zone itself for the minute and quarter-hour expressions, which have no prefix.
        Zone zone = DeviceZone();
        const std::string day = LocalizeMidnightCron(zone.Name());
        scheduler_ = std::make_unique<Scheduler>(clock_, std::move(zone), env.scheduler);
        // A failed add is only logged; construction goes on, and the jobs added before it stay.
        if (Error err = setupAggregationCronJobs(day)) {
            log::Error(err.message());
        }
        if (cronConfig_.Enabled) {
            scheduler_->Start();
        }
    }

    ~HandlerImpl() override {
        // Joins the runs in progress while the handlers they call still exist.
        scheduler_.reset();
    }

    Scheduler& GetCronContext() override { return *scheduler_; }

    std::optional<rest::Response> GetCronStatus(const rest::Request&) override {
        std::lock_guard lock(stateMutex_);
        // A snapshot under stateMutex_, which a switch holds only while comparing and replacing
        // the value.
        return rest::NewJSONResponse(cronConfig_);
    }

    std::optional<rest::Response> SetCronStatus(const rest::Request& request) override {
        // One switch at a time; GET keeps answering meanwhile. No lock of an
        // aggregation handler is held here while it waits for the broker.
        std::lock_guard switching(switchMutex_);
        CronConfig next;
        if (Error err = config::Unmarshal(request.body, next)) {
            return rest::NewJSONResponseWithStatus(400, err.message());
        }
        {
            std::lock_guard lock(stateMutex_);
            // An unchanged switch answers 204 and writes nothing.
            if (next == cronConfig_) {
                return rest::NewEmptyResponse();
            }
            cronConfig_ = next;
        }
        // Persisted outside stateMutex_, so GET is not held up by the write.
        config_.SetCronConfig(next);
        if (next.Enabled) {
            // Handlers are switched on before the scheduler starts, and the scheduler is stopped
            // before they are switched off, so no new run is started while the handlers are off.
            setEnableLogging(true);
            // After Shutdown the configuration and handlers still follow the switch, but the
            // scheduler stays stopped.
            if (!shutdown_) {
                scheduler_->Start();
            }
        } else {
            scheduler_->Stop();
            setEnableLogging(false);
        }
        return rest::NewEmptyResponse();
    }

    void Shutdown() override {
        std::lock_guard switching(switchMutex_);
        shutdown_ = true;
        scheduler_->StopAndWait();
    }

private:
    Error setupAggregationCronJobs(const std::string& dayExpression) {
        const std::pair<std::string, void (AggregationJobs::*)()> jobs[] = {
            {kMinuteExpression, &AggregationJobs::Minute},
            {kQuarterExpression, &AggregationJobs::Quarter},
            {dayExpression, &AggregationJobs::Day},
        };
        for (const auto& [expression, job] : jobs) {
            // The lambda captures this; the destructor resets scheduler_ first, so no run outlives
            // jobs_.
            auto id = scheduler_->Add(expression, [this, job = job] { (jobs_.*job)(); });
            if (!id) {
                // Stops at the first failure, so later jobs are not added.
                return id.error();
            }
        }
        return Error::none();
    }

    void setEnableLogging(bool enable) {
        for (const HandlerDesc& desc : handlers_) {
            if (desc.CurHandler != nullptr) {
                desc.CurHandler->SetEnableLogging(enable);
            }
        }
    }

    datalogger::configuration::Handler& config_;
    const std::vector<HandlerDesc> handlers_;
    AggregationJobs jobs_;
    const Clock& clock_;

    std::mutex switchMutex_;  // before stateMutex_
    bool shutdown_ = false;
    std::mutex stateMutex_;
    CronConfig cronConfig_;

    std::unique_ptr<Scheduler> scheduler_;
};

}  // namespace

std::string LocalizeMidnightCron(const std::string& zoneName) {
    // For example, "Europe/Berlin" gives "CRON_TZ=Europe/Berlin 30 1 0 * * *", and UTC gives
    // "CRON_TZ=UTC 30 1 0 * * *".
    return "CRON_TZ=" + zoneName + " " + kDayExpression;
}

std::unique_ptr<Handler> NewHandler(datalogger::configuration::Handler& config,
                                    const std::vector<HandlerDesc>& handlers,
                                    notification::Client& notifications, Environment env) {
    // The handler list is copied into the implementation, so the caller's vector need not outlive
    // it.
    return std::make_unique<HandlerImpl>(config, handlers, notifications, env);
}

}  // namespace kor::cron
