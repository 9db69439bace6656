/*
 * Assembles the shared application state from its own copies of the configuration and key plus new
 * caches, and clears one server's entries out of the agent key cache.
 */
#include "app/app_state.hpp"

namespace quorindale {

using namespace std::chrono_literals;

std::shared_ptr<AgentKeyCache> build_agent_key_cache() { return std::make_shared<AgentKeyCache>(5000, 300s); }

AppState build_app_state(const config::Config& config, db::Db db, std::optional<crypto::Key> credential_key) {
  AppState state;
  state.db = std::move(db);
  state.config = std::make_shared<const config::Config>(config);
  if (credential_key) state.credential_key = std::make_shared<const crypto::Key>(*credential_key);
  state.agent_key_cache = build_agent_key_cache();
  state.auth_cache = api::build_auth_cache();
  return state;
}

void remove_agent_key_entries(AgentKeyCache& cache, const Uuid& server_id) {
  // Entries are keyed by API key, so a server's are found by testing the cached values; a null
  // value never matches.
  cache.remove_if([&](const std::shared_ptr<const entity::Server>& s) { return s && s->id == server_id; });
}

}  // namespace quorindale
