// What a request's end tells of its work on the database: whether all of it went through, for the
// principal it ended as; nothing for a request that found the database overloaded, used none of
// it, or for work that outlives its request.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/principal.hpp"

namespace principal_test {

namespace {

using quorindale::principal::Cell;

std::string keyed(std::string_view address) { return "address " + std::string(address); }

struct Told {
  std::vector<std::pair<std::string, bool>> ends;
  std::shared_ptr<const Cell::WorkListener> listener = std::make_shared<const Cell::WorkListener>(
      [this](const std::string& key, bool went) { ends.emplace_back(key, went); });
};

}  // namespace

TEST(Principal, ARequestsEndTellsWhetherAllItsWorkWentThrough) {
  struct Case {
    const char* name;
    std::vector<bool> statements;  // each statement's end: went through or not
    bool exhausted;
    std::optional<bool> told;  // what its end tells; nothing when absent
  };
  const std::vector<Case> cases = {
      {"every statement went through", {true, true}, false, true},
      {"one stalled after others went through", {true, false, true}, false, false},
      {"went through, but then found no connection", {true}, true, std::nullopt},
      {"stalled, then found no connection", {false}, true, false},
      {"no statement", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Told told;
    {
      Cell cell("10.0.0.1", &keyed);
      cell.listen(told.listener);
      for (bool went : c.statements) cell.mark_work(went);
      if (c.exhausted) cell.pool_exhausted = true;
    }
    if (c.told) {
      ASSERT_EQ(told.ends.size(), 1u) << c.name;
      EXPECT_EQ(told.ends[0], std::make_pair(std::string("address 10.0.0.1"), *c.told)) << c.name;
    } else {
      EXPECT_TRUE(told.ends.empty()) << c.name;
    }
  }
}

// A connection's cell serves its requests one after another: each end is told for its own
// request, under the key it ended with, and the listener is asked for again by the next one. A
// copy (work that outlives its request) tells nothing.
TEST(Principal, EachRequestOfAConnectionTellsItsOwnEnd) {
  Told told;
  auto cell = std::make_shared<Cell>("10.0.0.1", &keyed);
  cell->listen(told.listener);
  cell->key = "user a";
  cell->address_key = nullptr;
  cell->mark_work(true);
  { Cell copy(*cell); }  // inherits neither the work nor the listener
  cell->restart("10.0.0.2", &keyed);
  cell->mark_work(false);  // nobody listens to this request
  cell->restart("10.0.0.3", &keyed);
  cell->listen(told.listener);
  cell->mark_work(false);
  cell.reset();
  ASSERT_EQ(told.ends.size(), 2u);
  EXPECT_EQ(told.ends[0], std::make_pair(std::string("user a"), true));
  EXPECT_EQ(told.ends[1], std::make_pair(std::string("address 10.0.0.3"), false));
}

// The same over generated requests of one connection's cell, each marked and listened to from
// several threads at once (the tasks a request starts on its executor run on any of its threads,
// and a statement's place is given back on whichever thread ends it): each request's end tells
// exactly one of the listeners that asked, once, under that request's key, whether every mark said
// its work went through; nothing when no one listened, nothing was marked, or all of it went
// through but the request then found the database overloaded.
RC_GTEST_PROP(Principal, EachRequestsEndIsToldOnceWhateverItsThreadsDid, ()) {
  // What one thread of a request does, in order: listen (with the first or the second listener) or
  // mark a statement's end.
  enum class Op { ListenFirst, ListenSecond, WentThrough, Stalled };
  struct Request {
    std::vector<std::vector<Op>> threads;
    bool exhausted = false;
  };
  std::vector<Request> requests(*rc::gen::inRange<std::size_t>(1, 5));
  for (auto& request : requests) {
    request.threads.resize(*rc::gen::inRange<std::size_t>(1, 5));
    for (auto& todo : request.threads) {
      todo = *rc::gen::container<std::vector<Op>>(
          *rc::gen::inRange<std::size_t>(0, 7),
          rc::gen::element(Op::ListenFirst, Op::ListenSecond, Op::WentThrough, Op::WentThrough, Op::Stalled));
    }
    request.exhausted = *rc::gen::arbitrary<bool>();
  }
  Told first, second;
  std::vector<std::pair<std::string, bool>> expected;
  {
    auto cell = std::make_shared<Cell>("10.0.0.0", &keyed);
    for (std::size_t r = 0; r < requests.size(); ++r) {
      const auto address = "10.0.0." + std::to_string(r);
      if (r > 0) cell->restart(address, &keyed);
      const auto& request = requests[r];
      std::latch start(static_cast<std::ptrdiff_t>(request.threads.size()));
      std::vector<std::thread> threads;
      for (const auto& todo : request.threads) {
        threads.emplace_back([&, todo] {
          start.arrive_and_wait();
          for (Op op : todo) {
            switch (op) {
              case Op::ListenFirst: cell->listen(first.listener); break;
              case Op::ListenSecond: cell->listen(second.listener); break;
              case Op::WentThrough: cell->mark_work(true); break;
              case Op::Stalled: cell->mark_work(false); break;
            }
          }
          if (request.exhausted) cell->pool_exhausted = true;
        });
      }
      for (auto& t : threads) t.join();
      bool listened = false, marked = false, went = true;
      for (const auto& todo : request.threads) {
        for (Op op : todo) {
          listened = listened || op == Op::ListenFirst || op == Op::ListenSecond;
          marked = marked || op == Op::WentThrough || op == Op::Stalled;
          went = went && op != Op::Stalled;
        }
      }
      if (listened && marked && !(went && request.exhausted)) expected.emplace_back(keyed(address), went);
    }
  }
  auto told = first.ends;
  told.insert(told.end(), second.ends.begin(), second.ends.end());
  std::sort(told.begin(), told.end());
  std::sort(expected.begin(), expected.end());
  RC_ASSERT(told == expected);
}

}  // namespace principal_test
