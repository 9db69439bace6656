#include "test_server.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>
#include <functional>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_idle.hpp"
#include "auth/jwt.hpp"
#include "auth/passkeys.hpp"
#include "app/routes.hpp"
#include "app/bootstrap.hpp"
#include "app/build_state.hpp"
#include "core/memory.hpp"
#include "core/run_loop.hpp"
#include "core/password.hpp"
#include "db/entity.hpp"
#include "entity/user.hpp"
#include "http/server.hpp"
#include "support/database.hpp"
#include "support/time_scale.hpp"

namespace quorindale::test {

namespace asio = boost::asio;

namespace {

const std::string& admin_password_hash() {
  static const std::string hash = [] {
    auto h = password::hash_password(kTestAdminPassword);
    if (!h) throw std::runtime_error("hashing the test password failed: " + h.error().message);
    return *h;
  }();
  return hash;
}

// The stop request: a channel of one, so a request made before the server has started waiting
// for it is kept, not lost (a timer's cancel reaches only a wait already pending), and it may be
// made from any thread.
using StopSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A coroutine function, not a lambda: the frame must own the channel handle, since the awaitable
// runs long after the call that created it has returned.
asio::awaitable<void> wait_for_stop(std::shared_ptr<StopSignal> stop) {
  boost::system::error_code ec;
  co_await stop->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

config::Config test_config(std::string database_url) {
  config::Config cfg;
  cfg.database.url = database_url.empty() ? fresh_database() : std::move(database_url);
  cfg.database.max_connections = 10;
  config::AuthConfig auth;
  auth.admin_username = kTestAdminUsername;
  auth.admin_password_hash = admin_password_hash();
  auth.jwt_secret = kTestJwtSecret;
  cfg.auth = std::move(auth);
  cfg.server.host = "127.0.0.1";
  cfg.server.port = 0;
  return cfg;
}

struct TestServer::Impl {
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::shared_ptr<StopSignal> stop;
  std::promise<void> stopped;
  std::future<void> stopped_future = stopped.get_future();
  std::atomic<int> running{0};  // threads whose run() has not returned
};

std::unique_ptr<TestServer> TestServer::start(config::Config config, TestServerOptions options) {
  // As the server's own start-up does: the tests that measure memory see what it keeps.
  map_large_blocks();
  std::unique_ptr<TestServer> server(new TestServer());
  server->config_ = std::move(config);
  server->io_ = std::make_unique<asio::io_context>(options.threads);
  server->impl_.reset(new Impl{asio::make_work_guard(*server->io_), {}, nullptr, {}});
  server->impl_->running = std::max(1, options.threads);
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    server->impl_->threads.emplace_back([io = server->io_.get(), impl = server->impl_.get()] {
      io->run();
      --impl->running;
    });
  }

  TestServer* self = server.get();
  self->run_void([self, &options]() -> asio::awaitable<void> {
    auto db = co_await db::connect_database(self->config_.database.url, self->config_.database.max_connections);
    if (!db) throw std::runtime_error("test server: " + db.error().message);
    if (options.bootstrap_admin) {
      auto boot = co_await bootstrap::bootstrap_first_admin(*db, self->config_);
      if (!boot) throw std::runtime_error("test server: " + boot.error().message);
    }
    auto key = bootstrap::derive_credential_key(self->config_);
    self->state_.emplace(build_app_state(self->config_, *db, key, api::build_webauthn_relying_party(self->config_)));
    if (options.adjust_state) options.adjust_state(*self->state_);
  });

  auto ex = self->io_->get_executor();
  auto listener = http::bind_listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
  if (!listener) throw std::runtime_error("test server: " + listener.error().message);
  self->port_ = listener->local_endpoint().port();
  auto app = http::build_http_app(api::create_router(*self->state_), "/nonexistent-quorindale-ui",
                                  http::CorsSettings{});
  self->impl_->stop = std::make_shared<StopSignal>(ex, 1);
  http::ServerOptions server_options;
  server_options.drain_limit = std::chrono::seconds(2);
  server_options.trusted_proxies = http::parse_trusted_proxies(self->config_.server.trusted_proxies).value();
  asio::co_spawn(ex, http::serve(std::move(*listener), std::move(app), wait_for_stop(self->impl_->stop), std::move(server_options)),
                 [impl = self->impl_.get()](std::exception_ptr, Result<void>) { impl->stopped.set_value(); });
  return server;
}

TestServer::~TestServer() {
  if (impl_) {
    if (impl_->stop) {
      impl_->stop->try_send(boost::system::error_code{});
      impl_->stopped_future.wait();
    }
    // The state's pool lives on this context: drop it while the threads still run.
    std::promise<void> dropped;
    asio::post(io_->get_executor(), [this, &dropped] {
      state_.reset();
      dropped.set_value();
    });
    dropped.get_future().wait();
    // Blocking work still running (password hashes of requests the test left behind, slow under a
    // sanitizer) ends first: the test program may exit next, and its exit clean-ups must not run
    // under a job.
    wait_blocking_idle(scaled(std::chrono::seconds(60)));
    // Blocking work or a detached task may still owe the context a completion: let it run out of
    // work, and keep it rather than destroy it when it does not in time.
    impl_->work.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (impl_->running > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool ran_out = impl_->running == 0;
    io_->stop();
    for (auto& t : impl_->threads) t.join();
    if (!ran_out) keep_until_exit(std::move(io_));
  }
}

void TestServer::run_void(std::function<asio::awaitable<void>()> body) {
  std::promise<void> done;
  asio::co_spawn(io_->get_executor(), body(), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  done.get_future().get();
}

std::string TestServer::token_for(const std::string& username) {
  auto user = run([this, username]() -> asio::awaitable<entity::User> {
    db::Filter<entity::User> filter;
    filter.eq(&entity::User::username, username);
    auto found = co_await db::select_one(state_->db, filter);
    if (!found) throw std::runtime_error("token_for: " + found.error().message);
    if (!*found) throw std::runtime_error("token_for: no user " + username);
    co_return std::move(**found);
  }());
  if (!config_.auth) throw std::runtime_error("token_for: the config has no [auth] section");
  auto issued = api::issue_access_token(*config_.auth, user);
  if (!issued) throw std::runtime_error("token_for: " + issued.error().message);
  return issued->token;
}

}  // namespace quorindale::test
