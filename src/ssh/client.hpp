#pragma once
// The one SSH client of the server: every feature that acts on a managed server goes through it.
//
//   auto check = co_await ssh::host_key_check(st.db);                // ssh/host_keys.hpp
//   auto out = co_await run_blocking([target, check] {
//     auto session = ssh::connect_with_key(target, 15, check);
//     if (!session) return ssh::CommandResult(tl::unexpected(session.error()));
//     return ssh::run_command(**session, "sh -s", 60, script,       // the script on standard input
//                             ssh::bounded(64 * 1024));            // keep 64 KiB of each stream
//   });
//
// Every operation blocks its thread: callers run them on the blocking pool (core/blocking.hpp),
// never on an I/O thread. Sessions are opened per piece of work and closed when the last holder
// drops them; nothing is pooled. Errors are plain texts that callers put into their answers and
// log lines. Command texts are the caller's: values inside them go through shell::quote.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorindale::ssh {

// Where and as whom to connect: the resolved SSH access of a server (ssh/access.hpp). The private
// key is the key file's text, held in memory only, never logged.
struct Target {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::string private_key;
};

struct CommandOutput {
  std::string stdout_text;  // whole, valid UTF-8
  std::string stderr_text;  // whole; empty when the bytes were not UTF-8
  std::int32_t exit_code = 0;              // 0 when the remote side reported none
  std::optional<std::string> exit_signal;  // "TERM", "KILL", ... when a signal ended the command
  // Standard output passed the limit of a bounded() call: the channel was closed there, so the
  // command's end and its exit status are unknown, and exit_code is kUnknownExit, which no caller
  // may take for success.
  bool output_cut = false;
};

// The exit_code of a command whose output was cut.
inline constexpr std::int32_t kUnknownExit = -1;

// The bounds of one remote call. Every call names them: there is no unbounded form.
//
// Made by bounded() or whole_output(), each with a limit of `output_limit` bytes per stream:
//   cut:  standard output is read up to the limit (a character that straddles it is left out);
//         an output longer than that has the command sent TERM and its channel closed, and the
//         output says it was cut and that its exit status is unknown;
//   fail: the server needs the whole output to work on; standard output past the limit fails the
//         call with output_limit_error(limit), the command sent TERM and its channel closed.
// Either way the first `output_limit` bytes of standard error are kept and the rest is read and
// dropped, and a call with a time-out runs under `timeout` on the managed server with that
// time-out (KILL after kRemoteKillGraceSecs more), so that neither the local time-out nor a closed
// channel leaves a process of it behind.
class RunOptions {
 public:
  enum class PastLimit { cut, fail };
  std::size_t output_limit() const { return output_limit_; }
  PastLimit past_limit() const { return past_limit_; }

 private:
  RunOptions(std::size_t output_limit, PastLimit past) : output_limit_(output_limit), past_limit_(past) {}
  friend RunOptions bounded(std::size_t output_limit);
  friend RunOptions whole_output(std::size_t output_limit);
  std::size_t output_limit_;
  PastLimit past_limit_;
};

// The remote runner's invariant, whatever the command writes to either stream, however it stalls
// and whenever its channel closes: at most about 2 * output_limit bytes of a call are held (the two
// buffers never grow past their limits; the library holds at most the channel's window besides),
// and nothing of the call runs on the managed server past its time-out and the KILL grace (for a
// call with a time-out). What a command starts in a session of its own, or leaves running in the
// background after it has ended, is its own: the firewall's roll-back outlives its call so on purpose.
//
// Keeps at most `output_limit` (at least 1) bytes of each stream; standard output passing it is cut
// there (CommandOutput::output_cut), and the answer or row says so with output_cut_note().
inline RunOptions bounded(std::size_t output_limit) {
  return RunOptions(output_limit > 0 ? output_limit : 1, RunOptions::PastLimit::cut);
}
// Needs the whole output: standard output past `output_limit` (at least 1) bytes fails the call.
inline RunOptions whole_output(std::size_t output_limit) {
  return RunOptions(output_limit > 0 ? output_limit : 1, RunOptions::PastLimit::fail);
}

// The error of a whole_output() call whose standard output passed its limit:
// "Output of the command passed {limit} bytes; it was stopped there".
std::string output_limit_error(std::size_t limit);

