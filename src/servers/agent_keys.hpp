#pragma once
// The agent-key cache: an agent's API key, exactly as received, -> the server it belongs to. A known
// key costs no query; a server's entries leave the cache when the server changes or is deleted.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cache.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/fwd.hpp"
#include "entity/server.hpp"
#include "http/message.hpp"

namespace quorindale {

namespace detail {
struct PendingKeyLookups;
std::shared_ptr<PendingKeyLookups> make_pending_key_lookups();
// What reads the servers of a set of keys in one go (the servers' query, in the server).
using KeysReader = std::function<boost::asio::awaitable<Result<std::vector<entity::Server>>>(std::vector<std::string>)>;
// The server of one key that missed the cache, read with the keys that wait beside it. Invariant:
// every waiting request gets an outcome (the server, nothing, or the failure of the reading of its
// batch), or stops waiting when it is cancelled; one reading runs at a time, of at most
// kKeysPerLookup waiting requests, each key once.
boost::asio::awaitable<Result<std::optional<entity::Server>>> find_by_key(std::shared_ptr<PendingKeyLookups> pending,
                                                                          KeysReader read, std::string api_key);
}  // namespace detail

struct AgentKeyCache : TtlCache<std::string, std::shared_ptr<const entity::Server>> {
  using TtlCache::TtlCache;
  // The keys not in the cache that wait for the database, read together (see lookup_agent_server).
  std::shared_ptr<detail::PendingKeyLookups> pending = detail::make_pending_key_lookups();
};

// The X-API-Key header (name in any letter case, the first when there are several), or nothing
// when it is absent or holds a byte other than a tab or visible ASCII. Not trimmed.
std::optional<std::string> read_x_api_key_header(const http::Headers& headers);

// The body rule of an agent route: at most `limit` bytes, a longer or unreadable body answered 400
// "Invalid body: ...", and `check` run on the head first (the key header, say).
http::BodyRule agent_body_rule(std::size_t limit, std::function<std::optional<http::Response>(const http::Request&)> check);

// 5,000 keys, each kept five minutes.
std::shared_ptr<AgentKeyCache> build_agent_key_cache();

// From its return on, no lookup finds an entry of this server; later inserts are unaffected.
void remove_agent_key_entries(AgentKeyCache& cache, const Uuid& server_id);

// The server that owns the key: from the cache, else from the database (then cached). No server
// has the key: nothing, and nothing is cached. Keys that miss the cache at about the same time are
// read in one statement: while one such statement runs, the keys that come meanwhile wait for the
// next, which reads up to kKeysPerLookup of them at once.
inline constexpr std::size_t kKeysPerLookup = 512;
boost::asio::awaitable<Result<std::shared_ptr<const entity::Server>>> lookup_agent_server(AgentKeyCache& cache,
                                                                                           db::Db db,
                                                                                           std::string api_key);

}  // namespace quorindale
