#include "support/http_client.hpp"

#include <future>
#include <latch>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorindale::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t HttpReply::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequal(k, name) ? 1 : 0;
  return n;
}

struct HttpConnection::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  std::string host;

  void run(std::chrono::milliseconds timeout) {
    io.restart();
    io.run_for(timeout);
    if (!io.stopped()) {
      stream.socket().cancel();
      io.run();
      throw std::runtime_error("HTTP test client: no answer in time");
    }
  }
};

HttpConnection::HttpConnection(std::uint16_t port, std::string host, const std::string& source)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = host;
  const tcp::endpoint to(asio::ip::make_address(host), port);
  if (!source.empty()) {
    auto& socket = impl_->stream.socket();
    socket.open(to.protocol());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  }
  impl_->stream.connect(to);
}

HttpConnection::~HttpConnection() = default;

int connect_from(const char* source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void HttpConnection::send_raw(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(impl_->stream.socket(), asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) throw std::runtime_error("HTTP test client: write failed: " + ec.message());
}

HttpReply HttpConnection::read_reply(bool head_request, std::chrono::milliseconds timeout) {
  while (true) {
    HttpReply reply = read_one(head_request, timeout);
    // An interim answer (100 Continue) precedes the real one.
    if (reply.status < 100 || reply.status >= 200 || reply.status == 101) return reply;
  }
}

HttpReply HttpConnection::read_one(bool head_request, std::chrono::milliseconds timeout) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1024 * 1024 * 1024);
  parser.skip(head_request);
  boost::system::error_code result;
  bhttp::async_read(impl_->stream, impl_->buffer, parser, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  impl_->run(timeout);
  if (result) throw std::runtime_error("HTTP test client: read failed: " + result.message());
  auto msg = parser.release();
  HttpReply reply;
  reply.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = std::move(msg.body());
  return reply;
}

HttpReply HttpConnection::request(const HttpCall& call, std::chrono::milliseconds timeout) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  bool has_host = false;
  for (const auto& [k, v] : call.headers) {
    if (iequal(k, "host")) has_host = true;
    req.insert(k, v);
  }
  if (!has_host) req.set(bhttp::field::host, impl_->host);
  req.body() = call.body;
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") req.prepare_payload();
  boost::system::error_code result;
  bhttp::async_write(impl_->stream, req, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  impl_->run(timeout);
  if (result) throw std::runtime_error("HTTP test client: write failed: " + result.message());
  return read_reply(call.method == "HEAD", timeout);
}

bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  char byte;
  boost::system::error_code result;
  impl_->stream.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) { result = ec; });
  try {
    impl_->run(timeout);
  } catch (const std::runtime_error&) {
    return false;
  }
  return result == asio::error::eof || result == asio::error::connection_reset;
}

HttpReply http_request(std::uint16_t port, const HttpCall& call, std::string host, std::chrono::milliseconds timeout) {
  HttpConnection conn(port, std::move(host));
  return conn.request(call, timeout);
}

bool wait_until_serving(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      if (http_get(port, "/api/v1/health").status == 200) return true;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

HttpReply api_call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& token,
                   std::string body, bool json_type) {
  HttpCall call{method, target, {}, std::move(body)};
  if (!token.empty()) call.headers.emplace_back("Authorization", "Bearer " + token);
  if (json_type && !call.body.empty()) call.headers.emplace_back("Content-Type", "application/json");
  return http_request(port, call);
}

HttpReply http_request_from(const std::string& source, std::uint16_t port, const HttpCall& call) {
  HttpConnection conn(port, "127.0.0.1", source);
  return conn.request(call);
}

struct WsClient::Impl {
  asio::io_context io;
  std::optional<boost::beast::websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  bool closed_by_server = false;
  int receive_buffer = 0;

