#pragma once

// JSON answers. Kept apart from rest.hpp so that only handlers that answer
// JSON pull in the JSON library.

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "kor/base/error.hpp"
#include "kor/rest/rest.hpp"

namespace kor::rest {

// Compact JSON text of a value, without trailing newline, with <, > and &
// inside strings written as \u003c, \u003e and \u0026.
Result<std::string> MarshalJSON(const nlohmann::ordered_json& value);

// The status with the value as JSON ("application/json"); when the value
// cannot be encoded, the answer of InternalError.
template <class T>
Response NewJSONResponseWithStatus(int status, const T& value) {
    Result<std::string> text = kor::Error("json: unsupported value");
    try {
        text = MarshalJSON(nlohmann::ordered_json(value));
    } catch (const std::exception& e) {
        text = kor::Error(std::string("json: ") + e.what());
    }
    if (!text) {
        return InternalError(text.error());
    }
    return Response{"application/json", status, std::move(text.value())};
}

// 200 with the value as JSON.
template <class T>
Response NewJSONResponse(const T& value) {
    return NewJSONResponseWithStatus(200, value);
}

}  // namespace kor::rest
