#include "kor/auth/auth.hpp"

#include <algorithm>

namespace kor::auth {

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
    return false;
}

}  // namespace kor::auth
