/*
 * Alternates between asking the model and answering its tool calls until an answer asks for none.
 * Each round of run_chat_tool_loop starts with a fresh IterationState; what carries over is
 * input.messages, which gains the assistant turn and then one user turn with the tool results.
 * Within a round the blocking HTTP request runs on a pool thread and pushes body pieces into a
 * bounded queue, while the coroutine pops them, cuts them into events with AnswerStreamReader and
 * folds those into the state with apply_answer_event. Failures of SSH work go back to the model as
 * tool results, whereas a failed request ends the loop.
 */
#include "chat/conversation.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "chat/rules.hpp"
#include "core/blocking.hpp"
#include "core/chunk_queue.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/message.hpp"
#include "http_client/client.hpp"
#include "llm/client.hpp"

namespace quorindale::chat {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Five minutes, given anew to each request, so a message that takes several rounds may last
// longer.
constexpr std::chrono::milliseconds kApiTimeout{300000};
constexpr std::string_view kProposedResult =
    "Action proposed to user for approval. They will decide whether to execute it. Continue your response.";

bj::value string_property(std::string_view description) {
  return bj::object{{"description", description}, {"type", "string"}};
}

// A JSON text member, or empty text.
std::string text_at(const bj::object& o, std::string_view key) {
  // An absent member and one of another type both give empty text, so callers cannot tell these
  // cases from a member that is really empty.
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string{};
}

// ---- the streamed request ---------------------------------------------------------------------

// The pieces of a successful answer's body that may wait for the reader.
constexpr std::size_t kWaitingPieces = 8;

// Shared by the pool thread and the coroutine through a shared_ptr, so the thread can still write
// here after the coroutine is gone. There is no lock: the coroutine must not read any field before
// the queue has reported its end.
struct StreamedCall {
  // Written by the blocking side before it finishes the piece queue, read after its end.
  Result<http_client::Response> outcome = fail("not run");
  std::string error_body;  // the body of an answer outside 200-299
  bool streaming = false;  // a piece of a successful answer has arrived
};

// is_error is for calls that could not be carried out. A proposal, or a command that ran and
// exited with a status other than 0, is an ordinary result.
struct ToolResult {
  std::string content;
  bool is_error = false;
};

// The data of the events; built outside coroutines, where g++ 12 mishandles initializer lists.
bj::value text_event_data(const std::string& delta) { return bj::object{{"text", delta}}; }

bj::value ssh_command_event_data(const std::string& command, std::int32_t exit_code) {
  return bj::object{{"command", command}, {"exit_code", exit_code}};
}

// Passes the model's members on with whatever JSON type they have. A missing member, or an input
// that is not an object, gives null, so the event has the same five keys in every case.
bj::value proposal_event_data(const ToolUse& call) {
  auto field = [&](std::string_view key) -> bj::value {
    if (!call.input.is_object()) return nullptr;
    auto* v = call.input.as_object().if_contains(key);
    return v ? *v : bj::value(nullptr);
  };
  return bj::object{{"command", field("command")},
                    {"description", field("description")},
                    {"id", call.id},
                    {"risk", field("risk")},
                    {"title", field("title")}};
}

// Has the same keys as proposal_event_data, because both are sent as "action" events. The texts
// and the risk are set here, since a diagnostic call brings nothing but its command.
bj::value approval_event_data(const std::string& id, const std::string& command, const std::string& reason) {
  return bj::object{
      {"command", command},
      {"description",
       fmt::format("Not run automatically: {}. This command may change the server and needs your approval.", reason)},
      {"id", id},
      {"risk", "medium"},
      {"title", "Approve command"}};
}

bj::value error_event_data(const std::string& message) { return bj::object{{"message", message}}; }

// tool_use_id must be the id of a call in the assistant turn just before; the Messages API pairs
// calls and results by it.
bj::object tool_result_block(const std::string& tool_use_id, const ToolResult& result) {
  bj::object block{{"content", result.content}};
  if (result.is_error) block["is_error"] = true;
  block["tool_use_id"] = tool_use_id;
  block["type"] = "tool_result";
  return block;
}

// Rebuilds the model's turn from the state: all text joined into one block, then the calls in
// their order. Empty text gets no block, as the API refuses empty text blocks. With neither text
// nor calls the content is an empty array, but then the loop returns and the turn is not sent.
bj::object assistant_turn(const IterationState& state) {
  bj::array content;
  if (!state.text.empty()) content.push_back(bj::object{{"text", state.text}, {"type", "text"}});
  for (const auto& use : state.tool_uses) {
    content.push_back(bj::object{{"id", use.id}, {"input", use.input}, {"name", use.name}, {"type", "tool_use"}});
  }
  return bj::object{{"content", std::move(content)}, {"role", "assistant"}};
}

// The Messages API has no role for tools: their results travel in a user turn.
bj::object user_turn(bj::array results) { return bj::object{{"content", std::move(results)}, {"role", "user"}}; }

// Sends the whole conversation each time, since the API keeps none of it between requests. The
// messages are copied because the next round needs them again. The 4096 tokens bound one answer,
// not the whole message.
http_client::Request messages_request(const ConversationInput& in) {
  bj::object body{{"max_tokens", 4096}, {"messages", in.messages}, {"model", in.model},
                  {"stream", true},     {"system", in.system},     {"tools", in.tools}};
  return llm::messages_request(in.api_base, in.api_key, std::move(body), kApiTimeout);
}

// Holds references only, so the input and the sender must outlive every coroutine started here.
// run_chat_tool_loop awaits each one before it goes on, which keeps this true.
struct Loop {
  ConversationInput& in;
  EventSender& events;

