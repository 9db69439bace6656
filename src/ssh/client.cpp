#include "ssh/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/shell.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quorindale::ssh {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kNulByteText = "provided data contained a nul byte and could not be used as as string";
constexpr std::string_view kNulPathText = "path provided contains a 0 byte";
// Error numbers shown for the conditions that this client detects itself (the library reports
// most failures as a plain SSH_ERROR).
constexpr int kTimeoutCode = -9;
constexpr int kInvalidArgumentCode = -34;
constexpr int kAuthDeniedCode = -18;
constexpr int kKeyFileCode = -16;
constexpr std::string_view kTimeoutText = "API timeout expired";
// How long a wait for the peer lasts at most before the caller's stop request is looked at again.
constexpr milliseconds kPollSlice{50};
// The library's own time-out when there is none: large, yet still a valid count of milliseconds.
constexpr long kNoLimitSecs = 2'000'000;
// Host key algorithms in the order the earlier client asked for them, so that a server offering
// several host keys presents the one already recorded for it (trust on first use).
constexpr const char* kHostKeyOrder =
    "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string error_text(int code, std::string_view message) { return fmt::format("[Session({})] {}", code, message); }
std::string library_error(ssh_session s, int code = SSH_ERROR) { return error_text(code, ssh_get_error(s)); }
std::string timeout_error() { return error_text(kTimeoutCode, kTimeoutText); }
std::string invalid_argument(std::string_view text) { return error_text(kInvalidArgumentCode, text); }

// The end of a whole operation: all its library calls together stay within it.
class Deadline {
 public:
  explicit Deadline(std::uint64_t secs) {
    constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
    if (secs > 0) at_ = Clock::now() + std::chrono::seconds(std::min(secs, kMaxSecs));
  }
  bool limited() const { return at_.has_value(); }
  bool passed() const { return at_ && Clock::now() >= *at_; }
  // Time left, at least 1 ms while not passed; `cap` when unlimited or further away.
  milliseconds left(milliseconds cap) const {
    if (!at_) return cap;
    auto rest = std::chrono::duration_cast<milliseconds>(*at_ - Clock::now());
    return std::clamp(rest, milliseconds(0), cap);
  }

 private:
  std::optional<Clock::time_point> at_;
};

// Bounds the library's blocking calls on `s` by what is left of `deadline`.
void limit_library_calls(ssh_session s, const Deadline& deadline) {
  long secs = kNoLimitSecs;
  long usecs = 0;
  if (deadline.limited()) {
    auto ms = std::max<long>(1, static_cast<long>(deadline.left(milliseconds(kNoLimitSecs * 1000)).count()));
    secs = ms / 1000;
    usecs = (ms % 1000) * 1000;
  }
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usecs);
}

// A file descriptor closed on every way out unless released.
struct Socket {
  int fd = -1;
  explicit Socket(int f = -1) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Socket() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A connect that gives up at the deadline (unlimited: the system's own limit). Returns 0 or an errno.
int connect_bounded(int fd, const sockaddr* addr, socklen_t len, const Deadline& deadline) {
  if (!deadline.limited()) {
    while (::connect(fd, addr, len) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, addr, len) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      for (;;) {
        if (deadline.passed()) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(deadline.left(milliseconds(INT_MAX)).count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) continue;
        socklen_t elen = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        break;
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
}

// "host:port" as a socket address: a numeric form directly, else split at the last colon and resolved.
tl::expected<Socket, std::string> open_tcp(const std::string& address, const Deadline& deadline) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find("]:");
    if (close != std::string::npos) {
      host = address.substr(1, close - 1);
      port = address.substr(close + 2);
    }
  }
  if (host.empty()) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return tl::unexpected(std::string("invalid socket address"));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return tl::unexpected("failed to lookup address information: " + why);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int last_error = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.fd < 0) {
      last_error = errno;
      continue;
    }
    int err = connect_bounded(s.fd, a->ai_addr, a->ai_addrlen, deadline);
    if (err == 0) return s;
    last_error = err;
  }
  if (last_error == 0) return tl::unexpected(std::string("could not resolve to any addresses"));
  return tl::unexpected(text::os_error_text(last_error));
}

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

}  // namespace

