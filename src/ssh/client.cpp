#include "ssh/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <libssh2.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quorindale::ssh {

namespace {

constexpr std::string_view kNulByteText = "provided data contained a nul byte and could not be used as as string";
constexpr std::string_view kNulPathText = "path provided contains a 0 byte";

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// The library's last error as "[Session(-18)] Username/PublicKey combination invalid".
std::string library_error(LIBSSH2_SESSION* s) {
  char* msg = nullptr;
  int len = 0;
  int code = libssh2_session_last_error(s, &msg, &len, 0);
  return fmt::format("[Session({})] {}", code, msg ? std::string_view(msg, static_cast<std::size_t>(len)) : "");
}

std::string invalid_argument(std::string_view text) {
  return fmt::format("[Session({})] {}", LIBSSH2_ERROR_INVAL, text);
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

// A connect that gives up after `timeout_secs` (0: the system's own limit). Returns 0 or an errno.
int connect_bounded(int fd, const sockaddr* addr, socklen_t len, std::uint64_t timeout_secs) {
  if (timeout_secs == 0) {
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
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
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
tl::expected<Socket, std::string> open_tcp(const std::string& address, std::uint64_t timeout_secs) {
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
    int err = connect_bounded(s.fd, a->ai_addr, a->ai_addrlen, timeout_secs);
    if (err == 0) return s;
    last_error = err;
  }
  if (last_error == 0) return tl::unexpected(std::string("could not resolve to any addresses"));
  return tl::unexpected(text::os_error_text(last_error));
}

void set_socket_timeouts(int fd, std::uint64_t timeout_secs) {
  if (timeout_secs == 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(timeout_secs, static_cast<std::uint64_t>(LLONG_MAX)));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

long timeout_ms(std::uint64_t secs) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(LONG_MAX) / 1000;
  return static_cast<long>(std::min(secs, kMax) * 1000);
}

// The algorithm name that starts a host key blob (an SSH string: 4-byte length, then the name).
std::string key_type_of(std::string_view blob) {
  if (blob.size() < 4) return "unknown";
  std::uint32_t n = (static_cast<unsigned char>(blob[0]) << 24) | (static_cast<unsigned char>(blob[1]) << 16) |
                    (static_cast<unsigned char>(blob[2]) << 8) | static_cast<unsigned char>(blob[3]);
  if (n > blob.size() - 4) return "unknown";
  return std::string(blob.substr(4, n));
}

}  // namespace

class Session {
 public:
  Session(Socket socket, LIBSSH2_SESSION* s) : socket_(std::move(socket)), session_(s) {}
  ~Session() {
    if (session_) {
      libssh2_session_set_timeout(session_, 2000);
      libssh2_session_disconnect(session_, "closing");
      libssh2_session_free(session_);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::mutex& lock() { return mutex_; }
  LIBSSH2_SESSION* raw() { return session_; }

 private:
  Socket socket_;  // closed after the library session is freed (member order)
  LIBSSH2_SESSION* session_;
  std::mutex mutex_;
};

namespace {

struct Credentials {
  bool from_file = false;
  std::string_view key;  // the key text, or the path of the key file
};

ConnectResult connect_impl(const std::string& host, std::uint16_t port, const std::string& username,
                           const Credentials& creds, std::uint64_t timeout_secs, const HostKeyCheck& check) {
  init_library_once();
  const std::string address = fmt::format("{}:{}", host, port);
  auto sock = open_tcp(address, timeout_secs);
  if (!sock) return tl::unexpected(fmt::format("Failed to connect to {}: {}", address, sock.error()));
  set_socket_timeouts(sock->fd, timeout_secs);

  LIBSSH2_SESSION* raw = libssh2_session_init();
  if (!raw) return tl::unexpected(fmt::format("Failed to create SSH session: {}", "[Session(-1)] Unable to create session"));
  const int fd = sock->fd;
  auto session = std::make_shared<Session>(std::move(*sock), raw);
  // The handshake and the authentication wait on the peer: a host that accepts the connection and
  // then says nothing must not hold the thread for ever, so the connect time-out bounds them too.
  libssh2_session_set_timeout(raw, timeout_ms(timeout_secs));
  if (libssh2_session_handshake(raw, fd) != 0)
    return tl::unexpected(fmt::format("SSH handshake failed with {}: {}", address, library_error(raw)));

  std::size_t key_len = 0;
  int key_kind = 0;
  const char* key = libssh2_session_hostkey(raw, &key_len, &key_kind);
  if (!key) return tl::unexpected(fmt::format("SSH handshake failed with {}: {}", address, library_error(raw)));
  std::string_view blob(key, key_len);
  std::string b64 = crypto::base64_encode(crypto::as_bytes(blob));
  if (auto refused = check(host, port, key_type_of(blob), b64))
    return tl::unexpected(fmt::format("SSH host key check failed for {}: {}", address, *refused));

  auto auth_failed = [&](const std::string& why) {
    return tl::unexpected(fmt::format("SSH authentication failed for {}@{}: {}", username, address, why));
  };
  if (username.find('\0') != std::string::npos) return auth_failed(invalid_argument(kNulByteText));
  int rc;
  if (creds.from_file) {
    if (creds.key.find('\0') != std::string_view::npos) return auth_failed(invalid_argument(kNulPathText));
    std::string path(creds.key);
    rc = libssh2_userauth_publickey_fromfile_ex(raw, username.data(), static_cast<unsigned>(username.size()), nullptr,
                                                path.c_str(), nullptr);
  } else {
    if (creds.key.find('\0') != std::string_view::npos) return auth_failed(invalid_argument(kNulByteText));
    rc = libssh2_userauth_publickey_frommemory(raw, username.data(), username.size(), nullptr, 0, creds.key.data(),
                                               creds.key.size(), nullptr);
  }
  if (rc != 0) return auth_failed(library_error(raw));
  libssh2_session_set_timeout(raw, 0);
  return session;
}

// Frees a channel on every way out.
struct Channel {
  Session& session;
  LIBSSH2_CHANNEL* ch = nullptr;
  ~Channel() {
    if (ch) {
      std::lock_guard g(session.lock());
      libssh2_channel_free(ch);
    }
  }
};

tl::expected<void, std::string> open_and_exec(Session& session, Channel& channel, std::string_view command) {
  {
    std::lock_guard g(session.lock());
    channel.ch = libssh2_channel_open_session(session.raw());
    if (!channel.ch) return tl::unexpected(fmt::format("Failed to open SSH channel: {}", library_error(session.raw())));
  }
  if (command.find('\0') != std::string_view::npos)
    return tl::unexpected(fmt::format("Failed to execute command: {}", invalid_argument(kNulByteText)));
  std::lock_guard g(session.lock());
  if (libssh2_channel_process_startup(channel.ch, "exec", 4, command.data(), static_cast<unsigned>(command.size())) != 0)
    return tl::unexpected(fmt::format("Failed to execute command: {}", library_error(session.raw())));
  return {};
}

// Reads one stream of the channel to its end. A negative `error` is the library's code.
std::string read_all(Session& session, LIBSSH2_CHANNEL* ch, int stream, int& error) {
  std::string out;
  std::size_t step = 8192;
  error = 0;
  for (;;) {
    std::size_t at = out.size();
    out.resize(at + step);
    ssize_t n;
    {
      std::lock_guard g(session.lock());
      n = libssh2_channel_read_ex(ch, stream, out.data() + at, step);
    }
    if (n < 0) {
      out.resize(at);
      if (n == LIBSSH2_ERROR_EAGAIN) continue;
      error = static_cast<int>(n);
      return out;
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) return out;
    if (out.size() >= 4 * step && step < (1u << 20)) step *= 2;
  }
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

CommandResult run_command(Session& session, std::string_view command, std::uint32_t timeout_secs,
                          std::optional<std::string_view> stdin_data) {
  {
    std::lock_guard g(session.lock());
    libssh2_session_set_timeout(session.raw(), static_cast<long>(timeout_secs) * 1000);
  }
  Channel channel{session};
  if (auto ok = open_and_exec(session, channel, command); !ok) return tl::unexpected(ok.error());

  if (stdin_data) {
    std::string_view rest = *stdin_data;
    while (!rest.empty()) {
      ssize_t n;
      {
        std::lock_guard g(session.lock());
        n = libssh2_channel_write(channel.ch, rest.data(), rest.size());
      }
      if (n == LIBSSH2_ERROR_EAGAIN) continue;
      if (n < 0) {
        std::lock_guard g(session.lock());
        return tl::unexpected(fmt::format("Failed to execute command: {}", library_error(session.raw())));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::lock_guard g(session.lock());
    libssh2_channel_send_eof(channel.ch);
  }

  int error = 0;
  std::string out = read_all(session, channel.ch, 0, error);
  if (error != 0) {
    std::lock_guard g(session.lock());
    return tl::unexpected(fmt::format("Failed to read stdout: {}", library_error(session.raw())));
  }
  if (!text::is_valid_utf8(out)) return tl::unexpected(std::string("Failed to read stdout: stream did not contain valid UTF-8"));
  std::string err = read_all(session, channel.ch, SSH_EXTENDED_DATA_STDERR, error);
  if (!text::is_valid_utf8(err)) err.clear();

  CommandOutput result{std::move(out), std::move(err), 0, std::nullopt};
  std::lock_guard g(session.lock());
  if (libssh2_channel_wait_closed(channel.ch) != 0)
    return tl::unexpected(fmt::format("Failed to close channel: {}", library_error(session.raw())));
  result.exit_code = libssh2_channel_get_exit_status(channel.ch);
  char* signal = nullptr;
  std::size_t signal_len = 0;
  if (libssh2_channel_get_exit_signal(channel.ch, &signal, &signal_len, nullptr, nullptr, nullptr, nullptr) == 0 &&
      signal) {
    if (signal_len > 0) result.exit_signal = std::string(signal, signal_len);
    libssh2_free(session.raw(), signal);
  }
  return result;
}

tl::expected<std::string, std::string> read_file(Session& session, std::string_view path, std::uint32_t timeout_secs) {
  auto out = run_command(session, "cat -- " + shell::quote(path), timeout_secs);
  if (!out) return tl::unexpected(out.error());
  if (out->exit_code != 0)
    return tl::unexpected(fmt::format("Failed to read {}: {}", path, utf8::trim(out->stderr_text)));
  return std::move(out->stdout_text);
}

tl::expected<std::int32_t, std::string> stream_command(Session& session, std::string_view command,
                                                       const std::atomic<bool>& stop, const ChunkSink& sink) {
  {
    std::lock_guard g(session.lock());
    libssh2_session_set_timeout(session.raw(), 0);
  }
  Channel channel{session};
  if (auto ok = open_and_exec(session, channel, command); !ok) return tl::unexpected(ok.error());

  // Reads do not block, so a quiet file never keeps the reader from seeing `stop`.
  {
    std::lock_guard g(session.lock());
    libssh2_session_set_blocking(session.raw(), 0);
  }
  auto finish = [&](bool wait_for_close) -> tl::expected<std::int32_t, std::string> {
    std::lock_guard g(session.lock());
    libssh2_session_set_blocking(session.raw(), 1);
    libssh2_session_set_timeout(session.raw(), 5000);
    if (!wait_for_close) {
      libssh2_channel_send_eof(channel.ch);
      libssh2_channel_close(channel.ch);
      return -1;
    }
    if (libssh2_channel_wait_closed(channel.ch) != 0)
      return tl::unexpected(fmt::format("Failed to close channel: {}", library_error(session.raw())));
    return libssh2_channel_get_exit_status(channel.ch);
  };

  std::string carry;
  char buffer[kStreamChunkBytes];
  for (;;) {
    if (stop.load()) return finish(false);
    ssize_t n;
    bool eof = false;
    std::string error;
    {
      std::lock_guard g(session.lock());
      // Room for the bytes of a character carried over from the previous read.
      n = libssh2_channel_read(channel.ch, buffer, sizeof(buffer) - carry.size());
      if (n == 0) eof = libssh2_channel_eof(channel.ch) != 0;
      if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) error = library_error(session.raw());
    }
    if (n == LIBSSH2_ERROR_EAGAIN || (n == 0 && !eof)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (n < 0) {
      std::lock_guard g(session.lock());
      libssh2_session_set_blocking(session.raw(), 1);
      return tl::unexpected(fmt::format("Read error: {}", error));
    }
    std::string chunk;
    utf8::decode_lossy(std::string_view(buffer, static_cast<std::size_t>(n)), carry, chunk, eof);
    // Replacement characters can make a chunk longer than one read: split it at characters.
    std::string_view rest = chunk;
    while (!rest.empty()) {
      std::size_t take = std::min(rest.size(), kStreamChunkBytes);
      while (take < rest.size() && (static_cast<unsigned char>(rest[take]) & 0xC0) == 0x80) --take;
      if (!sink(std::string(rest.substr(0, take)))) return finish(false);
      rest.remove_prefix(take);
    }
    if (eof) return finish(true);
  }
}

}  // namespace quorindale::ssh
