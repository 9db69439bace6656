// The cscli runner: a child process on this host (no shell, a time limit, bounded output) or a
// command on the CrowdSec host through the SSH bridge.
#include <cctype>

#include "core/blocking.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "crowdsec/crowdsec.hpp"

namespace asio = boost::asio;

namespace quorindale::crowdsec {

namespace {

// Also used for settings that cannot work, such as a missing ssh_host or a refused cscli_path, so
// these reach the caller as the same kind as a program that cannot be started.
CscliError not_found(std::string text) { return CscliError{CscliError::Kind::NotFound, std::move(text), 0, {}}; }
CscliError argument_refused(std::string text) { return CscliError{CscliError::Kind::Argument, std::move(text), 0, {}}; }

using process::LocalRun;

// Runs on the blocking pool.
tl::expected<LocalRun, CscliError> run_local_blocking(const std::string& program, const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit, std::size_t max_bytes) {
  auto run = process::run_local(program, args, std::nullopt, limit, max_bytes);
  if (run) return std::move(*run);
  // Only a timeout keeps its own kind; every other failure to run the program becomes NotFound
  // with the text of the process layer.
  if (run.error().kind == process::LocalError::Kind::Timeout) {
    // The cast to whole seconds cuts the fraction off: a limit of 1500 ms is shown as "1s", one of
    // 900 ms as "0s".
    return tl::unexpected(
        CscliError{CscliError::Kind::Timeout, {}, 0, std::chrono::duration_cast<std::chrono::seconds>(limit)});
  }
  return tl::unexpected(not_found(std::move(run.error().text)));
}

// Splits at runs of white space without producing empty words: "  a  b " gives "a" and "b", and a
// text of blanks alone gives an empty list, which is what run_cscli tests for. The casts to
// unsigned char are needed because std::isspace is undefined for negative char values.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // After trailing blanks both i and start stand at the end of the text, so nothing is added.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Turns the plain error text of a list reader into a Parse error, so that the list functions have
// one error type for a failed run and for unreadable output.
template <class T>
tl::expected<std::vector<T>, CscliError> parsed(tl::expected<std::vector<T>, std::string> list) {
  if (!list) return tl::unexpected(CscliError{CscliError::Kind::Parse, std::move(list.error()), 0, {}});
  return std::move(*list);
}

}  // namespace

std::string CscliError::display() const {
  switch (kind) {
    case Kind::NotFound: return "cscli not found or not executable: " + text;
    case Kind::Timeout: return "cscli timed out after " + std::to_string(timeout.count()) + "s";
    case Kind::Exit: return "cscli exited " + std::to_string(exit) + ": " + text;
    case Kind::Parse: return "could not parse cscli JSON output: " + text;
    case Kind::SshBridge: return "ssh bridge: " + text;
    case Kind::Argument: return "cscli argument refused: " + text;
  }
  // Reached only when kind holds a value outside the enumeration; each named kind returns above.
  return text;
}

// Accepts a bare program name or an absolute path: "cscli" and "/usr/bin/cscli" pass, "bin/cscli"
// fails because it has a slash but does not start with one. The explicit ranges do not depend on
// the locale and refuse blanks, quotes and every byte outside ASCII.
bool valid_cscli_path(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '+' || c == '/';
    if (!ok) return false;
  }
  // A leading "-" is refused here because such a name could be read as an option.
  if (path.find('/') == std::string_view::npos) return path.front() != '-';  // a program name, found in PATH
  return path.front() == '/';
}

// Returns the reason for a refusal, or nullopt when the argument may be used. With names_object
// the argument must also name one object, so an empty text or one that looks like an option is
// refused; run_cscli passes false because its lists hold real options such as "-o".
std::optional<std::string> cscli_argument_problem(std::string_view arg, bool names_object) {
  if (arg.find('\0') != std::string_view::npos) return std::string("an argument must not contain a NUL character");
  if (names_object && arg.empty()) return std::string("the name must not be empty");
  // The test for an empty name has to come first, since front() on an empty view is undefined.
  if (names_object && arg.front() == '-') return std::string("the name must not begin with \"-\"");
  return std::nullopt;
}

// Only the SSH mode can fail here. The cscli_path is copied unchecked; run_cscli checks it at each
// run.
tl::expected<CscliMode, CscliError> cscli_target_from_server(const entity::CrowdsecServer& server,
                                                             const config::SshConfig& ssh, const db::Db& db) {
  CscliMode mode;
  mode.cscli_path = server.cscli_path;
  if (server.cscli_mode == entity::CrowdsecServer::kCscliSsh) {
    auto target = ssh_target_from_crowdsec_server(server);
    if (!target) return tl::unexpected(not_found("cscli_mode=ssh but the server row has no ssh_host"));
    // Kind and target are set together because run_cscli dereferences the target of an SSH mode
    // without testing it.
    mode.kind = CscliMode::Kind::Ssh;
    mode.target = std::move(target);
    mode.ssh = ssh;
    mode.db = db;
  }
  return mode;
}

