#include "kor/evseabl/customhandler/customhandler.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <shared_mutex>

#include "kor/config/config.hpp"
#include "kor/config/json.hpp"
#include "kor/evse/evsehandler/handler.hpp"
#include "kor/evseabl/evse/evse.hpp"
#include "kor/log/log.hpp"
#include "kor/notification/notification.hpp"
#include "kor/rest/json.hpp"

namespace kor::evseabl::customhandler {
namespace {

namespace evsehandler = kor::evse::evsehandler;
using AblEvse = evse::Evse;

rest::Response text(int status, std::string_view message) {
    return rest::NewJSONResponseWithStatus(status, message);
}

// Creates the missing directories above the file, writable by the owner
// only whatever the umask; failures show in the write that follows.
void makeParentDirectories(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    (void)config::MakeDirectories(path.substr(0, slash), 0755);
}

// The complete members of a JSON object whose text was cut short (a file
// truncated while it was written in place): the text up to the end of the
// last member whose value ended, closed again. Empty when the object is not
// cut short or no member is complete.
std::string completeMembers(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    size_t end = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth <= 0) return {};  // complete: nothing was cut
            if (depth == 1) end = i + 1;
        } else if (c == ',' && depth == 1) {
            end = i;
        }
    }
    return end == 0 ? std::string() : std::string(text.substr(0, end)) + "}";
}

// Decodes a JSON object of entries one entry at a time: an entry that does
// not decode is left out, not taken as an empty one. Returns the error of
// the text, or of the first entry left out.
template <class Map>
Error decodeEntries(std::string_view text, Map& entries) {
    config::Json j;
    if (Error err = config::UnmarshalFirst(text, j)) return err;
    if (!j.is_object()) return config::Decode(j, entries);
    Error first;
    for (auto it = j.begin(); it != j.end(); ++it) {
        typename Map::mapped_type entry{};
        if (Error err = config::Decode(it.value(), entry)) {
            if (!first) first = Error("entry " + it.key() + ": " + err.message());
            continue;
        }
        entries.insert_or_assign(it.key(), std::move(entry));
    }
    return first;
}

template <class Map>
void createNewFile(const std::string& path, const Map& content) {
    makeParentDirectories(path);
    log::Debug("Create file: ", path);
    if (Error err = config::WriteJSON(path, content)) {
        log::Errorf("Error creating file %s %+v", path, err);
    }
}

// Reads a file of entries; a missing file is created (holding {}). One whose
// content does not decode is never overwritten: it is kept aside, earlier
// copies too, and the entries that could be decoded (also the complete ones
// of a file cut short) are written at once, so that the next start has them.
// One that cannot be opened or read is left as it is. Returns whether the
// file may be written in this run.
template <class Map>
bool loadFile(const std::string& path, Map& entries) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        createNewFile(path, entries);
        return true;
    }
    Result<std::string> text = config::ReadFile(path);
    if (!text) {
        // Not read is not broken: the next start may read it.
        log::Errorf("File %s cannot be read (%v); left as it is", path, text.error());
        return false;
    }
    Error err = decodeEntries(*text, entries);
    if (!err) return true;
    if (entries.empty()) {
        const std::string complete = completeMembers(*text);
        if (!complete.empty()) (void)decodeEntries(complete, entries);
    }
    Result<std::string> aside = config::KeepAside(path);
    if (!aside) {
        log::Errorf("File %s cannot be used (%v) nor kept aside", path, err);
        return false;
    }
    log::Errorf("File %s cannot be used (%v); kept as %s", path, err, *aside);
    createNewFile(path, entries);
    return true;
}

class Handler final : public CustomHandler {
public:
    Handler(evsehandler::Handler* registry, notification::Client& notificationClient, Files files)
        : evsehandler_(registry),
          evseConfigFile_(std::move(files.evseConfigFile)),
          evseDataFile_(std::move(files.evseDataFile)),
          notificationClient_(notificationClient) {
        std::unique_lock lock(mutex_);
        evseConfigWritable_ = loadFile(evseConfigFile_, evseConfig_);
        evseDataWritable_ = loadFile(evseDataFile_, evseData_);
        if (evsehandler_ == nullptr) return;
        cleanConfig();
        cleanData();
        setPhaseInstallation();
        setEvseData();
    }

    void DestroyEvses() override {
        UpdateEvseData();
        if (evsehandler_ == nullptr) return;
        {
            // The phase installations of deleted wallboxes leave the file
            // too, also in a run that posted none.
            std::unique_lock lock(mutex_);
            cleanConfig();
            if (evseConfigStale_) saveEvseConfig();
        }
        for (const auto& [uuid, driver] : *evsehandler_->GetEVSEs()) {
            if (auto abl = std::dynamic_pointer_cast<AblEvse>(driver)) abl->Destructor();
        }
    }

    void UpdateEvseData() override {
        std::unique_lock lock(mutex_);
        if (evsehandler_ != nullptr) {
            // Every registered wallbox, also one never given a phase
            // installation: its values are what the next start needs.
            for (const auto& [uuid, driver] : *evsehandler_->GetEVSEs()) {
                auto abl = std::dynamic_pointer_cast<AblEvse>(driver);
                if (!abl) {
                    log::Error("Failed to update last control values");
                    continue;
                }
                auto last = abl->LastControlValue();
                auto iMin = abl->IMinValue();
                if (!last || !iMin) continue;  // never connected: its saved entry stays
                evseData_[uuid] = EvseData{last->Get(), iMin->Get()};
            }
        }
        saveEvseData();
    }

