#include "http/server.hpp"

#include "core/principal.hpp"
#include "core/run_loop.hpp"
#include "core/text.hpp"
#include "http/client_address.hpp"
#include "http/connection.hpp"
#include "http/fold.hpp"
#include "http/log.hpp"
#include "http/static_files.hpp"
#include "http/trace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

namespace quorindale::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string os_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return text::os_error_text(ec.value());
  }
  return ec.message();
}

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Assembly, addresses, signals

namespace {

// How long a client is asked to wait before it tries again a request that found the database
// overloaded.
constexpr std::string_view kOverloadRetryAfter = "5";

// A request that failed after one of its tasks found the database overloaded (no connection by its
// deadline, or a statement ended by the bounds of request work) failed for the load, whatever its
// route made of that (a 500 with its own text, or a bare one from the authentication layer): the
// same answer everywhere, which tells the client the fault is passing and when to come back. Inside
// the tracing, so that the log says what the client was told.
Layer overload_layer() {
  return [](Request& req, const Handler& next) -> asio::awaitable<Response> {
    Response res = co_await next(req);
    if (res.status == 500) {
      auto ex = co_await asio::this_coro::executor;
      if (principal::pool_exhausted(ex)) res = detail::overload_answer();
    }
    co_return res;
  };
}

}  // namespace

Response detail::overload_answer() {
  Response res = error(503, "Database error");
  res.headers.set("Retry-After", std::string(kOverloadRetryAfter));
  return res;
}

App build_http_app(Router api, const std::string& ui_dir, CorsSettings cors) {
  api.fallback(static_files(ui_dir, ui_dir + "/index.html"));
  App app = std::move(api).into_app();
  app.handler = wrap(std::move(app.handler), overload_layer());
  app.handler = wrap(std::move(app.handler), trace_layer());
  app.handler = wrap(std::move(app.handler), cors_layer(std::move(cors)));
  return app;
}

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  const std::uint64_t headroom = std::max<std::uint64_t>(64, descriptor_limit / 8);
  if (descriptor_limit <= headroom) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit - headroom, SIZE_MAX));
}

Result<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::Kind::Io, text::os_error_text(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::chrono::milliseconds next_accept_pause(std::chrono::milliseconds previous) {
  if (previous < 10ms) return 10ms;
  return std::min<std::chrono::milliseconds>(previous * 2, 1000ms);
}

Result<asio::ip::address> parse_ip_literal(std::string_view host) {
  std::string text(host);
  error_code ec;
  auto v4 = asio::ip::make_address_v4(text, ec);
  if (!ec) return asio::ip::address(v4);
  // inet_pton takes neither brackets nor a scope; asio itself would accept "%scope".
  if (text.find('%') == std::string::npos) {
    auto v6 = asio::ip::make_address_v6(text, ec);
    if (!ec) return asio::ip::address(v6);
  }
  return fail(Error::Kind::Config, "invalid IP address syntax");
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

asio::awaitable<void> shutdown_signal() {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex);
  error_code ec;
  signals.add(SIGINT, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to install Ctrl+C handler: %s\n", os_error_text(ec).c_str());
    co_return;
  }
  signals.add(SIGTERM, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to install SIGTERM handler: %s\n", os_error_text(ec).c_str());
    co_return;
  }
  auto [wait_ec, signal] = co_await signals.async_wait(use_tuple);
  if (wait_ec) co_return;  // cancelled: the server stops all the same
  if (signal == SIGINT) {
    detail::main_log().info("Received Ctrl+C, shutting down...");
  } else {
    detail::main_log().info("Received SIGTERM, shutting down...");
  }
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    set_cloexec(acceptor.native_handle());
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  // The kernel caps the backlog at its own maximum (net.core.somaxconn).
  if (!ec) acceptor.listen(INT_MAX, ec);
  if (ec) return fail(Error::Kind::Io, os_error_text(ec));
  return acceptor;
}

// ---------------------------------------------------------------------------------------------
// Per-connection helpers shared with the HTTP/2 code

namespace detail {

void Conn::close() {
  error_code ec;
  if (socket->is_open()) {
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
  }
  // Expiry in the past wakes current waiters and lets later waits finish at once.
  closed.expires_at(asio::steady_timer::time_point::min());
}

void Conn::schedule(Clock::time_point at) {
  timer_at = at;
  // Moving the expiry cancels the wait before: its handler sees either the cancellation or, when it
  // had already expired, a time that is no longer `timer_at`.
  timer.expires_at(at);
  timer.async_wait([weak = weak_from_this(), at](const error_code& ec) {
    if (ec) return;
    auto c = weak.lock();
    if (!c || c->timer_at != at) return;
    c->expired();
  });
}

void Conn::expired() {
  timer_at = Clock::time_point::max();
  if (deadline_at == Clock::time_point::max()) return;  // the next deadline schedules the timer again
  const auto now = Clock::now();
  if (deadline_at <= now) {
    deadline_at = Clock::time_point::max();
    timed_out = true;
    error_code ignored;
    socket->cancel(ignored);
    return;
  }
  schedule(std::min(deadline_at, now + step));
}

const BodyRule& body_rule_for(const Conn& c, const Request& head) {
  const BodyRule* rule = c.served && c.served->body_rule ? c.served->body_rule(head.method, head.path) : nullptr;
  return rule ? *rule : *c.default_body;
}

std::optional<Response> answer_from_head(const BodyRule& rule, const Request& head,
                                         std::optional<std::uint64_t> declared_length) {
  if (rule.check) {
    if (auto answer = rule.check(head)) return answer;
  }
  if (declared_length && *declared_length > rule.limit) return rule.too_large();
  return std::nullopt;
}

void Conn::begin_stop(bool force) {
  if (force) {
    close();
    return;
  }
  if (stopping) return;
  stopping = true;
  if (long_lived) {
    close();
  } else if (on_graceful) {
    on_graceful();
  }
}

namespace {

// The principal of a request from `address`, known before authentication. IPv6 clients count by
// their /64, as in the login limits: one holder of a /64 has all of its addresses, so counting each
// would give them as many shares of the pool as they like.
std::string address_principal(std::string_view address) { return principal::address_key(address_key(address)); }

// The answer to a handler that threw, or to a request its client abandoned meanwhile.
asio::awaitable<Response> failed(const std::optional<std::string>& failure) {
  // A request its client abandoned (an HTTP/2 stream reset, its connection gone) ends at its next
  // wait by an exception: no fault, and the answer goes nowhere.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    http_log().debug("Request abandoned by its client");
  } else if (failure) {
    http_log().error("Request failed: {}", *failure);
  } else {
    http_log().error("Request failed");
  }
  co_return error(500, "Internal Server Error");
}

}  // namespace

asio::any_io_executor request_executor(const asio::any_io_executor& current, const Request& req) {
  // The key is made only when the pool asks for it: most requests never reach the database.
  auto cell = std::make_shared<principal::Cell>(std::string(req.client_address()), &address_principal);
  return principal::executor_for(current, std::move(cell));
}


asio::awaitable<Response> call_app(const Handler& app, Request& req) {
  std::optional<std::string> failure;
  try {
    co_return co_await app(req);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
  }
  co_return co_await failed(failure);
}

const std::string& current_date() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    text = format_http_date(now);
  }
  return text;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// HTTP/1.1

