#pragma once

// JSON answers. Kept apart from rest.hpp so that only handlers that answer
// JSON pull in the JSON mapping.

#include <utility>

#include "kor/config/json.hpp"
#include "kor/rest/rest.hpp"

namespace kor::rest {

// The status with the value as compact JSON ("application/json", no trailing
// newline, <, > and & inside strings escaped); when the value cannot be
// encoded, the answer of InternalError.
template <class T>
Response NewJSONResponseWithStatus(int status, const T& value) {
    auto text = config::Marshal(value);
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
