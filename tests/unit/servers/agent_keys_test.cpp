// The agent keys that miss the cache, read together: over generated arrivals, bursts of more keys
// than one reading takes, cancellations, and readings that answer, fail or throw, every waiting
// request gets an outcome, and the right one; one reading runs at a time, each of at most
// kKeysPerLookup keys, each key once; and a reading that threw leaves the next key a reader.
#include "servers/agent_keys.hpp"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

using namespace quorindale;
namespace asio = boost::asio;

namespace {

constexpr int kKeys = 1500;  // "key-0" ... "key-1499"
constexpr int kKnown = 1000;  // the first 1,000 belong to a server

std::string key_text(int k) { return "key-" + std::to_string(k); }

// Requests that come at once: `count` of them, their keys `first`, `first + stride`, ... (so that
// keys repeat), every `cancel_every`-th cancelled `cancel_after` steps of the driver later.
struct Burst {
  int count;
  int first;
  int stride;
  int cancel_every;  // 0: none
  int cancel_after;
  int pause;  // steps of the driver before the next burst
};

struct Reading {
  int outcome;  // 0 answers, 1 fails, 2 throws
  int latency;  // steps it takes
};

rc::Gen<Burst> burst() {
  return rc::gen::build<Burst>(
      rc::gen::set(&Burst::count, rc::gen::oneOf(rc::gen::inRange(1, 8), rc::gen::inRange(1, 1200))),
      rc::gen::set(&Burst::first, rc::gen::inRange(0, kKeys)), rc::gen::set(&Burst::stride, rc::gen::inRange(0, 40)),
      rc::gen::set(&Burst::cancel_every, rc::gen::inRange(0, 5)), rc::gen::set(&Burst::cancel_after, rc::gen::inRange(0, 6)),
      rc::gen::set(&Burst::pause, rc::gen::inRange(0, 6)));
}

rc::Gen<Reading> reading() {
  return rc::gen::build<Reading>(
      rc::gen::set(&Reading::outcome, rc::gen::weightedOneOf<int>({{6, rc::gen::just(0)}, {1, rc::gen::just(1)}, {1, rc::gen::just(2)}})),
      rc::gen::set(&Reading::latency, rc::gen::inRange(0, 5)));
}

}  // namespace