  // A browser that left does not stop the answer: a failed send is ignored.
  asio::awaitable<void> emit(std::string event) { (void)co_await events.send(std::move(event)); }

  // The order of the checks decides what the model hears: a refused command is reported as refused
  // even without SSH, and without SSH nothing is put up for approval. A command that is missing or
  // not text is checked as empty text.
  asio::awaitable<ToolResult> run_diagnostic(const ToolUse& call) {
    std::string command;
    if (call.input.is_object()) command = text_at(call.input.as_object(), "command");
    auto check = validate_diagnostic_command(utf8::trim(command));
    if (check.verdict == DiagnosticVerdict::Refused) co_return ToolResult{"Rejected: " + check.message, true};
    if (!in.ssh) co_return ToolResult{"SSH not available", true};
    if (check.verdict == DiagnosticVerdict::NeedsApproval) {
      // Not read-only: the person decides, as for a proposed action.
      auto event = chat_event("action", approval_event_data(call.id, command, check.message));
      co_await emit(std::move(event));
      std::string result = fmt::format(
          "Not run: {}. The command is not a read-only diagnostic, so it was proposed to the user for approval "
          "instead.",
          check.message);
      if (!check.forms.empty()) result += fmt::format(" These forms run at once: {}.", check.forms);
      result += " Continue your response.";
      co_return ToolResult{std::move(result), false};
    }
    // What runs is the command line built from the matched form, not the text the model wrote.
    // Read only to a little past the cut: the rest of an endless or huge output is never held.
    ssh::CommandResult out = tl::unexpected(std::string());
    // The matched form is either a file view or a command line. It is moved out, being used once,
    // while the SSH target and the host key check are copied because later calls of this
    // conversation need them too.
    if (check.run.view) {
      out = co_await view_files(*in.ssh, std::move(*check.run.view), in.ssh_timeout_seconds, in.host_key_check);
    } else {
      out = co_await execute_ssh_command(*in.ssh, std::move(check.run.command), in.ssh_timeout_seconds,
                                         in.host_key_check, ssh::bounded(kDiagnosticReadBytes));
    }
    // Returns before the "ssh_command" event, so that event is sent only for commands that gave a
    // result.
    if (!out) co_return ToolResult{"SSH error: " + out.error(), true};
    auto event = chat_event("ssh_command", ssh_command_event_data(command, out->exit_code));
    co_await emit(std::move(event));
    std::string text;
    if (out->output_cut) {
      // How the command would have ended is unknown: neither a success nor an exit status.
      text = fmt::format("{}\n{}", out->stdout_text, ssh::output_cut_note(kDiagnosticReadBytes));
    } else if (out->exit_code == 0) {
      text = std::move(out->stdout_text);
    } else {
      // A failing command is still information for the model. A search that finds nothing and
      // exits with 1 gives "Exit 1" followed by two empty outputs. The status stands first so that
      // a long output does not push it past the cap.
      text = fmt::format("Exit {}\n{}\n{}", out->exit_code, out->stdout_text, out->stderr_text);
    }
    co_return ToolResult{cap_tool_output(std::move(text)), false};
  }

