/*
 * Exercises the HTTP client against a local FakeHttpServer and checks both ends: the result the
 * caller gets and the requests the server recorded. perform_blocking() returns a Result that holds
 * a response once an HTTP answer has arrived, even one with an error status, and an error when the
 * request is refused, fails or exceeds its limits. The last test makes a request through the
 * awaitable perform() instead.
 */
#include "http_client/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "support/fake_http_server.hpp"

using namespace quorindale;
using quorindale::test::FakeHttpServer;
using quorindale::test::FakeReply;

namespace {
http_client::Request call(std::string method, std::string url, std::string body = {}) {
  http_client::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}
}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  FakeHttpServer peer;
  peer.on("POST", "/hook", FakeReply{201, {{"X-Reply", "yes"}}, "created", {}});
  peer.on("PUT", "/thing", FakeReply::text("put"));
  peer.on("GET", "/thing", FakeReply::json("{\"a\":1}"));

  http_client::Request post;
  post.method = "POST";
  // The reply is registered for /hook alone; the query is not part of the match and is recorded
  // separately.
  post.url = peer.base_url() + "/hook?x=1";
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  post.body = std::string(100000, 'b');  // large enough that curl would otherwise ask to continue
  auto r = http_client::perform_blocking(post);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_FALSE(r->success() && r->status != 201);

  auto put = call("PUT", peer.base_url() + "/thing", "v");
  auto p = http_client::perform_blocking(put);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "put");

  auto g = http_client::perform_blocking(call("GET", peer.base_url() + "/thing"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "{\"a\":1}");
  EXPECT_EQ(g->http_version, 1);

  // The calls above block one after another, so the records are in that order and can be checked
  // by index.
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("expect"));
  EXPECT_EQ(seen[0].body.size(), 100000u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, "v");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_TRUE(seen[2].body.empty());
}

TEST(HttpClient, ErrorStatusesAreAnswersNotFailures) {
  FakeHttpServer peer;
  peer.on("POST", "/x", FakeReply::text("broken", 503));
  auto r = http_client::perform_blocking(call("POST", peer.base_url() + "/x", "{}"));
  // A Result that holds a value says only that an answer came; success() judges the status.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->body, "broken");
}

TEST(HttpClient, RedirectsAreNotFollowedUnlessAsked) {
  FakeHttpServer peer;
  peer.on("POST", "/from", FakeReply{302, {{"Location", "/to"}}, "", {}});
  peer.on("GET", "/from", FakeReply{302, {{"Location", "/to"}}, "", {}});
  peer.on("GET", "/to", FakeReply::text("landed"));
  auto r = http_client::perform_blocking(call("POST", peer.base_url() + "/from", "x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/to");
  // One recorded request shows that the client did not go on to fetch /to.
  EXPECT_EQ(peer.requests().size(), 1u);

  auto follow = call("GET", peer.base_url() + "/from");
  // Location is relative here, so the client has to resolve it against the peer's address before
  // the second GET.
  follow.follow_redirects = true;
  auto followed = http_client::perform_blocking(follow);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "landed");
}

TEST(HttpClient, FailuresAreErrors) {
  FakeHttpServer peer;
  peer.on("GET", "/slow", FakeReply{200, {}, "late", std::chrono::milliseconds(1500)});
  peer.on("GET", "/big", FakeReply::text(std::string(5000, 'x')));

  auto slow_call = call("GET", peer.base_url() + "/slow");
  // The reply is delayed by 1500 ms, so this deadline passes long before the answer.
  slow_call.timeout = std::chrono::milliseconds(200);
  auto slow = http_client::perform_blocking(slow_call);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Error::Kind::Timeout);

  auto big_call = call("GET", peer.base_url() + "/big");
  // The body is 5000 bytes and crosses this limit; the caller gets an error, not a shortened body.
  big_call.max_response_bytes = 1000;
  auto big = http_client::perform_blocking(big_call);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("larger than 1000"), std::string::npos);

  // Nothing listens on port 1 of the loopback address.
  auto refused = http_client::perform_blocking(call("GET", "http://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Io);

  // Only http and https: a user-given address cannot read local files or speak other protocols.
  EXPECT_FALSE(http_client::perform_blocking(call("GET", "file:///etc/passwd")));
  EXPECT_FALSE(http_client::perform_blocking(call("GET", "gopher://127.0.0.1:1/")));
  EXPECT_FALSE(http_client::perform_blocking(call("GET", "example")));  // no scheme guessing

  // A header value with a line break would smuggle headers of its own.
  auto injected = call("GET", peer.base_url() + "/big");
  injected.headers = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_FALSE(http_client::perform_blocking(injected));
  // A third entry would mean that the request with the broken header had been sent.
  EXPECT_EQ(peer.requests().size(), 2u);  // /slow and /big only
}

TEST(HttpClient, RunsOnTheBlockingPoolFromACoroutine) {
  FakeHttpServer peer;
  peer.on("GET", "/a", FakeReply::text("A"));
  boost::asio::io_context io;
  // Declared outside the coroutine because detached discards its outcome; the optional stays empty
  // if the coroutine never gets as far as storing one.
  std::optional<Result<http_client::Response>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto req = call("GET", peer.base_url() + "/a");
        auto r = co_await http_client::perform(std::move(req));
        got.emplace(std::move(r));
      },
      boost::asio::detached);
  io.run();
  // Tests two things: that the coroutine stored its outcome before io.run() returned, and that
  // this Result holds a response.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, "A");
}
