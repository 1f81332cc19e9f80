// The registry's REST routes.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kor/config/json.hpp"
#include "kor/emobility/evse/registry.hpp"
#include "kor/rest/json.hpp"

namespace kor::emobility::evse {

namespace {

// One row of GET "/evses".
struct EvseResponse {
    types::Information ManufacturerData;
    types::MeterReading ChargingCurrent;
    types::State State = 0;

    // These names are the JSON keys of the response, so renaming one changes the API.
    static constexpr auto fields =
        std::tuple{::kor::config::field("manufacturer_data", &EvseResponse::ManufacturerData),
                   ::kor::config::field("charging_current", &EvseResponse::ChargingCurrent),
                   ::kor::config::field("state", &EvseResponse::State)};
};

struct PauseRequest {
    // False, the default, asks SetEvChargingHTTP for a resume.
    bool Pause = false;

    static constexpr auto fields = std::tuple{::kor::config::field("pause", &PauseRequest::Pause)};
};

rest::Response notFound(const std::string& text) {
    return rest::NewJSONResponseWithStatus(404, text);
}

}  // namespace

// One row per map entry, in the map's key order.
rest::Response Handler::GetEVSEsHTTP(const rest::Request&) {
    std::vector<EvseResponse> rows;
    for (auto& [id, evse] : map_.GetEVSEs()) {
        rows.push_back({evse->GetEVSEInfo(), evse->GetCurrentMeasurement(), evse->GetState()});
    }
    return rest::NewJSONResponse(rows);
}

// Sorted by the described ID, which need not equal the map key.
rest::Response Handler::GetEVSEListHTTP(const rest::Request&) {
    std::vector<::kor::evse::evsehandler::API> rows;
    for (auto& [id, evse] : map_.GetEVSEs()) {
        const types::Information info = evse->GetEVSEInfo();
        ::kor::evse::evsehandler::API row;
        row.UUID = info.ID;
        row.Label = info.Label;
        row.IP = info.IP;
        row.SlaveAddr = info.SlaveAddr;
        row.ModbusInterface = info.ModbusInterface;
        row.State = evse->GetState();
        row.Manufacturer = info.Manufacturer;
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.UUID < b.UUID; });
    return rest::NewJSONResponse(rows);
}

rest::Response Handler::GetEvParametersHTTP(const rest::Request& req) {
    // The path value is percent-decoded before lookup; an unknown ID gives 404 with the ID
    // appended.
    const std::string id = EvseIdFromPath(req.Var("ID"));
    RecordPtr evse = map_.GetEVSE(id);
    if (!evse) return notFound(kInvalidEvseId + id);
    return rest::NewJSONResponse(evse->GetEvParameters());
}

rest::Response Handler::GetAllEvParametersHTTP(const rest::Request&) {
    std::map<std::string, types::EvParameters> out;
    for (auto& [id, evse] : map_.GetEVSEs()) {
        // Keyed by the described ID, not the map key.
        out[evse->GetEVSEInfo().ID] = evse->GetEvParameters();
    }
    return rest::NewJSONResponse(out);
}

rest::Response Handler::IsEvChargingHTTP(const rest::Request& req) {
    const std::string id = EvseIdFromPath(req.Var("ID"));
    RecordPtr evse = map_.GetEVSE(id);
    if (!evse) return notFound(kInvalidEvseId + id);
    return rest::NewJSONResponse(evse->GetState() == ::kor::evse::evsehandler::StateCharging);
}

rest::Response Handler::SetEvChargingHTTP(const rest::Request& req) {
    // The body is parsed before the EVSE is checked, so a malformed body gives 400 even for an
    // unknown ID. A null record then reaches SetEvCharging, which reports it with driverFailed
    // false.
    RecordPtr evse = map_.GetEVSE(EvseIdFromPath(req.Var("ID")));
    PauseRequest body;
    if (Error err = ::kor::config::Unmarshal(req.body, body)) {
        return rest::NewJSONResponseWithStatus(400, err.message());
    }
    ChargingResult r = SetEvCharging(evse, !body.Pause);
    if (r.err) {
        // The driver did not carry out the pause or resume: a failing peer,
        // not a missing EVSE.
        return rest::NewJSONResponseWithStatus(r.driverFailed ? 502 : 404, r.err.message());
    }
    return rest::NewEmptyResponse();
}

}  // namespace kor::emobility::evse
