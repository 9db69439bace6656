#include "servers/agent_keys.hpp"

#include <chrono>
#include <utility>

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/principal.hpp"
#include "core/semaphore.hpp"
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

namespace detail {

// A fleet whose keys are all new to the server (every agent's first report after a restart, a
// thousand of them from one address behind a proxy) would otherwise cost one statement per agent,
// each charged to the client's address until its key names a server, and so within that address's
// share of the pool: the last first reports waited for the others' lookups. Read together, they
// cost a few statements. One reader at a time drains the keys that wait; it runs for the request
// that found none running, charged to that request's principal, as a lookup of its own would be.
struct PendingKeyLookups {
  struct Outcome {
    AsyncSemaphore ready{1};
    AsyncSemaphore::Permit held = ready.try_acquire();  // given back once `found` is set
    Result<std::optional<entity::Server>> found = std::optional<entity::Server>{};
    bool pool_exhausted = false;
  };
  struct Waiting {
    std::string key;
    std::shared_ptr<Outcome> outcome;
  };
  std::mutex mu;
  std::vector<Waiting> waiting;
  bool reading = false;
};

std::shared_ptr<PendingKeyLookups> make_pending_key_lookups() { return std::make_shared<PendingKeyLookups>(); }

namespace {

void settle(std::vector<PendingKeyLookups::Waiting>& batch, const Result<std::vector<entity::Server>>& rows,
            bool exhausted) {
  for (auto& w : batch) {
    if (!rows) {
      w.outcome->found = fail(rows.error());
      w.outcome->pool_exhausted = exhausted;
    } else {
      auto it = std::find_if(rows->begin(), rows->end(), [&](const entity::Server& s) { return s.api_key == w.key; });
      w.outcome->found = it == rows->end() ? std::optional<entity::Server>{} : std::optional<entity::Server>(*it);
    }
    w.outcome->held.release();
  }
  batch.clear();
}

asio::awaitable<void> read_pending_keys(std::shared_ptr<PendingKeyLookups> pending, KeysReader read) {
  std::vector<PendingKeyLookups::Waiting> batch;
  try {
    for (;;) {
      {
        std::lock_guard lock(pending->mu);
        if (pending->waiting.empty()) {
          pending->reading = false;
          co_return;
        }
        const auto take = static_cast<std::ptrdiff_t>(std::min(pending->waiting.size(), kKeysPerLookup));
        batch.assign(std::make_move_iterator(pending->waiting.begin()),
                     std::make_move_iterator(pending->waiting.begin() + take));
        pending->waiting.erase(pending->waiting.begin(), pending->waiting.begin() + take);
      }
      std::vector<std::string> keys;
      keys.reserve(batch.size());
      for (const auto& w : batch) keys.push_back(w.key);
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      auto rows = co_await read(std::move(keys));
      // A pool time-out marks the reader's request; each waiting request is told, so that it
      // answers as it would have answered its own lookup's time-out.
      auto ex = co_await asio::this_coro::executor;
      const bool exhausted = !rows && principal::pool_exhausted(ex);
      settle(batch, rows, exhausted);
    }
  } catch (const std::exception& e) {
    // Nobody is left waiting for good: the batch in hand and every key behind it get the failure,
    // and the next key that misses the cache starts a reader afresh.
    const Result<std::vector<entity::Server>> failed =
        fail(Error::Kind::Database, std::string("Failed to look up agent keys: ") + e.what());
    std::vector<PendingKeyLookups::Waiting> rest;
    {
      std::lock_guard lock(pending->mu);
      rest.swap(pending->waiting);
      pending->reading = false;
    }
    settle(batch, failed, false);
    settle(rest, failed, false);
  }
}

}  // namespace

asio::awaitable<Result<std::optional<entity::Server>>> find_by_key(std::shared_ptr<PendingKeyLookups> pending,
                                                                   KeysReader read, std::string api_key) {
  auto outcome = std::make_shared<PendingKeyLookups::Outcome>();
  bool start = false;
  {
    std::lock_guard lock(pending->mu);
    pending->waiting.push_back({std::move(api_key), outcome});
    start = !pending->reading;
    pending->reading = true;
  }
  if (start) {
    auto ex = co_await asio::this_coro::executor;
    auto reader_ex = principal::outliving(ex);
    asio::co_spawn(reader_ex, read_pending_keys(std::move(pending), std::move(read)), asio::detached);
  }
  // Ready once the reader has set the outcome; a request abandoned meanwhile stops waiting here.
  auto ready = co_await outcome->ready.acquire();
  if (outcome->pool_exhausted) principal::note_pool_exhausted(co_await asio::this_coro::executor);
  co_return std::move(outcome->found);
}

}  // namespace detail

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
  auto pending = cache.pending;
  // The query holds `db` by reference: the reader keeps this function, and so its copy, for as long
  // as it reads.
  detail::KeysReader read = [db](std::vector<std::string> keys) {
    return db::find_servers_by_api_keys(db, std::move(keys));
  };
  auto row = co_await detail::find_by_key(std::move(pending), std::move(read), api_key);
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::shared_ptr<const entity::Server>{};
  auto server = std::make_shared<const entity::Server>(std::move(**row));
  auto agent = principal::agent_key(api_key);
  co_await principal::become(std::move(agent));
  cache.insert(std::move(api_key), server);
  co_return server;
}

}  // namespace quorindale
