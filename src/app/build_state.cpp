/*
 * Builds the full server state: the shared configuration, database and key, then the caches, login
 * guards, notifier and CrowdSec registry that handlers use. Order matters, because the notifier
 * and the registry are built from members of the state set earlier in the same function.
 */
#include "app/build_state.hpp"
#include "state/endpoints.hpp"

#include "alerting/notifier.hpp"
#include "state/config.hpp"
#include "api/context.hpp"
#include "auth/guards.hpp"
#include "auth/passkeys.hpp"
#include "crowdsec/crowdsec.hpp"
#include "crowdsec/handlers_status.hpp"
#include "servers/agent_keys.hpp"

namespace quorindale {

AppState build_app_state(const config::Config& config, db::Db db, std::optional<crypto::Key> credential_key,
                         std::shared_ptr<const webauthn::RelyingParty> relying_party) {
  AppState state;
  // `db` is moved from here, so the later steps must take `state.db`.
  state.db = std::move(db);
  state.config = std::make_shared<const config::Config>(config);
  if (credential_key) state.credential_key = std::make_shared<const crypto::Key>(*credential_key);
  state.agent_key_cache = build_agent_key_cache();
  state.auth_cache = api::build_auth_cache();
  // Null by default; the two passkey caches below are built either way.
  state.webauthn = std::move(relying_party);
  state.passkey_registration_states = api::build_passkey_registration_cache();
  state.passkey_authentication_states = api::build_passkey_authentication_cache();
  state.login_guards = api::build_login_guards(now_utc, 0, {}, config.server.registrations_per_address);
  state.notifier = alerting::build_notifier(state.db, config.alerting.notifications);
  state.endpoints = std::make_shared<const OutsideEndpoints>();
  // Shares the key handle set above, which is null when no credential key was given.
  state.crowdsec_registry = std::make_shared<crowdsec::CrowdSecRegistry>(state.db, state.credential_key);
  state.crowdsec_status_cache = crowdsec::build_crowdsec_status_cache();
  return state;
}

}  // namespace quorindale
