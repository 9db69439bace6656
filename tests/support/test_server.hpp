#pragma once
// The whole API served in-process for integration tests: an application state on a fresh migrated
// database, the merged router of create_router behind the same layers as the real listener (tracing,
// CORS, static fallback), bound to 127.0.0.1 on a free port, driven by its own threads.
//
//   auto server = test::TestServer::start();                 // defaults of test_config()
//   auto reply = test::http_get(server->port(), "/api/v1/health");
//   auto token = server->admin_token();                        // bearer token of the first admin
//
// The destructor stops the listener and joins the threads; the database is dropped when the
// process exits.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "state/app_state.hpp"
#include "state/config.hpp"

namespace quorindale::test {

inline constexpr const char* kTestAdminUsername = "admin";
inline constexpr const char* kTestAdminPassword = "correct horse battery staple";
inline constexpr const char* kTestJwtSecret = "test-jwt-secret-0123456789abcdef0123456789";

// A configuration for tests: the database of `database_url` (a fresh one when empty), the admin
// account above (its Argon2id hash computed once per process), the JWT secret above, no admin API key.
config::Config test_config(std::string database_url = {});

struct TestServerOptions {
  int threads = 2;
  // Create the first administrator from the config's [auth] section, as start-up does.
  bool bootstrap_admin = true;
  // Changes made to the state before it is served (e.g. a clock or a smaller cache).
  std::function<void(AppState&)> adjust_state;
};

class TestServer {
 public:
  static std::unique_ptr<TestServer> start(config::Config config = test_config(), TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& database_url() const { return config_.database.url; }
  const config::Config& config() const { return config_; }
  // The state the handlers see (same pool and caches).
  AppState& state() { return *state_; }

  // Runs `task` on the server's own io_context and waits for it (database work beside the server).
  template <class T>
  T run(boost::asio::awaitable<T> task);

  // A full access token for the user of that name, issued with the configured secret and the user's
  // current token_version.
  std::string token_for(const std::string& username);
  std::string admin_token() { return token_for(kTestAdminUsername); }

 private:
  TestServer() = default;
  void run_void(std::function<boost::asio::awaitable<void>()> body);

  config::Config config_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<AppState> state_;
  std::uint16_t port_ = 0;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
T TestServer::run(boost::asio::awaitable<T> task) {
  std::optional<T> value;
  auto holder = std::make_shared<boost::asio::awaitable<T>>(std::move(task));
  run_void([holder, &value]() -> boost::asio::awaitable<void> { value.emplace(co_await std::move(*holder)); });
  return std::move(*value);
}

}  // namespace quorindale::test
