#pragma once
// The clone plan: its records in the two JSON forms they take (the text the LLM writes, and the
// values stored in the `plan` and `steps` columns of a clone job), the planner's prompts, the one
// request to the LLM's Messages API, and the extraction of a plan from the LLM's reply text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "core/json.hpp"

namespace quorindale::config {
struct AiConfig;
}

namespace quorindale::clone {

inline constexpr std::string_view kPlannerLogTarget = "quorindale_server::clone::planner";

// The kind of work of a step: `dns` steps switch Cloudflare records, `files` steps run on the
// source server, the others on the target.
enum class CloneStepCategory { packages, nginx, phpfpm, database, files, ssl, crons, dns, firewall, alert_rules, verify };
BOOST_DESCRIBE_ENUM(CloneStepCategory, packages, nginx, phpfpm, database, files, ssl, crons, dns, firewall,
                    alert_rules, verify)

enum class CloneStepStatus { pending, running, completed, failed, skipped };
BOOST_DESCRIBE_ENUM(CloneStepStatus, pending, running, completed, failed, skipped)

bool quorindale_json_read(json::Reader& r, CloneStepCategory& out);
bool quorindale_json_read(json::Reader& r, CloneStepStatus& out);

struct CloneStep {
  std::uint32_t id = 0;
  std::string name;
  std::string description;
  CloneStepCategory category = CloneStepCategory::packages;
  std::vector<std::string> commands;  // shell command lines, run as written
  bool critical = false;              // a failure ends the run
  CloneStepStatus status = CloneStepStatus::pending;
};
BOOST_DESCRIBE_STRUCT(CloneStep, (), (id, name, description, category, commands, critical, status))
QUORINDALE_JSON_NAME(CloneStep, "CloneStep")

struct ClonePlan {
  std::vector<CloneStep> steps;
  std::vector<std::string> warnings;
  std::uint32_t estimated_duration_minutes = 0;
};
BOOST_DESCRIBE_STRUCT(ClonePlan, (), (steps, warnings, estimated_duration_minutes))
QUORINDALE_JSON_NAME(ClonePlan, "ClonePlan")

std::string_view category_text(CloneStepCategory c);

// A plan from JSON text; the error is the reader's message with its position.
tl::expected<ClonePlan, std::string> read_clone_plan(std::string_view text);
// A plan from a stored `plan` value; the error is the reader's message.
tl::expected<ClonePlan, std::string> clone_plan_from_json(const boost::json::value& v);

// The refusal of a plan that holds a command no managed server's shell takes once it runs
// time-bounded by `timeout_secs` (ssh::remote_command_bytes), naming the first such step and the
// bytes the shell would get; nothing when all fit.
std::optional<std::string> oversized_step(const ClonePlan& plan, std::uint64_t timeout_secs);

boost::json::value clone_step_to_json(const CloneStep& step);
boost::json::value clone_plan_to_json(const ClonePlan& plan);
// The `steps` column: a JSON array of the steps.
boost::json::value clone_steps_to_json(const std::vector<CloneStep>& steps);

// The plan inside the LLM's reply: the whole text, else a ```json fence, else the text from the
// first "{" to the last "}". Errors: "Failed to parse plan JSON: {}", "Could not extract plan from
// AI response".
tl::expected<ClonePlan, std::string> extract_clone_plan(std::string_view reply);

// The planner's fixed instructions.
const std::string& planner_system_prompt();

// What the user prompt is made of; the texts are ready-made (see plan_prompt_parts in plan_inputs).
struct PlanPrompt {
  std::string mode;
  std::string enabled_options;  // "files, databases"; empty when none is on
  bool update_hostname = false;
  bool dry_run = false;
  std::optional<std::string> source_hostname;
  std::optional<std::string> target_hostname;
  std::string manifest_text;        // compact JSON, secrets already redacted
  std::string capabilities_block;   // empty, or "\n\nTarget server capabilities:\n..."
};
std::string planner_user_prompt(const PlanPrompt& p);

// One request to the Messages API at `llm_base` ("https://host", "/v1/messages" appended) and the plan
// of its reply. Errors: "Claude API request failed: {}", "AI error: {}", "Failed to parse Claude
// response: {}", "No text in Claude response" and those of extract_clone_plan.
boost::asio::awaitable<tl::expected<ClonePlan, std::string>> request_clone_plan(const config::AiConfig& ai,
                                                                                std::string llm_base,
                                                                                std::string user_prompt);

}  // namespace quorindale::clone