namespace {

using detail::Conn;
using detail::EndGuard;
using detail::wait_closed;
using detail::write_all;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The request as far as its head: the body is read after the route's body rule has looked at it.
Request head_of(const bhttp::request<bhttp::string_body>& msg, const std::string& remote) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  if (q == std::string::npos) {
    req.path = req.target;
  } else {
    req.path = req.target.substr(0, q);
    req.query = req.target.substr(q + 1);
  }
  req.version = static_cast<int>(msg.version());
  req.headers.items.reserve(std::distance(msg.begin(), msg.end()));
  for (const auto& field : msg) {
    req.headers.items.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  req.remote_address = remote;
  return req;
}

// The status that refuses a request's framing, 0 when it is sound. 400 for framing that cannot be
// trusted (RFC 9112 6.1, 6.3, 3.2): a transfer coding list whose last coding is not chunked (its
// body would be read as the next request), chunked applied twice, a transfer coding in an HTTP/1.0
// request, a length beside a transfer coding, or an HTTP/1.1 request without exactly one Host. 501
// for a sound list that holds a coding besides chunked: the server decodes none.
int framing_refusal(const bhttp::request<bhttp::string_body>& msg) {
  std::string codings;
  for (const auto& field : msg) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    if (!codings.empty()) codings += ',';
    codings += field.value();
  }
  if (!codings.empty()) {
    if (msg.version() < 11 || msg.count(bhttp::field::content_length) > 0) return 400;
    std::string_view rest(codings);
    std::string_view last;
    int chunked = 0;
    bool other = false;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      last = item;
      if (iequals(item, "chunked")) {
        ++chunked;
      } else {
        other = true;
      }
    }
    if (!iequals(last, "chunked") || chunked > 1) return 400;
    if (other) return 501;
  }
  if (msg.version() >= 11 && msg.count(bhttp::field::host) != 1) return 400;
  return 0;
}

bool status_has_no_body(int status) { return status < 200 || status == 204 || status == 304; }

