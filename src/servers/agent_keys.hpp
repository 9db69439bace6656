#pragma once
// The agent-key cache: an agent's API key, exactly as received, -> the server it belongs to. A known
// key costs no query; a server's entries leave the cache when the server changes or is deleted.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/cache.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/fwd.hpp"
#include "entity/server.hpp"

namespace quorindale {

struct AgentKeyCache : TtlCache<std::string, std::shared_ptr<const entity::Server>> {
  using TtlCache::TtlCache;
};

// 5,000 keys, each kept five minutes.
std::shared_ptr<AgentKeyCache> build_agent_key_cache();

// From its return on, no lookup finds an entry of this server; later inserts are unaffected.
void remove_agent_key_entries(AgentKeyCache& cache, const Uuid& server_id);

// The server that owns the key: from the cache, else from the database (then cached). No server
// has the key: nothing, and nothing is cached.
boost::asio::awaitable<Result<std::shared_ptr<const entity::Server>>> lookup_agent_server(AgentKeyCache& cache,
                                                                                           db::Db db,
                                                                                           std::string api_key);

}  // namespace quorindale
