#pragma once
// The listener: assembly of the whole application around the API router, binding, the accept loop,
// one task per connection (HTTP/1.1 with keep-alive, or cleartext HTTP/2 chosen by its connection
// preface), and the graceful stop.
//
// Shutdown: when the shutdown trigger completes, the listener closes, idle connections close,
// connections with a request in progress finish it and then close; upgraded connections and event
// streams (bodies of unknown length) are closed at once. Whatever is still open after
// `drain_limit` is closed, so a stop always ends.
//
// Bodies: each route's body rule is applied while the body is read (see BodyRule), never after the
// whole body has been buffered. Slow or silent clients are bounded by the time-outs, the body
// deadline and minimum rate of ServerOptions, the number of open connections by its cap, the
// connections one address may have reading requests by its cap per source, and the connections
// waiting for body bytes by its share for bodies. A refused connection (429, 503) is closed as soon
// as its answer is written, without the linger after an ordinary last answer.
#include "core/result.hpp"
#include "http/cors.hpp"
#include "http/client_address.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorindale {
class ContextSet;
}

namespace quorindale::http {

// The API router with the static files as its fallback, inside the answer to an overloaded
// database (503 "Database error" with Retry-After), inside request tracing, inside CORS, with the
// routes' body rules.
App build_http_app(Router api, const std::string& ui_dir, CorsSettings cors);

// An IP address literal: dotted-quad IPv4, or IPv6 without brackets or scope. No host names.
Result<boost::asio::ip::address> parse_ip_literal(std::string_view host);

// "0.0.0.0:8080", "[::]:9000".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Completes once on SIGINT or SIGTERM, after logging which one arrived. When a handler cannot be
// installed it writes the failure to standard error and completes, which stops the server too.
boost::asio::awaitable<void> shutdown_signal();

// What the listener holds at one moment: open connections (places under the connection cap),
// connections reading a request (all sources together) and the source addresses they come from,
// and connections waiting for a body's bytes. Every one is zero once every connection has ended.
struct ListenerCounts {
  std::size_t connections = 0;
  std::size_t reading = 0;
  std::size_t reading_sources = 0;
  std::size_t bodies = 0;
  bool operator==(const ListenerCounts&) const = default;
};

struct ServerOptions {
  std::chrono::milliseconds drain_limit{std::chrono::seconds(20)};
  // Largest body of a request whose route sets no body rule of its own; a larger one is answered 413.
  std::size_t body_limit = kDefaultBodyLimit;
  // From the first byte of a request (for a new connection: from the accept) to the end of its head.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // Longest wait for more bytes of a request body.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // A request body must be whole within `body_deadline` of the end of its head and, once
  // `min_body_rate_grace` has passed, must have arrived at `min_body_rate` bytes a second on
  // average; past either, 408 and the connection closes. 0 for the rate: no minimum.
  std::chrono::milliseconds body_deadline{std::chrono::minutes(5)};
  std::size_t min_body_rate = 1024;
  std::chrono::milliseconds min_body_rate_grace{std::chrono::seconds(10)};
  // Longest wait for the next request on a kept-alive connection. WebSocket connections and event
  // streams are not bound by it once upgraded or started.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Most connections open at once; beyond it the listener waits for one to end before it accepts
  // again. 0: derived from the descriptor limit (connection_cap).
  std::size_t max_connections = 0;
  // Most connections from one source address that are reading a request head or body at once (a
  // new connection counts from its accept); one more is answered 429 and closed. Connections being
  // answered or idle between requests do not count. 0: a quarter of the connection cap, at
  // least 16 (or the whole cap when it is smaller).
  std::size_t max_reading_per_source = 0;
  // Most connections waiting for the bytes of a request body at once, across all sources; past it
  // a body that has still to arrive is answered 503 with Retry-After and the connection closes, so
  // that slow uploads cannot take the whole cap from quick requests. 0: three quarters of the
  // connection cap (at least 1).
  std::size_t max_reading_bodies = 0;
  // HTTP/2: the streams one connection may have open at once (advertised as
  // SETTINGS_MAX_CONCURRENT_STREAMS; one more is refused with RST_STREAM REFUSED_STREAM), and the
  // handlers of one connection running at once (the connection's other complete requests wait
  // their turn), so that one connection cannot take the whole database pool.
  // Reverse proxies whose X-Forwarded-For or Forwarded header names the client (`trusted_proxies`).
  TrustedProxies trusted_proxies;
  std::uint32_t h2_max_streams = 100;
  std::size_t h2_max_handlers = 8;
  // Threads serving connections, each with an io_context of its own. 0: one per core.
  std::size_t threads = 0;
  // The contexts to serve connections on instead (the process's own set, which start-up and the
  // engines run on too); `threads` is then unused. The set must outlive the serving, and ending it
  // is its owner's part.
  ContextSet* contexts = nullptr;
  // Called with the bound address before the first accept (tests bind port 0).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;
  // Called before the first accept with a reader of the listener's counts, which may be called from
  // any thread, also after the serving has ended (tests watch every place be given back).
  std::function<void(std::function<ListenerCounts()>)> on_counts;
};

// Opens a close-on-exec TCP socket with address reuse on, binds it and listens with the largest
// backlog the system allows. The error is the operating system's.
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                     const boost::asio::ip::tcp::endpoint& endpoint);

// Raises the process's soft descriptor limit to its hard limit, so that the connection cap derived
// from it is as large as the system allows. The soft limit in force afterwards; the operating
// system's error when it cannot be read (a failure to raise it leaves the old limit in force).
Result<std::uint64_t> raise_descriptor_limit();

// The connection cap for a soft descriptor limit: the limit less room for the database pool, log
// files, static files being sent and outbound calls (an eighth of it, at least 64).
std::size_t connection_cap(std::uint64_t descriptor_limit);

// The pause after a failed accept: 10 ms after the first failure in a row, doubling up to 1 s.
std::chrono::milliseconds next_accept_pause(std::chrono::milliseconds previous);

// Serves `app` on `listener` until `shutdown` completes (or ends any other way), then drains as
// described above and returns.
boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::acceptor listener, App app,
                                           boost::asio::awaitable<void> shutdown, ServerOptions options = {});

struct HttpServerSettings {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8080;
  std::vector<std::string> cors_origins;
  std::optional<std::string> ui_dir;  // unset: ui_directory()
  ServerOptions options;
};

// The whole listener step of start-up: logs "Serving UI from: {}", parses the host, logs "Starting
// server on {}", binds, serves until `shutdown` completes, drains, logs "Server stopped" and returns.
// A host that is no IP literal or a failed bind is returned as the error, with nothing logged for it.
boost::asio::awaitable<Result<void>> run_http_server(Router api, HttpServerSettings settings,
                                                     boost::asio::awaitable<void> shutdown);
boost::asio::awaitable<Result<void>> run_http_server(Router api, HttpServerSettings settings);

}  // namespace quorindale::http
