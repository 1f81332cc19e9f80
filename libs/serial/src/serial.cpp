/*
 * Implements the bind-state names and their JSON form, and a Client that turns each method into
 * one D-Bus method call on the device-settings service, always with the application name as the
 * first argument. The client holds only that name and a fixed target; settings travel as JSON text
 * in both directions. NewClient checks only that the system bus can be reached, and the service
 * itself is first called by a method.
 */
#include "kor/serial/serial.hpp"

#include <tuple>

#include "kor/config/json.hpp"
#include "kor/dbus/connection.hpp"

namespace kor::serial {
namespace {

const Error kInvalidBindState("invalid bind state");

class DeviceSettingsClient final : public Client {
public:
    explicit DeviceSettingsClient(std::string app)
        : app_(std::move(app)),
          target_{kDeviceSettingsName, kDeviceSettingsPath, kSerialControlInterface, {}} {}

    Error BindInterface(const std::string& iface, const config::Json& settings,
                        bool flag) override {
        // Marshalling comes first, so settings without a JSON form return their error without a
        // call.
        Result<std::string> text = config::Marshal(settings);
        if (!text) return text.error();
        return dbus::Call<>(target_, "BindInterface", app_, iface, *text, flag).error();
    }

    Error GetInterface(const std::string& iface, config::Json& target) override {
        Result<std::string> raw = GetInterfaceRaw(iface);
        if (!raw) return raw.error();
        // Text that is not JSON returns the parse error and leaves the target as it was.
        Result<config::Json> j = config::detail::parse(*raw);
        if (!j) return j.error();
        target = std::move(*j);
        return {};
    }

    Result<std::string> GetInterfaceRaw(const std::string& iface) override {
        auto r = dbus::Call<std::string>(target_, "GetInterface", app_, iface);
        if (!r) return r.error();
        return std::get<0>(std::move(*r));
    }

    Result<std::map<std::string, BindState>> ListInterfaces() override {
        auto r = dbus::Call<std::map<std::string, std::uint8_t>>(target_, "ListInterfaces", app_);
        if (!r) return r.error();
        std::map<std::string, BindState> out;
        for (const auto& [name, state] : std::get<0>(*r)) {
            out.emplace(name, static_cast<BindState>(state));
        }
        return out;
    }

    Error Reset(const std::string& iface) override {
        return dbus::Call<>(target_, "Reset", app_, iface).error();
    }

    Error SetOperState(const std::string& iface, OperState state) override {
        return dbus::Call<>(target_, "SetOperState", app_, iface, state).error();
    }

    Error UnbindInterface(const std::string& iface) override {
        return dbus::Call<>(target_, "UnbindInterface", app_, iface).error();
    }

private:
    const std::string app_;
    const dbus::Target target_;
};

}  // namespace

std::string_view Name(BindState s) {
    switch (s) {
        case BindState::Unbound:
            return "unbound";
        case BindState::Bound:
            return "bound";
        case BindState::Unavailable:
            return "unavailable";
    }
    // Reached for any value outside the three enumerators.
    return {};
}

void EncodeJSON(std::string& out, const BindState& s, Error& err) {
    const std::string_view name = Name(s);
    if (name.empty()) {
        // Keeps the first error when many values are encoded, as in a map, and writes null so the
        // output stays JSON.
        if (!err) err = kInvalidBindState;
        out.append("null");
        return;
    }
    config::AppendJSONString(out, name);
}

Error DecodeJSON(const config::Json& j, BindState& s) {
    std::string text;
    // A value that is not a string returns the decoder's own error, leaving s unchanged.
    if (Error err = config::Decode(j, text)) return err;
    for (BindState c : {BindState::Unbound, BindState::Bound, BindState::Unavailable}) {
        if (text == Name(c)) {
            s = c;
            return {};
        }
    }
    return kInvalidBindState;
}

Result<std::unique_ptr<Client>> NewClient(std::string app) {
    // Only the attempt to reach the bus matters here; its connection is not kept by the client.
    if (auto conn = dbus::Connection::System(); !conn) return conn.error();
    return std::unique_ptr<Client>(std::make_unique<DeviceSettingsClient>(std::move(app)));
}

}  // namespace kor::serial
