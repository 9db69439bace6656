#pragma once
// The one AppState of a running server, built by start-up (and by the test server) from the
// configuration, the database and the stored-credential key.
#include <memory>
#include <optional>

#include "core/crypto.hpp"
#include "db/fwd.hpp"
#include "state/app_state.hpp"
#include "state/config.hpp"

namespace quorindale {

AppState build_app_state(const config::Config& config, db::Db db, std::optional<crypto::Key> credential_key,
                         std::shared_ptr<const webauthn::RelyingParty> relying_party = nullptr);

}  // namespace quorindale
