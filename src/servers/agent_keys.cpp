#include "servers/agent_keys.hpp"

#include <chrono>
#include <utility>

#include "core/principal.hpp"
#include "servers/queries.hpp"

namespace quorindale {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::optional<std::string> read_x_api_key_header(const http::Headers& headers) {
  auto value = headers.get("x-api-key");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

http::BodyRule agent_body_rule(std::size_t limit,
                               std::function<std::optional<http::Response>(const http::Request&)> check) {
  http::BodyRule r;
  r.limit = limit;
  r.too_large_status = 400;
  r.too_large_text = "Invalid body: length limit exceeded";
  r.read_error_status = 400;
  r.read_error_prefix = "Invalid body: ";
  r.check = std::move(check);
  return r;
}

std::shared_ptr<AgentKeyCache> build_agent_key_cache() { return std::make_shared<AgentKeyCache>(5000, 300s); }

void remove_agent_key_entries(AgentKeyCache& cache, const Uuid& server_id) {
  cache.remove_if([&](const std::shared_ptr<const entity::Server>& s) { return s && s->id == server_id; });
}

asio::awaitable<Result<std::shared_ptr<const entity::Server>>> lookup_agent_server(AgentKeyCache& cache, db::Db db,
                                                                                    std::string api_key) {
  // A key earns a principal of its own only once it names a server: the lookup, and everything a
  // made-up key costs, counts for the request's client address, so keys invented by one client
  // share that client's place in the pool.
  if (auto hit = cache.lookup(api_key); hit && *hit) {
    auto agent = principal::agent_key(api_key);
    co_await principal::become(std::move(agent));
    co_return std::move(*hit);
  }
  auto row = co_await db::find_server_by_api_key(db, api_key);
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::shared_ptr<const entity::Server>{};
  auto server = std::make_shared<const entity::Server>(std::move(**row));
  auto agent = principal::agent_key(api_key);
  co_await principal::become(std::move(agent));
  cache.insert(std::move(api_key), server);
  co_return server;
}

}  // namespace quorindale
