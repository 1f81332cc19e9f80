#include "kor/evse/configuration/handler.hpp"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "kor/config/config.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"

namespace kor::evse::configuration {
namespace {

constexpr uint64_t obis(uint8_t c, uint8_t d) { return gdr::OBISCode{1, 0, c, d, 0, 255}.Encode(); }

// The values every wallbox delivers: power, session energy, L1, L2, L3.
constexpr std::array<uint64_t, 5> kCodes = {obis(1, 4), obis(1, 8), obis(31, 4), obis(51, 4),
                                            obis(71, 4)};

struct FlexDef {
    const char* name;
    const char* label;
    gdr::FlexValueType type;
    gdr::Unit unit;
    int32_t decimalpower;
};
constexpr std::array<FlexDef, 7> kFlexDefinitions = {{
    {"evse_status", "EVSE status", gdr::FlexValueType::FLEX_VALUE_TYPE_INTEGER,
     gdr::Unit::UNIT_UNKNOWN, 0},
    {"evse_status_code", "EVSE status code", gdr::FlexValueType::FLEX_VALUE_TYPE_INTEGER,
     gdr::Unit::UNIT_UNKNOWN, 0},
    {"evse_session_duration", "EVSE session duration", gdr::FlexValueType::FLEX_VALUE_TYPE_INTEGER,
     gdr::Unit::UNIT_SECOND, 0},
    {"evse_hw_imax", "EVSE hardware imax", gdr::FlexValueType::FLEX_VALUE_TYPE_INTEGER,
     gdr::Unit::UNIT_AMPERE, -3},
    {"evse_serial", "EVSE serial number", gdr::FlexValueType::FLEX_VALUE_TYPE_STRING,
     gdr::Unit::UNIT_UNKNOWN, 0},
    {"evse_error_code", "EVSE error code", gdr::FlexValueType::FLEX_VALUE_TYPE_INTEGER,
     gdr::Unit::UNIT_UNKNOWN, 0},
    {"ev_imax_default", "EVSE hardware imax no measurement",
     gdr::FlexValueType::FLEX_VALUE_TYPE_INTEGER, gdr::Unit::UNIT_AMPERE, -3},
}};

gdr::GCRs buildGCRs(const Config& cfg, const UUIDSet& withheld, const std::string& manufacturer) {
    const std::string dbusName = "com.vela_group.vela_kor.evse_" + manufacturer + "1";
    const std::string dbusPath = "/com/vela_group/vela_kor/evse_" + manufacturer + "1";
    gdr::GCRs msg;
    msg.config_uuid = cfg.UUID;
    for (const EVSEConfig& e : cfg.EVSE) {
        if (withheld.contains(e.UUID)) continue;
        auto g = std::make_unique<gdr::GCR>();
        g->id = e.UUID;
        g->label = e.Label;
        g->class_ = gdr::Class::CLASS_CONSUMER;
        g->codes.assign(kCodes.begin(), kCodes.end());
        g->devicetype = gdr::DeviceType::DEVICE_TYPE_ELECTRIC_VEHICLE;
        g->meta = {{"dbus_interface_name", dbusName},
                   {"dbus_path_name", dbusPath},
                   {"ip", e.IP},
                   {"manufacturer", manufacturer},
                   {"slave_addr", e.SlaveAddr},
                   {"modbus_interface", e.ModbusInterface}};
        g->timestamp = std::make_unique<gdr::Timestamp>(
            gdr::Timestamp{.seconds = e.LastChange.Seconds, .nanos = e.LastChange.Nanos});
        for (const FlexDef& f : kFlexDefinitions) {
            g->flexDefinitions[f.name] = std::make_unique<gdr::FlexDefinition>(gdr::FlexDefinition{
                .label = f.label, .type = f.type, .unit = f.unit, .decimalpower = f.decimalpower});
        }
        msg.gcrs[e.UUID] = std::move(g);  // a later record of the same uuid wins
    }
    return msg;
}

bool neverConfigured(const Config& cfg) { return cfg.EVSE.empty() && cfg.UUID.empty(); }

// Creates the missing directories above the file. Failures show in the write
// that follows.
void makeParentDirectories(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string dir = path.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return;
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            (void)::mkdir(dir.substr(0, i).c_str(), 0755);
        }
    }
}

