// Running an approved clone plan over the test sshd: the refusals of the execute route, one run end
// to end followed by two real WebSocket viewers, a critical failure, a dry run, a cancellation in the
// middle of a run, and a run whose job row disappears.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "clone/broadcast.hpp"
#include "clone/executor.hpp"
#include "integration/clone/plan_world.hpp"
#include "support/poll.hpp"

namespace quorindale::test::clone_run {
namespace clone_execute_test {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string execute_path(const std::string& job) { return "/api/v1/clone-jobs/" + job + "/execute"; }
std::string error_of(const HttpReply& r) { return json_at(r.body, {"error"}); }

std::string event(const std::string& server, const std::string& step, const std::string& command,
                  const std::string& stream, const std::string& line) {
  bj::object o{{"server", server}, {"step_name", step}, {"command", command}, {"stream", stream}, {"line", line}};
  return bj::serialize(o);
}
const std::string kFinished = R"({"line":"Execution finished","stream":"status"})";

// Every frame up to and including "Execution finished"; then the server closes.
std::vector<std::string> read_until_finished(WsClient& ws) {
  std::vector<std::string> frames;
  for (;;) {
    auto frame = ws.receive(std::chrono::seconds(60));
    if (!frame) {
      ADD_FAILURE() << "the stream ended without \"Execution finished\"";
      return frames;
    }
    frames.push_back(*frame);
    if (*frame == kFinished) break;
  }
  EXPECT_FALSE(ws.receive(std::chrono::seconds(10)));  // closed after it
  return frames;
}

// The frames from the first one equal to `from` on.
std::vector<std::string> from(const std::vector<std::string>& frames, const std::string& first) {
  auto it = std::find(frames.begin(), frames.end(), first);
  EXPECT_NE(it, frames.end()) << first;
  return {it, frames.end()};
}

// A command that waits until the test creates the file `gate`.
std::string wait_for_file(const std::string& gate) {
  return "while [ ! -f " + gate + " ]; do sleep 0.05; done";
}

void touch(const std::string& path) { std::ofstream(path) << ""; }

// Viewers see only what is sent after they subscribed, which they do once their WebSocket is open.
bool viewers_reach(const std::string& job, std::size_t n) {
  const auto id = Uuid::parse(job).value();
  return eventually([&] { return ::quorindale::clone::clone_progress_viewers(id) >= n; }, std::chrono::seconds(60));
}

// A job whose first step waits for the file "go" in the sshd's folder and whose second step leaves
// the file "second" there.
std::string gated_job(CloneWorld& c) {
  const std::string dir = c.w.sshd->dir();
  return c.add_job({.source = c.w.add_server("src"),
                    .plan = plan_of({step(1, "first", "packages", {wait_for_file(dir + "/go")}),
                                     step(2, "second", "verify", {"touch " + dir + "/second"})})});
}

TEST(CloneExecuteRoute, RefusalsChangeNothing) {
  CloneWorld c;
  auto src = c.w.add_server("src");
  auto keyless = c.w.add_server("keyless", kSshOrg, "");
  auto foreign = c.w.add_server("foreign", kOtherOrg);
  auto editor = c.w.user("editor", "editor");
  const std::string plan = plan_of({step(1, "a", "verify", {"true"})});
  struct Case {
    JobRow row;
    std::string token;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{.source = src, .status = "planning", .plan = plan}, c.w.admin, 400,
       "Job is in 'planning' state, expected 'awaiting_approval'"},
      {{.source = src}, c.w.admin, 400, "Job has no plan. Run /plan first."},
      {{.source = src, .plan = R"({"steps":[],"warnings":[]})"}, c.w.admin, 500,
       "Invalid plan: missing field `estimated_duration_minutes`"},
      {{.source = src, .plan = plan}, c.w.user("viewer", "viewer"), 403, "Insufficient permissions on source server"},
      {{.source = src, .target = foreign, .plan = plan}, editor, 403, "Insufficient permissions on target server"},
      {{.source = keyless, .plan = plan}, c.w.admin, 400,
       "No SSH key assigned to server 'keyless'. Assign one via the SSH key settings."},
  };
  for (const auto& k : cases) {
    auto job = c.add_job(k.row);
    auto r = c.w.call("POST", execute_path(job), k.token);
    EXPECT_EQ(r.status, k.status) << k.error;
    EXPECT_EQ(error_of(r), k.error);
    EXPECT_EQ(c.status(job), k.row.status);
  }
  EXPECT_EQ(c.w.call("POST", execute_path(kMissingJob), c.w.admin).status, 404);
}

TEST(CloneExecution, RunsEveryStepAndStreamsItsProgressToEachViewer) {
  CloneWorld c;
  const std::string dir = c.w.sshd->dir();
  auto src = c.w.add_server("src");
  auto dst = c.w.add_server("dst");
  // The DNS step repoints the zone's records at the target's address (here the same sshd).
  sql(c.w.url, "INSERT INTO cloudflare_zone_servers (id, zone_id, server_id, created_at) VALUES (gen_random_uuid(), "
               "'zone-1', '" + src + "', now())");
  c.cloudflare->on("GET", "/client/v4/zones/zone-1/dns_records",
                   FakeReply::json(R"({"success":true,"errors":[],"result_info":{"page":1,"total_pages":1},"result":[)"
                                   R"({"id":"r1","type":"A","name":"a.test","content":"127.0.0.1","proxied":true},)"
                                   R"({"id":"r2","type":"A","name":"b.test","content":"192.0.2.9"}]})"));
  c.cloudflare->on("PATCH", "/client/v4/zones/zone-1/dns_records/r1",
                   FakeReply::json(R"({"success":true,"errors":[],"result":{}})"));
  const std::string gate = dir + "/go";
  const std::string failing = "echo bad >&2; exit 3";
  const std::string plan = plan_of({
      step(1, "pkgs", "packages", {wait_for_file(gate) + "; printf 'a\\n\\nb\\n'", "echo err >&2; echo done"}, true),
      step(2, "site", "files", {"echo copying"}),
      step(3, "broken", "nginx", {failing, "touch " + dir + "/never"}),
      step(4, "dns", "dns", {}),
      step(5, "verify", "verify", {"echo ok"}),
  });
  auto job = c.add_job({.source = src, .target = dst, .plan = plan});

  // Two execute calls at once: only one starts an executor.
  HttpReply first, second;
  std::thread other([&] { second = c.w.call("POST", execute_path(job), c.w.admin); });
  first = c.w.call("POST", execute_path(job), c.w.admin);
  other.join();
  ASSERT_TRUE((first.status == 200) != (second.status == 200)) << first.body << "\n" << second.body;
  const auto& refused = first.status == 200 ? second : first;
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), "Job is in 'executing' state, expected 'awaiting_approval'");
  const auto& accepted = first.status == 200 ? first : second;
  EXPECT_EQ(json_at(accepted.body, {"status"}), "executing");

  WsClient a, b;
  ASSERT_FALSE(a.open(c.w.server->port(), c.stream_target(job, c.w.admin)));
  ASSERT_FALSE(b.open(c.w.server->port(), c.stream_target(job, c.w.admin)));
  ASSERT_TRUE(viewers_reach(job, 2));
  touch(gate);
  auto frames_a = read_until_finished(a);
  auto frames_b = read_until_finished(b);

  const std::string error = "Command `" + failing + "` failed (exit 3): bad";
  const std::string summary = "1 of 5 steps failed: broken: " + error;
  const std::vector<std::string> expected = {
      event("target", "pkgs", wait_for_file(gate) + "; printf 'a\\n\\nb\\n'", "stdout", "a"),
      event("target", "pkgs", wait_for_file(gate) + "; printf 'a\\n\\nb\\n'", "stdout", ""),
      event("target", "pkgs", wait_for_file(gate) + "; printf 'a\\n\\nb\\n'", "stdout", "b"),
      event("target", "pkgs", "echo err >&2; echo done", "status", "$ echo err >&2; echo done"),
      event("target", "pkgs", "echo err >&2; echo done", "stdout", "done"),
      event("target", "pkgs", "echo err >&2; echo done", "stderr", "err"),
      event("target", "pkgs", "", "status", "\u2713 Step completed: pkgs"),
      event("target", "site", "", "status", "[Step 2/5] site step"),
      event("source", "site", "echo copying", "status", "$ echo copying"),
      event("source", "site", "echo copying", "stdout", "copying"),
      event("target", "site", "", "status", "\u2713 Step completed: site"),
      event("target", "broken", "", "status", "[Step 3/5] broken step"),
      event("target", "broken", failing, "status", "$ " + failing),
      event("target", "broken", failing, "stderr", "bad"),
      event("target", "broken", "", "stderr", "\u2717 Step failed: " + error),
      event("target", "dns", "", "status", "[Step 4/5] dns step"),
      event("target", "dns", "", "status", "Updating Cloudflare DNS records\u2026"),
      event("target", "dns", "", "status", "\u2713 Step completed: dns"),
      event("target", "verify", "", "status", "[Step 5/5] verify step"),
      event("target", "verify", "echo ok", "status", "$ echo ok"),
      event("target", "verify", "echo ok", "stdout", "ok"),
      event("target", "verify", "", "status", "\u2713 Step completed: verify"),
      event("target", "final", "", "stderr", "Clone job completed with failed steps: " + summary),
      kFinished,
  };
  EXPECT_EQ(from(frames_a, expected.front()), expected);
  EXPECT_EQ(from(frames_b, expected.front()), expected);
  // Keys in their fixed order, compact.
  EXPECT_EQ(expected[9], R"({"server":"source","step_name":"site","command":"echo copying","stream":"stdout","line":"copying"})");

  // Not a clean success: the failed step is recorded on the job.
  EXPECT_EQ(c.wait_status(job, "completed"), "completed");
  EXPECT_EQ(c.column(job, "error_message"), summary);
  EXPECT_EQ(c.column(job, "current_step"), "4");
  EXPECT_NE(c.column(job, "completed_at"), "NULL");
  auto steps = bj::parse(c.column(job, "steps")).as_array();
  ASSERT_EQ(steps.size(), 5u);
  const char* statuses[] = {"completed", "completed", "failed", "completed", "completed"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(steps[i].at("status"), statuses[i]) << i;
  EXPECT_EQ(steps[0].at("commands"), bj::parse(plan).at("steps").at(0).at("commands"));
  EXPECT_FALSE(fs::exists(dir + "/never"));  // commands after a failed one do not run

  // The matching record was repointed, the other left alone.
  std::vector<std::string> patched;
  for (const auto& r : c.cloudflare->requests())
    if (r.method == "PATCH") patched.push_back(r.path + " " + r.body);
  ASSERT_EQ(patched.size(), 1u);
  auto patch = bj::parse(patched[0].substr(patched[0].find(' ') + 1));
  EXPECT_EQ(patch.at("content"), "127.0.0.1");
  EXPECT_EQ(patch.at("proxied"), true);

  // The channel is gone with the run: a late viewer is told so, after the retry.
  WsClient late;
  ASSERT_FALSE(late.open(c.w.server->port(), c.stream_target(job, c.w.admin)));
  EXPECT_EQ(late.receive(), R"({"line":"No active execution for this job","stream":"status"})");
  EXPECT_FALSE(late.receive());
}