void append_head(std::string& head, const Response& res) {
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  head += reason_phrase(res.status);
  head += "\r\n";
  bool has_date = false;
  for (const auto& h : res.headers) {
    // Framing is the server's business.
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding") || iequals(h.name, "connection")) {
      continue;
    }
    if (iequals(h.name, "date")) has_date = true;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  if (!has_date) {
    head += "date: ";
    head += detail::current_date();
    head += "\r\n";
  }
}

// Writes the answer; returns whether the connection may carry another request.
asio::awaitable<bool> write_response(Conn& c, const Request& req, Response& res, bool keep, beast::flat_buffer& buf) {
  using namespace asio::experimental::awaitable_operators;
  EndGuard guard{res.stream};
  if (res.unanswered) co_return false;
  if (res.status == 101 && res.upgrade) {
    c.long_lived = true;
    if (c.stopping) co_return false;
    std::string leftover(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());
    // Named, not a temporary inside the co_await: GCC 12 mishandles temporaries there.
    UpgradedConnection taken{c.socket, std::move(leftover), std::move(res.headers.items)};
    try {
      co_await res.upgrade(std::move(taken));
    } catch (const std::exception& e) {
      detail::http_log().debug("upgraded connection ended: {}", e.what());
    }
    co_return false;
  }

  std::string head;
  head.reserve(256);
  append_head(head, res);
  const bool head_only = req.method == "HEAD" || status_has_no_body(res.status);
  const bool streamed = res.stream != nullptr;
  const bool unknown_length = streamed && !res.stream->length;
  bool chunked = false;
  if (!status_has_no_body(res.status)) {
    if (streamed && res.stream->length) {
      head += "content-length: " + std::to_string(*res.stream->length) + "\r\n";
    } else if (!streamed) {
      head += "content-length: " + std::to_string(res.body.size()) + "\r\n";
    } else if (req.version >= 11) {
      head += "transfer-encoding: chunked\r\n";
      chunked = true;
    } else {
      keep = false;  // an HTTP/1.0 client reads to the end of the connection
    }
  }
  if (!keep) {
    head += "connection: close\r\n";
  } else if (req.version == 10) {
    head += "connection: keep-alive\r\n";
  }
  head += "\r\n";

  if (head_only) co_return co_await write_all(c, asio::buffer(head)) && keep;
  if (!streamed) co_return co_await write_all(c, asio::buffer(head), asio::buffer(res.body)) && keep;

  std::uint64_t sent = 0;
  if (unknown_length) {
    // An event stream's head goes out at once: its first event may be long in coming.
    if (!co_await write_all(c, asio::buffer(head))) co_return false;
    c.long_lived = true;
    if (c.stopping) co_return false;
  } else {
    // A body of known length (a file): the head travels with its first piece, in one write.
    BodyChunk first;
    try {
      first = co_await res.stream->next();
    } catch (const std::exception& e) {
      detail::http_log().debug("response body failed: {}", e.what());
      co_return false;
    }
    std::string_view piece = first ? std::string_view(*first) : std::string_view();
    if (!co_await write_all(c, asio::buffer(head), asio::buffer(piece))) co_return false;
    sent += piece.size();
    if (!first) co_return keep && sent == *res.stream->length;
  }
  while (true) {
    BodyChunk chunk;
    try {
      if (unknown_length) {
        auto r = co_await (res.stream->next() || wait_closed(c));
        if (r.index() == 1) co_return false;
        chunk = std::move(std::get<0>(r));
      } else {
        chunk = co_await res.stream->next();
      }
    } catch (const std::exception& e) {
      detail::http_log().debug("response body failed: {}", e.what());
      co_return false;
    }
    if (!chunk) break;
    if (chunk->empty()) continue;
    sent += chunk->size();
    if (chunked) {
      char size_line[24];
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk->size());
      if (!co_await write_all(c, asio::buffer(size_line, static_cast<std::size_t>(n)), asio::buffer(*chunk),
                                 asio::buffer("\r\n", 2))) {
        co_return false;
      }
    } else if (!co_await write_all(c, asio::buffer(*chunk))) {
      co_return false;
    }
  }
  c.long_lived = false;
  if (c.stopping) keep = false;
  if (chunked) co_return co_await write_all(c, asio::buffer("0\r\n\r\n", 5)) && keep;
  // A body shorter or longer than announced leaves the peer out of step: end the connection.
  co_return keep && sent == res.stream->length.value_or(sent + 1);
}

// Takes the status and text rather than a Response: GCC 12 mishandles non-trivial temporaries
// passed into a co_await expression.
asio::awaitable<void> answer_and_close(Conn& c, int status, std::string_view text, std::string_view retry_after = {}) {
  Response res = error(status, std::string(text));
  if (!retry_after.empty()) res.headers.items.push_back({"retry-after", std::string(retry_after)});
  Request req;
  req.method = "GET";
  beast::flat_buffer none;
  co_await write_response(c, req, res, false, none);
}