  // Does not wait for the person: the result goes back at once, and the model finishes its answer
  // before anything is decided.
  asio::awaitable<ToolResult> propose_action(const ToolUse& call) {
    auto event = chat_event("action", proposal_event_data(call));
    co_await emit(std::move(event));
    co_return ToolResult{std::string(kProposedResult), false};
  }

  // Sends one request and reads its answer stream into `state`; the loop's error text otherwise.
  asio::awaitable<tl::expected<void, std::string>> ask(IterationState& state) {
    // Built before the work is posted, so the pool thread owns a complete request and never
    // touches the input.
    auto request = messages_request(in);
    auto ex = co_await asio::this_coro::executor;
    auto call = std::make_shared<StreamedCall>();
    // The reader's end goes with this call however it ends: a request still sending pieces is then
    // refused its next one and stops, instead of waiting on a reader that is gone.
    auto queue = make_chunk_queue(kWaitingPieces);
    const ChunkReceiver pieces = std::move(queue.second);
    request.on_body = [call, sender = queue.first](int status, std::string_view piece) {
      // The body of an error answer is no event stream, so it is kept out of the queue and
      // collected for api_error_message, which needs it in one piece. The reader then pops nothing
      // but the end.
      if (status < 200 || status > 299) {
        call->error_body.append(piece);
        return true;
      }
      call->streaming = true;
      return sender.push(std::string(piece));
    };
    // The guard keeps the reader's context from running out of work while this thread still posts into it.
    post_blocking([call, sender = std::move(queue.first), request = std::move(request),
                   work = asio::make_work_guard(ex)]() mutable {
      // An exception becomes an outcome like any other failure, so the steps below still run and
      // the waiting reader is told of the end.
      try {
        call->outcome = http_client::perform_blocking(request);
      } catch (const std::exception& e) {
        call->outcome = fail(e.what());
      }
      // The request's body callback holds the sending end too: both let go of it before the
      // context may run out of work.
      request.on_body = nullptr;
      sender.finish();
      call.reset();
      work.reset();
    });

    AnswerStreamReader reader;
    for (;;) {
      auto piece = co_await pieces.pop();
      if (!piece) break;
      // Pieces are cut anywhere, so one may complete no event, one or several. Only text deltas
      // are forwarded; tool calls gather in the state until the stream has ended.
      for (const auto& data : reader.feed(*piece)) {
        auto delta = apply_answer_event(state, data);
        if (!delta) continue;
        auto event = chat_event("text", text_event_data(*delta));
        co_await emit(std::move(event));
      }
    }
    if (!call->outcome) {
      // Before any piece of a successful answer the request itself failed; after one the stream broke.
      const auto& reason = call->outcome.error().what();
      if (call->streaming) co_return tl::unexpected(fmt::format("Stream error: {}", reason));
      co_return tl::unexpected(fmt::format("API request failed: {}", reason));
    }
    const auto& response = *call->outcome;
    // An error status counts as a completed request, so it has to be told apart here from a failed
    // one.
    if (!response.success()) {
      logging::logger(kLogTarget)
          ->error("Claude API {} {}: {}", response.status, http::reason_phrase(response.status),
                  text::log_safe(call->error_body));
      co_return tl::unexpected("AI error: " + api_error_message(response.status, call->error_body));
    }
    co_return tl::expected<void, std::string>{};
  }

  // Prefers the API's own words: a body of {"error":{"message":"bad model"}} gives "bad model". If
  // the body is empty, is not JSON or lacks that text, the status and its phrase are used, as in
  // "503 Service Unavailable".
  static std::string api_error_message(int status, const std::string& body) {
    boost::system::error_code ec;
    auto parsed = bj::parse(body, ec);
    if (!ec && parsed.is_object()) {
      if (auto* error = parsed.as_object().if_contains("error"); error && error->is_object()) {
        if (auto* message = error->as_object().if_contains("message"); message && message->is_string()) {
          return std::string(message->as_string());
        }
      }
    }
    auto phrase = http::reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
  }
};

}  // namespace

