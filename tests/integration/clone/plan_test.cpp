// Planning a clone job: the refusals, the request to a loopback fake of the LLM's Messages API with
// the redacted manifest and the target's capacities measured over the test sshd, the stored plan,
// and the failures of the LLM call.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "clone/run_routes.hpp"
#include "clone/plan.hpp"
#include "integration/clone/plan_world.hpp"
#include "llm/mask.hpp"
#include "support/mask_cases.hpp"
#include "support/secret_forms.hpp"

namespace quorindale::test::clone_run {
namespace clone_plan_test {

namespace bj = boost::json;

FakeReply llm_text(const std::string& text, const std::string& stop = "end_turn") {
  bj::object block{{"type", "text"}, {"text", text}};
  bj::object answer{{"content", bj::array{bj::object{{"type", "thinking"}}, block}}, {"stop_reason", stop}};
  return FakeReply::json(bj::serialize(answer));
}

std::string error_of(const HttpReply& r) { return json_at(r.body, {"error"}); }

std::string plan_path(const std::string& job) { return "/api/v1/clone-jobs/" + job + "/plan"; }

TEST(ClonePlanRoute, RefusesBeforeAskingTheLlm) {
  {
    CloneWorld bare(false);
    auto r = bare.w.call("POST", plan_path(kMissingJob), bare.w.admin);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(error_of(r), "AI not configured. Add [ai] section to config.toml");
  }
  CloneWorld c;
  auto src = c.w.add_server("src");
  auto viewer = c.w.user("viewer", "viewer");
  auto job = c.add_job({.source = src, .manifest = manifest_with_secrets()});

  struct Case {
    std::string job, token;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {kMissingJob, c.w.admin, 404, "Clone job not found"},
      {job, viewer, 403, "Insufficient permissions on source server"},
      {c.add_job({.source = src}), c.w.admin, 400, "Job has no manifest yet. Run analyze first."},
      {c.add_job({.source = src, .status = "completed", .manifest = manifest_with_secrets()}), c.w.admin, 400,
       "Job is in 'completed' state and cannot be planned"},
      {c.add_job({.source = src, .status = "cancelled", .manifest = manifest_with_secrets()}), c.w.admin, 400,
       "Job is in 'cancelled' state and cannot be planned"},
      {c.add_job({.source = src, .status = "executing", .manifest = manifest_with_secrets()}), c.w.admin, 400,
       "Job is in 'executing' state and cannot be planned"},
  };
  for (const auto& k : cases) {
    auto r = c.w.call("POST", plan_path(k.job), k.token);
    EXPECT_EQ(r.status, k.status) << k.error;
    EXPECT_EQ(error_of(r), k.error);
  }
  auto broken = c.add_job({.source = src, .manifest = R"({"os":1})"});
  auto r = c.w.call("POST", plan_path(broken), c.w.admin);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(error_of(r).starts_with("Invalid manifest: ")) << r.body;
  EXPECT_EQ(c.status(broken), "awaiting_approval");
  EXPECT_TRUE(c.llm->requests().empty());
}

TEST(ClonePlanRoute, AsksTheLlmWithTheRedactedManifestAndTheTargetsCapacities) {
  CloneWorld c;
  c.w.sshd->add_program("nproc", "echo 4");
  c.w.sshd->add_program("nginx", "exit 0");
  c.w.sshd->add_program("mysql", "echo 'mysql  Ver 8.0.36'");
  auto src = c.w.add_server("src");
  auto dst = c.w.add_server("dst");
  auto job = c.add_job({.source = src, .target = dst, .status = "failed_analysis_text_is_not_a_status",
                        .source_hostname = "a.test", .target_hostname = "staging.a.test",
                        .options = R"({"ssl_certs":true,"update_hostname":true})", .manifest = manifest_with_secrets()});
  const std::string first = plan_of({step(1, "pkgs", "packages", {"apt-get update"}, true)});
  c.llm->on("POST", "/v1/messages", llm_text("Here:\n```json\n" + first + "\n```\nDone.", "max_tokens"));

  auto reply = c.w.call("POST", plan_path(job), c.w.user("editor", "editor"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json_at(reply.body, {"status"}), "awaiting_approval");
  auto answer = bj::parse(reply.body);
  EXPECT_EQ(answer.at("plan"), bj::parse(first));
  EXPECT_EQ(answer.at("steps"), bj::parse(first).at("steps"));
  EXPECT_EQ(c.status(job), "awaiting_approval");

  ASSERT_EQ(c.llm->requests().size(), 1u);
  const auto sent = c.llm->requests()[0];
  EXPECT_EQ(sent.header("x-api-key"), "test-llm-key");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  auto body = bj::parse(sent.body);
  EXPECT_EQ(body.at("model"), "test-model");
  EXPECT_EQ(body.at("max_tokens"), 16384);
  EXPECT_EQ(body.at("system").as_string(), ::quorindale::clone::planner_system_prompt());
  ASSERT_EQ(body.at("messages").as_array().size(), 1u);
  EXPECT_EQ(body.at("messages").at(0).at("role"), "user");
  const std::string prompt(body.at("messages").at(0).at("content").as_string());
  for (const char* part : {"Mode: server_to_server\nEnabled options: files, databases, nginx_vhosts, phpfpm_pools, "
                           "ssl_certs\nUpdate hostname: true\nHostname change: a.test \u2192 staging.a.test\n"
                           "Dry run: false\n\nSource server manifest:\n{\"os\":",
                           "[REDACTED]", "\n\nTarget server capabilities:\n- OS: ", "\n- CPU cores: 4\n",
                           "- Nginx: installed\n- MySQL: installed (mysql  Ver 8.0.36)\n\nIMPORTANT: Adapt",
                           "Output ONLY the JSON plan, no other text."}) {
    EXPECT_NE(prompt.find(part), std::string::npos) << part << "\n---\n" << prompt;
  }
  // Secrets of configuration files and cron lines never leave the server.
  EXPECT_EQ(prompt.find("hunter2"), std::string::npos);
  EXPECT_EQ(prompt.find("cronpass"), std::string::npos);

  // Planning again replaces the plan and its steps.
  c.llm->on("POST", "/v1/messages", llm_text(R"({"steps":[],"warnings":[],"estimated_duration_minutes":0})"));
  auto again = c.w.call("POST", plan_path(job), c.w.admin);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(c.column(job, "steps"), "[]");
  EXPECT_EQ(c.column(job, "plan->>'estimated_duration_minutes'"), "0");
}

// Whatever part of the manifest holds a secret (a site's or a pool's configuration, a cron line, or
// a part no viewer's masking covers), the request to the vendor holds none of them.
TEST(ClonePlanRoute, NoSecretOfTheManifestReachesTheVendor) {
  CloneWorld c;
  auto src = c.w.add_server("src");
  auto dst = c.w.add_server("dst");
  auto manifest = bj::parse(manifest_with_secrets());
  std::string config = "server {\n listen 80;\n";
  bj::array crons, packages;
  for (const auto& form : secret_forms()) {
    config += form.text + "\n";
    crons.push_back(bj::object{{"user", "root"}, {"schedule", "* * * * *"}, {"command", form.text}});
    packages.push_back(bj::value(form.text));
  }
  config += "}";
  manifest.at("nginx_vhosts").at(0).at("config") = config;
  manifest.at("crons") = crons;
  manifest.at("packages") = packages;
  auto job = c.add_job({.source = src, .target = dst, .status = "awaiting_approval", .source_hostname = "a.test",
                        .manifest = bj::serialize(manifest)});
  c.llm->on("POST", "/v1/messages", llm_text(R"({"steps":[],"warnings":[],"estimated_duration_minutes":0})"));
  auto reply = c.w.call("POST", plan_path(job), c.w.admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(c.llm->requests().size(), 1u);
  const std::string body = c.llm->requests()[0].body;
  for (const auto& form : secret_forms()) EXPECT_EQ(body.find(form.secret), std::string::npos) << form.text;
  EXPECT_NE(body.find("listen 80;"), std::string::npos);
}

// The cases the masking once failed on reach the vendor through a plan request as masked as
// through the chat: in a site's configuration and in a cron line, the prompt's JSON kept valid and
// masking the prompt again changing nothing.
TEST(ClonePlanRoute, TheMaskingsHardCasesReachTheVendorMasked) {
  CloneWorld c;
  auto src = c.w.add_server("src");
  c.llm->on("POST", "/v1/messages", llm_text(R"({"steps":[],"warnings":[],"estimated_duration_minutes":0})"));
  for (const auto& [in, out] : mask_cases_from_outside()) {
    auto manifest = bj::parse(manifest_with_secrets());
    manifest.at("nginx_vhosts").at(0).at("config") = in;
    manifest.at("crons").at(0).at("command") = in;
    auto job = c.add_job({.source = src, .manifest = bj::serialize(manifest)});
    auto reply = c.w.call("POST", plan_path(job), c.w.admin);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto sent = bj::parse(c.llm->requests().back().body);
    const std::string prompt(sent.at("messages").at(0).at("content").as_string());
    const std::string encoded = bj::serialize(bj::value(out));
    const auto first = prompt.find(encoded);
    EXPECT_NE(first, std::string::npos) << in << "\n" << prompt.substr(0, 2000);
    if (first != std::string::npos) EXPECT_NE(prompt.find(encoded, first + 1), std::string::npos) << in;
    EXPECT_EQ(llm::mask_secrets(prompt), prompt) << in;
  }
}

TEST(ClonePlanRoute, FailedGenerationLeavesTheJobPlanning) {
  CloneWorld c;
  auto src = c.w.add_server("src");
  // No target and options that cannot be read: the defaults, and no capacities.
  auto job = c.add_job({.source = src, .options = "[1]", .manifest = manifest_with_secrets()});
  ScopedLogCapture planner(::quorindale::clone::kPlannerLogTarget);
  ScopedLogCapture route(::quorindale::clone::kCloneRouteLogTarget);

  c.llm->on("POST", "/v1/messages", FakeReply::text("slow down", 429));
  auto r = c.w.call("POST", plan_path(job), c.w.admin);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "Plan generation failed: AI error: 429 Too Many Requests");
  EXPECT_EQ(c.status(job), "planning");
  EXPECT_EQ(c.column(job, "plan"), "NULL");
  EXPECT_TRUE(logged(planner, "Claude API 429 Too Many Requests for clone plan: slow down"));
  EXPECT_TRUE(logged(route, "Clone plan generation failed for job " + job + ": AI error: 429 Too Many Requests"));
  for (const auto& m : planner->messages()) EXPECT_EQ(m.find("test-llm-key"), std::string::npos) << m;

  const std::string prompt(
      bj::parse(c.llm->requests().at(0).body).at("messages").at(0).at("content").as_string());
  EXPECT_NE(prompt.find("Enabled options: files, databases, nginx_vhosts, phpfpm_pools\nUpdate hostname: false\n"
                        "Dry run: false\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("Target server capabilities"), std::string::npos);

  struct Case {
    FakeReply reply;
    std::string error;
  };
  const Case cases[] = {
      {llm_text("I cannot help with that."), "Plan generation failed: Could not extract plan from AI response"},
      {FakeReply::json(R"({"content":[]})"), "Plan generation failed: No text in Claude response"},
      {FakeReply::json("{oops"), "Plan generation failed: Failed to parse Claude response: "},
      {llm_text("```json\n{\"steps\":[{\"id\":1}]}\n```"), "Plan generation failed: Failed to parse plan JSON: missing field"},
  };
  for (const auto& k : cases) {
    c.llm->on("POST", "/v1/messages", k.reply);
    auto failed = c.w.call("POST", plan_path(job), c.w.admin);
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(error_of(failed).starts_with(k.error)) << error_of(failed);
    EXPECT_EQ(c.status(job), "planning");  // and it can be planned again
  }
}

// A plan holding a command that no managed server's shell takes (131,072 bytes as the shell gets it,
// "timeout -k 5 600 sh -c '...'" adding 25 to the command's own, and a quote four) is neither stored
// nor approved: the answer names the step and the bytes, and nothing is sent. One byte less is stored.
TEST(ClonePlanRoute, ACommandNoShellTakesIsRefusedWhenStoredAndWhenApproved) {
  CloneWorld c;
  auto src = c.w.add_server("src");
  const std::string fits = "echo " + std::string(131071 - 25 - 5, 'x');
  auto fitting = c.add_job({.source = src, .manifest = manifest_with_secrets()});
  c.llm->on("POST", "/v1/messages", llm_text(plan_of({step(1, "files", "files", {fits})})));
  auto ok = c.w.call("POST", plan_path(fitting), c.w.admin);
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 300);
  EXPECT_EQ(c.status(fitting), "awaiting_approval");

  const std::string quotes = "echo " + std::string(40000, '\'');  // 40,005 bytes as written
  auto quoted = c.add_job({.source = src, .manifest = manifest_with_secrets()});
  c.llm->on("POST", "/v1/messages", llm_text(plan_of({step(1, "files", "files", {quotes})})));
  auto q = c.w.call("POST", plan_path(quoted), c.w.admin);
  EXPECT_EQ(q.status, 400);
  EXPECT_EQ(error_of(q),
            "Plan step 1 (files) command 1 is 160030 bytes as the remote shell gets it: a remote shell takes at most "
            "131071 bytes");

  const std::string too_long = fits + "x";
  const std::string plan = plan_of({step(1, "pkgs", "packages", {"apt-get update"}, true),
                                    step(2, "files", "files", {"true", too_long})});
  const std::string refusal =
      "Plan step 2 (files) command 2 is 131072 bytes as the remote shell gets it: a remote shell takes at most 131071 "
      "bytes";

  auto planned = c.add_job({.source = src, .manifest = manifest_with_secrets()});
  c.llm->on("POST", "/v1/messages", llm_text(plan));
  auto r = c.w.call("POST", plan_path(planned), c.w.admin);
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
  EXPECT_EQ(error_of(r), refusal);
  EXPECT_EQ(c.status(planned), "planning");
  EXPECT_EQ(c.column(planned, "plan"), "NULL");

  auto stored = c.add_job({.source = src, .target = src, .plan = plan});
  r = c.w.call("POST", "/api/v1/clone-jobs/" + stored + "/execute", c.w.admin);
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
  EXPECT_EQ(error_of(r), refusal);
  EXPECT_EQ(c.status(stored), "awaiting_approval");
}

}  // namespace clone_plan_test
}  // namespace quorindale::test::clone_run