// What an answer or a row says of a call whose output reached its limit:
// "Output was cut at {limit} bytes; the command was stopped there".
std::string output_cut_note(std::size_t limit);

// Decides on the host key a server presents, before anything is sent for authentication: nothing
// when it is accepted, else the reason for the refusal. Called on the blocking thread.
using HostKeyCheck = std::function<std::optional<std::string>(const std::string& host, std::uint16_t port,
                                                              const std::string& key_type,
                                                              const std::string& key_base64)>;

// An authenticated session; its library handle is guarded by a lock taken for each library call.
class Session;
using SessionPtr = std::shared_ptr<Session>;

using ConnectResult = tl::expected<SessionPtr, std::string>;
using CommandResult = tl::expected<CommandOutput, std::string>;

// Connects to "host:port", checks the host key, and authenticates as `username` with the private
// key text. `timeout_secs` (0: none) bounds the TCP connect, every socket read and write, the
// handshake and the authentication.
ConnectResult connect_with_key(const Target& target, std::uint64_t timeout_secs, const HostKeyCheck& check);
// The same with the private key read from a file.
ConnectResult connect_with_key_file(const std::string& host, std::uint16_t port, const std::string& username,
                                    const std::string& key_path, std::uint64_t timeout_secs,
                                    const HostKeyCheck& check);

// The longest command a managed server's shell can be given: the remote side runs it as one
// argument of `sh -c`, and Linux refuses a single argument of 128 KiB or more.
inline constexpr std::size_t kMaxCommandBytes = 128 * 1024 - 1;

// The seconds a remotely bounded command is given between TERM and KILL.
inline constexpr std::uint32_t kRemoteKillGraceSecs = 5;

// `command` as the managed server runs it under a time bound of `secs`:
// "timeout -k 5 <secs> sh -c '<command>'".
std::string remote_time_bounded(std::string_view command, std::uint32_t secs);

// The bytes that the managed server's shell gets for `command` run under a time bound of `secs`
// (the line of remote_time_bounded, its quoting included): what every route that takes a command
// text for a managed server counts, and holds to kMaxCommandBytes, before storing or sending it.
std::size_t remote_command_bytes(std::string_view command, std::uint32_t secs);
// `secs` of a configured time-out as the time bound takes it.
std::uint32_t remote_bound_secs(std::uint64_t secs);

// Runs one command on its own channel and collects its output and exit status; a non-zero exit is a
// result, not an error. `stdin_data`, when given, is written to the command's standard input and
// followed by end-of-file (scripts go as "sh -s" with the script here, so no secret inside them shows
// in the managed server's process list). `timeout_secs` (0: none) bounds each library call and
// stays on the session for later calls.
// `options` bound its output and its remote life (see RunOptions); a command that does not fit a
// remote shell once time-bounded is the error "Failed to execute command: Command too long: ...".
CommandResult run_command(Session& session, std::string_view command, std::uint32_t timeout_secs,
                          std::optional<std::string_view> stdin_data, const RunOptions& options);

// Reads a whole remote file as text ("cat" of the quoted path), of at most `max_bytes` (a longer
// one is output_limit_error(max_bytes)); a non-zero exit is the error "Failed to read {path}: {stderr}".
tl::expected<std::string, std::string> read_file(Session& session, std::string_view path, std::uint32_t timeout_secs,
                                                 std::size_t max_bytes);

// Receives each chunk of a streamed command's output; false when nobody takes chunks any more.
// May block while its receiver is full.
using ChunkSink = std::function<bool(std::string chunk)>;

// Runs a command and hands its standard output to `sink` as it arrives, in chunks of at most 4096
// bytes of valid UTF-8 (a character split between reads is carried to the next chunk; bytes that are
// not UTF-8 arrive as U+FFFD). Standard error is not read. Ends when the command ends (its exit
// status, -1 when it reported none), or within about 50 ms once `stop` is set or the sink refuses a
// chunk (-1). Errors: "Failed to open SSH channel: {}", "Failed to execute command: {}",
// "Read error: {}", "Failed to close channel: {}".
tl::expected<std::int32_t, std::string> stream_command(Session& session, std::string_view command,
                                                       const std::atomic<bool>& stop, const ChunkSink& sink);

inline constexpr std::size_t kStreamChunkBytes = 4096;

}  // namespace quorindale::ssh
