/*
 * Resolves a bearer token with one system-bus call to the web-login service, which answers with a
 * user name and a role list. It also matches users against either form of Role, a single name or a
 * list of names.
 */
#include "kor/auth/auth.hpp"

#include <algorithm>
#include <tuple>

#include "kor/dbus/connection.hpp"

namespace kor::auth {

namespace {
constexpr const char* kWebLoginName = "com.vela_group.vela_kor.web_login1";
constexpr const char* kWebLoginPath = "/com/vela_group/vela_kor/web_login1";
}  // namespace

bool User::HasRole(const Role& role) const {
    const auto has = [this](const std::string& name) {
        return std::find(Roles.begin(), Roles.end(), name) != Roles.end();
    };
    if (const auto* name = std::get_if<std::string>(&role.value())) {
        return has(*name);
    }
    if (const auto* names = std::get_if<std::vector<std::string>>(&role.value())) {
        return std::any_of(names->begin(), names->end(), has);
    }
    // A default-constructed Role holds neither form, so it falls through both checks and matches
    // no user, even one with roles.
    return false;
}

Result<User> ValidateAuthToken(const std::string& token) {
    auto reply = dbus::Call<std::string, std::vector<std::string>>(
        kWebLoginName, kWebLoginPath, kWebLoginName, "ValidateAuthToken", token);
    if (!reply) {
        return reply.error();
    }
    auto& [name, roles] = reply.value();
    return User{std::move(name), std::move(roles)};
}

}  // namespace kor::auth
