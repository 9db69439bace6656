/*
 * Runs an HTTP server on a loopback port with one thread of its own, recording each request before
 * the caller's function answers it. The constructor binds the port and queues the serving
 * coroutine, then starts the thread that runs it. The recorded list is shared between that thread
 * and the callers, under a mutex. Destruction cancels a timer that the server takes as its stop
 * signal, waits for the coroutine to finish, then joins the thread.
 */
#include "support/fake_h2_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/server.hpp"

namespace quorindale::test {

namespace asio = boost::asio;

namespace {
// Cancelling the timer completes the wait with an error; redirecting it into `ec` makes that a
// normal return instead of an exception.
asio::awaitable<void> wait_for(std::shared_ptr<asio::steady_timer> timer) {
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}
}  // namespace

struct FakeH2Server::Impl {
  asio::io_context io;
  std::shared_ptr<asio::steady_timer> stop;
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<RecordedH2Request> seen;
  std::function<FakeReply(const RecordedRequest&)> reply;
  std::promise<void> stopped;
};

FakeH2Server::FakeH2Server(std::function<FakeReply(const RecordedRequest&)> reply) : impl_(std::make_unique<Impl>()) {
  impl_->reply = std::move(reply);
  // Port 0 lets the system pick a free port, read back below for `base_url`.
  auto listener = http::bind_listener(impl_->io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  if (!listener) throw std::runtime_error("fake h2 server: " + listener.error().message);
  impl_->port = listener->local_endpoint().port();
  // A deadline of `max()` leaves cancellation as the way this wait ends.
  impl_->stop = std::make_shared<asio::steady_timer>(impl_->io, asio::steady_timer::time_point::max());
  Impl* impl = impl_.get();
  http::Handler handler = [impl](http::Request& req) -> asio::awaitable<http::Response> {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    rec.query = req.query;
    for (const auto& h : req.headers.items) rec.headers.emplace_back(h.name, h.value);
    rec.body = req.body;
    {
      std::lock_guard lock(impl->mu);
      impl->seen.push_back({rec, req.version});
    }
    // Runs on the server's thread with the lock released, so the function may itself call
    // `requests()`.
    FakeReply r = impl->reply(rec);
    http::Response res;
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.headers.add(k, v);
    res.body = r.body;
    co_return res;
  };
  http::ServerOptions options;
  options.drain_limit = std::chrono::seconds(1);
  asio::co_spawn(impl_->io, http::serve(std::move(*listener), http::App(handler), wait_for(impl_->stop), options),
                 [impl](std::exception_ptr, Result<void>) { impl->stopped.set_value(); });
  impl_->thread = std::thread([impl] { impl->io.run(); });
}

FakeH2Server::~FakeH2Server() {
  // Posted so that the timer is touched on the thread running `io`, not on the destroying one.
  asio::post(impl_->io, [t = impl_->stop] { t->cancel(); });
  impl_->stopped.get_future().wait();
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeH2Server::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedH2Request> FakeH2Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace quorindale::test
