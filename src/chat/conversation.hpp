#pragma once
// The conversation with the LLM for one chat message: the Messages API is asked with streaming on,
// its text is forwarded as "text" events while it arrives, and the model's tool calls are handled:
// read-only diagnostics run over SSH at once, everything else becomes a proposed action for a person
// to approve. At most kMaxToolIterations requests per message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "chat/events.hpp"
#include "chat/forms.hpp"
#include "ssh/client.hpp"

namespace quorindale::chat {

// The log target of the chat routes and of the conversation they run.
inline constexpr std::string_view kLogTarget = "quorindale_server::chat";

inline constexpr int kMaxToolIterations = 10;
inline constexpr std::size_t kMaxToolOutputBytes = 8000;
// What a diagnostic's output is read to at most: past the cut, so that the cut still shows, and
// small enough that several chats at once hold little of the server's memory.
inline constexpr std::size_t kDiagnosticReadBytes = 2 * kMaxToolOutputBytes;

// The two tool definitions offered when the server can be reached over SSH.
boost::json::array chat_tool_definitions();

struct ConversationInput {
  std::string api_base;  // the LLM vendor's host; "/v1/messages" is appended
  std::string api_key;   // sent as x-api-key, never logged
  std::string model;
  std::string system;
  boost::json::array messages;  // grows with the assistant turns and tool results
  boost::json::array tools;     // empty without SSH access
  std::optional<ssh::Target> ssh;
  ssh::HostKeyCheck host_key_check;
  std::uint64_t ssh_timeout_seconds = 30;
};

// Runs one command in a new SSH session on the blocking pool, under the time-out on the managed
// server as well: its output, the SSH client's error text, or "Task error: {}" when the blocking
// work itself failed. `options` bound its output (ssh::bounded or ssh::whole_output).
boost::asio::awaitable<ssh::CommandResult> execute_ssh_command(ssh::Target target, std::string command,
                                                               std::uint64_t timeout_seconds,
                                                               ssh::HostKeyCheck check,
                                                               ssh::RunOptions options);

// Shows a file view (chat/forms.hpp) of files on the managed server: one SSH session on the
// blocking pool, each file read whole once (up to kFileViewBytes) and shown masked; the whole view
// within `timeout_seconds`. A file that cannot be read ends the view with the read's exit status and
// its error, nothing of it shown; a file past the bound with file_too_large's text and exit 2.
boost::asio::awaitable<ssh::CommandResult> view_files(ssh::Target target, FileView view, std::uint64_t timeout_seconds,
                                                      ssh::HostKeyCheck check);

// An approved action's answer holds both outputs whole, up to this much of each; a longer standard
// output fails the action with ssh::output_limit_error's text.
inline constexpr std::size_t kActionOutputBytes = 8 * 1024 * 1024;

// ---- reading the vendor's answer stream (exposed for tests) -----------------------------------

// Cuts the answer stream into its event blocks and yields the data of each complete one (the last
// "data: " line of the block; blocks without data are skipped). Text is decoded as UTF-8, a
// character split between two pieces being joined first.
class AnswerStreamReader {
 public:
  std::vector<std::string> feed(std::string_view bytes);

 private:
  std::string buffer_;
  std::string carry_;
};

struct ToolUse {
  std::string id;
  std::string name;
  boost::json::value input;
};

// What one request's answer stream has said so far.
struct IterationState {
  std::string text;
  std::vector<ToolUse> tool_uses;
  struct Pending {
    std::string id, name, input_json;
  };
  std::optional<Pending> pending_tool;
  std::string stop_reason;
};

// Applies one event's data to the state; returns the text delta it carried, if any.
std::optional<std::string> apply_answer_event(IterationState& state, std::string_view data);

// A tool result text cut to kMaxToolOutputBytes (on a character boundary) with "\n[truncated]".
std::string cap_tool_output(std::string text);

// ---- the loop ---------------------------------------------------------------------------------

// Success, or the error text that the stream reports in its "error" event.
boost::asio::awaitable<tl::expected<void, std::string>> run_chat_tool_loop(ConversationInput& input,
                                                                          EventSender& events);

// The loop, then "error" when it failed, then "done"; the stream ends after them.
boost::asio::awaitable<void> chat_answer_task(ConversationInput input, EventSender events);

}  // namespace quorindale::chat
