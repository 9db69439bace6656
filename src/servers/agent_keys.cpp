#include "servers/agent_keys.hpp"

#include <chrono>
#include <utility>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fair_queue.hpp"
#include "core/principal.hpp"
#include "core/semaphore.hpp"
#include "db/error.hpp"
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
//
// The keys wait in the scheduler of shared places (core/fair_queue.hpp), each for its request's
// principal (the client's address, since the key is not checked yet): a reading takes them in
// turn across the addresses, so one address's thousands of made-up keys never stand ahead of
// another address's one key. Each waits until its request's deadline at most, queued or read.
struct PendingKeyLookups {
  struct Outcome {
    AsyncSemaphore ready{1};
    AsyncSemaphore::Permit held = ready.try_acquire();  // given back once `found` is set
    std::atomic<bool> settled{false};
    Result<std::optional<entity::Server>> found = std::optional<entity::Server>{};
    bool pool_exhausted = false;
    // The first outcome given is the request's; any later one (its reading's, after its deadline
    // came) goes nowhere.
    void settle(Result<std::optional<entity::Server>> r, bool exhausted) {
      if (settled.exchange(true)) return;
      found = std::move(r);
      pool_exhausted = exhausted;
      held.release();
    }
  };
  struct Waiting {
    std::string key;
    std::shared_ptr<Outcome> outcome;
  };
  // A key is served to a reading and its place given back at once: the scheduler keeps the turns.
  static FairLimits limits() {
    FairLimits l;
    l.capacity = l.principal_cap = l.engines_cap = l.addresses_cap = 1;
    return l;
  }
  std::mutex mu;
  FairQueue<Waiting> waiting{limits()};
  bool reading = false;
};

std::shared_ptr<PendingKeyLookups> make_pending_key_lookups() { return std::make_shared<PendingKeyLookups>(); }

namespace {

using Batch = std::vector<PendingKeyLookups::Waiting>;

Error past_deadline() { return db::acquire_error(db::kPoolTimedOut); }

void settle(Batch& batch, const Result<std::vector<entity::Server>>& rows, bool exhausted) {
  for (auto& w : batch) {
    if (!rows) {
      w.outcome->settle(fail(rows.error()), exhausted);
    } else {
      auto it = std::find_if(rows->begin(), rows->end(), [&](const entity::Server& s) { return s.api_key == w.key; });
      w.outcome->settle(it == rows->end() ? std::optional<entity::Server>{} : std::optional<entity::Server>(*it), false);
    }
  }
  batch.clear();
}

// Every key still queued, taken out (the reader stops: no reading is to follow). Under `mu`.
Batch take_all(PendingKeyLookups& pending) {
  Batch rest;
  PendingKeyLookups::Waiting w;
  std::string principal;
  while (pending.waiting.serve_next(w, principal)) {
    pending.waiting.give_back(principal);
    rest.push_back(std::move(w));
  }
  pending.reading = false;
  return rest;
}

asio::awaitable<void> read_pending_keys(std::shared_ptr<PendingKeyLookups> pending, KeysReader read) {
  Batch batch, late;
  try {
    for (;;) {
      {
        std::lock_guard lock(pending->mu);
        // The keys whose requests' deadlines came are answered as the pool's time-out is.
        pending->waiting.expire(std::chrono::steady_clock::now(),
                                [&](PendingKeyLookups::Waiting w, const std::string&) { late.push_back(std::move(w)); });
        PendingKeyLookups::Waiting w;
        std::string principal;
        while (batch.size() < kKeysPerLookup && pending->waiting.serve_next(w, principal)) {
          pending->waiting.give_back(principal);
          batch.push_back(std::move(w));
        }
        if (batch.empty()) pending->reading = false;
      }
      settle(late, fail(past_deadline()), true);
      if (batch.empty()) co_return;
      std::vector<std::string> keys;
      keys.reserve(batch.size());
      for (const auto& w : batch) keys.push_back(w.key);
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      // Each reading waits for the database as a request of its own would, from its start, for
      // the reader's principal: a reader that drains many batches is not held to its first
      // request's deadline.
      auto ex = co_await asio::this_coro::executor;
      auto reading_ex = principal::outliving(ex);
      auto rows = co_await asio::co_spawn(reading_ex, read(std::move(keys)), asio::use_awaitable);
      // A pool time-out, or a statement the bounds of request work ended, marks the reading;
      // each waiting request is told, so that it answers as it would have answered its own
      // lookup's.
      const bool exhausted = !rows && principal::pool_exhausted(reading_ex);
      settle(batch, rows, exhausted);
      if (exhausted) {
        // The database is busy (a locked table, every connection held): the next batch would wait
        // as long again, so the keys queued behind this one fail with it now, and the next key
        // that misses the cache starts a reader afresh.
        Batch rest;
        {
          std::lock_guard lock(pending->mu);
          rest = take_all(*pending);
        }
        settle(rest, rows, true);
        co_return;
      }
    }
  } catch (const std::exception& e) {
    // Nobody is left waiting for good: the batch in hand and every key behind it get the failure,
    // and the next key that misses the cache starts a reader afresh.
    const Result<std::vector<entity::Server>> failed =
        fail(Error::Kind::Database, std::string("Failed to look up agent keys: ") + e.what());
    Batch rest;
    {
      std::lock_guard lock(pending->mu);
      rest = take_all(*pending);
    }
    settle(batch, failed, false);
    settle(late, failed, false);
    settle(rest, failed, false);
  }
}

}  // namespace

asio::awaitable<Result<std::optional<entity::Server>>> find_by_key(std::shared_ptr<PendingKeyLookups> pending,
                                                                   KeysReader read, std::string api_key) {
  auto ex = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<PendingKeyLookups::Outcome>();
  const auto deadline = principal::deadline_of(ex).value_or(FairQueue<PendingKeyLookups::Waiting>::kNoDeadline);
  bool start = false;
  FairQueue<PendingKeyLookups::Waiting>::Id id = 0;
  {
    const std::string who = principal::key_of(ex);
    std::lock_guard lock(pending->mu);
    id = pending->waiting.enqueue(who, PendingKeyLookups::Waiting{std::move(api_key), outcome}, deadline);
    start = !pending->reading;
    pending->reading = true;
  }
  if (start) {
    auto reader_ex = principal::outliving(ex);
    asio::co_spawn(reader_ex, read_pending_keys(pending, std::move(read)), asio::detached);
  }
  // At the request's deadline it stops waiting, queued or read, answered as a pool time-out.
  std::optional<asio::steady_timer> limit;
  if (deadline != FairQueue<PendingKeyLookups::Waiting>::kNoDeadline) {
    limit.emplace(ex, deadline);
    limit->async_wait([pending, outcome, id](boost::system::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(pending->mu);
        pending->waiting.unqueue(id);
      }
      outcome->settle(fail(past_deadline()), true);
    });
  }
  try {
    // Ready once the reader has set the outcome; a request abandoned meanwhile stops waiting here.
    auto ready = co_await outcome->ready.acquire();
  } catch (...) {
    std::lock_guard lock(pending->mu);
    pending->waiting.unqueue(id);
    throw;
  }
  if (limit) limit->cancel();
  if (outcome->pool_exhausted) principal::note_pool_exhausted(ex);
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
