/*
 * Drives the router from request to reply without a socket: routes are registered on a Router,
 * into_handler() consumes it, and the resulting handler is awaited on a private io_context. Most
 * handlers answer with their own name and parameters, so the body shows which route was chosen and
 * what it was given. The last tests call the HTTP helpers directly and need neither a router nor
 * an event loop.
 */
#include "http/router.hpp"
#include "http/sse.hpp"
#include "http/static_files.hpp"
#include "http/trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace asio = boost::asio;
using namespace quorindale::http;

namespace {

// A handler that names its route and echoes the decoded parameters: "route|name=value|...".
Handler named(std::string route) {
  return [route](Request& req) -> asio::awaitable<Response> {
    std::string body = route;
    for (const auto& [k, v] : req.params) body += "|" + k + "=" + v;
    co_return quorindale::http::json(200, body);
  };
}

// Starts the handler on a fresh io_context and runs it to the end in the calling thread. The
// handler takes req by reference, so req has to outlive io.run(). An exception that left the
// handler would be rethrown by get().
Response run(const Handler& app, std::string method, std::string path) {
  asio::io_context io;
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  auto fut = asio::co_spawn(io, app(req), asio::use_future);
  io.run();
  return fut.get();
}

std::string allow_of(const Response& r) { return std::string(r.headers.get("allow").value_or("<none>")); }

// A slice of the API's shapes: literals beside parameters at the same position, differently named
// parameters at one position, and several methods on one path.
Handler api() {
  // Registration order is part of the fixture: the 405 test expects PUT before DELETE for
  // /servers/:id because they are added in that order here.
  Router r;
  r.get("/api/v1/servers", named("list"));
  r.get("/api/v1/servers/:id", named("get"));
  r.put("/api/v1/servers/:id", named("put"));
  r.del("/api/v1/servers/:id", named("delete"));
  r.get("/api/v1/servers/crowdsec-status", named("crowdsec-status"));
  r.get("/api/v1/servers/:id/logs/stream", named("logs"));
  r.post("/api/v1/admin/commands/bulk", named("bulk"));
  r.get("/api/v1/admin/commands/:id", named("command"));
  r.del("/api/v1/admin/commands/:id", named("command-delete"));
  r.get("/api/v1/alerts/rules/:id", named("rule"));
  r.get("/api/v1/alerts/rules/:id/channels", named("rule-channels"));
  r.post("/api/v1/alerts/rules/:rule_id/channels/:channel_id", named("link"));
  r.get("/api/v1/desktop/update/:target/:current_version", named("check"));
  r.get("/api/v1/desktop/update/download/:filename", named("download"));
  r.get("/api/v1/crowdsec/decisions", named("decisions"));
  r.post("/api/v1/crowdsec/decisions", named("add-decision"));
  r.del("/api/v1/crowdsec/decisions", named("clear-decisions"));
  r.get("/api/v1/crowdsec/decisions/map", named("map"));
  r.del("/api/v1/crowdsec/decisions/:id", named("delete-decision"));
  r.fallback([](Request& req) -> asio::awaitable<Response> { co_return quorindale::http::json(404, "fallback " + req.method); });
  return std::move(r).into_handler();
}

}  // namespace

