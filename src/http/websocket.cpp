#include "http/websocket.hpp"

#include "http/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

namespace quorindale::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

struct WebSocket::Impl {
  std::shared_ptr<tcp::socket> socket;  // keeps the socket alive under the stream's reference
  ws::stream<tcp::socket&> stream;
  beast::flat_buffer buffer;

  explicit Impl(std::shared_ptr<tcp::socket> s) : socket(std::move(s)), stream(*socket) {}
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<bool> WebSocket::send_text(std::string_view text) {
  impl_->stream.text(true);
  auto [ec, n] = co_await impl_->stream.async_write(asio::buffer(text.data(), text.size()), use_tuple);
  co_return !ec;
}

asio::awaitable<bool> WebSocket::send_binary(std::string_view data) {
  impl_->stream.binary(true);
  auto [ec, n] = co_await impl_->stream.async_write(asio::buffer(data.data(), data.size()), use_tuple);
  co_return !ec;
}

asio::awaitable<std::optional<WsMessage>> WebSocket::receive() {
  impl_->buffer.clear();
  auto [ec, n] = co_await impl_->stream.async_read(impl_->buffer, use_tuple);
  if (ec) co_return std::nullopt;
  WsMessage m;
  m.text = impl_->stream.got_text();
  m.data = beast::buffers_to_string(impl_->buffer.data());
  co_return m;
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  if (!impl_->stream.is_open()) co_return;
  ws::close_reason why(static_cast<ws::close_code>(code), reason);
  co_await impl_->stream.async_close(why, use_tuple);
}

std::optional<Response> websocket_rejection(const Request& req) {
  if (req.method != "GET") return error(405, "Request method must be `GET`");
  if (!has_token(req.header("connection").value_or(""), "upgrade")) {
    return error(400, "Connection header did not include 'upgrade'");
  }
  if (!iequals(req.header("upgrade").value_or(""), "websocket")) {
    return error(400, "`Upgrade` header did not include 'websocket'");
  }
  if (req.header("sec-websocket-version").value_or("") != "13") {
    return error(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!req.header("sec-websocket-key")) return error(400, "`Sec-WebSocket-Key` header missing");
  if (req.version >= 20) {
    return error(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

Response websocket_accept(const Request& req, WebSocketSession session) {
  if (auto rejected = websocket_rejection(req)) return std::move(*rejected);
  // The handshake is answered by the WebSocket stream itself from a copy of the request.
  auto handshake = std::make_shared<bhttp::request<bhttp::empty_body>>();
  handshake->method_string(req.method);
  handshake->target(req.target);
  handshake->version(11);
  for (const auto& h : req.headers) handshake->insert(h.name, h.value);
  Response r;
  r.status = 101;
  r.upgrade = [handshake, session = std::move(session)](UpgradedConnection conn) -> asio::awaitable<void> {
    auto impl = std::make_unique<WebSocket::Impl>(conn.socket);
    impl->stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    impl->stream.set_option(ws::stream_base::decorator([extra = conn.response_headers](ws::response_type& res) {
      res.erase(bhttp::field::server);
      for (const auto& h : extra) res.insert(h.name, h.value);
    }));
    auto [ec] = co_await impl->stream.async_accept(*handshake, use_tuple);
    if (ec) {
      detail::http_log().debug("WebSocket handshake failed: {}", ec.message());
      co_return;
    }
    WebSocket socket(std::move(impl));
    try {
      co_await session(socket);
    } catch (const std::exception& e) {
      detail::http_log().error("WebSocket session failed: {}", e.what());
    }
    co_await socket.close();
  };
  return r;
}

}  // namespace quorindale::http
