#include "http/websocket.hpp"

#include "http/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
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

constexpr auto ws_tuple = asio::as_tuple(asio::use_awaitable);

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

// How the stream's answer to the peer's Close frame goes out.
enum class CloseReply {
  echo,            // as the stream writes it: the peer's code
  blank,           // without a code, for a Close frame that carried none (the stream would send 1000)
  protocol_error,  // 1002: the peer's code is one nobody may send, and the connection fails
};

// Whether the buffers hold a Close frame as the stream sends it in answer to a Close frame: a
// status code, no reason, unmasked.
template <class Buffers>
bool is_close_reply(const Buffers& buffers) {
  if (asio::buffer_size(buffers) != 4) return false;
  unsigned char bytes[4];
  asio::buffer_copy(asio::buffer(bytes), buffers);
  return bytes[0] == 0x88 && bytes[1] == 0x02;
}

// RFC 6455 leaves no use to status codes from 5000 on; those it reserves below (999 and less,
// 1004 to 1006, 1015, 1016 to 2999) the stream itself refuses with 1002.
bool peer_may_send(std::uint16_t code) { return code < 5000; }

// The time a closing handshake that the server began waits for the peer's Close frame.
constexpr std::chrono::seconds kCloseWait{2};

// The socket as the WebSocket stream sees it. While `capture` is set, what the stream writes (its
// handshake answer) is kept in `captured` instead of being sent: the stream always names itself in
// a Server field, which the answer must not carry, so the server sends the answer itself.
class HandshakeSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;

  explicit HandshakeSocket(tcp::socket& socket) : socket_(&socket) {}
  executor_type get_executor() { return socket_->get_executor(); }
  tcp::socket& next_layer() { return *socket_; }
  tcp::socket& lowest_layer() { return *socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (close_reply != CloseReply::echo && is_close_reply(b)) {
            // The caller is told the whole frame went out.
            static constexpr unsigned char kBlankClose[] = {0x88, 0x00};
            static constexpr unsigned char kProtocolError[] = {0x88, 0x02, 0x03, 0xea};
            auto frame = close_reply == CloseReply::blank ? asio::buffer(kBlankClose) : asio::buffer(kProtocolError);
            close_reply = CloseReply::echo;
            auto ex = asio::get_associated_executor(handler, socket_->get_executor());
            asio::async_write(*socket_, frame,
                              asio::bind_executor(ex, [h = std::move(handler), n = asio::buffer_size(b)](
                                                          boost::system::error_code ec, std::size_t) mutable {
                                std::move(h)(ec, ec ? std::size_t{0} : n);
                              }));
            return;
          }
          if (!capture) {
            socket_->async_write_some(b, std::move(handler));
            return;
          }
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            asio::const_buffer piece(*it);
            captured.append(static_cast<const char*>(piece.data()), piece.size());
            n += piece.size();
          }
          auto ex = asio::get_associated_executor(handler, socket_->get_executor());
          asio::post(ex, beast::bind_front_handler(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  bool capture = true;
  std::string captured;
  // Set from the peer's Close frame: how the stream's answer to it is sent.
  CloseReply close_reply = CloseReply::echo;

 private:
  tcp::socket* socket_;
};

// The end of the connection once the closing handshake is done. The server closes first, as RFC
// 6455 has it, instead of waiting for the client's end of stream: a client that sent its Close
// frame and keeps the connection open would otherwise hold the session until a time-out. What has
// already arrived is read first, so that closing does not answer it with a reset.
void close_at_once(tcp::socket& socket, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.non_blocking(true, ignored);
  char drained[2048];
  for (int i = 0; i < 64; ++i) {
    if (socket.read_some(asio::buffer(drained), ignored) == 0 || ignored) break;
  }
  socket.close(ec);
}

void teardown(beast::role_type, HandshakeSocket& socket, boost::system::error_code& ec) {
  close_at_once(socket.next_layer(), ec);
}
template <class Handler>
void async_teardown(beast::role_type, HandshakeSocket& socket, Handler&& handler) {
  boost::system::error_code ec;
  close_at_once(socket.next_layer(), ec);
  auto ex = asio::get_associated_executor(handler, socket.get_executor());
  asio::post(ex, beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

// The head of an answer without its Server fields.
std::string without_server_field(std::string_view answer) {
  std::string out;
  const std::size_t end = answer.find("\r\n\r\n");
  std::size_t pos = 0;
  while (pos < answer.size()) {
    std::size_t eol = answer.find("\r\n", pos);
    std::size_t next = eol == std::string_view::npos ? answer.size() : eol + 2;
    std::string_view line = answer.substr(pos, next - pos);
    const bool in_head = end != std::string_view::npos && pos > 0 && pos <= end;
    if (!(in_head && line.size() >= 7 && iequals(line.substr(0, 7), "server:"))) out += line;
    pos = next;
  }
  return out;
}

}  // namespace

struct WebSocket::Impl {
  std::shared_ptr<tcp::socket> socket;  // keeps the socket alive under the stream's reference
  ws::stream<HandshakeSocket> stream;
  beast::flat_buffer buffer;
  // Started by the peer's Close frame: the answer to it waits behind a write in progress, which a
  // peer that no longer reads never lets finish, so the connection is closed after kCloseWait.
  asio::steady_timer close_guard;

  explicit Impl(std::shared_ptr<tcp::socket> s)
      : socket(std::move(s)), stream(*socket), close_guard(socket->get_executor()) {}
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<bool> WebSocket::send_text(std::string_view text) {
  impl_->stream.text(true);
  auto [ec, n] = co_await impl_->stream.async_write(asio::buffer(text.data(), text.size()), ws_tuple);
  co_return !ec;
}

asio::awaitable<bool> WebSocket::send_binary(std::string_view data) {
  impl_->stream.binary(true);
  auto [ec, n] = co_await impl_->stream.async_write(asio::buffer(data.data(), data.size()), ws_tuple);
  co_return !ec;
}

asio::awaitable<std::optional<WsMessage>> WebSocket::receive() {
  impl_->buffer.clear();
  auto [ec, n] = co_await impl_->stream.async_read(impl_->buffer, ws_tuple);
  if (ec) co_return std::nullopt;
  WsMessage m;
  m.text = impl_->stream.got_text();
  m.data = beast::buffers_to_string(impl_->buffer.data());
  co_return m;
}

asio::awaitable<void> WebSocket::close() {
  if (!impl_->stream.is_open()) co_return;
  ws::close_reason without_code;  // an empty Close frame
  co_await impl_->stream.async_close(without_code, ws_tuple);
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
    auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::server);
    // Covers the closing handshake (the opening one is answered from the request already read): a
    // peer that does not answer the server's Close frame is dropped after this wait.
    timeouts.handshake_timeout = kCloseWait;
    impl->stream.set_option(timeouts);
    impl->stream.control_callback([stream = &impl->stream, guard = &impl->close_guard,
                                   socket = std::weak_ptr<tcp::socket>(conn.socket)](ws::frame_type kind,
                                                                                     beast::string_view) {
      if (kind != ws::frame_type::close) return;
      guard->expires_after(kCloseWait);
      guard->async_wait([socket](boost::system::error_code ec) {
        if (ec) return;  // the session ended first
        boost::system::error_code ignored;
        if (auto s = socket.lock()) s->close(ignored);
      });
      const std::uint16_t code = stream->reason().code;
      if (code == ws::close_code::none) {
        stream->next_layer().close_reply = CloseReply::blank;
      } else if (!peer_may_send(code)) {
        stream->next_layer().close_reply = CloseReply::protocol_error;
      }
    });
    impl->stream.set_option(ws::stream_base::decorator([extra = conn.response_headers](ws::response_type& res) {
      for (const auto& h : extra) res.insert(h.name, h.value);
    }));
    auto [ec] = co_await impl->stream.async_accept(*handshake, ws_tuple);
    HandshakeSocket& layer = impl->stream.next_layer();
    layer.capture = false;
    const std::string answer = without_server_field(layer.captured);
    layer.captured.clear();
    auto [write_ec, written] = co_await asio::async_write(*conn.socket, asio::buffer(answer), ws_tuple);
    if (!ec && write_ec) ec = write_ec;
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