// Some paths fit more than one pattern. /desktop/update/download/app.tar.gz also fits
// /:target/:current_version with target=download, so only the body tells that the literal won.
// Adding /extra leaves one segment too many for both patterns, and the fallback answers.
TEST(Router, MatchesLiteralsBeforeParametersWithBacktracking) {
  auto app = api();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/servers", 200, "list"},
      {"GET", "/api/v1/servers/crowdsec-status", 200, "crowdsec-status"},
      {"GET", "/api/v1/servers/abc", 200, "get|id=abc"},
      // The literal segment wins at its position whatever the method or the rest.
      {"GET", "/api/v1/desktop/update/download/app.tar.gz", 200, "download|filename=app.tar.gz"},
      {"GET", "/api/v1/desktop/update/linux/1.2.3", 200, "check|target=linux|current_version=1.2.3"},
      {"GET", "/api/v1/desktop/update/download/1.2.3/extra", 404, "fallback GET"},
      // Nothing below "crowdsec-status" has /logs/stream: back up and take it as :id.
      {"GET", "/api/v1/servers/crowdsec-status/logs/stream", 200, "logs|id=crowdsec-status"},
      {"GET", "/api/v1/alerts/rules/r1/channels", 200, "rule-channels|id=r1"},
      {"POST", "/api/v1/alerts/rules/r1/channels/c2", 200, "link|rule_id=r1|channel_id=c2"},
      {"DELETE", "/api/v1/crowdsec/decisions/42", 200, "delete-decision|id=42"},
      // A trailing slash or an empty segment is another path; so is a different letter case.
      {"GET", "/api/v1/servers/", 404, "fallback GET"},
      {"GET", "/api/v1/servers//logs/stream", 404, "fallback GET"},
      {"GET", "/API/v1/servers", 404, "fallback GET"},
      {"POST", "/api/v1/no-such-route", 404, "fallback POST"},
      {"GET", "", 404, "fallback GET"},
  };
  for (const auto& c : cases) {
    auto r = run(app, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

TEST(Router, DecodesParametersAfterMatchingTheRawPath) {
  auto app = api();
  // %2F inside a segment stays one segment and is decoded for the handler.
  auto r = run(app, "GET", "/api/v1/servers/a%2Fb%20c");
  // Decoding before matching would turn a%2Fb into two segments, and /servers/:id would no longer
  // fit.
  EXPECT_EQ(r.body, "get|id=a/b c");
  // An encoded literal does not match the literal: it is a parameter value.
  r = run(app, "GET", "/api/v1/servers/crowdsec%2Dstatus");
  // %2D is a hyphen, so the parameter ends up spelled like the literal; the "get" prefix proves
  // that the comparison used the undecoded text.
  EXPECT_EQ(r.body, "get|id=crowdsec-status");
  r = run(app, "GET", "/api/v1/desktop/update/download/x%ZZ%41");
  EXPECT_EQ(r.body, "download|filename=x%ZZA");
}

// A known path with a method it lacks gives 405, not the fallback. HEAD is listed directly after
// GET though api() registers no HEAD route, since GET handlers serve it too.
TEST(Router, WrongMethodGets405WithAllowInRegistrationOrder) {
  auto app = api();
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  const Case cases[] = {
      {"PATCH", "/api/v1/servers/x", "GET,HEAD,PUT,DELETE"},
      {"GET", "/api/v1/admin/commands/bulk", "POST"},  // never the GET of /admin/commands/:id
      {"PUT", "/api/v1/crowdsec/decisions", "GET,HEAD,POST,DELETE"},
      {"DELETE", "/api/v1/crowdsec/decisions/map", "GET,HEAD"},
      {"OPTIONS", "/api/v1/servers", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    auto r = run(app, c.method, c.path);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(allow_of(r), c.allow) << c.method << " " << c.path;
    EXPECT_TRUE(r.body.empty());
  }
}

// /a has only a GET handler, so HEAD borrows it and the reply still carries the GET body at this
// level; /b has its own HEAD handler, which takes precedence.
TEST(Router, HeadRunsGetHandlerUnlessRegisteredItself) {
  Router r;
  r.get("/a", named("get-a"));
  r.get("/b", named("get-b"));
  r.add("HEAD", "/b", named("head-b"));
  auto app = std::move(r).into_handler();
  EXPECT_EQ(run(app, "HEAD", "/a").body, "get-a");
  EXPECT_EQ(run(app, "HEAD", "/b").body, "head-b");
  auto wrong = run(app, "POST", "/b");
  EXPECT_EQ(allow_of(wrong), "GET,HEAD");
}

TEST(Router, GroupLayerWrapsRoutesAndTheir405ButNotMergedOrFallback) {
  auto gate = [](Request& req, const Handler& next) -> asio::awaitable<Response> {
    // Returning before next is awaited keeps both the route's handler and its 405 reply from a
    // caller without the header.
    if (!req.header("authorization")) co_return empty(401);
    // The layer sees the decoded parameters of the matched route.
    Response r = co_await next(req);
    // Runs after the inner reply exists, so the header lands on a 405 as well as on a handler's
    // answer; "-" would mean that no id was bound.
    r.headers.add("x-layer", std::string(req.param("id").value_or("-")));
    co_return r;
  };
  Router user;
  user.get("/api/v1/servers/:id", named("server"));
  user.layer(gate);
  Router pub;
  pub.get("/api/v1/health", named("health"));
  Router all;
  all.merge(std::move(pub)).merge(std::move(user));
  all.fallback([](Request&) -> asio::awaitable<Response> { co_return empty(404); });
  auto app = std::move(all).into_handler();

  EXPECT_EQ(run(app, "GET", "/api/v1/health").status, 200);
  EXPECT_EQ(run(app, "GET", "/api/v1/servers/7").status, 401);
  EXPECT_EQ(run(app, "PATCH", "/api/v1/servers/7").status, 401);  // 405 only after the layer lets it in
  EXPECT_EQ(run(app, "GET", "/api/v1/nothing").status, 404);

  asio::io_context io;
  Request req;
  req.method = "PATCH";
  req.path = "/api/v1/servers/7";
  req.headers.add("Authorization", "Bearer x");
  auto fut = asio::co_spawn(io, app(req), asio::use_future);
  io.run();
  auto r = fut.get();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(allow_of(r), "GET,HEAD");
  // The value 7 shows that id was decoded although PATCH has no handler on this path.
  EXPECT_EQ(r.headers.get("x-layer").value_or(""), "7");
}

TEST(Router, ExceptionFromHandlerBecomes500) {
  Router r;
  r.get("/boom", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("kaboom");
    // Unreachable, but a co_ keyword is what makes the lambda a coroutine. The throw therefore
    // happens when the handler is awaited, not when it is called.
    co_return empty(200);
  });
  auto app = std::move(r).into_handler();
  // Had the exception escaped the app, fut.get() inside run() would have thrown instead of giving
  // a status.
  auto res = run(app, "GET", "/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
}

TEST(Router, ConflictingRegistrationsAreRefused) {
  Router r;
  r.get("/a/:id", named("x"));
  EXPECT_THROW(r.get("/a/:id", named("y")), std::logic_error);
  // The parameter name clashes even though the method differs. Different names at one position are
  // accepted when the paths differ further on, as with /rules/:id/channels and
  // /rules/:rule_id/channels/:channel_id in api().
  EXPECT_THROW(r.put("/a/:other", named("y")), std::logic_error);
  EXPECT_THROW(r.get("no-slash", named("y")), std::logic_error);
  r.put("/a/:id", named("put"));  // a second method on the same path is fine

  Router layered;
  layered.get("/a/:id/b", named("b"));
  // Passes straight through, so the merge below is refused for the layer's presence, not for what
  // it does.
  layered.layer([](Request& req, const Handler& next) { return next(req); });
  Router plain;
  plain.post("/a/:id/b", named("post-b"));
  EXPECT_THROW(plain.merge(std::move(layered)), std::logic_error);

  Router one, two;
  one.get("/p", named("g"));
  two.post("/p", named("p"));
  one.merge(std::move(two));
  auto app = std::move(one).into_handler();
  EXPECT_EQ(run(app, "POST", "/p").body, "p");
  EXPECT_EQ(allow_of(run(app, "PUT", "/p")), "GET,HEAD,POST");
}

TEST(HttpHelpers, RedactsOnlyTheTokenValue) {
  struct Case {
    const char* path;
    const char* query;
    const char* uri;
  };
  // Names are compared after percent-decoding (%65 is e) but written back as received. The whole
  // name must match, so tokens and xtoken keep their values. A bare token gains =[redacted], and
  // an empty value is masked as well.
  const Case cases[] = {
      {"/s", "", "/s"},
      {"/s", "token=abc", "/s?token=[redacted]"},
      {"/s", "a=1&token=abc&b=token", "/s?a=1&token=[redacted]&b=token"},
      {"/s", "tok%65n=abc", "/s?tok%65n=[redacted]"},
      {"/s", "token", "/s?token=[redacted]"},
      {"/s", "tokens=1&xtoken=2&token=&token=z", "/s?tokens=1&xtoken=2&token=[redacted]&token=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_uri(c.path, c.query), c.uri) << c.query;
}

TEST(HttpHelpers, HttpDatesAndPercentDecoding) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parse_http_date(form).value_or(-1), 784111777) << form;
  }
  EXPECT_FALSE(parse_http_date("yesterday").has_value());
  EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT trailing").has_value());
  // Malformed or cut-off escapes are copied unchanged.
  EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(content_type_for("/x/app.JS"), "text/javascript");
  EXPECT_EQ(content_type_for("index.html"), "text/html");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

// Each line of the payload needs a data: field of its own, because a line break ends the field;
// the blank line ends the event. An empty payload still yields one data: line.
TEST(HttpHelpers, ServerSentEventForm) {
  EXPECT_EQ(sse_event("hello"), "data: hello\n\n");
  EXPECT_EQ(sse_event("a\nb", "delta"), "event: delta\ndata: a\ndata: b\n\n");
  EXPECT_EQ(sse_event(""), "data: \n\n");
}
