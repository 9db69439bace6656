#include "logs/handlers.hpp"

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/kit.hpp"
#include "api/context.hpp"
#include "auth/layer.hpp"
#include "core/blocking.hpp"
#include "core/chunk_queue.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/shell.hpp"
#include "core/utf8.hpp"
#include "http/extract.hpp"
#include "http/websocket.hpp"
#include "ssh/access.hpp"
#include "ssh/client.hpp"
#include "ssh/host_keys.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct LogStreamQuery {
  std::string path;
  std::optional<std::uint32_t> lines;
  std::optional<std::string> token;
};
BOOST_DESCRIBE_STRUCT(LogStreamQuery, (), (path, lines, token))

struct LogFilesAnswer {
  std::vector<LogFileEntry> files;
};
BOOST_DESCRIBE_STRUCT(LogFilesAnswer, (), (files))

constexpr std::string_view kAllowedPrefixes[] = {"/var/log/", "/var/www/", "/home/"};
constexpr std::uint32_t kMaxLines = 1000;
constexpr std::size_t kQueueChunks = 64;

// ---- the per-server count of open streams ------------------------------------------------------

std::mutex streams_mutex;
std::unordered_map<Uuid, std::size_t> streams_by_server;

// One admitted stream's place in the count, taken with the limit check in one step and given back
// when the last copy of the session (run or never started) is gone.
struct StreamSlot {
  explicit StreamSlot(Uuid id) : server_id(id) {}
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  Uuid server_id;
  ~StreamSlot() {
    std::lock_guard g(streams_mutex);
    auto it = streams_by_server.find(server_id);
    if (it == streams_by_server.end()) return;
    if (--it->second == 0) streams_by_server.erase(it);
  }
};

std::shared_ptr<StreamSlot> take_stream_slot(const Uuid& server_id) {
  std::lock_guard g(streams_mutex);
  auto& count = streams_by_server[server_id];
  if (count >= kMaxLogStreamsPerServer) {
    if (count == 0) streams_by_server.erase(server_id);
    return nullptr;
  }
  ++count;
  return std::make_shared<StreamSlot>(server_id);
}

struct StreamInputs {
  Uuid server_id;
  ssh::Target target;
  std::string command;
  ssh::HostKeyCheck check;
};

// The blocking side: connect, stream the command's output into the queue (waiting while it is
// full), and end on the remote end, on `stop`, or as soon as the session no longer takes chunks.
void read_remote_log_output(const StreamInputs& in, const ChunkSender& sender, const std::atomic<bool>& stop) {
  auto log = logging::logger(kLogsLogTarget);
  auto sink = [&sender](std::string chunk) { return sender.push(std::move(chunk)); };
  auto session = ssh::connect_with_key(in.target, 10, in.check);
  if (!session) {
    log->error("SSH connect error for server {}: {}", in.server_id.to_string(), session.error());
  } else {
    auto result = ssh::stream_command(**session, in.command, stop, sink);
    if (!result) log->error("SSH stream error for server {}: {}", in.server_id.to_string(), result.error());
  }
  sender.finish();
}

// A stream keeps this however its client goes (stopped in the middle of a burst, closing with or
// without a Close frame, a reset connection) and however the remote file behaves: within
// kStreamEndSecs of the client's going the session has ended, its remote `tail` with it, and its
// place among the server's streams is free again. The client's going closes the chunk queue, which
// wakes a reader blocked on the full queue at once (no thread of the blocking pool ever waits on a
// chunk that nobody will take); a reader inside a read sees `stop` within a poll slice; closing the
// channel and the connection gets 2 s each; and the remote `tail` ends with the connection (its
// output pipe closes). The place is given back only after the reader has ended.
asio::awaitable<void> run_log_stream_session(http::WebSocket& ws, StreamInputs in) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto queue = make_chunk_queue(kQueueChunks);
  const ChunkReceiver receiver = std::move(queue.second);
  // Only the blocking side holds the sending end: its end is the queue's end.
  auto work = [&in, sender = std::move(queue.first), stop] { read_remote_log_output(in, sender, *stop); };
  bool client_left = false;
  auto end_stream = [&] {
    stop->store(true);
    receiver.close();
  };

  auto from_client = [&]() -> asio::awaitable<void> {
    // Text, binary and pong frames are ignored; pings are answered by the WebSocket layer.
    while (co_await ws.receive()) {
    }
    client_left = true;
    end_stream();
  };
  auto to_client = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto chunk = co_await receiver.pop();
      if (!chunk) break;
      if (!co_await ws.send_text(*chunk)) break;
    }
    end_stream();
    if (client_left) {
      logging::logger(kLogsLogTarget)->info("Log stream closed by client for server {}", in.server_id.to_string());
    } else {
      co_await ws.close();
    }
  };
  auto remote = [&]() -> asio::awaitable<void> {
    try {
      co_await run_blocking(std::move(work));
    } catch (const std::exception&) {
    }
  };
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto reading = from_client();
  auto writing = to_client();
  auto following = remote();
  auto both = std::move(reading) && std::move(writing);
  auto all = std::move(both) && std::move(following);
  co_await std::move(all);
}

}  // namespace

std::size_t active_log_streams(const Uuid& server_id) {
  std::lock_guard g(streams_mutex);
  auto it = streams_by_server.find(server_id);
  return it == streams_by_server.end() ? 0 : it->second;
}