// The tool names must match those compared in run_chat_tool_loop, and the property names the keys
// read by run_diagnostic and proposal_event_data. "required" only instructs the model; the readers
// still cope with absent members.
bj::array chat_tool_definitions() {
  bj::object risk{{"description", "Risk level: low=safe/routine, medium=brief impact, high=potential downtime or data impact"},
                  {"enum", bj::array{"low", "medium", "high"}},
                  {"type", "string"}};
  bj::object run{
      {"description",
       "Run a read-only diagnostic command on the server via SSH. Only safe, non-destructive commands (df, free, ps, "
       "top, journalctl, docker ps, systemctl status, etc.)."},
      {"input_schema", bj::object{{"properties", bj::object{{"command", string_property("The diagnostic command (read-only)")}}},
                                  {"required", bj::array{"command"}},
                                  {"type", "object"}}},
      {"name", "run_diagnostic"}};
  bj::object propose{
      {"description",
       "Propose a server action that requires human approval before execution. Use this for ANY command that "
       "modifies server state (restart services, clear logs/cache, update packages, change config, etc.). The user "
       "will see the command and must click 'Execute' to run it. The command is NOT executed automatically."},
      {"input_schema",
       bj::object{{"properties",
                   bj::object{{"command", string_property("The exact shell command to execute")},
                              {"description", string_property("What this does and potential impact, in the user's language")},
                              {"risk", std::move(risk)},
                              {"title", string_property("Short action title (e.g. 'Restart Nginx')")}}},
                  {"required", bj::array{"title", "command", "risk", "description"}},
                  {"type", "object"}}},
      {"name", "propose_action"}};
  return bj::array{std::move(run), std::move(propose)};
}

asio::awaitable<ssh::CommandResult> execute_ssh_command(ssh::Target target, std::string command,
                                                        std::uint64_t timeout_seconds, ssh::HostKeyCheck check,
                                                        ssh::RunOptions options) {
  // The work owns all it uses, because it runs on another thread. Connecting and running the
  // command are each given the full time-out.
  auto work = [t = std::move(target), c = std::move(command), timeout_seconds, k = std::move(check), options]() {
    auto session = ssh::connect_with_key(t, timeout_seconds, k);
    if (!session) return ssh::CommandResult(tl::unexpected(session.error()));
    // Bounded before narrowing: 5000000000 seconds become 4294967295, where a bare cast would wrap
    // to 705032704.
    const auto secs = static_cast<std::uint32_t>(std::min<std::uint64_t>(timeout_seconds, UINT32_MAX));
    return ssh::run_command(**session, c, secs, std::nullopt, options);
  };
  try {
    co_return co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return tl::unexpected(fmt::format("Task error: {}", e.what()));
  }
}