  // Runs the io_context until the operation completes or `timeout` passes (then cancels it).
  bool run(std::chrono::milliseconds timeout) {
    io.restart();
    io.run_for(timeout);
    if (io.stopped()) return true;
    beast::get_lowest_layer(*ws).cancel();
    io.restart();
    io.run();
    return false;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

std::optional<HttpReply> WsClient::open(std::uint16_t port, std::string target,
                                        std::vector<std::pair<std::string, std::string>> headers, std::string host) {
  namespace websocket = boost::beast::websocket;
  impl_->ws.emplace(impl_->io);
  const tcp::endpoint to(asio::ip::make_address(host), port);
  if (impl_->receive_buffer > 0) {
    // Before the connect, so that the window the server sees is small from the start.
    auto& socket = beast::get_lowest_layer(*impl_->ws).socket();
    socket.open(to.protocol());
    socket.set_option(asio::socket_base::receive_buffer_size(impl_->receive_buffer));
  }
  beast::get_lowest_layer(*impl_->ws).connect(to);
  impl_->ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  boost::system::error_code result;
  impl_->ws->async_handshake(res, host + ":" + std::to_string(port), target,
                             [&](boost::system::error_code ec) { result = ec; });
  if (!impl_->run(std::chrono::seconds(30))) throw std::runtime_error("WebSocket test client: no handshake answer in time");
  if (!result) return std::nullopt;
  if (res.result_int() == 0) throw std::runtime_error("WebSocket test client: handshake failed: " + result.message());
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = res.body();
  impl_->ws.reset();
  return reply;
}

void WsClient::send_text(std::string_view text) {
  boost::system::error_code result;
  impl_->ws->text(true);
  impl_->ws->async_write(asio::buffer(text.data(), text.size()),
                         [&](boost::system::error_code ec, std::size_t) { result = ec; });
  if (!impl_->run(std::chrono::seconds(30)) || result) throw std::runtime_error("WebSocket test client: write failed");
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
  impl_->buffer.clear();
  boost::system::error_code result;
  impl_->ws->async_read(impl_->buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  bool done = impl_->run(timeout);
  impl_->closed_by_server = done && result == boost::beast::websocket::error::closed;
  if (!done || result) return std::nullopt;
  return beast::buffers_to_string(impl_->buffer.data());
}

bool WsClient::closed_by_server() const { return impl_->closed_by_server; }

std::uint16_t WsClient::close_code() const { return impl_->ws->reason().code; }
std::string WsClient::close_reason() const {
  const auto& reason = impl_->ws->reason().reason;
  return std::string(reason.data(), reason.size());
}

void WsClient::send_close_frame(std::optional<std::uint16_t> code) {
  // A client's frames are masked; a zero mask leaves the payload as it is.
  std::string frame{'\x88', static_cast<char>(0x80 | (code ? 2 : 0)), '\0', '\0', '\0', '\0'};
  if (code) {
    frame += static_cast<char>(*code >> 8);
    frame += static_cast<char>(*code & 0xff);
  }
  asio::write(beast::get_lowest_layer(*impl_->ws).socket(), asio::buffer(frame));
}

std::optional<std::string> WsClient::read_until_end(std::chrono::milliseconds timeout) {
  auto& socket = beast::get_lowest_layer(*impl_->ws).socket();
  std::string bytes;
  bool ended = false;
  char piece[512];
  std::function<void(boost::system::error_code, std::size_t)> on_read = [&](boost::system::error_code ec, std::size_t n) {
    bytes.append(piece, n);
    if (ec) {
      ended = ec == asio::error::eof;
      return;
    }
    socket.async_read_some(asio::buffer(piece), on_read);
  };
  socket.async_read_some(asio::buffer(piece), on_read);
  impl_->run(timeout);
  if (!ended) return std::nullopt;
  return bytes;
}

void WsClient::set_receive_buffer(int bytes) { impl_->receive_buffer = bytes; }

void WsClient::drop() {
  if (!impl_->ws) return;
  boost::system::error_code ignored;
  beast::get_lowest_layer(*impl_->ws).socket().close(ignored);
}

void WsClient::reset() {
  if (!impl_->ws) return;
  auto& socket = beast::get_lowest_layer(*impl_->ws).socket();
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

void WsClient::close() {
  if (!impl_->ws || !impl_->ws->is_open()) return;
  boost::system::error_code result;
  impl_->ws->async_close(boost::beast::websocket::close_code::normal, [&](boost::system::error_code ec) { result = ec; });
  impl_->run(std::chrono::seconds(5));
}

std::vector<HttpReply> all_at_once(const std::vector<std::function<HttpReply()>>& calls) {
  std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
  std::vector<std::future<HttpReply>> pending;
  pending.reserve(calls.size());
  for (const auto& call : calls) {
    pending.push_back(std::async(std::launch::async, [&start, &call] {
      start.arrive_and_wait();
      return call();
    }));
  }
  std::vector<HttpReply> replies;
  replies.reserve(calls.size());
  for (auto& p : pending) replies.push_back(p.get());
  return replies;
}

}  // namespace quorindale::test
