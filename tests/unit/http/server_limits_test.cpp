// The listener's limits as plain values, the runtime loop's survival of a throwing task, and the
// API route table as the router sees it.
#include "app/routes.hpp"
#include "core/run_loop.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quorindale;

// The expected values fit a reserve of 64 descriptors or an eighth of the limit, whichever is
// larger: 100 - 64 = 36, but 1024 - 128 = 896. At 64 and below nothing would remain, so the cap
// stays at 1.
TEST(ServerLimits, ConnectionCapLeavesRoomBelowTheDescriptorLimit) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 1}, {64, 1}, {65, 1}, {100, 36}, {1024, 896}, {4096, 3584}, {1'048'576, 917'504},
  };
  for (auto [limit, cap] : cases) EXPECT_EQ(http::connection_cap(limit), cap) << limit;
}

TEST(ServerLimits, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit is lowered first so that there is something to raise. It may not exceed the
  // hard limit, hence the min for a hard limit below 256.
  rlimit low{std::min<rlim_t>(256, before.rlim_max), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = http::raise_descriptor_limit();
  ASSERT_TRUE(raised.has_value());
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(before.rlim_max));
}

// A pause of zero starts the series at 10 ms, then the pause doubles; 640 would become 1280 and is
// held at 1000.
TEST(ServerLimits, AcceptPauseGrowsFrom10msTo1s) {
  std::vector<long> seen;
  std::chrono::milliseconds pause{0};
  for (int i = 0; i < 10; ++i) {
    pause = http::next_accept_pause(pause);
    seen.push_back(static_cast<long>(pause.count()));
  }
  EXPECT_EQ(seen, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
}

TEST(ServerLimits, RuntimeLoopOutlivesAThrowingTask) {
  asio::io_context io;
  bool later_ran = false;
  asio::post(io, [] { throw std::length_error("field value too large"); });
  // Not derived from std::exception, so a catch for that type alone would let it end the thread
  // and with it the process.
  asio::post(io, [] { throw 42; });
  asio::post(io, [&] { later_ran = true; });
  std::thread runner([&] { run_io_context(io); });  // returns once the work is done
  // The join also orders the write to later_ran before the read below, which is why a plain bool
  // is enough.
  runner.join();
  EXPECT_TRUE(later_ran);
}

namespace {

// Every row of the table reached through a router built from it, with markers for handlers.
http::Response call(const http::Handler& app, std::string method, std::string path) {
  asio::io_context io;
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  auto fut = asio::co_spawn(io, app(req), asio::use_future);
  io.run();
  return fut.get();
}

// Turns a pattern into a request path: /api/v1/servers/:id/logs/stream becomes
// /api/v1/servers/p1/logs/stream. The inner loop stops at the slash, which the next turn copies.
std::string concrete(std::string_view pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':') {
      out += "p1";
      while (i < pattern.size() && pattern[i] != '/') ++i;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace

TEST(RouteTable, EveryRowIsReachableAndUnmatchedPathsFallBack) {
  http::Router r;
  std::map<std::string, std::vector<std::string>> methods_by_path;  // in registration order
  std::vector<std::string> order;
  for (const auto& row : api::route_table()) {
    std::string marker = std::string(row.method) + " " + std::string(row.path);
    r.add(row.method, row.path, [marker](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::json(200, marker);
    });
    auto& list = methods_by_path[std::string(row.path)];
    // The list is empty only when the path is first met, so this check must precede the append;
    // order then holds each path once.
    if (list.empty()) order.emplace_back(row.path);
    list.emplace_back(row.method);
    EXPECT_EQ(row.path.substr(0, 8), "/api/v1/") << row.path;
  }
  r.fallback([](http::Request& req) -> asio::awaitable<http::Response> { co_return http::json(404, "ui " + req.path); });
  http::Handler app = std::move(r).into_handler();
  for (const auto& row : api::route_table()) {
    // No literal elsewhere in the table shadows this row, and the UI never answers it.
    auto reply = call(app, std::string(row.method), concrete(row.path));
    EXPECT_EQ(reply.status, 200) << row.path;
    EXPECT_EQ(reply.body, std::string(row.method) + " " + std::string(row.path));
    // The added slash makes an empty last segment, which a parameter does not accept.
    auto slash = call(app, std::string(row.method), concrete(row.path) + "/");
    EXPECT_EQ(slash.status, 404) << row.path;
  }
  for (const auto& path : order) {
    // This relies on the table having no PATCH row; one would answer 200 for its path.
    auto wrong = call(app, "PATCH", concrete(path));
    EXPECT_EQ(wrong.status, 405) << path;
    EXPECT_EQ(wrong.headers.get("allow").value_or(""), http::allow_header(methods_by_path[path])) << path;
  }
  EXPECT_EQ(call(app, "GET", "/api/v1/no-such-route").body, "ui /api/v1/no-such-route");
  EXPECT_EQ(call(app, "POST", "/api/v1/servers/p1/no-such").body, "ui /api/v1/servers/p1/no-such");
}

TEST(RouteTable, MetricsBodyIsCheckedByKeyAndLimitedTo1MiB) {
  http::Router r;
  for (const auto& row : api::route_table()) {
    std::shared_ptr<const http::BodyRule> body;
    // An empty owner with a raw pointer gives a shared_ptr that neither counts nor deletes, so the
    // rule behind row.body() must outlive the app. A row without a rule passes null.
    if (row.body) body = std::shared_ptr<const http::BodyRule>(std::shared_ptr<void>(), &row.body());
    r.add(row.method, row.path, [](http::Request&) -> asio::awaitable<http::Response> { co_return http::empty(200); },
          body);
  }
  http::App app = std::move(r).into_app();
  const http::BodyRule* metrics = app.body_rule("POST", "/api/v1/metrics");
  ASSERT_NE(metrics, nullptr);
  EXPECT_EQ(metrics->limit, 1'048'576u);
  EXPECT_EQ(metrics->too_large().status, 400);
  EXPECT_EQ(metrics->too_large().body, "Invalid body: length limit exceeded");
  http::Request head;
  head.method = "POST";
  head.path = "/api/v1/metrics";
  ASSERT_TRUE(metrics->check);
  // The check gets a request with no body set and returns a reply to refuse it, or nothing to let
  // it go on.
  auto missing = metrics->check(head);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 401);
  EXPECT_EQ(missing->body, "Missing X-API-Key header");
  head.headers.add("X-API-Key", "k");
  EXPECT_FALSE(metrics->check(head).has_value());
  // Routes without a rule of their own take the server's default.
  EXPECT_EQ(app.body_rule("POST", "/api/v1/register"), nullptr);
  // Rules are found by method and path together, so the one for POST does not apply to GET.
  EXPECT_EQ(app.body_rule("GET", "/api/v1/metrics"), nullptr);
}