asio::awaitable<ssh::CommandResult> view_files(ssh::Target target, FileView view, std::uint64_t timeout_seconds,
                                               ssh::HostKeyCheck check) {
  auto work = [t = std::move(target), v = std::move(view), timeout_seconds, k = std::move(check)]() {
    // Taken before connecting, so the time spent on the connection is missing from the reads. With
    // 30 seconds, a connection of 4 and a first read of 10, the second read gets at most 16.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    auto session = ssh::connect_with_key(t, timeout_seconds, k);
    if (!session) return ssh::CommandResult(tl::unexpected(session.error()));
    ssh::CommandOutput shown;
    for (std::size_t i = 0; i < v.files.size(); ++i) {
      // Every read gets what is left of the view's time, at least a second.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      // Past the deadline the remainder is negative, and cast as it is would become a huge limit.
      // The clamp turns it into 1.
      const auto secs = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left.count(), 1, UINT32_MAX));
      // files and reads run in parallel: reads[i] must be the command that reads files[i].
      auto read = ssh::run_command(**session, v.reads[i], secs, std::nullopt, ssh::whole_output(kFileViewBytes));
      // The limit is recognised by its error text, so both calls must be given the same bound.
      // Files shown before this one stay in the output.
      if (!read && read.error() == ssh::output_limit_error(kFileViewBytes)) {
        shown.exit_code = 2;
        shown.stderr_text = file_too_large(v.files[i]);
        return ssh::CommandResult(std::move(shown));
      }
      // When the command itself could not be carried out, the error replaces the whole view,
      // including files already shown.
      if (!read) return read;
      // A read ended by a signal may carry exit status 0; it is then reported as 1, so that it
      // cannot pass for a success.
      if (read->exit_code != 0 || read->exit_signal) {
        // Nothing of a file whose read failed is shown: what it sent may be any part of it.
        shown.exit_code = read->exit_code != 0 ? read->exit_code : 1;
        shown.stderr_text = std::move(read->stderr_text);
        return ssh::CommandResult(std::move(shown));
      }
      // The view is made from the bytes as read and decoded only afterwards, since the result must
      // be valid UTF-8 for the JSON it ends up in.
      auto part = show_file(v, read->stdout_text);
      shown.stdout_text += utf8::decode_lossy(part.out);
      if (!part.err.empty()) shown.stderr_text += utf8::decode_lossy(part.err);
      // A file that ends with a status other than 0 does not stop the view, and the last such
      // status wins: 1, 0 gives 1, and 1, 2 gives 2.
      if (part.exit != 0) shown.exit_code = part.exit;
    }
    return ssh::CommandResult(std::move(shown));
  };
  try {
    co_return co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return tl::unexpected(fmt::format("Task error: {}", e.what()));
  }
}

std::vector<std::string> AnswerStreamReader::feed(std::string_view bytes) {
  // Appends the decoded text to what earlier calls left in buffer_; carry_ holds the bytes of a
  // character that is still incomplete.
  utf8::decode_lossy(bytes, carry_, buffer_);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = buffer_.find("\n\n", start);
    if (end == std::string::npos) break;
    // A view into buffer_, as is the data found in it. Both stay valid because the buffer is not
    // changed until every data text has been copied out.
    std::string_view block(buffer_.data() + start, end - start);
    std::optional<std::string_view> data;
    while (!block.empty() || data) {
      auto nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // "event: " lines are passed over, because apply_answer_event reads the type from the JSON
      // itself.
      if (line.starts_with("data: ")) data = line.substr(6);
      if (nl == std::string_view::npos) break;
      block.remove_prefix(nl + 1);
    }
    if (data && !data->empty()) out.emplace_back(*data);
    start = end + 2;
  }
  // Drops the finished blocks in one go and keeps the unfinished rest. Given "data: {" and then
  // "}" with an empty line after it, the first call yields nothing and the second "{}".
  buffer_.erase(0, start);
  return out;
}