class Session {
 public:
  Session(Socket socket, ssh_session s) : socket_(std::move(socket)), session_(s) {}
  ~Session() {
    if (!session_) return;
    // A peer that stopped reading must not hold the thread: the goodbye gets two seconds.
    limit_library_calls(session_, Deadline(2));
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::mutex& lock() { return mutex_; }
  ssh_session raw() { return session_; }
  int fd() const { return socket_.fd; }

 private:
  Socket socket_;  // the library never closes a socket it was handed: closed after the session is freed
  ssh_session session_;
  std::mutex mutex_;
};

namespace {

struct Credentials {
  bool from_file = false;
  std::string_view key;  // the key text, or the path of the key file
};

// Asked for the pass phrase of an encrypted key: there is none to give. Without this answer libssh
// prompts on the process's standard input whenever that is a terminal, and the job waits there.
int refuse_passphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

tl::expected<Key, std::string> load_key(const Credentials& creds) {
  ssh_key raw = nullptr;
  if (creds.from_file) {
    if (creds.key.find('\0') != std::string_view::npos) return tl::unexpected(invalid_argument(kNulPathText));
    std::string path(creds.key);
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, &refuse_passphrase, nullptr, &raw) != SSH_OK)
      return tl::unexpected(error_text(kKeyFileCode, fmt::format("Unable to read the private key file {}", path)));
  } else {
    if (creds.key.find('\0') != std::string_view::npos) return tl::unexpected(invalid_argument(kNulByteText));
    std::string text(creds.key);
    if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, &refuse_passphrase, nullptr, &raw) != SSH_OK)
      return tl::unexpected(error_text(
          kKeyFileCode, "Unable to extract the private key: not a PEM or OpenSSH private key without a passphrase"));
  }
  return Key(raw);
}

ConnectResult connect_impl(const std::string& host, std::uint16_t port, const std::string& username,
                           const Credentials& creds, std::uint64_t timeout_secs, const HostKeyCheck& check) {
  init_library_once();
  const Deadline deadline(timeout_secs);
  const std::string address = fmt::format("{}:{}", host, port);
  auto sock = open_tcp(address, deadline);
  if (!sock) return tl::unexpected(fmt::format("Failed to connect to {}: {}", address, sock.error()));

  ssh_session raw = ssh_new();
  if (!raw) return tl::unexpected(fmt::format("Failed to create SSH session: {}", error_text(SSH_ERROR, "Unable to create session")));
  int fd = sock->fd;
  auto session = std::make_shared<Session>(std::move(*sock), raw);
  // Only what is set here counts: no configuration files, no known_hosts files (host keys are
  // checked against the recorded ones below).
  int no = 0;
  ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(raw, SSH_OPTIONS_HOST, host.c_str());
  unsigned int port_number = port;
  ssh_options_set(raw, SSH_OPTIONS_PORT, &port_number);
  ssh_options_set(raw, SSH_OPTIONS_FD, &fd);
  ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_HOSTKEYS, kHostKeyOrder);

  // The connect time-out bounds the TCP connect, the handshake and the authentication together.
  limit_library_calls(raw, deadline);
  if (ssh_connect(raw) != SSH_OK) {
    if (deadline.passed()) return tl::unexpected(fmt::format("SSH handshake failed with {}: {}", address, timeout_error()));
    return tl::unexpected(fmt::format("SSH handshake failed with {}: {}", address, library_error(raw)));
  }

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(raw, &server_key) != SSH_OK)
    return tl::unexpected(fmt::format("SSH handshake failed with {}: {}", address, library_error(raw)));
  Key host_key(server_key);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(host_key.get(), &b64) != SSH_OK || !b64)
    return tl::unexpected(fmt::format("SSH handshake failed with {}: {}", address, library_error(raw)));
  std::string key_base64(b64);
  ssh_string_free_char(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(host_key.get()));
  if (auto refused = check(host, port, type ? type : "unknown", key_base64))
    return tl::unexpected(fmt::format("SSH host key check failed for {}: {}", address, *refused));

  auto auth_failed = [&](const std::string& why) {
    return tl::unexpected(fmt::format("SSH authentication failed for {}@{}: {}", username, address, why));
  };
  if (username.find('\0') != std::string::npos) return auth_failed(invalid_argument(kNulByteText));
  auto key = load_key(creds);
  if (!key) return auth_failed(key.error());
  if (ssh_options_set(raw, SSH_OPTIONS_USER, username.c_str()) != SSH_OK) return auth_failed(library_error(raw));
  limit_library_calls(raw, deadline);
  // An RSA key signs with rsa-sha2-512 or rsa-sha2-256, as the server announces (servers refuse
  // SHA-1 signatures by default).
  int rc = ssh_userauth_publickey(raw, nullptr, key->get());
  if (rc != SSH_AUTH_SUCCESS) {
    if (deadline.passed()) return auth_failed(timeout_error());
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
      return auth_failed(error_text(kAuthDeniedCode, "Username/PublicKey combination invalid"));
    return auth_failed(library_error(raw));
  }
  return session;
}

