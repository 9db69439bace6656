#pragma once
// Databases for tests, on the PostgreSQL whose URL is in QUORINDALE_TEST_DATABASE_URL (scripts/test
// starts one; `scripts/pg start DIR` starts one by hand). Without the variable every call fails the
// running test: tests that need the database never pass by skipping it.
//
// fresh_database() copies a template that holds the whole schema: the template is migrated once per
// PostgreSQL and migration list (its name carries a fingerprint of the list), under an advisory lock
// so that test processes started together build it once. Databases made here are dropped when the
// process exits.
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace quorindale::test {

// The server's URL; throws (failing the test) when the variable is absent.
std::string base_database_url();
// `base` with its database name replaced.
std::string database_url(const std::string& base, const std::string& name);

// A new database with every migration applied; returns its URL.
std::string fresh_database();
// A new empty database; returns its URL.
std::string empty_database();

// `n` random letters and digits: text that PostgreSQL cannot compress, so that it meets the limits
// of an index key at its full length (a repeated letter would pass any length).
std::string random_text(std::size_t n);

// Runs the statement on the database of `url` with a plain blocking connection (set-up and checks
// beside the code under test); throws with the server's message on failure. Returns the first
// column of each row, NULL as an empty optional.
std::vector<std::optional<std::string>> sql(const std::string& url, const std::string& statement);

// One kept-open blocking connection to the database of `url`, for tests that run many statements
// (migration scripts, catalog reads, the set-up of every round of a race): a connection of its own
// per statement costs far more than the statement, and on a loaded machine many times more.
// Statements from several threads run one after another. Notices are discarded.
class SqlSession {
 public:
  explicit SqlSession(const std::string& url);
  ~SqlSession();
  SqlSession(SqlSession&&) noexcept;
  SqlSession& operator=(SqlSession&&) noexcept;

  // Runs a script (one or more statements, simple query protocol, as the migration runner does).
  // Returns the server's error text, empty on success.
  std::string try_exec(std::string_view script);
  // The first column of each row, NULL as an empty optional; throws with the server's message.
  std::vector<std::optional<std::string>> column(const std::string& statement);
  // Every column of each row; throws with the server's message.
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& statement);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `task` to completion on a new io_context driven by `threads` threads and returns its value.
// Anything the task created on that context (a pool) must be gone when it returns.
// Waits `d` on the calling task's executor.
boost::asio::awaitable<void> async_sleep(std::chrono::steady_clock::duration d);

template <class T>
T run(boost::asio::awaitable<T> task, int threads = 1) {
  boost::asio::io_context ctx(threads);
  std::optional<T> value;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) {
      error = e;
    } else {
      value.emplace(std::move(v));
    }
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : extra) t.join();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

// Keeps the messages one module logs (attach through ScopedLogCapture, which is safe while other
// threads log).
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    messages_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> messages_;
};

// Collects the messages that one target's logger writes at `level` (info) and above, for as long as
// it lives.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::string_view target, spdlog::level::level_enum level = spdlog::level::info);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  LogCapture* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<LogCapture> capture_;
};

}  // namespace quorindale::test