// Data that is not a JSON object with a text "type", and events of other kinds such as "ping",
// leave the state alone. Tool calls and the stop reason are only recorded in the state; the caller
// sees them there after the stream.
std::optional<std::string> apply_answer_event(IterationState& state, std::string_view data) {
  boost::system::error_code ec;
  auto parsed = bj::parse(data, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const auto& event = parsed.as_object();
  auto* type = event.if_contains("type");
  if (!type || !type->is_string()) return std::nullopt;
  std::string_view kind = type->as_string();
  auto object_at = [&](std::string_view key) -> const bj::object* {
    auto* v = event.if_contains(key);
    return v && v->is_object() ? &v->as_object() : nullptr;
  };
  if (kind == "content_block_start") {
    auto* block = object_at("content_block");
    if (block && text_at(*block, "type") == "tool_use") {
      // The start event brings only the id and the name. The arguments follow as deltas, so the
      // call waits here until its block stops.
      state.pending_tool = IterationState::Pending{text_at(*block, "id"), text_at(*block, "name"), {}};
    }
  } else if (kind == "content_block_delta") {
    auto* delta = object_at("delta");
    if (!delta) return std::nullopt;
    auto delta_type = text_at(*delta, "type");
    if (delta_type == "input_json_delta") {
      auto* partial = delta->if_contains("partial_json");
      // The fragments are cut anywhere, such as {"comm and then and":"df"}, so they are joined as
      // text and parsed only when the block stops.
      if (state.pending_tool && partial && partial->is_string()) state.pending_tool->input_json += partial->as_string();
    } else if (delta_type == "text_delta") {
      auto* text = delta->if_contains("text");
      if (text && text->is_string()) {
        std::string piece(text->as_string());
        state.text += piece;
        return piece;
      }
    }
  } else if (kind == "content_block_stop") {
    // Text blocks send a stop event as well; without a waiting call there is nothing to close.
    if (state.pending_tool) {
      // A call without arguments may send no fragments, and empty text does not parse, so it keeps
      // the empty object. Arguments that cannot be parsed end up the same way. Valid JSON of
      // another type is kept, which is why the tools check for an object.
      bj::value input = bj::object{};
      boost::system::error_code input_ec;
      auto read = bj::parse(state.pending_tool->input_json, input_ec);
      if (!input_ec) input = std::move(read);
      state.tool_uses.push_back(ToolUse{std::move(state.pending_tool->id), std::move(state.pending_tool->name),
                                        std::move(input)});
      // Without this the stop of a later text block would record the same call again.
      state.pending_tool.reset();
    }
  } else if (kind == "message_delta") {
    auto* delta = object_at("delta");
    if (delta) {
      auto* reason = delta->if_contains("stop_reason");
      if (reason && reason->is_string()) state.stop_reason = std::string(reason->as_string());
    }
  }
  return std::nullopt;
}

std::string cap_tool_output(std::string text) {
  // 8000 bytes pass unchanged; 8001 are cut and marked.
  if (text.size() <= kMaxToolOutputBytes) return text;
  return text::bounded(text, kMaxToolOutputBytes, "\n[truncated]");
}

asio::awaitable<tl::expected<void, std::string>> run_chat_tool_loop(ConversationInput& input, EventSender& events) {
  Loop loop{input, events};
  // Counts requests, not tool calls. The calls in the tenth answer are still handled, but no
  // request is left to hand their results over, so the loop ends with the error.
  for (int iteration = 1; iteration <= kMaxToolIterations; ++iteration) {
    IterationState state;
    auto asked = co_await loop.ask(state);
    // A failed round adds nothing to the messages, though text already sent as events stays with
    // the browser.
    if (!asked) co_return tl::unexpected(asked.error());

    // Has to come before the results, which the API accepts only right after the turn that holds
    // the calls.
    input.messages.push_back(assistant_turn(state));
    // Both conditions are needed. An answer cut off by the token limit may hold a finished call,
    // but its stop reason differs and the call is not run; a "tool_use" stop without calls would
    // lead to an empty user turn.
    if (state.stop_reason != "tool_use" || state.tool_uses.empty()) co_return tl::expected<void, std::string>{};

    bj::array results;
    // Calls are handled one after another, and each gets exactly one result, even for an unknown
    // name: the API refuses a conversation in which a call stays unanswered.
    for (const auto& use : state.tool_uses) {
      ToolResult result;
      if (use.name == "run_diagnostic") {
        result = co_await loop.run_diagnostic(use);
      } else if (use.name == "propose_action") {
        result = co_await loop.propose_action(use);
      } else {
        result = ToolResult{"Unknown tool", true};
      }
      results.push_back(tool_result_block(use.id, result));
    }
    input.messages.push_back(user_turn(std::move(results)));
  }
  co_return tl::unexpected(std::string("Too many tool iterations"));
}

// Takes both by value, so the coroutine owns them for as long as the answer runs and its starter
// need not stay around.
asio::awaitable<void> chat_answer_task(ConversationInput input, EventSender events) {
  tl::expected<void, std::string> outcome;
  try {
    outcome = co_await run_chat_tool_loop(input, events);
  } catch (const std::exception& e) {
    // Only stored here: C++ allows no co_await inside a handler, so the event is sent below.
    outcome = tl::unexpected(std::string(e.what()));
  }
  if (!outcome) {
    auto error = chat_event("error", error_event_data(outcome.error()));
    (void)co_await events.send(std::move(error));
  }
  // Sent after a failure too, so a reader can take "done" as the last event in either case.
  auto done = chat_event("done", bj::object());
  (void)co_await events.send(std::move(done));
  co_await events.finish();
}

}  // namespace quorindale::chat
