#pragma once

// Two settings of ABL wallboxes kept beside the driver's configuration file:
// how each wallbox is installed (one or three phases), set over REST, and
// the control values of the wallboxes without current measurement (last
// control value and minimum start current, 0.1 A), which must survive a
// restart. Both live in JSON files keyed by wallbox uuid; they are applied to
// the wallboxes at start, the control values are saved at program end.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "kor/base/paths.hpp"
#include "kor/config/fields.hpp"
#include "kor/rest/rest.hpp"

namespace kor::notification {
class Client;
}
namespace kor::evse::evsehandler {
class Handler;
}

namespace kor::evseabl::customhandler {

inline constexpr const char* kEvseConfigFile = "/cfglog/apps/evse-abl/evseconfig.json";
inline constexpr const char* kEvseDataFile = "/data/apps/evse-abl/evsedata.json";

// One entry of the phase-installation file: "one_phase" or "three_phase"
// (other texts count as three phases).
struct EvseConfig {
    std::string PhaseInstallation;

    static constexpr auto fields =
        std::tuple{config::field("phase_installation", &EvseConfig::PhaseInstallation)};
    friend bool operator==(const EvseConfig&, const EvseConfig&) = default;
};

// One entry of the data file, in 0.1 A.
struct EvseData {
    std::uint32_t LastControlValue = 0;
    std::uint32_t IMinCurrent = 0;

    static constexpr auto fields =
        std::tuple{config::field("last_control_value", &EvseData::LastControlValue),
                   config::field("i_min_value", &EvseData::IMinCurrent)};
    friend bool operator==(const EvseData&, const EvseData&) = default;
};

struct CurrentMeasSupported {
    bool Supported = false;

    static constexpr auto fields =
        std::tuple{config::field("current_meas_supported", &CurrentMeasSupported::Supported)};
};

// Every operation may be called from any thread.
class CustomHandler {
public:
    virtual ~CustomHandler() = default;

    // Program end: saves the control values of every registered wallbox
    // (UpdateEvseData), saves the phase installations when entries of gone
    // wallboxes were dropped, then runs each ABL wallbox's
    // measurement-handler clean-up.
    virtual void DestroyEvses() = 0;
    // GET "/evse/{uuid}/getMeasSupport".
    virtual rest::Response GetHTTPMeasSupport(const rest::Request& req) = 0;
    // POST "/evse/{uuid}/setPhaseInstallation" with {"phase_installation": text}.
    virtual rest::Response SetHTTPhaseInstallation(const rest::Request& req) = 0;
    // Takes the control values of every registered ABL wallbox that has its
    // measurement handler, and writes the data file.
    virtual void UpdateEvseData() = 0;
};

struct Files {
    std::string evseConfigFile = devicePath(kEvseConfigFile);
    std::string evseDataFile = devicePath(kEvseDataFile);
};

// Reads both files (a missing file is created holding {}; one that cannot
// be decoded is kept aside as "<path>.bad" (".bad.1", ... beside earlier
// ones) with an error line, and what could be read, the complete entries of
// a file cut short included, is written back at once; one that cannot be
// opened or read is left alone with an error line and not written in this
// run, its saves logged and notified as failed writes), forgets the entries
// of wallboxes that the registry reports gone (evsehandler::Handler::IsGone:
// deleted, or absent from a configuration known to be complete; a wallbox
// refused at start keeps its entries), and applies the phase installations
// and saved control values. The registry
// (may be null: the routes then answer 502) and the notification client must
// outlive the handler.
std::unique_ptr<CustomHandler> NewCustomEVSEHandler(evse::evsehandler::Handler* registry,
                                                    notification::Client& notificationClient,
                                                    Files files = {});

}  // namespace kor::evseabl::customhandler
