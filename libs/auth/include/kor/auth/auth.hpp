#pragma once

// Bearer-token checks against the device's web-login service.

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kor/base/error.hpp"

namespace kor::auth {

// The role a route asks for: one role name, a list of role names (any of them
// will do), or a value of another kind, which no user has.
class Role {
public:
    // A value of another kind.
    Role() = default;
    Role(const char* name) : value_(std::string(name)) {}               // NOLINT: implicit
    Role(std::string name) : value_(std::move(name)) {}                 // NOLINT: implicit
    Role(std::vector<std::string> names) : value_(std::move(names)) {}  // NOLINT: implicit
    Role(std::initializer_list<std::string> names)                      // NOLINT: implicit
        : value_(std::vector<std::string>(names)) {}

    // True when the role is the single name `name`.
    bool isName(std::string_view name) const {
        const auto* s = std::get_if<std::string>(&value_);
        return s != nullptr && *s == name;
    }

    const std::variant<std::monostate, std::string, std::vector<std::string>>& value() const {
        return value_;
    }

private:
    std::variant<std::monostate, std::string, std::vector<std::string>> value_;
};

struct User {
    std::string Name;
    std::vector<std::string> Roles;

    // True when one of the user's roles equals the role name, or any name of a
    // role list; false for a role of another kind.
    bool HasRole(const Role& role) const;
};

// Asks the web-login service on the system bus who holds the token. One call
// per use, nothing cached. A failing connection, an error reply (unknown or
// expired token) and a reply of another shape are errors.
Result<User> ValidateAuthToken(const std::string& token);

}  // namespace kor::auth