class ConfigHandler final : public Handler {
public:
    ConfigHandler(std::string path, notification::Client& notificationClient,
                  mqtt::Client& mqttClient, std::string manufacturer)
        : path_(std::move(path)),
          notificationClient_(notificationClient),
          mqttClient_(mqttClient),
          manufacturer_(std::move(manufacturer)),
          gcrsTopic_("gdr/local/config/" + manufacturer_ + "/evse") {
        load();
    }

    ~ConfigHandler() override {
        {
            std::lock_guard writing(writeMutex_);
            // A file that could not be read is left as it is.
            if (!fileHoldsList_ && !unreadable_) write(GetConfig());
        }
        std::jthread publisher;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            publisher = std::move(publisher_);
        }
        // A publish in flight ends within the client's acknowledgement bound.
        if (publisher.joinable()) publisher.join();
    }

    Config GetConfig() const override {
        std::lock_guard lock(mutex_);
        return cfg_;
    }

    void SetConfig(Config cfg) override {
        // Setters one at a time, so that the file ends with the last list;
        // readers wait only for the copy.
        std::lock_guard writing(writeMutex_);
        {
            std::lock_guard lock(mutex_);
            if (!HasConfigChanged(cfg_.EVSE, cfg.EVSE)) return;
            cfg.UUID = NewUUID();
            cfg_ = cfg;
            ++version_;
        }
        write(cfg);
        std::lock_guard lock(mutex_);
        startPublisherLocked();
    }

    bool ListIsComplete() const override { return listComplete_; }

    void Withhold(UUIDSet uuids) override {
        std::lock_guard lock(mutex_);
        withheld_ = std::move(uuids);
        ++version_;
        startPublisherLocked();
    }

    void PublishIfDue() override {
        std::lock_guard lock(mutex_);
        if (dueLocked()) startPublisherLocked();
    }

