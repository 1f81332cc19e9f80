/*
 * Request accessors find path variables, query values and headers by a linear scan that stops at
 * the first match. CheckAuth accepts a Bearer token only if the token validates and its user holds
 * the role. The last functions build common empty answers.
 */
#include <strings.h>

#include "kor/log/log.hpp"
#include "kor/rest/rest.hpp"

namespace kor::rest {

// A missing variable and an empty value both come back as an empty view.
std::string_view Request::Var(std::string_view name) const {
    for (const auto& [key, value] : vars) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

std::optional<std::string_view> Request::Query(std::string_view key) const {
    for (const auto& [k, value] : query) {
        if (k == key) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // Sizes are compared first, so strncasecmp never reads past the shorter name.
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

kor::Error CheckAuth(const auth::Role& role, std::string_view authorization) {
    // Exactly two parts when split at every single space: "Bearer" and the token.
    const auto space = authorization.find(' ');
    // "Bearer abc" passes; "Bearer  abc" (two spaces), "Bearer" alone or "Basic abc" fail.
    if (space == std::string_view::npos ||
        authorization.find(' ', space + 1) != std::string_view::npos ||
        authorization.substr(0, space) != "Bearer") {
        return kor::Error("Invalid authorization token");
    }
    auto user = auth::ValidateAuthToken(std::string(authorization.substr(space + 1)));
    if (!user) {
        return user.error();
    }
    if (!user->HasRole(role)) {
        return kor::Error("Insufficient permissions");
    }
    return kor::Error::none();
}

Response NewEmptyResponse() { return Response{"", 204, std::nullopt}; }

Response NewEmptyResponseWithStatus(int status) { return Response{"", status, std::nullopt}; }

Response InternalError(const kor::Error& err) {
    log::Error(err.message());
    // The error is logged here only; the client gets an empty 500.
    return Response{"", 500, std::nullopt};
}

}  // namespace kor::rest
