// Judging an apply job's outcome, and the one-job-per-server registry.
#include <gtest/gtest.h>

#include "firewall/jobs.hpp"

namespace quorindale::firewall {
namespace {

TEST(FirewallApplyVerdict, MarkersThenExitStatusDecide) {
  struct Case {
    std::string out, err;
    int exit_code;
    ApplyVerdict expected;
  };
  // The success marker outranks the exit status: the second case exits with 1 and is still
  // "synced". Without the marker the error is the trimmed stderr, else the trimmed stdout. When
  // both are empty, exit 2 leaves an empty text, while exit 0 gets a text of its own so that a
  // silent run is not taken for success.
  const std::vector<Case> cases = {
      {"FIREWALL_APPLY_OK\n", "", 0, {"synced", std::nullopt}},
      {"noise\nFIREWALL_APPLY_OK\n", "warning", 1, {"synced", std::nullopt}},
      {"\n/tmp/x:3:1: Error: syntax error\nFIREWALL_ERROR: nft apply failed\n", "", 1,
       {"error", "/tmp/x:3:1: Error: syntax error\nFIREWALL_ERROR: nft apply failed"}},
      {"FIREWALL_ERROR: nft apply failed\n", "  stderr wins \n", 1, {"error", "stderr wins"}},
      {"", "", 2, {"error", ""}},
      {"", "", 0, {"error", "Unexpected output (exit 0)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_apply_output(c.out, c.err, c.exit_code), c.expected) << c.out;
}

TEST(FirewallApplyVerdict, AFailureAfterTheScriptWasSentNeverHidesAnAppliedRuleset) {
  EXPECT_EQ(judge_ssh_failure("Connection refused", false), (ApplyVerdict{"error", "SSH error: Connection refused"}));
  // Passing true means the script had already gone out, so the text gains a clause after "; "
  // saying the ruleset may be in force.
  auto late = judge_ssh_failure("Timed out waiting for the command", true);
  EXPECT_EQ(late.status, "error");
  ASSERT_TRUE(late.error);
  EXPECT_TRUE(late.error->starts_with("SSH error: Timed out waiting for the command; "));
  EXPECT_NE(late.error->find("may already be in force"), std::string::npos);
}

TEST(FirewallApplyJobs, OneJobPerServerAtATime) {
  ApplyJobRegistry jobs;
  const auto a = Uuid::random();
  const auto b = Uuid::random();
  EXPECT_TRUE(jobs.try_start(a));
  EXPECT_FALSE(jobs.try_start(a));
  EXPECT_TRUE(jobs.try_start(b));
  EXPECT_EQ(jobs.running().size(), 2u);
  jobs.finish(a);
  // Starting again works only because finish(a) freed the slot; b's running job does not matter.
  EXPECT_TRUE(jobs.try_start(a));
  jobs.finish(a);
  jobs.finish(b);
  EXPECT_TRUE(jobs.running().empty());
}

}  // namespace
}  // namespace quorindale::firewall