    rest::Response GetHTTPMeasSupport(const rest::Request& req) override {
        if (evsehandler_ == nullptr) return text(502, "Internal error");
        const std::string uuid = evsehandler::PathUUID(req);
        auto abl = ablRecord(uuid);
        if (!abl) return text(404, "Resource not found: " + uuid);
        const std::optional<bool> supported = abl->GetMeasSupported();
        if (!supported) return text(500, "Unable to read measurement supported status");
        return rest::NewJSONResponse(CurrentMeasSupported{*supported});
    }

    rest::Response SetHTTPhaseInstallation(const rest::Request& req) override {
        if (evsehandler_ == nullptr || req.body.empty()) return text(502, "Internal error");
        const std::string uuid = evsehandler::PathUUID(req);
        std::unique_lock lock(mutex_);
        auto abl = ablRecord(uuid);
        if (!abl) return text(404, "Resource not found: " + uuid);
        EvseConfig entry;
        if (Error err = config::Unmarshal(req.body, entry)) return text(400, err.message());
        if (entry.PhaseInstallation == "one_phase") {
            abl->SetNumberOfPhases(1);
        } else if (entry.PhaseInstallation == "three_phase") {
            abl->SetNumberOfPhases(3);
        } else {
            return text(400, "Invalid number of phases");
        }
        evseConfig_[uuid] = entry;
        saveEvseConfig();
        log::Debugf("Evse Number of Phases: %d", abl->NumberOfPhases());
        return rest::NewJSONResponse(entry.PhaseInstallation);
    }

private:
    std::shared_ptr<AblEvse> ablRecord(const std::string& uuid) const {
        return std::dynamic_pointer_cast<AblEvse>(evsehandler_->GetEVSE(uuid));
    }

    // Entries of wallboxes that are gone (IsGone): deleted by the user, or
    // absent from a configuration known to be complete. A wallbox merely
    // missing from a list that could not be read whole keeps its entries.
    void cleanConfig() {
        if (std::erase_if(evseConfig_, [this](const auto& entry) {
                if (!evsehandler_->IsGone(entry.first)) return false;
                log::Errorf("Delete from config %s", entry.first);
                return true;
            }) > 0) {
            evseConfigStale_ = true;
        }
    }

    void cleanData() {
        std::erase_if(evseData_, [this](const auto& entry) {
            if (!evsehandler_->IsGone(entry.first)) return false;
            log::Errorf("Delete from data %s", entry.first);
            return true;
        });
    }

    void setPhaseInstallation() {
        for (const auto& [uuid, entry] : evseConfig_) {
            auto driver = evsehandler_->GetEVSE(uuid);
            if (!driver) continue;
            auto abl = std::dynamic_pointer_cast<AblEvse>(driver);
            if (!abl) {
                log::Error("Failed to set the phase installation");
                continue;
            }
            abl->SetNumberOfPhases(entry.PhaseInstallation == "one_phase" ? 1 : 3);
        }
    }

    void setEvseData() {
        for (const auto& [uuid, entry] : evseData_) {
            auto driver = evsehandler_->GetEVSE(uuid);
            if (!driver) continue;
            auto abl = std::dynamic_pointer_cast<AblEvse>(driver);
            if (!abl) {
                log::Error("Failed to set last control values");
                continue;
            }
            // A wallbox that has not answered yet takes them when it does.
            if (!abl->ApplySavedControlValues(entry.LastControlValue, entry.IMinCurrent)) {
                log::Error("EVSE Data wrapper functions are nil");
            }
        }
    }

    void saveEvseConfig() {
        if (evsehandler_ != nullptr) cleanConfig();
        evseConfigStale_ = false;
        if (Error err = evseConfigWritable_ ? config::WriteJSON(evseConfigFile_, evseConfig_)
                                            : config::LeftAsItIs(evseConfigFile_)) {
            log::Error("Writing to config file failed: ", err.message());
            (void)notificationClient_.Send(notification::Severity::Error,
                                           "evse-abl.notification.writeconfigfailed",
                                           err.message());
        }
    }

    void saveEvseData() {
        if (evsehandler_ != nullptr) cleanData();
        if (Error err = evseDataWritable_ ? config::WriteJSON(evseDataFile_, evseData_)
                                          : config::LeftAsItIs(evseDataFile_)) {
            log::Error("Writing to data file failed: ", err.message());
            (void)notificationClient_.Send(notification::Severity::Error,
                                           "evse-abl.notification.writedatafailed", err.message());
        }
    }

    std::shared_mutex mutex_;  // guards the maps and their files
    evsehandler::Handler* const evsehandler_;
    std::map<std::string, EvseConfig> evseConfig_;
    const std::string evseConfigFile_;
    std::map<std::string, EvseData> evseData_;
    const std::string evseDataFile_;
    // False for a file that could not be read at start: it is not written
    // over in this run.
    bool evseConfigWritable_ = true;
    // The phase-installation file holds entries of wallboxes that are gone.
    bool evseConfigStale_ = false;
    bool evseDataWritable_ = true;
    notification::Client& notificationClient_;
};

}  // namespace

std::unique_ptr<CustomHandler> NewCustomEVSEHandler(evse::evsehandler::Handler* registry,
                                                    notification::Client& notificationClient,
                                                    Files files) {
    return std::make_unique<Handler>(registry, notificationClient, std::move(files));
}

}  // namespace kor::evseabl::customhandler
