#include "ssl/checker.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quorindale::ssl {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono;

namespace {

constexpr std::string_view kCheckerTarget = "quorindale_server::ssl::checker";

// The signature schemes the client offers, in this order.
constexpr const char* kSignatureSchemes =
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519";

// The time-outs are whole seconds; beyond a century they are a century, which keeps the clock
// arithmetic in range.
constexpr std::uint64_t kMaxTimeoutSeconds = 100ull * 366 * 86400;

// The server's end-entity certificate, as the handshake's verifier saw it last.
struct CertSlot {
  std::mutex m;
  std::optional<std::vector<unsigned char>> der;

  void put(std::vector<unsigned char> bytes) {
    std::lock_guard lock(m);
    der = std::move(bytes);
  }
  std::optional<std::vector<unsigned char>> take() {
    std::lock_guard lock(m);
    auto out = std::move(der);
    der.reset();
    return out;
  }
};

// The verifier: keeps a copy of the certificate the server presents first and accepts it, whatever
// it is; the chain, the name, the time and revocation are not judged.
int capture_certificate(X509_STORE_CTX* store, void* arg) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf) {
    int len = i2d_X509(leaf, nullptr);
    if (len > 0) {
      std::vector<unsigned char> der(static_cast<std::size_t>(len));
      unsigned char* p = der.data();
      i2d_X509(leaf, &p);
      static_cast<CertSlot*>(arg)->put(std::move(der));
    }
  }
  return 1;
}

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool is_ipv4_dotted_quad(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t digits = i - start;
    if (digits == 0 || digits > 3) return false;
    if (digits > 1 && s[start] == '0') return false;
    int value = 0;
    for (std::size_t k = start; k < i; ++k) value = value * 10 + (s[k] - '0');
    if (value > 255) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool is_ipv6_text(std::string_view s) {
  std::string text(s);
  in6_addr addr{};
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// The first common name in encoded order whose value is a UTF-8, numeric, printable or IA5 string
// holding valid UTF-8. A NUL byte is valid UTF-8 but no PostgreSQL text can hold it: such a name is
// returned escaped (NUL as \u{0}, and so every backslash doubled), never cut or dropped, so that the
// check of its host is still recorded.
std::optional<std::string> first_common_name(const X509_NAME* name) {
  if (!name) return std::nullopt;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const int type = ASN1_STRING_type(value);
    if (type != V_ASN1_UTF8STRING && type != V_ASN1_NUMERICSTRING && type != V_ASN1_PRINTABLESTRING &&
        type != V_ASN1_IA5STRING)
      continue;
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
    if (utf8::validate(text)) continue;
    if (text.find('\0') != std::string::npos) return text::escape_controls(text);
    return text;
  }
  return std::nullopt;
}

SslCheckResult failure(std::string error) {
  SslCheckResult r;
  r.error = std::move(error);
  return r;
}

using Stream = asio::ssl::stream<tcp::socket>;

// Closes the connection when the time is up, which ends whatever operation is pending on it.
struct Watchdog {
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<bool> fired;

  ~Watchdog() {
    if (timer) timer->cancel();
  }
};

Watchdog arm(const std::shared_ptr<Stream>& stream, steady_clock::time_point deadline) {
  Watchdog w{std::make_shared<asio::steady_timer>(stream->get_executor(), deadline), std::make_shared<bool>(false)};
  w.timer->async_wait([stream, fired = w.fired](boost::system::error_code ec) {
    if (ec) return;
    *fired = true;
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  });
  return w;
}

struct Resolution {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};
using ResolutionChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Resolution)>;

// The system resolver, on the pool for blocking work; the answer arrives through the channel,
// which the check stops waiting on when its time is up.
void resolve_in_background(const std::shared_ptr<ResolutionChannel>& channel, std::string name,
                           std::uint16_t port) {
  // The guard keeps the check's context from running out of work while this thread still posts into it.
  auto work = asio::make_work_guard(channel->get_executor());
  post_blocking([channel = channel, name = std::move(name), port, work = std::move(work)]() mutable {
    Resolution r;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      r.error = gai_strerror(rc);
    } else {
      for (addrinfo* a = found; a; a = a->ai_next) {
        tcp::endpoint ep;
        std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
        ep.resize(a->ai_addrlen);
        r.endpoints.push_back(ep);
      }
      freeaddrinfo(found);
      if (r.endpoints.empty()) r.error = "no address found for the name";
    }
    channel->try_send(boost::system::error_code{}, std::move(r));
    // The channel lives on the check's context: this thread lets go of it before it lets the
    // context run out of work.
    channel.reset();
    work.reset();
  });
}

