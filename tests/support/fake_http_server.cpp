#include "support/fake_http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <functional>
#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace quorindale::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return std::nullopt;
}

struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, std::function<FakeReply(const RecordedRequest&)>> scripts;
  std::map<std::pair<std::string, std::string>, std::function<FakeHttpServer::Streamed(const RecordedRequest&)>>
      streamed_scripts;
  std::vector<RecordedRequest> received;
  // Connections are served by workers that stay for the fake's life: under ThreadSanitizer a new
  // thread took 10 to 25 s to start on a loaded machine, longer than the code under test waits
  // for an answer. A worker is added only when every worker is busy.
  std::vector<std::thread> workers;
  std::deque<std::shared_ptr<tcp::socket>> accepted;  // not yet taken by a worker
  std::condition_variable work;
  std::size_t idle = 0;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  bool stopping = false;

  void run_worker() {
    std::unique_lock lock(mu);
    while (true) {
      ++idle;
      work.wait(lock, [&] { return stopping || !accepted.empty(); });
      --idle;
      if (accepted.empty()) return;
      auto sp = std::move(accepted.front());
      accepted.pop_front();
      lock.unlock();
      serve_connection(sp);
      lock.lock();
    }
  }
  void add_worker() { workers.emplace_back([this] { run_worker(); }); }  // under mu

  static void send_streamed(tcp::socket& socket, const FakeHttpServer::Streamed& reply) {
    boost::system::error_code ec;
    bhttp::response<bhttp::empty_body> head;
    head.result(static_cast<unsigned>(reply.status));
    head.version(11);
    for (const auto& [k, v] : reply.headers) head.insert(k, v);
    head.chunked(true);
    head.keep_alive(false);
    bhttp::response_serializer<bhttp::empty_body> serializer{head};
    bhttp::write_header(socket, serializer, ec);
    for (std::size_t i = 0; i < reply.pieces.size() && !ec; ++i) {
      if (reply.before_piece) reply.before_piece(i);
      asio::write(socket, bhttp::make_chunk(asio::buffer(reply.pieces[i])), ec);
    }
    if (!ec) asio::write(socket, bhttp::make_chunk_last(), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  // One blocking thread per connection keeps the fake simple; tests open few connections.
  void serve_connection(std::shared_ptr<tcp::socket> sp) {
    tcp::socket& socket = *sp;
    beast::flat_buffer buffer;
    while (true) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(socket, buffer, req, ec);
      if (ec) return;
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      std::function<FakeReply(const RecordedRequest&)> script;
      std::function<FakeHttpServer::Streamed(const RecordedRequest&)> streamed_script;
      {
        std::lock_guard lock(mu);
        received.push_back(rec);
        auto it = scripts.find({rec.method, rec.path});
        if (it != scripts.end()) script = it->second;
        auto st = streamed_scripts.find({rec.method, rec.path});
        if (st != streamed_scripts.end()) streamed_script = st->second;
      }
      arrived.notify_all();
      if (streamed_script) {
        send_streamed(socket, streamed_script(rec));
        return;
      }
      FakeReply reply = script ? script(rec) : FakeReply::text("no script for " + rec.method + " " + rec.path, 404);
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      bhttp::response<bhttp::string_body> res;
      res.result(static_cast<unsigned>(reply.status));
      res.version(11);
      for (const auto& [k, v] : reply.headers) res.insert(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  {
    std::lock_guard lock(impl_->mu);
    for (int i = 0; i < 4; ++i) impl_->add_worker();
  }
  impl_->thread = std::thread([impl = impl_.get()] {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      std::lock_guard lock(impl->mu);
      if (impl->stopping) return;
      if (ec) continue;
      auto sp = std::make_shared<tcp::socket>(std::move(socket));
      impl->sockets.push_back(sp);
      impl->accepted.push_back(sp);
      if (impl->idle < impl->accepted.size()) impl->add_worker();
      impl->work.notify_one();
    }
  });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // Wake the blocking accept with a connection of our own.
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(impl_->acceptor.local_endpoint());
  } catch (...) {
  }
  impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  // End the reads of connections that clients keep open, then wait for their threads.
  {
    std::lock_guard lock(impl_->mu);
    for (auto& sp : impl_->sockets) ::shutdown(sp->native_handle(), SHUT_RDWR);
  }
  impl_->work.notify_all();
  for (auto& w : impl_->workers) w.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeHttpServer::on(std::string method, std::string path, FakeReply reply) {
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::on(std::string method, std::string path, std::function<FakeReply(const RecordedRequest&)> reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakeHttpServer::on_streamed(std::string method, std::string path,
                                 std::function<Streamed(const RecordedRequest&)> reply) {
  std::lock_guard lock(impl_->mu);
  impl_->streamed_scripts[{std::move(method), std::move(path)}] = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->received.size() >= count; });
}

}  // namespace quorindale::test