TEST(CloneExecution, ACriticalFailureEndsTheRunAndADryRunConnectsNowhere) {
  CloneWorld c;
  const std::string dir = c.w.sshd->dir();
  auto src = c.w.add_server("src");
  auto job = c.add_job({.source = src,
                        .plan = plan_of({step(1, "ok", "packages", {"true"}),
                                         step(2, "db", "database", {"echo 'no such table' >&2; exit 5"}, true),
                                         step(3, "later", "verify", {"touch " + dir + "/later"})})});
  ASSERT_EQ(c.w.call("POST", execute_path(job), c.w.admin).status, 200);
  EXPECT_EQ(c.wait_status(job, "failed"), "failed");
  EXPECT_EQ(c.column(job, "error_message"), "Command `echo 'no such table' >&2; exit 5` failed (exit 5): no such table");
  EXPECT_EQ(c.column(job, "current_step"), "1");
  EXPECT_EQ(c.column(job, "jsonb_array_length(steps)"), "2");
  EXPECT_EQ(c.column(job, "steps->1->>'status'"), "failed");
  EXPECT_NE(c.column(job, "completed_at"), "NULL");
  EXPECT_FALSE(fs::exists(dir + "/later"));

  // A dry run: no SSH, no Cloudflare request, every step completes.
  ScopedLogCapture log(::quorindale::clone::kExecutorLogTarget);
  auto dry = c.add_job({.source = src, .options = R"({"dry_run":true})",
                        .plan = plan_of({step(1, "touch", "files", {"touch " + dir + "/dry", "echo \"x\""}),
                                         step(2, "dns", "dns", {})})});
  ASSERT_EQ(c.w.call("POST", execute_path(dry), c.w.admin).status, 200);
  EXPECT_EQ(c.wait_status(dry, "completed"), "completed");
  EXPECT_EQ(c.column(dry, "error_message"), "NULL");
  EXPECT_FALSE(fs::exists(dir + "/dry"));
  EXPECT_TRUE(c.cloudflare->requests().empty());
  EXPECT_TRUE(logged(log, "DRY RUN \u2014 would execute: [\"touch " + dir + "/dry\", \"echo \\\"x\\\"\"]"));
  EXPECT_TRUE(logged(log, "DRY RUN \u2014 would update Cloudflare DNS records"));
  // The line follows the status's write.
  EXPECT_TRUE(logged_within(log, "Clone job " + dry + " completed successfully", std::chrono::seconds(10)));
}