std::optional<std::string> log_path_refusal(std::string_view path) {
  bool allowed = false;
  for (auto prefix : kAllowedPrefixes) allowed = allowed || path.starts_with(prefix);
  if (!allowed) return fmt::format("Path not allowed: {}", path);
  if (path.find("..") != std::string_view::npos) return std::string("Invalid path");
  // Hidden files and folders (.ssh, .env, .git) hold secrets, not logs.
  if (path.find("/.") != std::string_view::npos) return fmt::format("Path not allowed: {}", path);
  return std::nullopt;
}

std::string log_stream_command(std::string_view path, std::uint32_t lines) {
  // The path is checked again after the managed server resolved its links: a link under /var/log
  // must not lead to /etc/shadow or into a hidden folder.
  return fmt::format(
      "p=$(realpath -e -- {}) || exit 1; "
      "case \"$p\" in /var/log/*|/var/www/*|/home/*) ;; *) exit 1 ;; esac; "
      "case \"$p\" in */.*) exit 1 ;; esac; "
      "[ -f \"$p\" ] || exit 1; "
      "exec tail -f -n {} -- \"$p\"",
      shell::quote(path), lines);
}

asio::awaitable<http::Response> stream_server_logs(http::Request& req, AppState& st) {
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());
  auto q = http::query<LogStreamQuery>(req.query);
  if (!q) co_return rejection(q.error());
  if (auto refused = http::websocket_rejection(req)) co_return std::move(*refused);
  if (!q->token) co_return http::error(401, "Missing token query parameter");
  auto ctx = co_await authenticate_query_token(st, *q->token);
  if (!ctx) co_return std::move(ctx.error());
  auto server = co_await ssh::check_server_command_access(st, *ctx, *id, ssh::AccessLevel::View);
  if (!server) co_return rejection(server.error());
  if (auto refused = log_path_refusal(q->path)) co_return http::error(400, *refused);
  auto slot = take_stream_slot(server->id);
  if (!slot) co_return http::error(429, fmt::format("Max {} concurrent log streams per server", kMaxLogStreamsPerServer));
  auto target = co_await ssh::resolve_server_ssh_access(st, *server);
  if (!target) co_return rejection(target.error());
  auto check = co_await ssh::host_key_check(st.db);
  const std::uint32_t lines = std::min(q->lines.value_or(100), kMaxLines);
  StreamInputs in{server->id, std::move(*target), log_stream_command(q->path, lines), std::move(check)};
  auto shared_in = std::make_shared<StreamInputs>(std::move(in));
  co_return http::websocket_accept(req, [shared_in, slot](http::WebSocket& ws) -> asio::awaitable<void> {
    co_await run_log_stream_session(ws, *shared_in);
  });
}

// ---- nginx log files ----------------------------------------------------------------------------

namespace {

std::string_view first_word(std::string_view s) {
  s = utf8::trim(s);
  std::size_t end = 0;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
  return s.substr(0, end);
}

std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view strip_semicolons(std::string_view s) {
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<LogFileEntry> parse_nginx_log_files(std::string_view dump) {
  std::vector<LogFileEntry> out;
  std::optional<std::string> server_name;
  constexpr std::pair<std::string_view, std::string_view> kDirectives[] = {{"access_log", "access"},
                                                                          {"error_log", "error"}};
  while (!dump.empty()) {
    auto nl = dump.find('\n');
    std::string_view line = dump.substr(0, nl);
    dump = nl == std::string_view::npos ? std::string_view{} : dump.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.size() >= 12 && line.starts_with("server_name ")) {
      auto name = first_word(strip_semicolons(strip_repeated(line, "server_name ")));
      if (name.empty()) {
        server_name.reset();
      } else if (name != "_") {
        server_name = std::string(name);
      }
    }
    for (auto [directive, kind] : kDirectives) {
      if (!line.starts_with(directive)) continue;
      auto word = strip_semicolons(first_word(strip_repeated(line, directive)));
      if (word.empty() || !word.starts_with('/') || word == "/dev/null") continue;
      bool known = false;
      for (const auto& e : out) known = known || e.path == word;
      if (!known) out.push_back({std::string(word), std::string(kind), server_name});
    }
    if (line == "}") server_name.reset();
  }
  return out;
}

constexpr std::size_t kNginxConfigLimit = 8 * 1024 * 1024;

asio::awaitable<http::Response> list_nginx_log_files(http::Request& req, AppState& st) {
  auto call = co_await ssh::open_server_call(req, st, ssh::AccessLevel::View);
  if (!call) co_return std::move(call.error());
  auto target = co_await ssh::resolve_server_ssh_access(st, call->server);
  if (!target) co_return rejection(target.error());
  auto check = co_await ssh::host_key_check(st.db);
  tl::expected<std::vector<LogFileEntry>, std::string> files;
  try {
    auto work = [t = std::move(*target), check]() -> tl::expected<std::vector<LogFileEntry>, std::string> {
      auto session = ssh::connect_with_key(t, 10, check);
      if (!session) return tl::unexpected(session.error());
      auto out = ssh::run_command(**session, "nginx -T 2>/dev/null", 15, std::nullopt, ssh::bounded(kNginxConfigLimit));
      if (!out) return tl::unexpected(out.error());
      // The log files are found in the whole configuration only.
      if (out->output_cut) return tl::unexpected("nginx -T: " + ssh::output_cut_note(kNginxConfigLimit));
      if (out->exit_code != 0) return tl::unexpected(fmt::format("nginx -T failed (exit {})", out->exit_code));
      return parse_nginx_log_files(out->stdout_text);
    };
    files = co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return http::error(500, fmt::format("Task join error: {}", e.what()));
  }
  if (!files) co_return http::error(502, files.error());
  LogFilesAnswer answer{std::move(*files)};
  co_return http::json(200, json::write(answer));
}

}  // namespace quorindale::api