// Gives the standard output of a run that exited with 0; everything else is an error. The mode is
// held by reference across the suspensions, so the caller must keep it alive until the result is
// there.
asio::awaitable<tl::expected<std::string, CscliError>> run_cscli(const CscliMode& mode, std::vector<std::string> args) {
  // Checked here, where every cscli run passes, local or over SSH.
  for (const auto& arg : args) {
    if (auto problem = cscli_argument_problem(arg, false)) co_return tl::unexpected(argument_refused(std::move(*problem)));
  }
  // valid_cscli_path would refuse a blank path too; testing it first gives the clearer message.
  if (split_words(mode.cscli_path).empty()) co_return tl::unexpected(not_found("cscli_path is empty"));
  if (!valid_cscli_path(mode.cscli_path)) {
    co_return tl::unexpected(
        not_found("cscli_path must be an absolute path or a program name, without blanks or shell characters"));
  }
  if (mode.kind == CscliMode::Kind::Ssh) {
    // The mode is const, so copies are made that can be moved into the call.
    CrowdSecSshTarget target = *mode.target;
    config::SshConfig ssh = mode.ssh;
    std::string path = mode.cscli_path;
    auto out = co_await run_cscli_over_ssh(mode.db, std::move(target), std::move(ssh), std::move(path), std::move(args));
    if (!out) {
      // The remote command ran and failed, so it is reported as Exit with its code, just like a
      // local run; other bridge errors keep their own kind.
      if (out.error().kind == SshBridgeError::Kind::RemoteFailed) {
        co_return tl::unexpected(CscliError{CscliError::Kind::Exit, std::move(out.error().text), out.error().exit, {}});
      }
      co_return tl::unexpected(CscliError{CscliError::Kind::SshBridge, out.error().display(), 0, {}});
    }
    co_return std::move(*out);
  }
  // The job owns its program name, arguments and limit, so it does not depend on the mode while it
  // runs on the pool.
  auto job = [program = mode.cscli_path, args = std::move(args), limit = mode.local_timeout] {
    return run_local_blocking(program, args, limit, kCscliMaxOutputBytes);
  };
  auto run = co_await run_blocking(std::move(job));
  if (!run) co_return tl::unexpected(std::move(run.error()));
  if (run->exit != 0) {
    // The error output may not be valid UTF-8, so it is decoded with replacement and then cut to
    // the bound before it becomes error text.
    co_return tl::unexpected(CscliError{CscliError::Kind::Exit,
                                        text::bounded(utf8::decode_lossy(run->stderr_bytes), kRemoteErrorTextBytes),
                                        run->exit, {}});
  }
  co_return std::move(run->stdout_bytes);
}

asio::awaitable<tl::expected<std::vector<Machine>, CscliError>> list_machines(const CscliMode& mode) {
  std::vector<std::string> args{"machines", "list", "-o", "json"};
  auto out = co_await run_cscli(mode, std::move(args));
  if (!out) co_return tl::unexpected(std::move(out.error()));
  co_return parsed(read_machine_list(*out));
}

asio::awaitable<tl::expected<std::vector<Bouncer>, CscliError>> list_bouncers(const CscliMode& mode) {
  std::vector<std::string> args{"bouncers", "list", "-o", "json"};
  auto out = co_await run_cscli(mode, std::move(args));
  if (!out) co_return tl::unexpected(std::move(out.error()));
  co_return parsed(read_bouncer_list(*out));
}

namespace {

// Deletes one named machine or bouncer; the name is refused before cscli starts when it could be
// read as anything but that one name.
asio::awaitable<tl::expected<void, CscliError>> delete_named(const CscliMode& mode, const char* what, std::string name) {
  // Stricter than the check in run_cscli: "-x" or an empty name would pass there but is refused
  // here.
  if (auto problem = cscli_argument_problem(name, true)) co_return tl::unexpected(argument_refused(std::move(*problem)));
  std::vector<std::string> args{what, "delete", std::move(name)};
  // The output is not looked at; exit code 0 alone counts as success.
  auto out = co_await run_cscli(mode, std::move(args));
  if (!out) co_return tl::unexpected(std::move(out.error()));
  co_return tl::expected<void, CscliError>{};
}

}  // namespace

asio::awaitable<tl::expected<void, CscliError>> delete_machine(const CscliMode& mode, std::string machine_id) {
  co_return co_await delete_named(mode, "machines", std::move(machine_id));
}

asio::awaitable<tl::expected<void, CscliError>> delete_bouncer(const CscliMode& mode, std::string name) {
  co_return co_await delete_named(mode, "bouncers", std::move(name));
}

}  // namespace quorindale::crowdsec
