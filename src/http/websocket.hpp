#pragma once
// WebSocket on the server's connections: a handler checks the upgrade request and answers with
// `websocket_accept`, whose session then runs with the open WebSocket on the connection's thread.
// The server closes the connection when shutdown starts, which ends the session's pending reads
// and writes (they report the connection as gone).
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorindale::http {

struct WsMessage {
  std::string data;
  bool text = true;
};

// An open WebSocket. One read and one write may be in progress at the same time.
class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // False when the connection is gone.
  boost::asio::awaitable<bool> send_text(std::string_view text);
  boost::asio::awaitable<bool> send_binary(std::string_view data);
  // The next message; std::nullopt once the peer closed or the connection is gone. Pings are
  // answered on the way.
  boost::asio::awaitable<std::optional<WsMessage>> receive();
  // Sends a Close frame without status code and reason and waits for the peer's, within a few
  // seconds; then the connection is closed.
  boost::asio::awaitable<void> close();

 private:
  std::unique_ptr<Impl> impl_;
};

using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocket&)>;

// The rejection of a request that cannot become a WebSocket, checked in this order: not GET (405),
// no `upgrade` token in Connection, Upgrade not websocket, Sec-WebSocket-Version not 13,
// Sec-WebSocket-Key absent (400 each), a connection that cannot be taken over (HTTP/2: 426).
std::optional<Response> websocket_rejection(const Request& req);

// The answer that switches the connection to WebSocket and then runs `session`; the rejection
// instead when the request does not qualify.
Response websocket_accept(const Request& req, WebSocketSession session);

}  // namespace quorindale::http
