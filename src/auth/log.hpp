#pragma once
// The loggers of sign-in and user administration. Each module of this folder logs under one of
// four targets; every module asks for its logger here, by its part.
#include <memory>

#include <spdlog/logger.h>

#include "auth/jwt.hpp"
#include "auth/passkeys.hpp"
#include "auth/two_factor.hpp"
#include "auth/users.hpp"
#include "core/log.hpp"

namespace quorindale::api {

enum class AuthLog {
  jwt_auth,    // tokens, the authentication layer, login, the password change, second factors
  two_factor,  // TOTP and recovery codes
  passkeys,    // passkey registration, list and deletion
  users,       // user administration
};

inline std::shared_ptr<spdlog::logger> auth_log(AuthLog part = AuthLog::jwt_auth) {
  switch (part) {
    case AuthLog::two_factor: return logging::logger(kTwoFactorLogTarget);
    case AuthLog::passkeys: return logging::logger(kPasskeysLogTarget);
    case AuthLog::users: return logging::logger(kUsersLogTarget);
    case AuthLog::jwt_auth: break;
  }
  return logging::logger(kAuthLogTarget);
}

}  // namespace quorindale::api