std::shared_ptr<asio::ssl::context> client_context(CertSlot& slot) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set1_sigalgs_list(native, kSignatureSchemes);
  // A new context per check: no session of an earlier check is ever resumed.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(native, &capture_certificate, &slot);
  return ctx;
}

// The connection and the handshake, on the check's own strand.
asio::awaitable<SslCheckResult> connect_and_read(std::string hostname, seconds limit, CheckTarget target) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;

  // Connection, name resolution included, under the first time-out.
  if (limit.count() == 0) co_return failure("TCP connection timed out");
  const auto connect_deadline = steady_clock::now() + limit;
  auto channel = std::make_shared<ResolutionChannel>(ex, 1);
  resolve_in_background(channel, target.resolve_as ? target.resolve_as(hostname) : hostname, target.port);
  asio::steady_timer resolve_timer(ex, connect_deadline);
  auto resolved = co_await (channel->async_receive(asio::use_awaitable) ||
                            resolve_timer.async_wait(asio::use_awaitable));
  if (resolved.index() == 1) co_return failure("TCP connection timed out");
  auto& resolution = std::get<0>(resolved);
  if (!resolution.error.empty()) co_return failure("TCP connection failed: " + resolution.error);

  auto slot = std::make_shared<CertSlot>();
  auto ctx = client_context(*slot);
  auto stream = std::make_shared<Stream>(ex, *ctx);
  boost::system::error_code ec;
  {
    Watchdog dog = arm(stream, connect_deadline);
    co_await asio::async_connect(stream->next_layer(), resolution.endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (*dog.fired) co_return failure("TCP connection timed out");
  }
  if (ec) co_return failure("TCP connection failed: " + ec.message());

  // The handshake under the second time-out, with the host name as the server name.
  SSL_set_tlsext_host_name(stream->native_handle(), hostname.c_str());
  {
    Watchdog dog = arm(stream, steady_clock::now() + limit);
    co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (*dog.fired) co_return failure("TLS handshake timed out");
  }
  // Closed at once: no close alert, no application data.
  boost::system::error_code ignored;
  stream->lowest_layer().close(ignored);

  auto der = slot->take();
  if (ec) {
    const std::string reason = ec.message();
    if (!der) co_return failure("TLS handshake failed: " + reason);
    auto result = parse_certificate(*der);
    logging::logger(kCheckerTarget)->debug("TLS handshake failed for {} but cert was captured: {}",
                                           text::log_client(hostname), reason);
    result.is_valid = false;
    if (!result.error) result.error = "TLS handshake failed: " + reason;
    co_return result;
  }
  if (!der) co_return failure("No certificate captured during handshake");
  co_return parse_certificate(*der);
}

}  // namespace

bool hostname_refused(std::string_view hostname) {
  if (!hostname.empty() && hostname.front() == '_') return true;
  if (hostname == "localhost") return true;
  if (is_ipv4_dotted_quad(hostname) || is_ipv6_text(hostname)) return true;
  return hostname.find('.') == std::string_view::npos;
}

std::optional<std::string> server_name_error(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return "invalid dns name";
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return "invalid dns name";
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok) return "invalid dns name";
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::int32_t days_until(Timestamp expires_at, Timestamp now) {
  // Whole seconds first, both ways toward zero, then whole days.
  const auto secs = duration_cast<seconds>(expires_at - now).count();
  const auto days = secs / 86400;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(days, INT32_MIN, INT32_MAX));
}

SslCheckResult parse_certificate(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  if (!cert) return failure("Failed to parse certificate: " + openssl_error_text());
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1)
    return failure("Failed to parse certificate: invalid notAfter time");
  SslCheckResult r;
  r.expires_at = Timestamp(seconds(timegm(&tm)));
  r.days_remaining = days_until(*r.expires_at, now_utc());
  r.is_valid = *r.days_remaining > 0;
  r.issuer = first_common_name(X509_get_issuer_name(cert.get()));
  r.subject = first_common_name(X509_get_subject_name(cert.get()));
  return r;
}

asio::awaitable<SslCheckResult> check_ssl_certificate(std::string hostname, std::uint64_t timeout_seconds,
                                                      CheckTarget target) {
  if (hostname_refused(hostname)) co_return failure(std::string(kSkippedHostname));
  if (auto reason = server_name_error(hostname)) co_return failure("Invalid server name: " + *reason);
  const seconds limit(static_cast<std::int64_t>(std::min(timeout_seconds, kMaxTimeoutSeconds)));
  // One strand per check: the time-outs and the connection never touch the same object at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_return co_await asio::co_spawn(strand, connect_and_read(std::move(hostname), limit, std::move(target)),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return failure(std::string("TCP connection failed: ") + e.what());
  }
}

}  // namespace quorindale::ssl