constexpr std::size_t kHeaderLimit = 64 * 1024;
// The read buffer holds a head or a chunked body's trailer section whole, never more than this. The
// parser bounds the head but not the trailers: this bound does, and keeps every trailer field below
// the size at which the parser's field store throws.
constexpr std::size_t kReadBufferLimit = kHeaderLimit;
// After the last answer: how long, and how much, the connection goes on reading (and dropping) what
// the client still sends, so that closing with unread bytes does not reset the connection and
// destroy the answer before the client has read it.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// A refused connection drops at most this much of what has already arrived before it closes.
constexpr std::size_t kRefusalDropBytes = 256 * 1024;
// The wait, in seconds, that a body refused for want of room asks the client for.
constexpr std::string_view kBodyRetryAfter = "1";

bool client_gone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// Whether unparsed chunked framing holds a line feed without its carriage return. The parser takes
// only CRLF there and would wait for one for ever; what it leaves unparsed is always framing (a
// chunk-size line, the end of a chunk, the trailers), never chunk data.
bool bare_line_feed(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i == 0 || data[i - 1] != '\r') return true;
  }
  return false;
}

// Reads more bytes into the buffer, as much as it has room for.
asio::awaitable<error_code> read_more(Conn& c, beast::flat_buffer& buf, std::size_t& got) {
  auto [ec, n] = co_await c.socket->async_read_some(buf.prepare(kReadBufferLimit - buf.size()), use_tuple);
  if (!ec) buf.commit(n);
  got = n;
  co_return ec;
}

// A refusal costs the server no connection slot: after the answer the connection closes at once,
// without the linger. What the client has sent so far is read and dropped first, so that the close
// does not reset the connection over unread bytes and destroy the answer (what it sends later can).
asio::awaitable<void> refuse(Conn& c, int status, std::string_view text, std::string_view retry_after = {}) {
  co_await answer_and_close(c, status, text, retry_after);
  error_code ec;
  c.socket->shutdown(tcp::socket::shutdown_send, ec);
  c.socket->non_blocking(true, ec);
  std::array<char, 16384> scratch;
  for (std::size_t dropped = 0; !ec && dropped < kRefusalDropBytes;) {
    dropped += c.socket->read_some(asio::buffer(scratch), ec);
  }
  c.close();
}

asio::awaitable<void> answer_too_many(Conn& c) { co_await refuse(c, 429, "Too Many Requests"); }

