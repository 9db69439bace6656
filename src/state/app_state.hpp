#pragma once
// AppState: what every handler and the request-authentication layer receive. Every member is a
// shared handle, so the record is cheap to copy and all copies see the same pool, caches and key.
// Start-up builds it once (app/build_state.hpp); it never changes afterwards, only the caches' contents do. The members'
// types are only named here: a handler includes the headers of the members it uses.
#include <memory>
#include <optional>

#include "core/crypto.hpp"
#include "db/fwd.hpp"

namespace quorindale {

namespace config {
struct Config;
}
namespace api {
struct AuthCache;
struct PasskeyRegistrationCache;
struct PasskeyAuthenticationCache;
struct LoginGuards;
}
namespace webauthn {
struct RelyingParty;
}
struct AgentKeyCache;
namespace alerting {
struct Notifier;
}

struct OutsideEndpoints;
namespace crowdsec {
class CrowdSecRegistry;
class CrowdSecSyncEngine;
struct CrowdSecStatusCache;
}

struct AppState {
  db::Db db;
  std::shared_ptr<const config::Config> config;
  // Absent without a usable auth.jwt_secret: then no new credential can be stored.
  std::shared_ptr<const crypto::Key> credential_key;
  std::shared_ptr<AgentKeyCache> agent_key_cache;
  // User id -> that user's memberships, read by every authenticated request.
  std::shared_ptr<api::AuthCache> auth_cache;
  // Absent when passkeys are not configured (no webauthn_rp_id and webauthn_rp_origin).
  std::shared_ptr<const webauthn::RelyingParty> webauthn;
  // User id -> a passkey ceremony between its start and finish requests (300 s, 1000 entries).
  std::shared_ptr<api::PasskeyRegistrationCache> passkey_registration_states;
  std::shared_ptr<api::PasskeyAuthenticationCache> passkey_authentication_states;
  // Replayed TOTP steps and the failed attempts at passwords and second factors.
  std::shared_ptr<api::LoginGuards> login_guards;
  // The one notifier of the process: the engine, reboot detection and channel tests send through
  // it, and its retry processor works the queue of failed sends.
  std::shared_ptr<alerting::Notifier> notifier;
  // Base URLs of Cloudflare and the LLM vendor (state/endpoints.hpp).
  std::shared_ptr<const OutsideEndpoints> endpoints;
  // The client of the active CrowdSec server, shared with the synchronisation engine.
  std::shared_ptr<crowdsec::CrowdSecRegistry> crowdsec_registry;
  // Absent when CrowdSec synchronisation is off; handlers wake it after a change.
  std::shared_ptr<crowdsec::CrowdSecSyncEngine> crowdsec_sync_engine;
  // The CrowdSec status of every managed server, held 10 s (crowdsec/handlers_status.hpp).
  std::shared_ptr<crowdsec::CrowdSecStatusCache> crowdsec_status_cache;
};

}  // namespace quorindale