// A channel of the session, closed and freed on every way out, that records the signal ending its
// command.
struct Channel {
  Session& session;
  ssh_channel ch = nullptr;
  std::optional<std::string> exit_signal;
  ssh_channel_callbacks_struct callbacks{};
  bool callbacks_added = false;

  explicit Channel(Session& s) : session(s) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (!ch) return;
    // The library may keep a channel that the peer has not closed yet past the free: it must not
    // call back into this object afterwards.
    if (callbacks_added) ssh_remove_channel_callbacks(ch, &callbacks);
    limit_library_calls(session.raw(), Deadline(2));
    if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
    ssh_channel_free(ch);
  }

  static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* self) {
    if (signal && *signal) static_cast<Channel*>(self)->exit_signal = std::string(signal);
  }
};

tl::expected<void, std::string> open_and_exec(Channel& channel, std::string_view command, const Deadline& deadline) {
  ssh_session s = channel.session.raw();
  channel.ch = ssh_channel_new(s);
  if (!channel.ch) return tl::unexpected(fmt::format("Failed to open SSH channel: {}", library_error(s)));
  channel.callbacks.userdata = &channel;
  channel.callbacks.channel_exit_signal_function = &Channel::on_exit_signal;
  ssh_callbacks_init(&channel.callbacks);
  channel.callbacks_added = ssh_add_channel_callbacks(channel.ch, &channel.callbacks) == SSH_OK;
  limit_library_calls(s, deadline);
  if (ssh_channel_open_session(channel.ch) != SSH_OK) {
    std::string why = deadline.passed() ? timeout_error() : library_error(s);
    return tl::unexpected(fmt::format("Failed to open SSH channel: {}", why));
  }
  if (command.find('\0') != std::string_view::npos)
    return tl::unexpected(fmt::format("Failed to execute command: {}", invalid_argument(kNulByteText)));
  std::string text(command);
  limit_library_calls(s, deadline);
  if (ssh_channel_request_exec(channel.ch, text.c_str()) != SSH_OK) {
    std::string why = deadline.passed() ? timeout_error() : library_error(s);
    return tl::unexpected(fmt::format("Failed to execute command: {}", why));
  }
  return {};
}

// Waits until the peer sends something (or the library has something to send), at most `wait`.
void wait_for_peer(Session& session, milliseconds wait) {
  short events = POLLIN;
  if (ssh_get_poll_flags(session.raw()) & SSH_WRITE_PENDING) events |= POLLOUT;
  pollfd p{session.fd(), events, 0};
  ::poll(&p, 1, static_cast<int>(wait.count()));
}

enum class ReadState { data, nothing, eof, error };

// One read of whatever the channel holds on one stream, without waiting.
ReadState read_available(ssh_channel ch, bool is_stderr, std::string& into, std::size_t max) {
  std::size_t at = into.size();
  into.resize(at + max);
  int n = ssh_channel_read_nonblocking(ch, into.data() + at, static_cast<std::uint32_t>(max), is_stderr ? 1 : 0);
  into.resize(at + static_cast<std::size_t>(std::max(n, 0)));
  if (n > 0) return ReadState::data;
  if (n == SSH_EOF || (n == 0 && (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)))) return ReadState::eof;
  if (n == 0 || n == SSH_AGAIN) return ReadState::nothing;
  return ReadState::error;
}

// Makes room for `need` bytes, growing as a string does but never past `most`: a buffer filled to
// its limit holds no more than that limit.
void grow_within(std::string& text, std::size_t need, std::size_t most) {
  if (text.capacity() >= need) return;
  text.reserve(std::min(most, std::max(need, 2 * text.capacity())));
}

// Drops a character whose last bytes fell past a read limit, so that a text cut there stays UTF-8.
void drop_cut_character(std::string& text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length > back) text.resize(text.size() - back);
    return;
  }
}