RC_GTEST_PROP(AgentKeysReadTogether, EveryWaitingRequestGetsItsOutcomeAndReadingsStayBounded, ()) {
  const auto bursts = *rc::gen::container<std::vector<Burst>>(*rc::gen::inRange<std::size_t>(1, 12), burst());
  const auto readings = *rc::gen::container<std::vector<Reading>>(reading());

  std::vector<entity::Server> servers(kKnown);
  for (int k = 0; k < kKnown; ++k) {
    servers[k].id = Uuid::random();
    servers[k].api_key = key_text(k);
  }

  asio::io_context io;
  auto pending = detail::make_pending_key_lookups();
  std::vector<std::string> violations;
  int in_flight = 0;
  std::size_t calls = 0;
  bool failed_once = false;
  bool answer_from_now = false;  // the last request's reading answers
  detail::KeysReader read = [&](std::vector<std::string> keys) -> asio::awaitable<Result<std::vector<entity::Server>>> {
    if (in_flight != 0) violations.push_back("two readings at once");
    ++in_flight;
    if (keys.empty() || keys.size() > kKeysPerLookup) violations.push_back("a reading of " + std::to_string(keys.size()) + " keys");
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) violations.push_back("a key read twice in one reading");
    const Reading r = answer_from_now || readings.empty() ? Reading{0, 1} : readings[calls % readings.size()];
    ++calls;
    auto ex = co_await asio::this_coro::executor;
    for (int s = 0; s < r.latency; ++s) co_await asio::post(ex, asio::use_awaitable);
    --in_flight;
    if (r.outcome == 2) {
      failed_once = true;
      throw std::runtime_error("reader threw");
    }
    if (r.outcome == 1) {
      failed_once = true;
      co_return fail(Error::Kind::Database, "reading failed");
    }
    std::vector<entity::Server> rows;
    for (const auto& key : keys) {
      const auto it = std::find_if(servers.begin(), servers.end(), [&](const entity::Server& s) { return s.api_key == key; });
      if (it != servers.end()) rows.push_back(*it);
    }
    co_return rows;
  };

  struct Request {
    int key;
    bool cancelled = false;
    bool done = false;
    bool aborted = false;
    Result<std::optional<entity::Server>> outcome = std::optional<entity::Server>{};
  };
  std::deque<Request> requests;
  std::deque<asio::cancellation_signal> signals;
  struct Due {
    int step;
    asio::cancellation_signal* signal;
  };
  std::vector<Due> cancels;
  int step = 0;

  auto start = [&](int key, asio::cancellation_signal* signal) {
    requests.push_back(Request{key});
    Request& req = requests.back();
    req.cancelled = signal != nullptr;
    auto done = [&req, &violations](std::exception_ptr e, Result<std::optional<entity::Server>> r) {
      if (req.done) violations.push_back("a request answered twice");
      req.done = true;
      if (!e) {
        req.outcome = std::move(r);
        return;
      }
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& err) {
        req.aborted = err.code() == asio::error::operation_aborted;
        if (!req.aborted) violations.push_back(std::string("a request threw ") + err.what());
      } catch (const std::exception& err) {
        violations.push_back(std::string("a request threw ") + err.what());
      }
    };
    auto lookup = detail::find_by_key(pending, read, key_text(key));
    if (signal) {
      asio::co_spawn(io, std::move(lookup), asio::bind_cancellation_slot(signal->slot(), done));
    } else {
      asio::co_spawn(io, std::move(lookup), done);
    }
  };

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto next_step = [&]() {
          ++step;
          std::erase_if(cancels, [&](const Due& d) {
            if (d.step > step) return false;
            d.signal->emit(asio::cancellation_type::terminal);
            return true;
          });
        };
        for (const auto& b : bursts) {
          for (int j = 0; j < b.count; ++j) {
            asio::cancellation_signal* signal = nullptr;
            if (b.cancel_every > 0 && j % b.cancel_every == 0) {
              signal = &signals.emplace_back();
              cancels.push_back(Due{step + b.cancel_after, signal});
            }
            start((b.first + j * b.stride) % kKeys, signal);
          }
          for (int p = 0; p < b.pause; ++p) {
            co_await asio::post(ex, asio::use_awaitable);
            next_step();
          }
        }
        while (!cancels.empty()) {
          co_await asio::post(ex, asio::use_awaitable);
          next_step();
        }
      },
      asio::detached);
  // Until nothing is left to run, not until the context has no work: a request left waiting for
  // good would hold it for ever.
  auto settle = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  settle();

  for (const auto& v : violations) RC_LOG() << v << "\n";
  RC_ASSERT(violations.empty());
  for (const auto& req : requests) {
    RC_ASSERT(req.done);  // every waiting request got an outcome
    if (req.aborted) {
      RC_ASSERT(req.cancelled);
      continue;
    }
    if (!req.outcome) {
      // Only the failure of a reading, and only when one failed.
      RC_ASSERT(failed_once);
      const std::string& m = req.outcome.error().message;
      RC_ASSERT(m == "reading failed" || m == "Failed to look up agent keys: reader threw");
      continue;
    }
    // Never another key's server, nor none for a key that has one.
    if (req.key < kKnown) {
      RC_ASSERT(req.outcome->has_value());
      RC_ASSERT((*req.outcome)->id == servers[req.key].id);
    } else {
      RC_ASSERT(!req.outcome->has_value());
    }
  }

  // Whatever came before, the next key that misses the cache is read.
  answer_from_now = true;
  start(0, nullptr);
  settle();
  RC_ASSERT(violations.empty());
  RC_ASSERT(requests.back().done);
  RC_ASSERT(requests.back().outcome && requests.back().outcome->has_value());
  RC_ASSERT((*requests.back().outcome)->id == servers[0].id);
}
