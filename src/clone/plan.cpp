/*
 * Turns a prepared prompt into a typed clone plan and moves plans in and out of JSON. The request
 * coroutine sends the fixed system prompt with the caller's user prompt, takes the first text
 * block of the answer and passes it to the extraction, which goes through the same text reader as
 * any other plan. Failures travel as plain strings, with a prefix that tells which stage failed.
 * The command size check stands apart: the request returns a plan without running it.
 */
#include "clone/plan.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "state/config.hpp"
#include "core/json_variant.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/message.hpp"
#include "http_client/client.hpp"
#include "llm/client.hpp"
#include "ssh/client.hpp"

#include <boost/json/parse.hpp>

namespace quorindale::clone {

namespace asio = boost::asio;

// These overloads live in the enums' own namespace, where argument-dependent lookup finds them
// from the JSON templates.
bool quorindale_json_read(json::Reader& r, CloneStepCategory& out) {
  return json::read_unit_enum(r, out, "CloneStepCategory");
}
bool quorindale_json_read(json::Reader& r, CloneStepStatus& out) {
  return json::read_unit_enum(r, out, "CloneStepStatus");
}

std::string_view category_text(CloneStepCategory c) {
  // Indexes the JSON layer's own table of enum texts, so no second list of names has to be kept in
  // step here.
  return json::detail::enum_texts<CloneStepCategory>()[json::detail::enum_index(c)];
}

tl::expected<ClonePlan, std::string> read_clone_plan(std::string_view text) {
  auto plan = json::read<ClonePlan>(text);
  // Callers only show or pass on the failure, so the reader's error is reduced to its message.
  if (!plan) return tl::unexpected(plan.error().message());
  return std::move(*plan);
}

tl::expected<ClonePlan, std::string> clone_plan_from_json(const boost::json::value& v) {
  auto plan = json::from_value<ClonePlan>(v);
  if (!plan) return tl::unexpected(plan.error().message());
  return std::move(*plan);
}

boost::json::value clone_step_to_json(const CloneStep& step) { return json::to_value(step); }
boost::json::value clone_plan_to_json(const ClonePlan& plan) { return json::to_value(plan); }
boost::json::value clone_steps_to_json(const std::vector<CloneStep>& steps) { return json::to_value(steps); }

// Tries the whole text, then a fence, then the outermost braces. Once a closed fence or a brace
// span is found, its result is final, even when it fails to parse.
tl::expected<ClonePlan, std::string> extract_clone_plan(std::string_view reply) {
  // The error of this first try is dropped, since a reply with text around the JSON is still
  // acceptable; a later error then speaks of the extracted part.
  if (auto whole = read_clone_plan(reply)) return std::move(*whole);
  auto parse_part = [](std::string_view part) -> tl::expected<ClonePlan, std::string> {
    auto plan = read_clone_plan(part);
    if (!plan) return tl::unexpected("Failed to parse plan JSON: " + plan.error());
    return plan;
  };
  constexpr std::string_view kOpener = "```json";
  constexpr std::string_view kCloser = "```";
  if (auto open = reply.find(kOpener); open != std::string_view::npos) {
    auto rest = reply.substr(open + kOpener.size());
    // An opener without a closer, as in a reply cut short, falls through to the brace search.
    if (auto close = rest.find(kCloser); close != std::string_view::npos) {
      auto inner = rest.substr(0, close);
      constexpr std::string_view kBlank = " \t\r\n\f\v";
      auto first = inner.find_first_not_of(kBlank);
      inner = first == std::string_view::npos ? std::string_view{} : inner.substr(first);
      // For a blank fence find_last_not_of gives npos, and npos + 1 wraps to 0, so the view stays
      // empty. For "{} \n" the last non-blank is at 1, so 2 characters are kept.
      inner = inner.substr(0, inner.find_last_not_of(kBlank) + 1);
      return parse_part(inner);
    }
  }
  auto first = reply.find('{');
  auto last = reply.rfind('}');
  // In `Plan: {"steps":[]} done` first is 6 and last is 17, so 12 characters are taken. Without
  // last >= first, a reply like "} {" would make the length wrap around.
  if (first != std::string_view::npos && last != std::string_view::npos && last >= first) {
    return parse_part(reply.substr(first, last - first + 1));
  }
  return tl::unexpected(std::string("Could not extract plan from AI response"));
}

// Built on the first call in a function-local static, whose initialisation is thread-safe; the
// reference stays valid for the rest of the program.
const std::string& planner_system_prompt() {
  // Packages come from the distribution's repositories (or a vendor repository apt verifies by its
  // signing key): a plan must never install a downloaded package or script that nothing checked.
  static const std::string text = [] {
    // The category words and "pending" in the schema are enumerator names of CloneStepCategory and
    // CloneStepStatus. Renaming or adding one there means changing this text too, or the LLM is
    // told of names the reader does not share.
    constexpr std::string_view kLines[] = {
        "You are a server migration planner. Output ONLY compact JSON, no prose.",
        "",
        "Schema:",
        R"({"steps":[{"id":1,"name":"short","description":"one line","category":"packages|nginx|phpfpm|database|files|ssl|crons|dns|firewall|alert_rules|verify","commands":["cmd1","cmd2 && cmd3"],"critical":true,"status":"pending"}],"warnings":["..."],"estimated_duration_minutes":15})",
        "",
        "Rules:",
        "- COMPACT: chain commands with && or ;, one step per category max, short descriptions. Always use apt-get "
        "(not apt) and DEBIAN_FRONTEND=noninteractive for non-interactive installs",
        "- Only steps for enabled options. Order: "
        "packages\u2192phpfpm\u2192nginx\u2192files\u2192database\u2192ssl\u2192crons\u2192dns\u2192firewall"
        "\u2192alert_rules\u2192verify",
        "- Hostname changes: sed in nginx configs, wp search-replace for WordPress, sed APP_URL for Laravel",
        "- critical=true for packages install and database restore only",
        "- Staging: comment out crons, add robots.txt disallow",
        "- Packages, MySQL and Percona included: install only from the distribution's repositories, or from a vendor "
        "apt repository added with its signing key (signed-by), with DEBIAN_FRONTEND=noninteractive apt-get install -y. "
        "NEVER download a .deb, archive or script and install or run it (dpkg -i, curl | sh) unless its sha256sum is "
        "checked against a published value first. Use apt-get (not apt) in scripts.",
        "- Database: mysqldump --single-transaction --quick | mysql",
        "- SSL: certbot --nginx -d <domain>",
        "- Verify: curl -sI https://domain | head -1",
        "- Target capacity adaptation when provided:",
        "  - PHP-FPM max_children = target_ram_mb / 30, scale start/min/max proportionally",
        "  - nginx worker_processes = target cpu cores",
        "  - Warn if target disk < source total, or if PHP version missing on target",
    };
    std::string out;
    for (std::size_t i = 0; i < std::size(kLines); ++i) {
      // The newline goes before each line but the first, so the prompt does not end in one.
      if (i) out += '\n';
      out += kLines[i];
    }
    return out;
  }();
  return text;
}

std::string planner_user_prompt(const PlanPrompt& p) {
  std::string hostname_change;
  // Both names are needed for this line; it does not depend on update_hostname, which is printed
  // on its own.
  if (p.source_hostname && p.target_hostname) {
    hostname_change = fmt::format("\nHostname change: {} \u2192 {}", *p.source_hostname, *p.target_hostname);
  }
  // Two placeholders directly follow another one without a separator: hostname_change brings its
  // own leading newline, and capabilities_block must do the same. Left empty, they leave no blank
  // line behind.
  return fmt::format(
      "Generate a migration plan for this server clone.\n"
      "\n"
      "Mode: {}\n"
      "Enabled options: {}\n"
      "Update hostname: {}{}\n"
      "Dry run: {}\n"
      "\n"
      "Source server manifest:\n"
      "{}{}\n"
      "\n"
      "Output ONLY the JSON plan, no other text.",
      p.mode, p.enabled_options, p.update_hostname, hostname_change, p.dry_run, p.manifest_text,
      p.capabilities_block);
}

namespace {

// Member names become the JSON keys of the request, so they must stay those of the Messages API.
struct LlmMessage {
  std::string role;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(LlmMessage, (), (role, content))

struct LlmRequest {
  // request_clone_plan fills this struct by position, so the member order matters there as well as
  // in the written JSON.
  std::string model;
  // That call passes its own value, so changing this default alone does not change the request.
  std::uint32_t max_tokens = 16384;
  std::string system;
  std::vector<LlmMessage> messages;
};
BOOST_DESCRIBE_STRUCT(LlmRequest, (), (model, max_tokens, system, messages))

constexpr auto kLlmTimeout = std::chrono::seconds(120);

// The text of the first text block of a Messages API answer.
std::optional<std::string> first_text_block(const boost::json::value& answer) {
  const auto* obj = answer.if_object();
  if (!obj) return std::nullopt;
  const auto* content = obj->if_contains("content");
  if (!content || !content->is_array()) return std::nullopt;
  for (const auto& block : content->get_array()) {
    const auto* b = block.if_object();
    // An odd element does not spoil the answer: blocks that are not objects, have another type or
    // lack a string text are passed over until one fits. Later text blocks are ignored.
    if (!b) continue;
    const auto* type = b->if_contains("type");
    const auto* text = b->if_contains("text");
    if (type && type->is_string() && type->get_string() == "text" && text && text->is_string()) {
      return std::string(text->get_string());
    }
  }
  return std::nullopt;
}

}  // namespace

// The awaitable starts only when awaited or spawned, and `ai` is a reference read at that point,
// so the config must still be alive then. The two strings are taken by value and live in the
// coroutine frame.
asio::awaitable<tl::expected<ClonePlan, std::string>> request_clone_plan(const config::AiConfig& ai,
                                                                         std::string llm_base,
                                                                         std::string user_prompt) {
  auto log = logging::logger(kPlannerLogTarget);
  LlmRequest body{ai.model, 16384, planner_system_prompt(), {LlmMessage{"user", std::move(user_prompt)}}};
  auto req = llm::messages_request(llm_base, ai.api_key, boost::json::parse(json::write(body)), kLlmTimeout);
  auto answer = co_await http_client::perform(std::move(req));
  if (!answer) co_return tl::unexpected("Claude API request failed: " + answer.error().message);
  // The answer's body goes to the log only; the caller gets the status line, for example "AI
  // error: 429 Too Many Requests".
  if (!answer->success()) {
    const auto status = fmt::format("{} {}", answer->status, http::reason_phrase(answer->status));
    log->error("Claude API {} for clone plan: {}", status, answer->body);
    co_return tl::unexpected("AI error: " + status);
  }
  auto doc = json::read<boost::json::value>(answer->body);
  if (!doc) co_return tl::unexpected("Failed to parse Claude response: " + doc.error().message());
  if (const auto* obj = doc->if_object()) {
    const auto* stop = obj->if_contains("stop_reason");
    // Truncation is logged but does not end the request: the text still goes to the extraction,
    // and this warning helps to explain a parse failure that follows.
    if (stop && stop->is_string() && stop->get_string() == "max_tokens") {
      log->warn("Claude response truncated (max_tokens reached)");
    }
  }
  auto text = first_text_block(*doc);
  if (!text) co_return tl::unexpected(std::string("No text in Claude response"));
  auto plan = extract_clone_plan(*text);
  if (!plan) co_return tl::unexpected(plan.error());
  log->info("Clone plan generated: {} steps, {} warnings", plan->steps.size(), plan->warnings.size());
  co_return std::move(*plan);
}

std::optional<std::string> oversized_step(const ClonePlan& plan, std::uint64_t timeout_secs) {
  for (const auto& step : plan.steps) {
    for (std::size_t i = 0; i < step.commands.size(); ++i) {
      // Measures the command in the form the remote shell receives, with its time bound, and not
      // the length of the raw string; the timeout must therefore be the one used for the run.
      const std::size_t bytes = ssh::remote_command_bytes(step.commands[i], ssh::remote_bound_secs(timeout_secs));
      // A command of exactly the maximum size still passes.
      if (bytes <= ssh::kMaxCommandBytes) continue;
      // The command number counts from 1, so commands[0] is reported as command 1, while the step
      // is named by its own id. The name is free text from the plan, hence its bound.
      return fmt::format("Plan step {} ({}) command {} is {} bytes as the remote shell gets it: a remote shell takes at "
                         "most {} bytes",
                         step.id, text::bounded(step.name, 100), i + 1, bytes, ssh::kMaxCommandBytes);
    }
  }
  return std::nullopt;
}

}  // namespace quorindale::clone
