#pragma once
// A small blocking HTTP/1.1 client for tests: one request per call on a fresh connection, or several
// on one kept-alive connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/time_scale.hpp"

namespace quorindale::test {

// How long a request waits for its answer unless told otherwise: 30 s, longer in a slower
// (sanitizer) build.
inline constexpr std::chrono::milliseconds kAnswerLimit = scaled(std::chrono::seconds(30));

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name the reply carries.
  std::size_t header_count(std::string_view name) const;
};

// One request on its own connection to host:port. Throws std::runtime_error on a transport failure
// or when no answer came within `timeout`. A HEAD request's reply has no body.
HttpReply http_request(std::uint16_t port, const HttpCall& call, std::string host = "127.0.0.1",
                       std::chrono::milliseconds timeout = kAnswerLimit);

// The same from a local address of its own: another loopback address, such as "127.0.0.2", is a
// second client.
HttpReply http_request_from(const std::string& source, std::uint16_t port, const HttpCall& call);

// A blocking socket connected to 127.0.0.1:port from the loopback address `source` (a client of
// its own), for tests that send bytes by hand; -1 when that failed. The local port is chosen at the
// connect, so thousands of short connections from one address do not run out of ports.
int connect_from(const char* source, std::uint16_t port);

inline HttpReply http_get(std::uint16_t port, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  return http_request(port, HttpCall{"GET", std::move(target), std::move(headers), {}});
}

// Waits until the server on `port` answers its health route with 200, for at most `limit`: a server
// logs "Starting server on" before its listener is bound, so that line alone does not say a connect
// will be taken. False when it never answered.
bool wait_until_serving(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// One request with "Authorization: Bearer <token>" (none when the token is empty) and, for a
// non-empty body, "Content-Type: application/json" unless json_type is false.
HttpReply api_call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& token,
                   std::string body = {}, bool json_type = true);

// Runs every call at once, each on a thread of its own released together with the others, and
// returns their replies in the calls' order: requests that race each other on the server.
std::vector<HttpReply> all_at_once(const std::vector<std::function<HttpReply()>>& calls);

// A kept-alive connection for several requests in a row.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port, std::string host = "127.0.0.1", const std::string& source = {});
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  HttpReply request(const HttpCall& call, std::chrono::milliseconds timeout = kAnswerLimit);
  // Sends raw bytes (pipelined requests, malformed input); read the answers with `read_reply`.
  void send_raw(std::string_view bytes);
  HttpReply read_reply(bool head_request = false, std::chrono::milliseconds timeout = kAnswerLimit);
  // True when the server has closed the connection (reads end of stream within `timeout`).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  HttpReply read_one(bool head_request, std::chrono::milliseconds timeout);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A blocking WebSocket client. `open` performs the handshake; when the server refuses it, the
// refusal is returned and the client stays closed.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // nullopt: the connection is open. Otherwise the server's answer to the handshake.
  std::optional<HttpReply> open(std::uint16_t port, std::string target,
                                std::vector<std::pair<std::string, std::string>> headers = {},
                                std::string host = "127.0.0.1");
  void send_text(std::string_view text);
  // The next text or binary message; nullopt when the server closed the connection or nothing came
  // within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the last receive ended with the server's Close frame (not a time-out or a broken connection).
  bool closed_by_server() const;
  // The status code of the server's Close frame (0 when it carried none) and its reason.
  std::uint16_t close_code() const;
  std::string close_reason() const;
  void close();
  // The socket's receive buffer, set before open() connects (0: the system's).
  void set_receive_buffer(int bytes);
  // Closes the socket without a Close frame: what is unread makes the system answer with a reset.
  void drop();
  // Closes the socket with a reset, whatever is unread.
  void reset();

  // A Close frame (with that status code, or empty) written straight to the connection, which
  // the client keeps open; then everything the server sends, as raw bytes, until it ends the
  // connection (nullopt when it has not ended it within `timeout`).
  void send_close_frame(std::optional<std::uint16_t> code);
  std::optional<std::string> read_until_end(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorindale::test