private:
    void load() {
        struct stat st {};
        const bool exists =
            ::stat(path_.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
        // A copy kept aside at an earlier start, whatever its number, may
        // hold wallboxes that the list written since lacks.
        const bool keptAside = config::KeptAside(path_);
        Result<std::string> text = config::ReadFile(path_);
        if (!text) {
            if (!exists) {
                // Moved, renamed or looked for in the wrong directory: it
                // says nothing of the wallboxes whose values are saved.
                log::Info("Read configuration file failed: ", text.error().message());
                return;
            }
            // Not read is not broken: the next start may read it, so it is
            // neither kept aside nor written over in this run.
            log::Errorf("Configuration file %s cannot be read (%v); left as it is", path_,
                        text.error());
            unreadable_ = true;
            return;
        }
        Config cfg;
        Error err = config::UnmarshalFirst(*text, cfg);
        {
            std::lock_guard lock(mutex_);
            cfg_ = std::move(cfg);
        }
        if (!err) {
            fileHoldsList_ = true;
            // An empty list that never changed is what the end of a run
            // that found no file writes: no more a list than a missing file.
            listComplete_ = !keptAside && !neverConfigured(GetConfig());
            return;
        }
        // Never replace what we could not decode: the user or support may
        // still recover it.
        if (Result<std::string> aside = config::KeepAside(path_)) {
            log::Errorf("Configuration file %s cannot be used (%v); kept as %s", path_, err,
                        *aside);
            return;
        }
        log::Errorf("Configuration file %s cannot be used (%v) nor kept aside", path_, err);
        fileHoldsList_ = true;  // leave it alone unless the list changes
    }

    void write(const Config& cfg) {
        Error err;
        if (unreadable_) {
            err = config::LeftAsItIs(path_);
        } else {
            makeParentDirectories(path_);
            err = config::WriteJSON(path_, cfg);
        }
        fileHoldsList_ = !err;
        if (!err) return;
        log::Error("Writing to configuration file failed: ", err.message());
        (void)notificationClient_.Send(notification::Severity::Error,
                                       "evse-" + manufacturer_ + ".notification.writeconfigfailed",
                                       err.message());
    }

    // The retained records are what makes a wallbox known to the charging
    // controller: one that is missing gets no current. So a failed publish is
    // repeated, and a new connection gets the records again.
    //
    // A publish waits for the broker's acknowledgement, up to the client's
    // bound. It runs on a thread of its own, started only while the broker
    // lacks the current list, so that a stalled broker delays the records
    // alone: never a change, a poll or a setpoint.
    bool dueLocked() const {
        return publishedVersion_ != version_ || publishedOn_ != mqttClient_.ConnectionCount();
    }

    // Starts the publisher unless one runs: that one looks again before it
    // ends.
    void startPublisherLocked() {
        if (publishing_ || closing_) return;
        publishing_ = true;
        // One that ran before has ended: its last step was under this lock.
        if (publisher_.joinable()) publisher_.join();
        try {
            publisher_ = std::jthread([this] { publishWhileDue(); });
        } catch (const std::system_error& e) {
            publishing_ = false;  // the next PublishIfDue tries again
            log::Error("Publishing the wallbox descriptions failed: ", e.what());
        }
    }

    void publishWhileDue() {
        for (;;) {
            gdr::GCRs msg;
            uint64_t version = 0;
            {
                std::lock_guard lock(mutex_);
                msg = buildGCRs(cfg_, withheld_, manufacturer_);
                version = version_;
            }
            const uint64_t connection = mqttClient_.ConnectionCount();
            const Error err = mqttClient_.Publish(gcrsTopic_, 2, true, msg);
            std::lock_guard lock(mutex_);
            if (err) {
                // Again at the next PublishIfDue, not at once.
                log::Debug("Publishing the wallbox descriptions failed, retrying: ", err.message());
                publishedOn_ = 0;
            } else {
                publishedOn_ = connection;
                publishedVersion_ = version;
            }
            if (err || closing_ || !dueLocked()) {
                publishing_ = false;
                return;
            }
        }
    }

    const std::string path_;
    notification::Client& notificationClient_;
    mqtt::Client& mqttClient_;
    const std::string manufacturer_;
    const std::string gcrsTopic_;
    bool listComplete_ = false;  // set by load()

    std::mutex writeMutex_;  // serialises writing; guards the two below
    bool fileHoldsList_ = false;
    bool unreadable_ = false;  // the file exists and could not be read at start

    // Never held across a publish or a write.
    mutable std::mutex mutex_;
    Config cfg_;
    UUIDSet withheld_;
    uint64_t version_ = 1;  // counts the lists and withheld sets
    // The list (version_) the broker has, and on which connection
    // (ConnectionCount; 0 when the last publish failed).
    uint64_t publishedVersion_ = 0;
    uint64_t publishedOn_ = 0;
    bool publishing_ = false;  // publisher_ runs
    bool closing_ = false;
    std::jthread publisher_;
};

}  // namespace

bool HasConfigChanged(const std::vector<EVSEConfig>& oldList,
                      const std::vector<EVSEConfig>& newList) {
    if (oldList.size() != newList.size()) return true;
    auto same = [](const EVSEConfig& a, const EVSEConfig& b) {
        return a.UUID == b.UUID && a.Label == b.Label && a.IP == b.IP &&
               a.SlaveAddr == b.SlaveAddr && a.ModbusInterface == b.ModbusInterface;
    };
    return std::any_of(oldList.begin(), oldList.end(), [&](const EVSEConfig& o) {
        return std::none_of(newList.begin(), newList.end(),
                            [&](const EVSEConfig& n) { return same(o, n); });
    });
}

std::string NewUUID() {
    uuid_t raw;
    uuid_generate_random(raw);
    std::array<char, 37> text{};
    uuid_unparse_lower(raw, text.data());
    return std::string(text.data(), 36);
}

std::unique_ptr<Handler> NewHandler(std::string path, notification::Client& notificationClient,
                                    mqtt::Client& mqttClient, std::string manufacturer) {
    return std::make_unique<ConfigHandler>(std::move(path), notificationClient, mqttClient,
                                           std::move(manufacturer));
}

}  // namespace kor::evse::configuration