// Reads the rest of the request's body into the parser, `rule.limit` at most. Bounded by the body
// time-out between bytes, by the body deadline from the end of the head, and, after the grace, by
// the minimum average rate. The answer when it could not be read.
asio::awaitable<std::optional<Response>> read_body(Conn& c, beast::flat_buffer& buf, Parser& parser,
                                                   const BodyRule& rule, bool& gone) {
  auto expect = parser.get()[bhttp::field::expect];
  if (iequals(expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write_all(c, asio::buffer(kContinue))) {
      gone = true;
      co_return std::nullopt;
    }
  }
  parser.body_limit(rule.limit);
  const ServerOptions& o = *c.options;
  const auto start = Conn::Clock::now();
  const auto last_moment = start + o.body_deadline;
  std::uint64_t received = 0;
  // The connection's place among those waiting for a body's bytes, across the server: taken at the
  // first wait, given back when the body is read or the connection ends, however that comes about.
  detail::CappedCount::Place body_place;
  while (!parser.is_done()) {
    if (buf.size() > 0) {
      error_code ec;
      std::size_t n = parser.put(buf.data(), ec);
      buf.consume(n);
      if (!ec && n > 0) continue;
      if (ec == bhttp::error::body_limit) co_return rule.too_large();
      if (ec == bhttp::error::header_limit) co_return error(431, "Request Header Fields Too Large");
      if (ec && ec != bhttp::error::need_more) co_return rule.read_failed(ec.message());
      if (parser.chunked() && bare_line_feed(buf)) co_return rule.read_failed("bare LF in chunked framing");
      // The trailers of a chunked body: bound as a head is.
      if (buf.size() >= kReadBufferLimit) co_return error(431, "Request Header Fields Too Large");
    }
    if (!c.start_reading()) {
      gone = true;
      co_await answer_too_many(c);
      co_return std::nullopt;
    }
    // Bodies still arriving may not fill the connection cap: part of it stays for quick requests.
    if (!body_place) body_place = c.counts->bodies.take();
    if (!body_place) {
      gone = true;
      co_await refuse(c, 503, "Service Unavailable", kBodyRetryAfter);
      co_return std::nullopt;
    }
    auto now = Conn::Clock::now();
    auto at = std::min(now + o.body_timeout, last_moment);
    if (o.min_body_rate > 0) {
      auto earned = std::chrono::milliseconds(received * 1000 / o.min_body_rate);
      at = std::min(at, start + std::max<std::chrono::milliseconds>(o.min_body_rate_grace, earned));
    }
    c.set_deadline(at);
    std::size_t got = 0;
    error_code ec = co_await read_more(c, buf, got);
    c.disarm();
    received += got;
    if (!ec) continue;
    if (c.timed_out) co_return error(408, "Request Timeout");
    gone = true;
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

// What reading a request head came to.
enum class HeadRead { Done, Closed, Answered };

// Reads a request head into the parser: parses what the buffer holds, reads more while the head is
// incomplete. Between requests the idle time-out runs until a byte arrives, then the header time-out
// from that byte (for a new connection it runs from the accept, see run_connection).
asio::awaitable<HeadRead> read_head(Conn& c, beast::flat_buffer& buf, Parser& parser, bool first) {
  const ServerOptions& o = *c.options;
  bool started = first;
  std::size_t head_bytes = 0;
  // A folded field line (obs-fold: a line of the head that starts with a blank) is refused with 400
  // (RFC 9112 5.2): the parser would join it to the line before, which another hop may not do, so a
  // folded Authorization or Host could be read one way here and another way in front of us.
  detail::FoldScan fold;
  error_code ec;
  c.idle = true;
  while (true) {
    if (buf.size() > 0) {
      std::size_t n = parser.put(buf.data(), ec);
      fold.feed(std::string_view(static_cast<const char*>(buf.data().data()), n));
      buf.consume(n);
      head_bytes += n;
      if (!ec && parser.is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) break;
      ec = {};
      if (n > 0) continue;
      if (buf.size() >= kHeaderLimit) {
        ec = bhttp::error::header_limit;
        break;
      }
      if (!started) {
        started = true;
        c.arm(o.header_timeout);
      }
      if (!c.start_reading()) {
        c.idle = false;
        co_await answer_too_many(c);
        co_return HeadRead::Answered;
      }
    } else if (!started) {
      c.arm(o.idle_timeout);
    }
    std::size_t got = 0;
    ec = co_await read_more(c, buf, got);
    if (ec) break;
  }
  c.idle = false;
  c.disarm();
  if (!ec && head_bytes > kHeaderLimit) ec = bhttp::error::header_limit;
  if (!ec && fold.folded()) {
    co_await answer_and_close(c, 400, "Bad Request");
    co_return HeadRead::Answered;
  }
  if (!ec) co_return HeadRead::Done;
  if (c.timed_out) {
    if (!started || (buf.size() == 0 && head_bytes == 0)) co_return HeadRead::Closed;
    co_await answer_and_close(c, 408, "Request Timeout");
  } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    co_await answer_and_close(c, 431, "Request Header Fields Too Large");
  } else if (!client_gone(ec) && ec != asio::error::operation_aborted) {
    co_await answer_and_close(c, 400, "Bad Request");
  } else {
    co_return HeadRead::Closed;
  }
  co_return HeadRead::Answered;
}

// Completes only once the client has gone while its request is handled: its end of the
// connection closed or reset. Bytes of a request sent ahead end the watch without a verdict (the
// next request is read after this answer), so the watch then waits until it is cancelled.
asio::awaitable<void> client_left(Conn& c) {
  while (true) {
    auto [ec] = co_await c.socket->async_wait(tcp::socket::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) {
      // The handler finished first; or the socket's operations were cancelled for another reason
      // (a time-out of the connection's), which says nothing of the client.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
      break;
    }
    if (ec) co_return;  // the socket is closed
    char byte;
    const ssize_t n = ::recv(c.socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (n > 0) break;
  }
  asio::steady_timer never(c.socket->get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// The handler's answer, or nothing when the client left before it came.
asio::awaitable<std::optional<Response>> handle_while_present(Conn& c, Request& req) {
  using namespace asio::experimental::awaitable_operators;
  auto call = detail::call_app(*c.app, req);
  auto gone = client_left(c);
  auto first = co_await (std::move(call) || std::move(gone));
  if (first.index() == 1) {
    detail::http_log().debug("Request abandoned by its client");
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(first));
}

// `cell` is the principal of the task this runs in: restarted for each request.
asio::awaitable<void> serve_h1(std::shared_ptr<Conn> c, beast::flat_buffer& buf, principal::Cell& cell) {
  c->on_graceful = [c = c.get()] {
    if (c->idle) {
      error_code ec;
      c->socket->cancel(ec);
    }
  };
  bool first = true;  // its header time-out runs from the accept (run_connection)
  while (!c->stopping) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the route's rule sets it once the head is known
    auto head = co_await read_head(*c, buf, parser, first);
    first = false;
    if (head != HeadRead::Done) break;
    const auto& msg = parser.get();
    if (int refusal = framing_refusal(msg)) {
      co_await answer_and_close(*c, refusal, refusal == 501 ? "Not Implemented" : "Bad Request");
      break;
    }
    Request req = head_of(msg, c->remote);
    req.forwarded_client = client_address(c->source, req, c->options->trusted_proxies);
    // The connection lives while its request is handled, so its socket can be asked.
    req.client_gone = [fd = c->socket->native_handle()] {
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    };
    bool keep = msg.keep_alive();
    const BodyRule& rule = detail::body_rule_for(*c, req);
    std::optional<std::uint64_t> declared;
    if (auto length = parser.content_length()) declared = *length;
    std::optional<Response> early = detail::answer_from_head(rule, req, declared);
    if (!early && !parser.is_done()) {
      bool gone = false;
      early = co_await read_body(*c, buf, parser, rule, gone);
      if (gone) break;
    }
    c->stop_reading();
    if (early) {
      // A body left unread, or a stream out of step: the connection ends with this answer.
      if (!parser.is_done()) keep = false;
      req.body_answer = std::make_shared<const Response>(std::move(*early));
    } else {
      req.body = std::move(parser.get().body());
    }
    // The connection's task works for this request alone until the next one: requests come one
    // at a time, so its cell is restarted rather than a task spawned for each.
    cell.restart(std::string(req.client_address()), &detail::address_principal);
    // A client that leaves while its request is handled takes its work with it: the handler is
    // cancelled at its next wait (a shared place, a statement) and gives back what it holds, as
    // a reset stream's does over HTTP/2.
    auto handled = handle_while_present(*c, req);
    auto answered = co_await std::move(handled);
    if (!answered) break;
    Response res = std::move(*answered);
    keep = keep && !c->stopping;
    const bool more = co_await write_response(*c, req, res, keep, buf);
    cell.end_work();
    if (!more) break;
  }
  c->disarm();
  c->stop_reading();
  c->on_graceful = nullptr;
}

// After the last answer: stop sending, then drop what the client still sends for a short while.
asio::awaitable<void> linger(Conn& c) {
  error_code ec;
  c.socket->shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c.arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  std::array<char, 16384> scratch;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [read_ec, n] = co_await c.socket->async_read_some(asio::buffer(scratch), use_tuple);
    if (read_ec) break;
    dropped += n;
  }
  c.disarm();
}

// What the server keeps about its connections, shared with every connection task. Invariant: each
// entry is the place under the connection cap of one connection task, held by that task's frame
// (a Place), so it goes with the frame however the task ends, also torn down unfinished.
struct Registry {
  std::mutex mu;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;
  std::uint64_t next_id = 0;
  bool stopping = false;

  class Place {
   public:
    Place(std::shared_ptr<Registry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
    Place(Place&&) noexcept = default;  // the moved-from place holds nothing
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (!registry_) return;
      std::lock_guard lock(registry_->mu);
      registry_->conns.erase(id_);
    }

   private:
    std::shared_ptr<Registry> registry_;
    std::uint64_t id_;
  };

  static Place add(const std::shared_ptr<Registry>& self, const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(self->mu);
    const std::uint64_t id = self->next_id++;
    self->conns.emplace(id, c);
    return Place(self, id);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return conns.size();
  }
  void stop_all(bool force) {
    std::lock_guard lock(mu);
    stopping = true;
    for (auto& [id, weak] : conns) {
      if (auto c = weak.lock()) {
        asio::post(c->socket->get_executor(), [c, force] { c->begin_stop(force); });
      }
    }
  }
};

// `place` is the connection's under the cap: it goes with this frame.
asio::awaitable<void> run_connection(std::shared_ptr<Conn> c, [[maybe_unused]] Registry::Place place) {
  try {
    beast::flat_buffer buf(kReadBufferLimit);
    c->on_graceful = [c = c.get()] {
      error_code ec;
      c->socket->cancel(ec);
    };
    // A new connection has the header time-out from its accept to the end of its first head, and
    // counts as reading a request from then on.
    c->arm(c->options->header_timeout);
    if (!c->start_reading()) {
      co_await answer_too_many(*c);
      co_return;
    }
    // Tell HTTP/2 (its fixed preface) from HTTP/1 by the first bytes: HTTP/1 differs within 2 bytes.
    while (true) {
      std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      std::size_t n = std::min(data.size(), kH2Preface.size());
      if (data.substr(0, n) != kH2Preface.substr(0, n)) break;
      if (data.size() >= kH2Preface.size()) {
        c->disarm();  // HTTP/2 keeps its own time
        c->stop_reading();
        c->on_graceful = nullptr;
        std::string initial(data);
        buf.consume(buf.size());
        co_await detail::serve_h2(c, std::move(initial));
        c->close();
        co_return;
      }
      auto [ec, got] = co_await c->socket->async_read_some(buf.prepare(16 * 1024), use_tuple);
      if (ec) {
        c->close();
        co_return;
      }
      buf.commit(got);
    }
    // One task serves the requests in turn, for the principal of each (HTTP/2 spawns one a stream).
    auto cell = std::make_shared<principal::Cell>(c->source, &detail::address_principal);
    auto ex = co_await asio::this_coro::executor;
    auto h1_ex = principal::executor_for(ex, cell);
    auto h1 = serve_h1(c, buf, *cell);
    co_await asio::co_spawn(h1_ex, std::move(h1), asio::use_awaitable);
    if (!c->stopping) co_await linger(*c);
  } catch (const std::exception& e) {
    // One connection's failure, whatever it is, ends that connection only.
    detail::http_log().error("connection failed: {}", e.what());
  } catch (...) {
    detail::http_log().error("connection failed");
  }
  c->on_graceful = nullptr;
  c->close();
}

std::size_t effective_cap(const ServerOptions& options) {
  if (options.max_connections > 0) return options.max_connections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return connection_cap(1u << 20);
  return connection_cap(limit.rlim_cur);
}

// How long a stopping server waits for the work still owed to its connections' contexts.
constexpr auto kWorkerGrace = 5s;

std::size_t worker_count(const ServerOptions& options) {
  if (options.threads > 0) return options.threads;
  return contexts_per_core();
}

// A quarter of the connection cap, and never below 16 (or the whole cap when that is smaller), so a
// small cap does not turn away a client's second connection.
std::size_t default_source_cap(std::size_t cap) { return std::max(cap / 4, std::min<std::size_t>(cap, 16)); }

// Three quarters of the connection cap (at least one), so that a quarter stays for requests that
// are not waiting for a body.
std::size_t default_body_cap(std::size_t cap) { return std::max<std::size_t>(cap - (cap + 3) / 4, 1); }

// The shortest time a request phase may be given: the connection's timer never sleeps longer, so
// moving from one phase to the next never needs it scheduled again. (The linger after the last
// answer is shorter and schedules it once.)
std::chrono::milliseconds shortest_phase(const ServerOptions& o) {
  auto step = std::min({o.header_timeout, o.body_timeout, o.idle_timeout, o.body_deadline});
  if (o.min_body_rate > 0) step = std::min(step, o.min_body_rate_grace);
  return std::max<std::chrono::milliseconds>(step, 1ms);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Registry> registry,
                                  std::shared_ptr<const App> app, std::shared_ptr<const ServerOptions> options,
                                  asio::steady_timer& pause, const bool& stopping, ContextSet& workers) {
  auto handler = std::shared_ptr<const Handler>(app, &app->handler);
  auto default_body = std::make_shared<BodyRule>();
  default_body->limit = options->body_limit;
  const std::size_t cap = effective_cap(*options);
  auto counts = std::make_shared<detail::ConnectionCounts>(
      options->max_reading_per_source > 0 ? options->max_reading_per_source : default_source_cap(cap),
      options->max_reading_bodies > 0 ? options->max_reading_bodies : default_body_cap(cap));
  if (options->on_counts) {
    options->on_counts([registry, counts] {
      const auto reading = counts->reading.held();
      return ListenerCounts{registry->count(), reading.places, reading.sources, counts->bodies.held()};
    });
  }
  // By now the counts are readable, and the shutdown trigger, started before this on the same
  // strand, has its signal handlers in place.
  if (options->on_listening) {
    error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (!ec) options->on_listening(local);
  }
  const auto step = shortest_phase(*options);
  std::chrono::milliseconds backoff{0};
  bool at_cap = false;
  while (!stopping) {
    // At the cap, new connections wait in the listen queue until one ends.
    if (registry->count() >= cap) {
      if (!at_cap) detail::http_log().warn("connection limit reached: {}", cap);
      at_cap = true;
      pause.expires_after(10ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    at_cap = false;
    auto [ec, socket] = co_await acceptor.async_accept(workers.pick(), use_tuple);
    if (stopping) break;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted || ec == asio::error::operation_aborted) {
        continue;
      }
      // Out of descriptors or memory, say: a growing pause, so the loop neither spins nor stalls.
      detail::http_log().error("accept error: {}", os_error_text(ec));
      backoff = next_accept_pause(backoff);
      pause.expires_after(backoff);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    backoff = 0ms;
    set_cloexec(socket.native_handle());
    // Small answers go out at once instead of waiting for the peer's delayed acknowledgement.
    error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    error_code rec;
    auto remote = socket.remote_endpoint(rec);
    if (rec) {
      // The peer reset between its connect and this accept: nothing is left to serve, and no
      // address to count the connection under (an empty one would be a source no client has).
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto sock_ex = socket.get_executor();
    auto c = std::make_shared<Conn>(sock_ex);
    c->remote = endpoint_text(remote);
    c->source = remote.address().to_string();
    c->counts = counts;
    c->step = step;
    c->socket = std::make_shared<tcp::socket>(std::move(socket));
    c->app = handler;
    c->served = app;
    c->default_body = default_body;
    c->options = options;
    auto place = Registry::add(registry, c);
    asio::co_spawn(sock_ex, run_connection(c, std::move(place)), asio::detached);
  }
}

asio::awaitable<void> wait_until_empty(Registry& registry, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (registry.count() > 0 && std::chrono::steady_clock::now() < deadline) {
    t.expires_after(20ms);
    co_await t.async_wait(use_tuple);
  }
}

}  // namespace

asio::awaitable<Result<void>> serve(tcp::acceptor listener, App app, asio::awaitable<void> shutdown,
                                    ServerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto registry = std::make_shared<Registry>();
  auto shared_app = std::make_shared<const App>(std::move(app));
  auto shared_options = std::make_shared<const ServerOptions>(std::move(options));
  asio::steady_timer pause(strand);
  bool stopping = false;
  // A connection lives on one of these single-threaded contexts from its accept to its end, so it
  // needs no strand and its timer and socket share no lock with other threads' connections. The
  // caller's set, or one of the server's own, declared after the registry: it ends before it does.
  std::optional<ContextSet> own_workers;
  ContextSet& workers = shared_options->contexts ? *shared_options->contexts
                                                 : own_workers.emplace(worker_count(*shared_options));

  // The trigger runs on the listener's strand, so closing the listener there is safe.
  asio::co_spawn(
      strand,
      [&, trigger = std::move(shutdown)]() mutable -> asio::awaitable<void> {
        try {
          co_await std::move(trigger);
        } catch (const std::exception& e) {
          detail::http_log().debug("shutdown trigger ended: {}", e.what());
        }
        stopping = true;
        error_code ec;
        listener.close(ec);
        pause.cancel();
      },
      asio::detached);

  co_await asio::co_spawn(strand, accept_loop(listener, registry, shared_app, shared_options, pause, stopping, workers),
                          asio::use_awaitable);

  detail::http_log().debug("shutting down: {} open connections", registry->count());
  registry->stop_all(false);
  co_await wait_until_empty(*registry, std::chrono::steady_clock::now() + shared_options->drain_limit);
  if (registry->count() > 0) {
    detail::http_log().debug("drain limit reached: closing {} connections", registry->count());
    registry->stop_all(true);
    // A handler that never returns must not hold the process: give up after a short grace.
    co_await wait_until_empty(*registry, std::chrono::steady_clock::now() + 2s);
  }
  // The server's own contexts: a context that an operation elsewhere still owes a completion is
  // kept rather than destroyed (see ContextSet); wait, briefly, until every context has run out of
  // work, so the usual stop leaves none behind. (Connections that outlived the grace above hold
  // their contexts anyway: no use waiting.) A caller's set is the caller's to end.
  if (!own_workers) co_return Result<void>{};
  workers.release();
  if (registry->count() == 0) {
    asio::steady_timer t(ex);
    const auto until = std::chrono::steady_clock::now() + kWorkerGrace;
    while (!workers.finished() && std::chrono::steady_clock::now() < until) {
      t.expires_after(10ms);
      co_await t.async_wait(use_tuple);
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_http_server(Router api, HttpServerSettings settings, asio::awaitable<void> shutdown) {
  const std::string ui_dir = settings.ui_dir ? *settings.ui_dir : ui_directory();
  App app = build_http_app(std::move(api), ui_dir, cors_settings(settings.cors_origins));
  detail::main_log().info("Serving UI from: {}", ui_dir);
  auto address = parse_ip_literal(settings.host);
  if (!address) co_return fail(address.error());
  tcp::endpoint endpoint(*address, settings.port);
  detail::main_log().info("Starting server on {}", endpoint_text(endpoint));
  auto ex = co_await asio::this_coro::executor;
  auto listener = bind_listener(ex, endpoint);
  if (!listener) co_return fail(listener.error());
  auto served = co_await serve(std::move(*listener), std::move(app), std::move(shutdown), std::move(settings.options));
  if (!served) co_return served;
  detail::main_log().info("Server stopped");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_http_server(Router api, HttpServerSettings settings) {
  return run_http_server(std::move(api), std::move(settings), shutdown_signal());
}

}  // namespace quorindale::http
