// The selection of servers for an apply request and the reset of marks no job will clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firewall/jobs.hpp"
#include "integration/firewall/world.hpp"

namespace quorindale::test::firewall {
namespace {

using Texts = std::vector<std::string>;

Texts hosts(const std::vector<entity::Server>& servers) {
  Texts out;
  for (const auto& s : servers) out.push_back(s.hostname);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FirewallApplyJobs, SelectionAndStaleReset) {
  World w;
  const auto plan = w.add_plan("p");
  const auto pending = w.add_server("pending", kOrgA, plan);
  const auto synced = w.add_server("synced", kOrgA, plan);
  const auto running = w.add_server("running", kOrgB, plan);
  const auto stale = w.add_server("stale", kOrgB, plan);
  const auto unplanned = w.add_server("unplanned", kOrgA);
  auto set = [&](const std::string& id, const std::string& status) {
    sql(w.url, "UPDATE servers SET firewall_status = '" + status + "', firewall_last_error = 'before' WHERE id = '" + id + "'");
  };
  set(pending, "pending");
  set(synced, "synced");
  set(running, "applying");
  set(stale, "applying");
  set(unplanned, "pending");
  auto& db = w.server->state().db;
  auto id = [](const std::string& text) { return Uuid::parse(text).value(); };

  // Only the mark whose job is no longer under way is reset.
  auto reset = w.server->run(quorindale::firewall::reset_stale_applies(db, {id(running)}));
  ASSERT_TRUE(reset.has_value()) << reset.error().message;
  EXPECT_EQ(*reset, 1u);
  EXPECT_EQ(w.column("SELECT firewall_status || ':' || firewall_last_error FROM servers WHERE id = '" + stale + "'"),
            "pending:Reset: previous apply timed out");
  EXPECT_EQ(w.column("SELECT firewall_status || ':' || firewall_last_error FROM servers WHERE id = '" + running + "'"),
            "applying:before");

  auto by_status = w.server->run(quorindale::firewall::select_apply_servers(db, std::nullopt));
  EXPECT_EQ(hosts(by_status.value()), (Texts{"pending", "stale"}));
  std::vector<Uuid> listed{id(synced), id(unplanned), id(synced), Uuid::parse(kMissing).value()};
  auto by_list = w.server->run(quorindale::firewall::select_apply_servers(db, listed));
  EXPECT_EQ(hosts(by_list.value()), (Texts{"synced"}));
  auto none = w.server->run(quorindale::firewall::select_apply_servers(db, std::vector<Uuid>{}));
  EXPECT_TRUE(none.value().empty());
}

}  // namespace
}  // namespace quorindale::test::firewall
