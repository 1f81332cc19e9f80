#include "kor/auth/auth.hpp"

namespace kor::auth {

// Placeholder until the system-bus client is available: no token validates,
// so every protected route refuses.
Result<User> ValidateAuthToken(const std::string&) {
    return kor::Error("web login: no system-bus client");
}

}  // namespace kor::auth
