#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "clone/plan.hpp"

namespace quorindale::clone {
namespace {

const std::string kStep =
    R"({"id":1,"name":"pkgs","description":"install","category":"packages","commands":["apt-get update"],"critical":true,"status":"pending"})";

std::string plan_with(const std::string& step, const std::string& minutes = "15") {
  return R"({"steps":[)" + step + R"(],"warnings":["w"],"estimated_duration_minutes":)" + minutes + "}";
}

TEST(ClonePlanRecords, ReadsBothFormsAndWritesBack) {
  auto plan = read_clone_plan(plan_with(kStep));
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->steps.size(), 1u);
  EXPECT_EQ(plan->steps[0].category, CloneStepCategory::packages);
  EXPECT_TRUE(plan->steps[0].critical);
  EXPECT_EQ(plan->estimated_duration_minutes, 15u);

  // Stored value round trip, with the key set the columns hold.
  auto value = clone_plan_to_json(*plan);
  EXPECT_EQ(value.at("steps").at(0), boost::json::parse(kStep));
  EXPECT_EQ(value.as_object().size(), 3u);
  auto back = clone_plan_from_json(value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->steps[0].commands, plan->steps[0].commands);

  // The array form in declaration order, the map form of a unit variant, and unknown keys.
  auto arrays = read_clone_plan(R"([[[7,"n","d",{"nginx":null},[],false,"failed"]],[],0])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->steps[0].id, 7u);
  EXPECT_EQ(arrays->steps[0].category, CloneStepCategory::nginx);
  EXPECT_EQ(arrays->steps[0].status, CloneStepStatus::failed);
  auto extra = R"({"notes":1,"id":1,"name":"a","description":"b","category":"alert_rules","commands":[],"critical":false,"status":"skipped"})";
  EXPECT_TRUE(read_clone_plan(plan_with(extra)));
  EXPECT_TRUE(read_clone_plan(R"({"steps":[],"warnings":[],"estimated_duration_minutes":4294967295})"));
}

TEST(ClonePlanRecords, RefusesWhatDoesNotFit) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  const std::string no_status =
      R"({"id":1,"name":"a","description":"b","category":"nginx","commands":[],"critical":false})";
  const std::string bad_category =
      R"({"id":1,"name":"a","description":"b","category":"Nginx","commands":[],"critical":false,"status":"pending"})";
  const std::string map_with_value =
      R"({"id":1,"name":"a","description":"b","category":{"nginx":1},"commands":[],"critical":false,"status":"pending"})";
  const std::string queued =
      R"({"id":1,"name":"a","description":"b","category":"dns","commands":[],"critical":false,"status":"queued"})";
  const Case cases[] = {
      {plan_with(no_status), "missing field `status` at line 1 column"},
      {plan_with(bad_category),
       "unknown variant `Nginx`, expected one of `packages`, `nginx`, `phpfpm`, `database`, `files`, `ssl`, "
       "`crons`, `dns`, `firewall`, `alert_rules`, `verify`"},
      {plan_with(queued), "unknown variant `queued`, expected one of `pending`, `running`, `completed`, `failed`, `skipped`"},
      {plan_with(map_with_value), "invalid type"},
      {plan_with(kStep, "45.0"), "invalid type"},
      {plan_with(kStep, "-1"), "invalid value"},
      {plan_with(kStep, "4294967296"), "invalid value"},
      {R"({"steps":[],"warnings":[],"duration_minutes":3})", "missing field `estimated_duration_minutes`"},
      {"[[],[]]", "invalid length 2"},
      {"null", "invalid type: null, expected struct ClonePlan"},
  };
  for (const auto& c : cases) {
    auto plan = read_clone_plan(c.text);
    ASSERT_FALSE(plan) << c.text;
    EXPECT_NE(plan.error().find(c.error_part), std::string::npos) << c.text << "\n" << plan.error();
  }
  // A stored JSON null is not a plan either; values carry no position.
  auto stored = clone_plan_from_json(boost::json::value(nullptr));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().find(" at line "), std::string::npos) << stored.error();
}

TEST(ClonePlanExtraction, FindsThePlanInTheReply) {
  const std::string plan = plan_with(kStep);
  struct Case {
    std::string reply;
    std::string error;  // empty: a plan
  };
  const Case cases[] = {
      {"  " + plan + "\n", ""},
      {"Here it is: " + plan + " Enjoy.", ""},  // braces around prose
      {"```json\n" + plan + "\n```", ""},
      {"```json\n{\"steps\": oops}\n```\n" + plan, "Failed to parse plan JSON: "},  // the fence decides
      {"```json " + plan, ""},  // opener without closer: the brace rule
      {"} nothing {", "Could not extract plan from AI response"},
      {"no json here", "Could not extract plan from AI response"},
      {"{\"steps\": []} trailing }", "Failed to parse plan JSON: missing field `warnings`"},
  };
  for (const auto& c : cases) {
    auto got = extract_clone_plan(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.reply << "\n" << got.error();
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
    }
  }
}

TEST(ClonePlanPrompt, HostnameLineAndBlocks) {
  PlanPrompt p{"hostname_to_staging", "", false, true, "a.test", "staging.a.test", "{}", ""};
  EXPECT_EQ(planner_user_prompt(p),
            "Generate a migration plan for this server clone.\n\nMode: hostname_to_staging\nEnabled options: \n"
            "Update hostname: false\nHostname change: a.test \u2192 staging.a.test\nDry run: true\n\n"
            "Source server manifest:\n{}\n\nOutput ONLY the JSON plan, no other text.");
  p.target_hostname.reset();
  p.capabilities_block = "\n\nTarget server capabilities:\n- CPU cores: 2";
  const auto text = planner_user_prompt(p);
  EXPECT_EQ(text.find("Hostname change"), std::string::npos);
  EXPECT_NE(text.find("Update hostname: false\nDry run: true"), std::string::npos);
  EXPECT_NE(text.find("{}\n\nTarget server capabilities:\n- CPU cores: 2\n\nOutput ONLY"), std::string::npos);
}

TEST(ClonePlanPrompt, NeverAsksForUncheckedDownloads) {
  const auto& system = planner_system_prompt();
  EXPECT_EQ(system.find("wget percona-release"), std::string::npos);
  EXPECT_NE(system.find("sha256sum"), std::string::npos);
  EXPECT_NE(system.find("distribution's repositories"), std::string::npos);
  EXPECT_NE(system.back(), '\n');
}

}  // namespace
}  // namespace quorindale::clone
