#pragma once
// AppState: what every handler and the request-authentication layer receive. Every member is a
// shared handle, so the record is cheap to copy and all copies see the same pool, caches and key.
// Start-up builds it once; it never changes afterwards, only the caches' contents do.
#include <memory>
#include <optional>
#include <string>

#include "auth/context.hpp"
#include "app/config.hpp"
#include "core/cache.hpp"
#include "core/crypto.hpp"
#include "db/pool.hpp"
#include "entity/server.hpp"

namespace quorindale {

// Agent API key, exactly as received -> the server it belongs to.
using AgentKeyCache = TtlCache<std::string, std::shared_ptr<const entity::Server>>;

struct AppState {
  db::Db db;
  std::shared_ptr<const config::Config> config;
  // Absent without a usable auth.jwt_secret: then no new credential can be stored.
  std::shared_ptr<const crypto::Key> credential_key;
  std::shared_ptr<AgentKeyCache> agent_key_cache;
  // User id -> that user's memberships, read by every authenticated request.
  std::shared_ptr<api::AuthCache> auth_cache;
};

std::shared_ptr<AgentKeyCache> build_agent_key_cache();

AppState build_app_state(const config::Config& config, db::Db db, std::optional<crypto::Key> credential_key);

// From its return on, no lookup finds an entry of this server; later inserts are unaffected.
void remove_agent_key_entries(AgentKeyCache& cache, const Uuid& server_id);

}  // namespace quorindale
