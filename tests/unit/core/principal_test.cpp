// What a request's end tells of its work on the database: whether all of it went through, for the
// principal it ended as; nothing for a request that found the database overloaded, used none of
// it, or for work that outlives its request.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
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

}  // namespace principal_test
