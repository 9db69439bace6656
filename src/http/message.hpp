#pragma once
// The request and response records every handler sees, and the handler and layer types. Nothing
// here pulls in Beast: the wire format lives in the server's .cpp files.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace quorindale::http {

// ASCII case-insensitive comparison, as header names compare.
bool iequals(std::string_view a, std::string_view b);

struct Header {
  std::string name;
  std::string value;
};

// Headers in the order they were received or added. Lookups ignore the letter case of the name;
// when a name occurs several times, `get` returns the first occurrence.
struct Headers {
  std::vector<Header> items;

  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Appends, keeping earlier occurrences.
  void add(std::string name, std::string value);
  // Replaces every occurrence with one value.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  std::size_t size() const { return items.size(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
};

// Values that layers hand to handlers (the authentication context, say), one per type.
struct Extensions {
  std::vector<std::pair<std::type_index, std::any>> items;

  template <class T>
  void insert(T value) {
    for (auto& [type, v] : items) {
      if (type == std::type_index(typeid(T))) {
        v = std::move(value);
        return;
      }
    }
    items.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  const T* get() const {
    for (auto& [type, v] : items) {
      if (type == std::type_index(typeid(T))) return std::any_cast<T>(&v);
    }
    return nullptr;
  }
};

struct Response;

// The address of an "ip:port" or "[ip6]:port" text, without brackets.
std::string_view endpoint_host(std::string_view endpoint);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target: path and query, still percent-encoded
  std::string path;    // the raw path (target up to '?')
  std::string query;   // the raw query (after '?', without it); empty when absent
  int version = 11;    // 10, 11 or 20
  Headers headers;
  std::string body;
  // Path parameters of the matched route, percent-decoded, in pattern order. The decoded bytes are
  // not checked for UTF-8: the path extractor rejects what its target type cannot take.
  std::vector<std::pair<std::string, std::string>> params;
  std::string remote_address;  // "ip:port" of the peer
  // The client a trusted reverse proxy names (see client_address.hpp), set by the server; empty
  // when the peer is the client.
  std::string forwarded_client;
  // Whether the client has closed its connection (HTTP/1.1: the peer's end of the socket was seen);
  // unset where the server cannot tell. An abandoned HTTP/2 stream is cancelled instead.
  std::function<bool()> client_gone;
  Extensions extensions;
  // Set by the server when the route's body rule answered the request from its head (a failed
  // check, a body too long or unreadable): the router sends this answer, inside the route's layers,
  // in place of the handler, the 405 answer or the fallback. The body is then empty.
  std::shared_ptr<const Response> body_answer;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string_view> param(std::string_view name) const;
  // The client's address without the port: the peer's, or the client a trusted proxy names. What
  // every per-client bound and the anonymous principal key on.
  std::string_view client_address() const {
    return forwarded_client.empty() ? endpoint_host(remote_address) : std::string_view(forwarded_client);
  }
};

// A body produced piece by piece: each call yields the next chunk, std::nullopt at the end. An
// exception ends the connection (the status line has already gone out).
using BodyChunk = std::optional<std::string>;
using BodySource = std::function<boost::asio::awaitable<BodyChunk>()>;

struct BodyStream {
  BodySource next;
  // Known total length (a file): sent as content-length. Without it the body is sent chunked and
  // counts as a long-lived stream (event streams), which shutdown closes instead of awaiting.
  std::optional<std::uint64_t> length;
  // Called once when the body has been sent in full or the connection gave up on it.
  std::function<void()> on_end;
};

// A connection taken over by a 101 answer (WebSocket). The server writes nothing of that answer:
// the hook completes the handshake itself, adding `response_headers` (the answer's headers as the
// layers left them). `buffered` holds bytes read past the request. The hook runs on the
// connection's thread; the server does not wait for it at shutdown but closes the socket when
// shutdown starts, which ends the hook's pending reads and writes.
struct UpgradedConnection {
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;
  std::string buffered;
  std::vector<Header> response_headers;
};
using UpgradeHook = std::function<boost::asio::awaitable<void>(UpgradedConnection)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // when set, replaces `body`
  UpgradeHook upgrade;                 // with status 101: runs after the head is written
  // No answer at all, for a request whose client has gone: HTTP/1.1 closes the connection without
  // writing anything, HTTP/2 resets the stream.
  bool unanswered = false;
};

// The error reply: status and a plain-text message.
Response error(int status, std::string text);
// A JSON answer: `body_text` is already JSON.
Response json(int status, std::string body_text);
// Status only, empty body.
Response empty(int status);
// Nothing is sent and the connection (HTTP/2: the stream) ends; 499 is its status in the logs only.
Response no_answer();

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// A copy of an answer made before the handler ran (the body reader's refusal), as a handler's.
boost::asio::awaitable<Response> answer_copy(std::shared_ptr<const Response> r);

// Bodies are read whole into memory; this bounds a request that no rule of its own covers.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// How a route takes its request body. The connection applies it while it reads the request, so a
// body is never buffered beyond its route's limit: a declared length above `limit` is answered
// before any body byte is read, and a chunked body as soon as it passes the limit.
struct BodyRule {
  std::size_t limit = kDefaultBodyLimit;
  int too_large_status = 413;
  std::string too_large_text = "Failed to buffer the request body: length limit exceeded";
  // A body that cannot be received (broken chunked framing): this status, the prefix and the reason.
  int read_error_status = 400;
  std::string read_error_prefix = "Failed to buffer the request body: ";
  // Runs on the request head before any body byte is read; an answer ends the request there (an
  // agent's missing key, say). It must not block.
  std::function<std::optional<Response>(const Request& head)> check;

  Response too_large() const;
  Response read_failed(std::string_view reason) const;
};

// What the server runs: the handler chain, and the body rule of a request's method and raw path
// (nullptr: the server's default rule). A plain handler has no rules of its own.
struct App {
  Handler handler;
  std::function<const BodyRule*(std::string_view method, std::string_view path)> body_rule;

  App() = default;
  App(Handler h);  // NOLINT: a plain handler is an app without body rules
  App(Handler h, std::function<const BodyRule*(std::string_view, std::string_view)> rules)
      : handler(std::move(h)), body_rule(std::move(rules)) {}
};
// A layer receives the request and the rest of the chain; it may answer itself or call `next`.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// `handler` inside `layer`: the result runs `layer` with `handler` as its next step.
Handler wrap(Handler handler, Layer layer);

// Decodes %XX escapes; malformed escapes are kept as they are. '+' is not a space in paths.
std::string percent_decode(std::string_view text);

// HTTP dates (IMF-fixdate when written; the two obsolete forms are read too), in seconds since the epoch.
std::string format_http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The usual reason phrase of a status ("Not Found"), empty for unknown codes.
std::string_view reason_phrase(int status);

}  // namespace quorindale::http