TEST(CloneExecution, ACancelledJobStopsBeforeItsNextStepAndStaysCancelled) {
  CloneWorld c;
  const std::string dir = c.w.sshd->dir();
  const std::string gate = dir + "/go";
  auto job = gated_job(c);
  ASSERT_EQ(c.w.call("POST", execute_path(job), c.w.admin).status, 200);
  WsClient viewer;
  ASSERT_FALSE(viewer.open(c.w.server->port(), c.stream_target(job, c.w.admin)));
  EXPECT_EQ(c.w.wait_for("SELECT current_step FROM clone_jobs WHERE id = '" + job + "'", "0"), "0");

  auto cancel = c.w.call("POST", "/api/v1/clone-jobs/" + job + "/cancel", c.w.user("editor", "editor"));
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(json_at(cancel.body, {"status"}), "cancelled");
  ASSERT_TRUE(viewers_reach(job, 1));
  touch(gate);

  auto frames = read_until_finished(viewer);
  const std::vector<std::string> tail = {
      event("target", "first", "", "status", "\u2713 Step completed: first"),
      event("target", "second", "", "status", "Clone job cancelled"),
      kFinished,
  };
  EXPECT_EQ(from(frames, tail.front()), tail);
  EXPECT_EQ(c.status(job), "cancelled");
  EXPECT_EQ(c.column(job, "completed_at"), "NULL");
  EXPECT_EQ(c.column(job, "steps->0->>'status'"), "completed");
  EXPECT_FALSE(fs::exists(dir + "/second"));

  auto again = c.w.call("POST", "/api/v1/clone-jobs/" + job + "/cancel", c.w.admin);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again), "Job already finished");
  auto rerun = c.w.call("POST", execute_path(job), c.w.admin);
  EXPECT_EQ(error_of(rerun), "Job is in 'cancelled' state, expected 'awaiting_approval'");
}

TEST(CloneExecution, ALostJobRowEndsTheRun) {
  CloneWorld c;
  const std::string dir = c.w.sshd->dir();
  const std::string gate = dir + "/go";
  auto job = gated_job(c);
  ScopedLogCapture log(::quorindale::clone::kExecutorLogTarget);
  ASSERT_EQ(c.w.call("POST", execute_path(job), c.w.admin).status, 200);
  EXPECT_EQ(c.w.wait_for("SELECT current_step FROM clone_jobs WHERE id = '" + job + "'", "0"), "0");
  sql(c.w.url, "DELETE FROM clone_jobs WHERE id = '" + job + "'");
  touch(gate);
  auto recorded_failure = [&] {
    for (const auto& m : log->messages())
      if (m.starts_with("Failed to record step results: ")) return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!recorded_failure() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(recorded_failure());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(dir + "/second"));
}

}  // namespace clone_execute_test
}  // namespace quorindale::test::clone_run