// The exit status once the peer has sent it or closed the channel; -1 when it reported none.
int exit_status(Session& session, ssh_channel ch, const Deadline& deadline) {
  limit_library_calls(session.raw(), deadline);
  return ssh_channel_get_exit_status(ch);
}

}  // namespace

ConnectResult connect_with_key(const Target& target, std::uint64_t timeout_secs, const HostKeyCheck& check) {
  return connect_impl(target.host, target.port, target.username, Credentials{false, target.private_key},
                      timeout_secs, check);
}

ConnectResult connect_with_key_file(const std::string& host, std::uint16_t port, const std::string& username,
                                    const std::string& key_path, std::uint64_t timeout_secs,
                                    const HostKeyCheck& check) {
  return connect_impl(host, port, username, Credentials{true, key_path}, timeout_secs, check);
}

std::string remote_time_bounded(std::string_view command, std::uint32_t secs) {
  return fmt::format("timeout -k {} {} sh -c {}", kRemoteKillGraceSecs, secs, shell::quote(command));
}

std::string output_limit_error(std::size_t limit) {
  return fmt::format("Output of the command passed {} bytes; it was stopped there", limit);
}

std::string output_cut_note(std::size_t limit) {
  return fmt::format("Output was cut at {} bytes; the command was stopped there", limit);
}

std::size_t remote_command_bytes(std::string_view command, std::uint32_t secs) {
  return remote_time_bounded(command, secs).size();
}

std::uint32_t remote_bound_secs(std::uint64_t secs) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(secs, std::numeric_limits<std::uint32_t>::max()));
}

CommandResult run_command(Session& session, std::string_view command, std::uint32_t timeout_secs,
                          std::optional<std::string_view> stdin_data, const RunOptions& options) {
  std::string bounded_command;
  if (timeout_secs > 0) {
    bounded_command = remote_time_bounded(command, timeout_secs);
    // Sent longer, it would fail on the remote side only after the session was opened.
    if (bounded_command.size() > kMaxCommandBytes) {
      return tl::unexpected(fmt::format("Failed to execute command: Command too long: a remote shell takes at most {} bytes",
                                        kMaxCommandBytes));
    }
    command = bounded_command;
  }
  // The library allows one thread at a time on a session: the whole command holds its lock.
  std::lock_guard g(session.lock());
  ssh_session s = session.raw();
  const Deadline deadline(timeout_secs);
  Channel channel(session);
  if (auto ok = open_and_exec(channel, command, deadline); !ok) return tl::unexpected(ok.error());

  if (stdin_data) {
    std::string_view rest = *stdin_data;
    while (!rest.empty()) {
      limit_library_calls(s, deadline);
      auto step = static_cast<std::uint32_t>(std::min<std::size_t>(rest.size(), 1u << 20));
      int n = ssh_channel_write(channel.ch, rest.data(), step);
      if (n < 0 || (n == 0 && deadline.passed())) {
        std::string why = deadline.passed() ? timeout_error() : library_error(s);
        return tl::unexpected(fmt::format("Failed to execute command: {}", why));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    limit_library_calls(s, deadline);
    ssh_channel_send_eof(channel.ch);
  }

  // Both streams are read as they come, so a command that fills its standard error first does not
  // wait for a reader that is still on standard output.
  // No read goes past the limit: `out` holds at most `limit` bytes and one more, to tell an output
  // of exactly the limit (whose end and exit status are read) from a longer one, `err` at most
  // `limit`, what stays in the library is bounded by the channel's window, and what standard error
  // sends past the limit passes through `dropped` one read at a time.
  const std::size_t limit = options.output_limit();
  const bool whole = options.past_limit() == RunOptions::PastLimit::fail;
  const std::size_t out_room = limit + 1;
  std::string out, err, dropped;
  std::size_t step = 8192;
  bool err_failed = false;
  bool stopped = false;
  for (;;) {
    if (deadline.passed()) return tl::unexpected(fmt::format("Failed to read stdout: {}", timeout_error()));
    if (out.size() >= out_room) {
      stopped = true;
      break;
    }
    const std::size_t out_read = std::min(step, out_room - out.size());
    grow_within(out, out.size() + out_read, out_room);
    auto o = read_available(channel.ch, false, out, out_read);
    if (o == ReadState::error) return tl::unexpected(fmt::format("Failed to read stdout: {}", library_error(s)));
    auto e = ReadState::eof;
    if (!err_failed) {
      dropped.clear();
      if (err.size() >= limit) {
        e = read_available(channel.ch, true, dropped, step);
      } else {
        const std::size_t err_read = std::min(step, limit - err.size());
        grow_within(err, err.size() + err_read, limit);
        e = read_available(channel.ch, true, err, err_read);
      }
    }
    if (e == ReadState::error) err_failed = true;
    if (o == ReadState::eof && (e == ReadState::eof || e == ReadState::error)) break;
    if (out.size() >= 4 * step && step < (1u << 20)) step *= 2;
    if (o != ReadState::data && e != ReadState::data) wait_for_peer(session, deadline.left(kPollSlice * 4));
  }
  if (stopped) {
    // Nobody reads the rest: the command is asked to end, and the channel's guard closes it (the
    // remote `timeout` ends it in any case).
    limit_library_calls(s, Deadline(2));
    ssh_channel_request_send_signal(channel.ch, "TERM");
    if (whole) return tl::unexpected(output_limit_error(limit));
    out.resize(limit);
    drop_cut_character(out);
  }
  if (err.size() >= limit) drop_cut_character(err);
  if (!text::is_valid_utf8(out)) return tl::unexpected(std::string("Failed to read stdout: stream did not contain valid UTF-8"));
  if (!text::is_valid_utf8(err)) err.clear();
  if (stopped) return CommandOutput{std::move(out), std::move(err), kUnknownExit, std::nullopt, true};

  int status = exit_status(session, channel.ch, deadline);
  if (status == -1 && deadline.passed() && !ssh_channel_is_closed(channel.ch))
    return tl::unexpected(fmt::format("Failed to close channel: {}", timeout_error()));
  return CommandOutput{std::move(out), std::move(err), status == -1 ? 0 : status, std::move(channel.exit_signal)};
}

tl::expected<std::string, std::string> read_file(Session& session, std::string_view path, std::uint32_t timeout_secs,
                                                 std::size_t max_bytes) {
  auto out = run_command(session, "cat -- " + shell::quote(path), timeout_secs, std::nullopt, whole_output(max_bytes));
  if (!out) return tl::unexpected(out.error());
  if (out->exit_code != 0)
    return tl::unexpected(fmt::format("Failed to read {}: {}", path, utf8::trim(out->stderr_text)));
  return std::move(out->stdout_text);
}

tl::expected<std::int32_t, std::string> stream_command(Session& session, std::string_view command,
                                                       const std::atomic<bool>& stop, const ChunkSink& sink) {
  std::lock_guard g(session.lock());
  ssh_session s = session.raw();
  const Deadline unlimited(0);  // a quiet file never ends the stream by a time-out
  Channel channel(session);
  if (auto ok = open_and_exec(channel, command, unlimited); !ok) return tl::unexpected(ok.error());

  // Reads never block longer than one poll slice, so a quiet file never keeps the reader from
  // seeing `stop`. Leaving closes the channel (the channel's guard), and the remote command ends
  // with the connection.
  std::string carry, bytes, discarded;
  for (;;) {
    if (stop.load()) return -1;
    bytes.clear();
    // Room for the bytes of a character carried over from the previous read.
    auto state = read_available(channel.ch, false, bytes, kStreamChunkBytes - carry.size());
    if (state == ReadState::error) return tl::unexpected(fmt::format("Read error: {}", library_error(s)));
    // Standard error is not streamed, but drained so that it never holds up the channel's window.
    discarded.clear();
    auto err_state = read_available(channel.ch, true, discarded, kStreamChunkBytes);
    if (state == ReadState::nothing) {
      if (err_state == ReadState::data) continue;
      wait_for_peer(session, kPollSlice);
      continue;
    }
    const bool eof = state == ReadState::eof;
    std::string chunk;
    utf8::decode_lossy(bytes, carry, chunk, eof);
    // Replacement characters can make a chunk longer than one read: split it at characters.
    std::string_view rest = chunk;
    while (!rest.empty()) {
      std::size_t take = std::min(rest.size(), kStreamChunkBytes);
      while (take < rest.size() && (static_cast<unsigned char>(rest[take]) & 0xC0) == 0x80) --take;
      if (!sink(std::string(rest.substr(0, take)))) return -1;
      rest.remove_prefix(take);
    }
    if (eof) {
      // The command's end: its status follows within moments, or the channel closes without one.
      int status = exit_status(session, channel.ch, Deadline(5));
      return status;
    }
  }
}

}  // namespace quorindale::ssh
