// The listener end to end on loopback: static files, CORS, tracing, HTTP/2, graceful stop.
#include "http/server.hpp"
#include "app/logging.hpp"
#include "core/blocking.hpp"
#include "core/principal.hpp"
#include "http/sse.hpp"
#include "http/static_files.hpp"
#include "http/websocket.hpp"
#include "support/fake_http_server.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/raw_h2.hpp"
#include "db/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <rapidcheck.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace http_server_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorindale;
using quorindale::test::connect_from;
using quorindale::test::HttpCall;
using quorindale::test::http_get;
using quorindale::test::http_request;
using namespace quorindale::test::h2_wire;

namespace {

// The last lines written, formatted as the real sinks format them (colour off).
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line;
    return all;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(logging::format_event(msg, false));
    if (lines_.size() > 2000) lines_.pop_front();
  }
  void flush_() override {}

 private:
  std::deque<std::string> lines_;
};

// Both loggers of the HTTP layer also write into one sink the tests read.
std::shared_ptr<LineSink> log_sink() {
  static auto sink = [] {
    auto s = std::make_shared<LineSink>();
    for (const char* name : {"quorindale_server", "quorindale_server::http"}) {
      auto logger = logging::logger(name);
      logger->sinks().push_back(s);
      logger->set_level(spdlog::level::debug);
    }
    return s;
  }();
  return sink;
}

std::string logs() { return log_sink()->text(); }

bool logged(const std::string& text) { return logs().find(text) != std::string::npos; }

struct UiDir {
  fs::path root;
  UiDir() {
    char tmpl[] = "/tmp/quorindale-ui.XXXXXX";
    root = mkdtemp(tmpl);
    write("index.html", "<html>index</html>");
    write("app.js", "console.log(1)");
    fs::create_directory(root / "docs");
    write("docs/index.html", "<html>docs</html>");
    fs::create_directory(root / "empty");
    write("name with space.txt", "spaced");
  }
  ~UiDir() { fs::remove_all(root); }
  void write(const std::string& rel, const std::string& content) const {
    std::ofstream(root / rel, std::ios::binary) << content;
  }
};

// The server on 127.0.0.1:0 with its own io_context, stopped through a channel or a signal.
struct Server {
  asio::io_context io;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> stop_channel{io, 1};
  std::vector<std::thread> threads;
  std::promise<std::uint16_t> bound;
  std::future<Result<void>> done;
  std::uint16_t port = 0;

  explicit Server(http::Router api, http::HttpServerSettings settings, bool use_signals = false) {
    log_sink();
    settings.port = 0;
    settings.options.on_listening = [this](const asio::ip::tcp::endpoint& ep) { bound.set_value(ep.port()); };
    asio::awaitable<void> trigger = use_signals ? http::shutdown_signal() : wait_stop();
    done = asio::co_spawn(io, http::run_http_server(std::move(api), std::move(settings), std::move(trigger)),
                          asio::use_future);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    auto f = bound.get_future();
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("server did not start");
    port = f.get();
  }
  asio::awaitable<void> wait_stop() { co_await stop_channel.async_receive(asio::as_tuple(asio::use_awaitable)); }
  void stop() { stop_channel.try_send(boost::system::error_code{}); }
  // Waits for run_http_server to return.
  bool finished(std::chrono::milliseconds limit) { return done.wait_for(limit) == std::future_status::ready; }
  ~Server() {
    stop();
    if (done.valid() && finished(30s)) done.get();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

http::Router sample_api() {
  http::Router r;
  r.get("/api/v1/health", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::json(200, R"({"status":"ok","version":"0.1.250"})");
  });
  r.post("/api/v1/echo", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::json(200, req.body);
  });
  auto upload = std::make_shared<http::BodyRule>();
  upload->limit = 4 * 1024 * 1024;
  r.post("/api/v1/upload", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::json(200, std::to_string(req.body.size()));
  }, upload);
  // A small limit with its own texts and a check of the head, as the agent routes have.
  auto limited = std::make_shared<http::BodyRule>();
  limited->limit = 16;
  limited->too_large_status = 400;
  limited->too_large_text = "Invalid body: length limit exceeded";
  limited->read_error_prefix = "Invalid body: ";
  limited->check = [](const http::Request& head) -> std::optional<http::Response> {
    if (!head.header("x-key")) return http::error(401, "Missing key");
    return std::nullopt;
  };
  r.post("/api/v1/limited", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::json(200, req.body);
  }, limited);
  // A finite body of unknown length: sent chunked.
  r.get("/api/v1/chunks", [](http::Request&) -> asio::awaitable<http::Response> {
    auto left = std::make_shared<int>(3);
    co_return http::event_stream([left]() -> asio::awaitable<http::BodyChunk> {
      if ((*left)-- == 0) co_return std::nullopt;
      co_return http::sse_event(std::to_string(*left));
    });
  });
  r.get("/api/v1/fail", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::error(500, "Database error");
  });
  r.get("/api/v1/missing", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::error(404, "Server not found");
  });
  return r;
}

http::HttpServerSettings settings_for(const UiDir& ui, std::vector<std::string> origins = {}) {
  http::HttpServerSettings s;
  s.host = "127.0.0.1";
  s.ui_dir = ui.root.string();
  s.cors_origins = std::move(origins);
  return s;
}

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A minimal prior-knowledge HTTP/2 client over a blocking socket: submits every request at once on
// one connection and collects the answers by stream.
struct H2Request {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  H2Request(std::string m, std::string p, std::string b, std::vector<std::pair<std::string, std::string>> h = {})
      : method(std::move(m)), path(std::move(p)), body(std::move(b)), headers(std::move(h)) {}
};
struct H2Reply {
  int status = 0;
  std::string body;
  bool done = false;
};
struct H2Client {
  std::optional<std::uint32_t> goaway;  // error code of the server's GOAWAY
  std::vector<H2Reply> replies;
  std::map<int32_t, std::size_t> index;
  std::vector<std::string> bodies;
  std::vector<std::size_t> sent;
};

// `goaway`, when given, receives the error code of a GOAWAY from the server.
std::vector<H2Reply> h2_exchange(std::uint16_t port, const std::vector<H2Request>& requests,
                                 std::optional<std::uint32_t>* goaway = nullptr) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  // Reads wake up now and then, so the deadline below holds even when the server goes quiet.
  timeval wake{0, 200000};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  H2Client client;
  client.replies.resize(requests.size());
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) -> int {
        auto* c = static_cast<H2Client*>(user);
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
          c->replies[c->index[frame->hd.stream_id]].status =
              std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) -> int {
        auto* c = static_cast<H2Client*>(user);
        c->replies[c->index[id]].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t, void* user) -> int {
    auto* c = static_cast<H2Client*>(user);
    c->replies[c->index[id]].done = true;
    return 0;
  });
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goaway = frame->goaway.error_code;
    return 0;
  });
  nghttp2_option* option;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_send_header_block_length(option, 4 << 20);  // header blocks an attacker would send
  nghttp2_session* session;
  nghttp2_session_client_new2(&session, cbs, &client, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  client.bodies.resize(requests.size());
  client.sent.resize(requests.size());
  std::string authority = "127.0.0.1:" + std::to_string(port);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{(uint8_t*)n, (uint8_t*)v.data(), std::strlen(n), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::string scheme = "http";
    std::vector<nghttp2_nv> hdrs = {nv(":method", r.method), nv(":path", r.path), nv(":scheme", scheme),
                                    nv(":authority", authority)};
    for (const auto& [k, v] : r.headers) {
      hdrs.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    client.bodies[i] = r.body;
    nghttp2_data_provider provider{};
    provider.source.ptr = reinterpret_cast<void*>(i);
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* src, void* user) -> ssize_t {
      auto* c = static_cast<H2Client*>(user);
      auto k = reinterpret_cast<std::size_t>(src->ptr);
      std::size_t n = std::min(length, c->bodies[k].size() - c->sent[k]);
      std::memcpy(buf, c->bodies[k].data() + c->sent[k], n);
      c->sent[k] += n;
      if (c->sent[k] == c->bodies[k].size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    int32_t id = nghttp2_submit_request(session, nullptr, hdrs.data(), hdrs.size(), r.body.empty() ? nullptr : &provider,
                                        nullptr);
    client.index[id] = i;
  }
  auto all_done = [&] {
    return std::all_of(client.replies.begin(), client.replies.end(), [](const H2Reply& r) { return r.done; });
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[16384];
  while (!all_done() && std::chrono::steady_clock::now() < deadline) {
    const uint8_t* out;
    ssize_t n;
    boost::system::error_code ec;
    // A server that ends the connection may stop reading first: what it sent is still read.
    while (!ec && (n = nghttp2_session_mem_send(session, &out)) > 0) asio::write(sock, asio::buffer(out, n), ec);
    ssize_t got = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) break;
    if (nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf), static_cast<std::size_t>(got)) < 0) break;
  }
  nghttp2_session_del(session);
  if (goaway) *goaway = client.goaway;
  return client.replies;
}

void expect_replies(const std::vector<H2Reply>& got, const std::vector<std::pair<int, std::string>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].status, want[i].first) << "stream " << i;
    EXPECT_EQ(got[i].body, want[i].second) << "stream " << i;
  }
}


}  // namespace

TEST(HttpServer, ServesUiFilesWithIndexFallback) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));

  auto index = http_get(server.port, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>index</html>");
  EXPECT_EQ(index.header("content-type").value_or(""), "text/html");
  EXPECT_TRUE(index.header("last-modified").has_value());
  EXPECT_FALSE(index.header("cache-control").has_value());

  auto js = http_get(server.port, "/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header("content-type").value_or(""), "text/javascript");
  EXPECT_EQ(http_get(server.port, "/name%20with%20space.txt").body, "spaced");
  EXPECT_EQ(http_get(server.port, "/docs/").body, "<html>docs</html>");

  // Unknown paths, under /api/ too, get the index content with 404; only GET and HEAD are served.
  for (const char* path : {"/servers/42", "/api/v1/no-such-route", "/empty/", "/api/v1/health/"}) {
    auto r = http_get(server.port, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "<html>index</html>") << path;
  }
  auto post = http_request(server.port, HttpCall{"POST", "/api/v1/no-such-route", {}, "x"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow").value_or(""), "GET,HEAD");
  EXPECT_TRUE(post.body.empty());

  auto head = http_request(server.port, HttpCall{"HEAD", "/app.js", {}, {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length").value_or(""), "14");
  EXPECT_TRUE(head.body.empty());

  auto redirect = http_get(server.port, "/docs?x=1");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("location").value_or(""), "/docs/?x=1");
  // "//docs/" would name the host "docs": the redirect keeps to one leading slash.
  for (const char* path : {"//docs", "///docs?x=1"}) {
    auto r = http_get(server.port, path);
    EXPECT_EQ(r.status, 307) << path;
    EXPECT_EQ(r.header("location").value_or(""), std::string(path).find('?') == std::string::npos ? "/docs/" : "/docs/?x=1")
        << path;
  }
}

TEST(HttpServer, StaticPathsNeverLeaveTheUiDirectory) {
  UiDir ui;
  // A file beside the UI directory that a traversal would reach.
  std::string secret_name = ui.root.filename().string() + "-secret.txt";
  fs::path secret = ui.root.parent_path() / secret_name;
  std::ofstream(secret) << "secret";
  Server server(sample_api(), settings_for(ui));
  for (std::string path : {"/../" + secret_name, "/%2e%2e/" + secret_name, "/%2E%2E%2F" + secret_name,
                           "/docs/../../" + secret_name, "/..%2f" + secret_name, "/docs/%2e%2e/%2e%2e/" + secret_name}) {
    asio::io_context io;
    // Sent raw, so no client normalises the dots away.
    test::HttpConnection conn(server.port);
    conn.send_raw("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = conn.read_reply();
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
  fs::remove(secret);
}

TEST(HttpServer, ConditionalGetAndMissingIndex) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  auto first = http_get(server.port, "/app.js");
  auto last_modified = first.header("last-modified").value_or("");
  ASSERT_FALSE(last_modified.empty());
  auto again = http_get(server.port, "/app.js", {{"If-Modified-Since", last_modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  auto old = http_get(server.port, "/app.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.body, "console.log(1)");

  fs::remove(ui.root / "index.html");
  auto none = http_get(server.port, "/nothing-here");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.body.empty());
}

TEST(HttpServer, LargeFilesStreamInFull) {
  UiDir ui;
  std::string big(65536 * 3 + 123, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  ui.write("big.bin", big);
  Server server(sample_api(), settings_for(ui));
  test::HttpConnection conn(server.port);
  for (int i = 0; i < 2; ++i) {  // twice on one kept-alive connection
    auto r = conn.request(HttpCall{"GET", "/big.bin", {}, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/octet-stream");
    EXPECT_EQ(r.body, big);
  }
}

TEST(HttpServer, CorsWithEmptyListAdmitsEveryOrigin) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  auto r = http_get(server.port, "/api/v1/health", {{"Origin", "https://anything.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "*");
  EXPECT_FALSE(r.header("access-control-allow-credentials").has_value());
  EXPECT_EQ(r.header("vary").value_or(""), "origin, access-control-request-method, access-control-request-headers");

  // Every OPTIONS request is a preflight answered by the layer, whatever the path.
  for (const char* path : {"/api/v1/health", "/api/v1/echo", "/nowhere"}) {
    auto pre = http_request(server.port, HttpCall{"OPTIONS", path,
                                                  {{"Origin", "https://a.example"},
                                                   {"Access-Control-Request-Method", "POST"}},
                                                  {}});
    EXPECT_EQ(pre.status, 200) << path;
    EXPECT_TRUE(pre.body.empty());
    EXPECT_EQ(pre.header("access-control-allow-origin").value_or(""), "*");
    EXPECT_EQ(pre.header("access-control-allow-methods").value_or(""), "*");
    EXPECT_EQ(pre.header("access-control-allow-headers").value_or(""), "*");
    EXPECT_FALSE(pre.header("access-control-max-age").has_value());
    EXPECT_FALSE(pre.header("access-control-expose-headers").has_value());
  }
}

TEST(HttpServer, CorsWithListedOriginsEchoesOnlyExactMatches) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui, {"https://app.example", "bad\x01origin"}));
  auto yes = http_get(server.port, "/api/v1/health", {{"Origin", "https://app.example"}});
  EXPECT_EQ(yes.header("access-control-allow-origin").value_or(""), "https://app.example");
  for (const char* other : {"https://app.example/", "https://other.example", "HTTPS://APP.EXAMPLE"}) {
    auto no = http_get(server.port, "/api/v1/health", {{"Origin", other}});
    EXPECT_EQ(no.status, 200);
    EXPECT_FALSE(no.header("access-control-allow-origin").has_value()) << other;
    EXPECT_TRUE(no.header("vary").has_value());
  }
  auto pre = http_request(server.port, HttpCall{"OPTIONS", "/api/v1/echo", {{"Origin", "https://evil.example"}}, {}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_FALSE(pre.header("access-control-allow-origin").has_value());
}

TEST(HttpServer, CorsOriginListFiltering) {
  EXPECT_EQ(http::cors_allowed_origins({"https://a", "tab\there", "", "ctl\x7f", "nl\nx", "\xc3\xa9"}),
            (std::vector<std::string>{"https://a", "tab\there", "", "\xc3\xa9"}));
  auto all_dropped = http::cors_settings({"bad\x02"});
  EXPECT_FALSE(all_dropped.any_origin);
  EXPECT_TRUE(all_dropped.origins.empty());
  EXPECT_TRUE(http::cors_settings({}).any_origin);
  EXPECT_TRUE(http::cors_settings({"https://a", "*"}).any_origin);
}

TEST(HttpServer, TracingRedactsTokenAndReportsFailures) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  http_get(server.port, "/api/v1/health?server=7&token=SECRET123&x=%74oken");
  http_get(server.port, "/api/v1/fail");
  http_get(server.port, "/api/v1/missing?tok%65n=ENCODED");
  auto all = logs();
  EXPECT_EQ(all.find("SECRET123"), std::string::npos) << all;
  EXPECT_EQ(all.find("ENCODED"), std::string::npos) << all;
  // The span comes before the target.
  EXPECT_NE(all.find("Z DEBUG request{method=GET uri=/api/v1/health?server=7&token=[redacted]&x=%74oken "
                     "version=HTTP/1.1}: quorindale_server::http: started processing request\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("}: quorindale_server::http: finished processing request latency="), std::string::npos);
  EXPECT_NE(all.find("status=200"), std::string::npos);
  EXPECT_NE(all.find("}: quorindale_server::http: end of stream stream_duration="), std::string::npos);
  EXPECT_NE(all.find("Z ERROR request{method=GET uri=/api/v1/fail version=HTTP/1.1}: quorindale_server::http: response "
                     "failed classification=Status code: 500 Internal Server Error latency="),
            std::string::npos)
      << all;
  // A 404 is no failure.
  EXPECT_EQ(all.find("uri=/api/v1/missing?tok%65n=[redacted] version=HTTP/1.1}: response failed"), std::string::npos);
}

TEST(HttpServer, KeepAlivePipeliningAndHead) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  test::HttpConnection conn(server.port);
  conn.send_raw(
      "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}"
      "HEAD /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = conn.read_reply();
  auto b = conn.read_reply();
  auto c = conn.read_reply(true);
  EXPECT_EQ(a.body, R"({"status":"ok","version":"0.1.250"})");
  EXPECT_EQ(a.header("content-type").value_or(""), "application/json");
  EXPECT_TRUE(a.header("date").has_value());
  EXPECT_EQ(b.body, "{\"a\":1}");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.header("content-length").value_or(""), "35");
  EXPECT_TRUE(c.body.empty());
  for (int i = 0; i < 2; ++i) {  // the connection stays usable after a chunked body
    auto chunks = conn.request(HttpCall{"GET", "/api/v1/chunks", {}, {}});
    EXPECT_EQ(chunks.header("transfer-encoding").value_or(""), "chunked");
    EXPECT_EQ(chunks.header("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(chunks.body, "data: 2\n\ndata: 1\n\ndata: 0\n\n");
  }
  auto wrong = conn.request(HttpCall{"POST", "/api/v1/health", {}, {}});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow").value_or(""), "GET,HEAD");
  // A large body with Expect: 100-continue (as curl sends) arrives whole.
  std::string body(3 * 1024 * 1024, 'b');
  auto echoed = conn.request(HttpCall{"POST", "/api/v1/upload", {{"Expect", "100-continue"}}, body});
  EXPECT_EQ(echoed.body, std::to_string(body.size()));
}

// What the tasks of each request work for, as the pool would see it, and what the tasks that
// requests started to outlive them work for once released.
struct PrincipalProbe {
  std::mutex mu;
  std::map<std::string, std::string> later;  // a held task's name → the principal it saw
  std::vector<std::shared_ptr<asio::steady_timer>> held;

  void release() {
    std::lock_guard lock(mu);
    for (auto& t : held) t->cancel();
    held.clear();
  }
  std::optional<std::string> seen(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = later.find(name);
    if (it == later.end()) return std::nullopt;
    return it->second;
  }
};

// GET /api/v1/principal answers the principal of its task; `x-become` makes the request work for
// that user first, and `x-later` starts a task to outlive the request, held until released.
http::Router principal_api(std::shared_ptr<PrincipalProbe> probe) {
  http::Router r;
  r.get("/api/v1/principal", [probe](http::Request& req) -> asio::awaitable<http::Response> {
    if (auto who = req.header("x-become")) {
      auto key = principal::user_key(*who);
      co_await principal::become(std::move(key));
    }
    auto ex = co_await asio::this_coro::executor;
    if (auto name = req.header("x-later")) {
      auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(probe->mu);
        probe->held.push_back(timer);
      }
      auto task = [](std::shared_ptr<PrincipalProbe> probe, std::shared_ptr<asio::steady_timer> timer,
                     std::string name) -> asio::awaitable<void> {
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        auto own = co_await asio::this_coro::executor;
        auto key = principal::key_of(own);
        std::lock_guard lock(probe->mu);
        probe->later[name] = key;
      };
      auto outliving = principal::outliving(ex);
      asio::co_spawn(outliving, task(probe, timer, std::string(*name)), asio::detached);
    }
    co_return http::json(200, principal::key_of(ex));
  });
  return r;
}

// Requests on one HTTP/1.1 connection, one after another or sent all at once, each working for a
// user or for its address: each request's tasks work for its own principal alone, never for one
// that came before it on the connection, and a task a request started keeps the request's
// principal after the connection has served others.
TEST(HttpServer, EachRequestOnAConnectionWorksForItsOwnPrincipal) {
  UiDir ui;
  auto probe = std::make_shared<PrincipalProbe>();
  Server server(principal_api(probe), settings_for(ui));
  const std::string address = principal::address_key("127.0.0.1");
  int named = 0;
  const bool ok = rc::check("each request works for its own principal", [&] {
    struct Step {
      int user;  // below 0: none, the request works for its address
      bool later;
    };
    const auto count = static_cast<std::size_t>(*rc::gen::inRange(1, 13));
    const auto steps = *rc::gen::container<std::vector<Step>>(
        count, rc::gen::construct<Step>(rc::gen::elementOf(std::vector<int>{-1, 0, 1, 2}), rc::gen::arbitrary<bool>()));
    const bool pipelined = *rc::gen::arbitrary<bool>();
    std::vector<std::pair<std::string, std::string>> held;  // name → principal it must keep
    std::vector<std::string> raw, wants;
    for (const auto& step : steps) {
      std::string head = "GET /api/v1/principal HTTP/1.1\r\nHost: x\r\n";
      std::string want = address;
      if (step.user >= 0) {
        head += "x-become: u" + std::to_string(step.user) + "\r\n";
        want = principal::user_key("u" + std::to_string(step.user));
      }
      if (step.later) {
        auto name = "t" + std::to_string(named++);
        head += "x-later: " + name + "\r\n";
        held.emplace_back(name, want);
      }
      raw.push_back(head + "\r\n");
      wants.push_back(want);
    }
    test::HttpConnection conn(server.port);
    std::string all;
    for (const auto& r : raw) all += r;
    if (pipelined) conn.send_raw(all);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (!pipelined) conn.send_raw(raw[i]);
      auto reply = conn.read_reply();
      RC_ASSERT(reply.status == 200);
      RC_ASSERT(reply.body == wants[i]);
    }
    probe->release();
    for (const auto& [name, want] : held) {
      RC_ASSERT(test::eventually([&] { return probe->seen(name).has_value(); }, test::scaled(5s)));
      RC_ASSERT(*probe->seen(name) == want);
    }
  });
  EXPECT_TRUE(ok);
}

TEST(HttpServer, OversizedBodyAndMalformedRequest) {
  UiDir ui;
  auto settings = settings_for(ui);
  settings.options.body_limit = 1000;
  Server server(sample_api(), settings);
  auto big = http_request(server.port, HttpCall{"POST", "/api/v1/echo", {}, std::string(1001, 'x')});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  test::HttpConnection conn(server.port);
  conn.send_raw("NONSENSE\r\n\r\n");
  EXPECT_EQ(conn.read_reply().status, 400);
  EXPECT_TRUE(conn.closed_by_peer());
  // The server goes on serving.
  EXPECT_EQ(http_get(server.port, "/api/v1/health").status, 200);
}

TEST(HttpServer, Http2PriorKnowledge) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  auto base = "http://127.0.0.1:" + std::to_string(server.port);
  auto out = run_command("curl -s -i --http2-prior-knowledge " + base + "/api/v1/health");
  EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
  EXPECT_NE(out.find("content-type: application/json"), std::string::npos) << out;
  EXPECT_NE(out.find("access-control-allow-origin: *"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"status":"ok","version":"0.1.250"})"), std::string::npos) << out;

  // Several streams at once on one connection: a streamed file, the static fallback, a POST body.
  std::string big(200000, 'z');
  ui.write("big.txt", big);
  auto replies = h2_exchange(server.port, {{"GET", "/big.txt", ""},
                                           {"GET", "/unknown", ""},
                                           {"POST", "/api/v1/echo", "{\"k\":1}"},
                                           {"HEAD", "/api/v1/health", ""}});
  expect_replies(replies, {{200, big}, {404, "<html>index</html>"}, {200, "{\"k\":1}"}, {200, ""}});
  out = run_command("curl -s --http2-prior-knowledge -d '{\"k\":\"v\"}' " + base + "/api/v1/echo");
  EXPECT_EQ(out, "{\"k\":\"v\"}");
  out = run_command("curl -s -I --http2-prior-knowledge " + base + "/api/v1/health");
  EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
  EXPECT_NE(out.find("content-length: 35"), std::string::npos) << out;
  EXPECT_TRUE(logged("version=HTTP/2.0"));
}

TEST(HttpServer, Http2TimeOutsCloseSilentConnectionsWithGoaway) {
  UiDir ui;
  const std::string settings = h2_frame(kSettings, 0, 0, "");
  const std::string request = h2_frame(kHeaders, kEndStream | kEndHeaders, 1, health_header_block());
  struct Case {
    const char* name;
    std::string sent;
    bool short_header_timeout;  // else the idle time-out is the short one
    bool answered;
  };
  const Case cases[] = {
      {"preface, then nothing", std::string(kPreface), true, false},
      {"preface and SETTINGS, no stream", std::string(kPreface) + settings, false, false},
      {"header block never ended", std::string(kPreface) + settings + h2_frame(kHeaders, kEndStream, 1, "\x82\x86"),
       true, false},
      {"idle after an answered request", std::string(kPreface) + settings + request, false, true},
  };
  for (const auto& c : cases) {
    auto s = settings_for(ui);
    // The other time-out is far away, so only the one under test can end the connection.
    s.options.header_timeout = c.short_header_timeout ? 300ms : 600s;
    s.options.idle_timeout = c.short_header_timeout ? 600s : 300ms;
    Server server(sample_api(), s);
    RawH2 raw(server.port);
    raw.send(c.sent);
    auto frames = raw.read_to_end();
    EXPECT_TRUE(raw.eof) << c.name;
    const H2Frame* goaway = find_frame(frames, kGoaway);
    ASSERT_NE(goaway, nullptr) << c.name;
    ASSERT_GE(goaway->payload.size(), 8u);
    EXPECT_EQ(be32(std::string_view(goaway->payload).substr(4)), NGHTTP2_NO_ERROR) << c.name;
    EXPECT_EQ(find_frame(frames, kHeaders, 1) != nullptr, c.answered) << c.name;
  }
}

TEST(HttpServer, Http2EventStreamOutlivesTheIdleTimeOut) {
  UiDir ui;
  http::Router api = sample_api();
  api.get("/api/v1/slow-events", [](http::Request&) -> asio::awaitable<http::Response> {
    auto left = std::make_shared<int>(6);
    co_return http::event_stream([left]() -> asio::awaitable<http::BodyChunk> {
      if ((*left)-- == 0) co_return std::nullopt;
      asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return http::sse_event(std::to_string(*left));
    });
  });
  auto s = settings_for(ui);
  s.options.header_timeout = 200ms;
  s.options.idle_timeout = 200ms;
  Server server(std::move(api), s);
  auto replies = h2_exchange(server.port, {{"GET", "/api/v1/slow-events", ""}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].done);
  EXPECT_EQ(replies[0].body, "data: 5\n\ndata: 4\n\ndata: 3\n\ndata: 2\n\ndata: 1\n\ndata: 0\n\n");
}

TEST(HttpServer, Http2AnswerLeavesInOneWrite) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  RawH2 raw(server.port);
  raw.send(std::string(kPreface) + h2_frame(kSettings, 0, 0, ""));
  for (std::uint32_t stream : {1u, 3u, 5u}) {
    // HPACK without state: every request block is the same.
    raw.send(h2_frame(kHeaders, kEndStream | kEndHeaders, stream, health_header_block()));
    // The read that brings the answer's HEADERS brings its whole body too: nothing of the answer
    // waits for an ACK of the part before it.
    std::vector<H2Frame> frames;
    while (!find_frame(frames, kHeaders, stream)) {
      frames.clear();
      ASSERT_TRUE(raw.read_once(frames)) << stream;
    }
    const H2Frame* data = find_frame(frames, kData, stream);
    ASSERT_NE(data, nullptr) << stream;
    EXPECT_TRUE(data->flags & kEndStream);
    EXPECT_EQ(data->payload, R"({"status":"ok","version":"0.1.250"})");
  }
}

// Streams opened and reset at once cost the client nothing: a burst of them is taken, and the
// connection still answers; a flood past the burst ends the connection with ENHANCE_YOUR_CALM.
TEST(HttpServer, Http2RapidResetFloodIsTold) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  const std::string block = health_header_block();
  auto opened_and_reset = [&](std::uint32_t first, std::uint32_t count) {
    std::string bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
      bytes += h2_frame(kHeaders, kEndStream | kEndHeaders, first + 2 * i, block) + rst_stream(first + 2 * i, kCancel);
    }
    return bytes;
  };
  {
    RawH2 raw(server.port);
    raw.send(std::string(kPreface) + h2_frame(kSettings, 0, 0, "") + opened_and_reset(1, 500) +
             h2_frame(kHeaders, kEndStream | kEndHeaders, 1001, block));
    auto frames = read_until(raw, [](const std::vector<H2Frame>& f) {
      return find_frame(f, kData, 1001) != nullptr || find_frame(f, kGoaway) != nullptr;
    });
    EXPECT_EQ(find_frame(frames, kGoaway), nullptr);
    EXPECT_NE(find_frame(frames, kData, 1001), nullptr);
  }
  RawH2 raw(server.port);
  raw.send(std::string(kPreface) + h2_frame(kSettings, 0, 0, "") + opened_and_reset(1, 1200));
  auto frames = raw.read_to_end();
  EXPECT_TRUE(raw.eof);
  const H2Frame* goaway = find_frame(frames, kGoaway);
  ASSERT_NE(goaway, nullptr);
  ASSERT_GE(goaway->payload.size(), 8u);
  EXPECT_EQ(be32(std::string_view(goaway->payload).substr(4)), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(http_get(server.port, "/api/v1/health").status, 200);
}

TEST(HttpServer, Http2OversizedHeaderBlocks) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  // Past 64 KiB of fields, each small: the stream is answered 431 and the connection goes on.
  auto pad = [](int fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < fields; ++i) out.emplace_back("x-pad-" + std::to_string(i), std::string(16000, 'a' + i % 26));
    return out;
  };
  std::optional<std::uint32_t> goaway;
  auto replies =
      h2_exchange(server.port, {{"GET", "/api/v1/health", "", pad(6)}, {"GET", "/api/v1/health", ""}}, &goaway);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 431);
  EXPECT_EQ(replies[0].body, "Request Header Fields Too Large");
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_FALSE(goaway.has_value()) << goaway.value_or(0);
  // About 1 MB of them spans more frames than a header block may take: the connection ends with
  // a GOAWAY that names the abuse, not with a bare close.
  replies = h2_exchange(server.port, {{"GET", "/api/v1/health", "", pad(64)}}, &goaway);
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(*goaway, NGHTTP2_ENHANCE_YOUR_CALM);
  // Just past the bound counts as well; just inside it is served.
  for (auto [size, status] : {std::pair{65536 - 200, 200}, std::pair{65536, 431}}) {
    auto r = h2_exchange(server.port, {{"GET", "/api/v1/health", "", {{"x-big", std::string(size - 32 - 5, 'b')}}}});
    EXPECT_EQ(r[0].status, status) << size;
  }
  // One field of 1 MB is past what the header compression takes at all: the connection ends with
  // a GOAWAY that names the fault, not with a bare close.
  replies = h2_exchange(server.port, {{"GET", "/api/v1/health", "", {{"x-huge", std::string(1 << 20, 'h')}}}}, &goaway);
  ASSERT_TRUE(goaway.has_value());
  EXPECT_NE(*goaway, NGHTTP2_NO_ERROR);
  EXPECT_EQ(http_get(server.port, "/api/v1/health").status, 200);
}

TEST(HttpServer, GracefulStopLetsSlowRequestFinish) {
  UiDir ui;
  std::atomic<bool> in_handler{false};
  http::Router api = sample_api();
  api.get("/api/v1/slow", [&](http::Request&) -> asio::awaitable<http::Response> {
    in_handler = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 800ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return http::json(200, "\"slow done\"");
  });
  Server server(std::move(api), settings_for(ui), /*use_signals=*/true);
  test::HttpConnection idle(server.port);  // an idle keep-alive connection must not hold the stop
  auto slow = std::async(std::launch::async, [&] { return http_get(server.port, "/api/v1/slow"); });
  while (!in_handler) std::this_thread::sleep_for(5ms);
  ::kill(::getpid(), SIGTERM);
  auto reply = slow.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "\"slow done\"");
  EXPECT_EQ(reply.header("connection").value_or(""), "close");
  ASSERT_TRUE(server.finished(10s));
  EXPECT_TRUE(server.done.get().has_value());
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_THROW(http_get(server.port, "/api/v1/health"), std::exception);  // the listener is gone
  auto all = logs();
  auto received = all.rfind("Received SIGTERM, shutting down...");
  auto stopped = all.rfind(" INFO quorindale_server: Server stopped");
  EXPECT_NE(received, std::string::npos) << all;
  EXPECT_NE(stopped, std::string::npos) << all;
  EXPECT_LT(received, stopped);
}

TEST(HttpServer, StopClosesEventStreamsAndBoundsTheDrain) {
  UiDir ui;
  http::Router api = sample_api();
  std::atomic<int> chunks_asked{0};
  // An endless event stream, and a handler that outlives the drain limit.
  api.get("/api/v1/events", [&](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::event_stream([&]() -> asio::awaitable<http::BodyChunk> {
      ++chunks_asked;
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return http::sse_event("tick");
    });
  });
  api.get("/api/v1/stuck", [](http::Request&) -> asio::awaitable<http::Response> {
    asio::steady_timer t(co_await asio::this_coro::executor, 60s);
    co_await t.async_wait(asio::use_awaitable);
    co_return http::empty(200);
  });
  auto settings = settings_for(ui);
  settings.options.drain_limit = 500ms;
  Server server(std::move(api), settings);
  auto events = std::async(std::launch::async, [&] {
    return run_command("curl -s -N --max-time 20 http://127.0.0.1:" + std::to_string(server.port) + "/api/v1/events");
  });
  auto stuck = std::async(std::launch::async, [&] {
    try {
      return http_get(server.port, "/api/v1/stuck").status;
    } catch (const std::exception&) {
      return -1;
    }
  });
  // The second chunk is asked for once the first has been written to curl.
  while (chunks_asked < 2) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  auto begun = std::chrono::steady_clock::now();
  server.stop();
  ASSERT_TRUE(server.finished(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_NE(events.get().find("data: tick"), std::string::npos);
  EXPECT_EQ(stuck.get(), -1);  // closed without an answer once the drain limit passed
}

// Blocking work still running when the server stops completes into a connection's context: a
// request's, and a task's that the handler left running (as the clone analysis does). The stop
// waits for both, so neither resumes on, nor posts into, a context already destroyed.
TEST(HttpServer, StopWaitsForBlockingWorkOwedToItsContexts) {
  UiDir ui;
  for (int round = 0; round < 20; ++round) {
    auto left_running = std::make_shared<std::atomic<int>>(0);
    auto finished_tasks = std::make_shared<std::atomic<int>>(0);
    http::Router api = sample_api();
    api.get("/api/v1/block", [round](http::Request&) -> asio::awaitable<http::Response> {
      co_await run_blocking([round] { std::this_thread::sleep_for(std::chrono::milliseconds(round % 7)); });
      co_return http::empty(200);
    });
    api.get("/api/v1/leave", [=](http::Request&) -> asio::awaitable<http::Response> {
      auto ex = co_await asio::this_coro::executor;
      ++*left_running;
      asio::co_spawn(
          ex,
          [=]() -> asio::awaitable<void> {
            co_await run_blocking([round] { std::this_thread::sleep_for(std::chrono::milliseconds(50 + round % 11)); });
            ++*finished_tasks;
          },
          asio::detached);
      co_return http::empty(202);
    });
    auto settings = settings_for(ui);
    settings.options.threads = 3;
    Server server(std::move(api), settings);
    std::vector<std::future<int>> calls;
    for (int i = 0; i < 6; ++i) {
      calls.push_back(std::async(std::launch::async, [&server, i] {
        try {
          return http_get(server.port, i % 2 ? "/api/v1/leave" : "/api/v1/block").status;
        } catch (const std::exception&) {
          return -1;  // arrived after the listener closed
        }
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    server.stop();
    ASSERT_TRUE(server.finished(15s)) << "round " << round;
    for (auto& c : calls) {
      int status = c.get();
      EXPECT_TRUE(status == 200 || status == 202 || status == -1) << status;
    }
    EXPECT_EQ(finished_tasks->load(), left_running->load()) << "round " << round;
  }
}

TEST(HttpServer, ListenerAddressesAndBindErrors) {
  EXPECT_TRUE(http::parse_ip_literal("0.0.0.0"));
  EXPECT_TRUE(http::parse_ip_literal("::1"));
  EXPECT_TRUE(http::parse_ip_literal("::"));
  for (const char* bad : {"localhost", "[::1]", "1.2.3", "1.2.3.4 ", "fe80::1%lo", ""}) {
    auto r = http::parse_ip_literal(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid IP address syntax");
  }
  EXPECT_EQ(http::endpoint_text({asio::ip::make_address("::"), 9000}), "[::]:9000");
  EXPECT_EQ(http::endpoint_text({asio::ip::make_address("0.0.0.0"), 0}), "0.0.0.0:0");

  log_sink();
  asio::io_context io;
  // A host name: the error comes back after "Serving UI from", before "Starting server on".
  http::HttpServerSettings s;
  s.host = "localhost";
  s.ui_dir = "/nonexistent-ui";
  auto fut = asio::co_spawn(io, http::run_http_server(http::Router{}, s, []() -> asio::awaitable<void> { co_return; }()),
                            asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid IP address syntax");
  EXPECT_TRUE(logged("Serving UI from: /nonexistent-ui"));
  EXPECT_FALSE(logged("Starting server on localhost"));

  // Port in use: the operating system's error, and no "Server stopped".
  auto taken = http::bind_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(taken);
  // SO_REUSEADDR does not let two listeners share a port.
  auto again = http::bind_listener(io.get_executor(), taken->local_endpoint());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("Address already in use (os error 98)"), std::string::npos);
}

TEST(HttpServer, UiDirectoryFromEnvironment) {
  ::unsetenv("QUORINDALE_UI_PATH");
  EXPECT_EQ(http::ui_directory(), "/usr/share/quorindale-server/ui");
  ::setenv("QUORINDALE_UI_PATH", "ui", 1);
  EXPECT_EQ(http::ui_directory(), "ui");
  ::setenv("QUORINDALE_UI_PATH", "bad\xff", 1);
  EXPECT_EQ(http::ui_directory(), "/usr/share/quorindale-server/ui");
  ::unsetenv("QUORINDALE_UI_PATH");
}

TEST(FakeHttpServer, AnswersScriptsAndRecordsRequests) {
  test::FakeHttpServer fake;
  fake.on("POST", "/v1/messages", test::FakeReply::json(R"({"ok":true})", 201));
  auto r = http_request(fake.port(), HttpCall{"POST", "/v1/messages?x=1", {{"X-Key", "k"}}, "hello"});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(http_get(fake.port(), "/other").status, 404);
  ASSERT_TRUE(fake.wait_for_requests(2));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].header("x-key").value_or(""), "k");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(fake.base_url(), "http://127.0.0.1:" + std::to_string(fake.port()));
}

TEST(HttpServer, WebSocketEchoAndRejections) {
  UiDir ui;
  http::Router api = sample_api();
  api.get("/api/v1/ws", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::websocket_accept(req, [](http::WebSocket& ws) -> asio::awaitable<void> {
      while (auto msg = co_await ws.receive()) {
        std::string reply = "echo: " + msg->data;
        if (!co_await ws.send_text(reply)) break;
      }
    });
  });
  Server server(std::move(api), settings_for(ui, {"https://app.example"}));

  test::WsClient client;
  ASSERT_FALSE(client.open(server.port, "/api/v1/ws", {{"Origin", "https://app.example"}}).has_value());
  client.send_text("hello");
  EXPECT_EQ(client.receive().value_or("<none>"), "echo: hello");
  client.send_text("again");
  EXPECT_EQ(client.receive().value_or("<none>"), "echo: again");
  client.close();

  // A plain GET is no upgrade: the handler's rejection, with the layers' headers.
  auto plain = http_get(server.port, "/api/v1/ws", {{"Origin", "https://app.example"}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  EXPECT_EQ(plain.header("access-control-allow-origin").value_or(""), "https://app.example");
}

TEST(HttpServer, WebSocketRejectionTable) {
  auto make = [](std::string method, std::vector<std::pair<std::string, std::string>> headers, int version = 11) {
    http::Request req;
    req.method = std::move(method);
    req.version = version;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return req;
  };
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}, {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  EXPECT_FALSE(http::websocket_rejection(make("GET", good)).has_value());
  struct Case {
    http::Request req;
    int status;
    const char* text;
  };
  auto without = [&](const char* name) {
    auto h = good;
    std::erase_if(h, [&](const auto& p) { return p.first == name; });
    return h;
  };
  auto with = [&](const char* name, const char* value) {
    auto h = without(name);
    h.emplace_back(name, value);
    return h;
  };
  const Case cases[] = {
      {make("POST", good), 405, "Request method must be `GET`"},
      {make("GET", with("Connection", "keep-alive")), 400, "Connection header did not include 'upgrade'"},
      {make("GET", with("Upgrade", "h2c")), 400, "`Upgrade` header did not include 'websocket'"},
      {make("GET", with("Sec-WebSocket-Version", "8")), 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {make("GET", without("Sec-WebSocket-Key")), 400, "`Sec-WebSocket-Key` header missing"},
      {make("GET", good, 20), 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    auto r = http::websocket_rejection(c.req);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.text);
    EXPECT_EQ(r->headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  }
}

TEST(HttpServer, StopClosesWebSockets) {
  UiDir ui;
  http::Router api = sample_api();
  // A session that never ends by itself.
  api.get("/api/v1/ws", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::websocket_accept(req, [](http::WebSocket& ws) -> asio::awaitable<void> {
      co_await ws.send_text("hi");
      while (co_await ws.receive()) {
      }
    });
  });
  Server server(std::move(api), settings_for(ui));
  test::WsClient client;
  ASSERT_FALSE(client.open(server.port, "/api/v1/ws").has_value());
  EXPECT_EQ(client.receive().value_or(""), "hi");
  auto begun = std::chrono::steady_clock::now();
  server.stop();
  ASSERT_TRUE(server.finished(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);  // not held for the 20 s drain limit
  EXPECT_FALSE(client.receive(5s).has_value());
}

// ---- hardening of the HTTP/1.1 road ---------------------------------------------------------

namespace {

std::string chunk(const std::string& data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// A raw request, its answer, and whether the server closed the connection after it.
struct RawOutcome {
  int status = 0;
  std::string body;
  bool closed = false;
};
RawOutcome raw_exchange(std::uint16_t port, const std::string& bytes) {
  test::HttpConnection conn(port);
  conn.send_raw(bytes);
  RawOutcome out;
  auto reply = conn.read_reply();
  out.status = reply.status;
  out.body = reply.body;
  out.closed = conn.closed_by_peer();
  return out;
}

}  // namespace

TEST(HttpServer, TrailersAreBoundedByTheHeaderLimit) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  const std::string head = "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("{}");
  // A small trailer is taken.
  auto fine = raw_exchange(server.port, head + "0\r\nx-sum: 1\r\n\r\n");
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "{}");
  // One field too large for any header, and many fields of a legal size past the header limit.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "x-f" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  for (const std::string& trailer : {"x-big: " + std::string(70000, 'v') + "\r\n", std::string(70000, 'n') + ": v\r\n",
                                     many}) {
    auto refused = raw_exchange(server.port, head + "0\r\n" + trailer + "\r\n");
    EXPECT_EQ(refused.status, 431);
    EXPECT_TRUE(refused.closed);
  }
  EXPECT_EQ(http_get(server.port, "/api/v1/health").status, 200);
}

TEST(HttpServer, RefusesFramingThatCouldSmuggleARequest) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  // Each body holds a whole second request: answered, it would be a smuggled one.
  const std::string smuggled = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string cases[] = {
      "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: deflate\r\n\r\n",
      "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
      "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /api/v1/echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      // Folded field lines (obs-fold), which another hop may join otherwise or not at all.
      "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer\r\n token\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\nHost:\r\n\tx\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\n Host: x\r\n\r\n",
  };
  for (const auto& request : cases) {
    auto out = raw_exchange(server.port, request + smuggled);
    EXPECT_EQ(out.status, 400) << request;
    EXPECT_TRUE(out.closed) << request;  // no second answer
  }
  // The folds again, each sent in two writes cut just before the blank that starts its folded line.
  for (const std::string& request : cases) {
    const auto fold = std::min(request.find("\n "), request.find("\n\t"));
    if (fold == std::string::npos) continue;
    test::HttpConnection conn(server.port);
    conn.send_raw(request.substr(0, fold + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn.send_raw(request.substr(fold + 1) + smuggled);
    EXPECT_EQ(conn.read_reply().status, 400) << request;
    EXPECT_TRUE(conn.closed_by_peer()) << request;
  }
  // What stays allowed: chunked as the last coding, and HTTP/1.0 without Host.
  auto chunked = raw_exchange(server.port, "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                               chunk("[1]") + "0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "[1]");
  EXPECT_EQ(raw_exchange(server.port, "GET /api/v1/health HTTP/1.0\r\n\r\n").status, 200);
}

TEST(HttpServer, RouteBodyRulesApplyWhileReading) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  const std::string limited = "POST /api/v1/limited HTTP/1.1\r\nHost: x\r\n";
  // A declared 64 MiB body is answered from the head; no body byte is sent at all.
  auto no_key = raw_exchange(server.port, limited + "Content-Length: 67108865\r\n\r\n");
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(no_key.body, "Missing key");
  EXPECT_TRUE(no_key.closed);
  auto too_long = raw_exchange(server.port, limited + "x-key: k\r\nContent-Length: 67108865\r\n\r\n");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, "Invalid body: length limit exceeded");
  EXPECT_TRUE(too_long.closed);
  // The server's default for routes without a rule of their own.
  auto default_rule = raw_exchange(server.port, "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n");
  EXPECT_EQ(default_rule.status, 413);
  EXPECT_EQ(default_rule.body, "Failed to buffer the request body: length limit exceeded");
  {
    // A chunked body is cut as soon as it passes the limit: the rest is never sent.
    test::HttpConnection conn(server.port);
    conn.send_raw(limited + "x-key: k\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(std::string(10, 'a')));
    conn.send_raw(chunk(std::string(10, 'b')));
    auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Invalid body: length limit exceeded");
    EXPECT_TRUE(conn.closed_by_peer());
  }
  auto malformed = raw_exchange(server.port, limited + "x-key: k\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body.rfind("Invalid body: ", 0), 0u) << malformed.body;
  EXPECT_GT(malformed.body.size(), std::string("Invalid body: ").size());
  // Exactly the limit is read; the answer to a refused head carries the layers' headers too.
  auto exact = http_request(server.port, HttpCall{"POST", "/api/v1/limited", {{"x-key", "k"}}, std::string(16, 'c')});
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, std::string(16, 'c'));
  auto refused = http_request(server.port, HttpCall{"POST", "/api/v1/limited", {}, "{}"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("access-control-allow-origin").value_or(""), "*");
  // The same rule over HTTP/2.
  expect_replies(h2_exchange(server.port, {{"POST", "/api/v1/limited", std::string(17, 'd'), {{"x-key", "k"}}}}), {{400, "Invalid body: length limit exceeded"}});
  expect_replies(h2_exchange(server.port, {{"POST", "/api/v1/limited", std::string(100000, 'd'), {}}}), {{401, "Missing key"}});
  expect_replies(h2_exchange(server.port, {{"POST", "/api/v1/limited", std::string(10, 'd'), {}}}), {{401, "Missing key"}});
  auto h2 = h2_exchange(server.port, {{"POST", "/api/v1/limited", std::string(17, 'd'), {{"x-key", "k"}}},
                                      {"POST", "/api/v1/limited", std::string(100000, 'd'), {}},
                                      {"POST", "/api/v1/limited", "0123456789abcdef", {{"x-key", "k"}}}});
  expect_replies(h2, {{400, "Invalid body: length limit exceeded"}, {401, "Missing key"}, {200, "0123456789abcdef"}});
}

namespace {

// GET /api/v1/ws: a WebSocket that sends back each message.
void add_echo_websocket(http::Router& api) {
  api.get("/api/v1/ws", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::websocket_accept(req, [](http::WebSocket& ws) -> asio::awaitable<void> {
      while (auto msg = co_await ws.receive()) {
        if (!co_await ws.send_text(msg->data)) break;
      }
    });
  });
}

}  // namespace

TEST(HttpServer, TimeOutsEndSlowAndIdleConnections) {
  UiDir ui;
  http::Router api = sample_api();
  add_echo_websocket(api);
  api.get("/api/v1/slow-events", [](http::Request&) -> asio::awaitable<http::Response> {
    auto left = std::make_shared<int>(4);
    co_return http::event_stream([left]() -> asio::awaitable<http::BodyChunk> {
      if ((*left)-- == 0) co_return std::nullopt;
      asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return http::sse_event("tick");
    });
  });
  auto settings = settings_for(ui);
  // Long enough that a loaded machine sends the test's next bytes in time, short enough to wait.
  settings.options.header_timeout = 1s;
  settings.options.body_timeout = 1s;
  settings.options.idle_timeout = 1s;
  Server server(std::move(api), settings);
  {
    test::HttpConnection silent(server.port);  // sends nothing: closed without an answer
    EXPECT_TRUE(silent.closed_by_peer());
  }
  {
    test::HttpConnection half(server.port);
    half.send_raw("GET /api/v1/health HTTP/1.1\r\nHo");
    EXPECT_EQ(half.read_reply().status, 408);
    EXPECT_TRUE(half.closed_by_peer());
  }
  {
    test::HttpConnection announced(server.port);
    announced.send_raw("POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"a\"");
    EXPECT_EQ(announced.read_reply().status, 408);
    EXPECT_TRUE(announced.closed_by_peer());
  }
  {
    test::HttpConnection idle(server.port);
    EXPECT_EQ(idle.request(HttpCall{"GET", "/api/v1/health", {}, {}}).status, 200);
    EXPECT_TRUE(idle.closed_by_peer());
  }
  // Streams outlive the time-outs once started.
  test::WsClient ws;
  ASSERT_FALSE(ws.open(server.port, "/api/v1/ws").has_value());
  std::this_thread::sleep_for(1500ms);
  ws.send_text("still here");
  EXPECT_EQ(ws.receive().value_or("<none>"), "still here");
  ws.close();
  auto events = http_get(server.port, "/api/v1/slow-events");
  EXPECT_EQ(events.body, "data: tick\n\ndata: tick\n\ndata: tick\n\ndata: tick\n\n");
}

TEST(HttpServer, ConnectionCapMakesNewConnectionsWait) {
  UiDir ui;
  auto settings = settings_for(ui);
  settings.options.max_connections = 2;
  Server server(sample_api(), settings);
  auto first = std::make_unique<test::HttpConnection>(server.port);
  test::HttpConnection second(server.port);
  EXPECT_EQ(first->request(HttpCall{"GET", "/api/v1/health", {}, {}}).status, 200);
  EXPECT_EQ(second.request(HttpCall{"GET", "/api/v1/health", {}, {}}).status, 200);
  test::HttpConnection third(server.port);  // queued by the kernel, not yet accepted
  third.send_raw("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THROW(third.read_reply(false, 300ms), std::runtime_error);
  first.reset();  // one slot frees: the waiting connection is served
  EXPECT_EQ(third.read_reply().status, 200);
}

TEST(HttpServer, AcceptedSocketsSendWithoutDelay) {
  UiDir ui;
  http::Router api = sample_api();
  // Reports the option as the server's own socket has it, over the taken-over connection.
  api.get("/api/v1/nodelay", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res = http::empty(101);
    res.upgrade = [](http::UpgradedConnection conn) -> asio::awaitable<void> {
      asio::ip::tcp::no_delay option;
      conn.socket->get_option(option);
      std::string text = std::string("HTTP/1.1 200 OK\r\ncontent-length: 1\r\nconnection: close\r\n\r\n") +
                         (option.value() ? "1" : "0");
      co_await asio::async_write(*conn.socket, asio::buffer(text), asio::use_awaitable);
    };
    co_return res;
  });
  Server server(std::move(api), settings_for(ui));
  EXPECT_EQ(http_get(server.port, "/api/v1/nodelay").body, "1");
}

TEST(HttpServer, HeadLimitCodingsAndChunkedLineEnds) {
  UiDir ui;
  Server server(sample_api(), settings_for(ui));
  // A GET head of exactly `size` bytes, padded by one header field.
  auto head_of_size = [](std::size_t size) {
    const std::string start = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nx-pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  const std::string post = "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"head of 64 KiB", head_of_size(64 * 1024), 200},
      {"head of 64 KiB and a byte", head_of_size(64 * 1024 + 1), 431},
      {"head of 80 KB", head_of_size(80 * 1000), 431},
      {"target past the limit", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"gzip under chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk("{}") + "0\r\n\r\n", 501},
      {"deflate in a second field", post + "Transfer-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                        chunk("{}") + "0\r\n\r\n", 501},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunk("{}") + "0\r\n\r\n", 400},
      {"bare LF after a chunk size", post + "Transfer-Encoding: chunked\r\n\r\n2\n{}\r\n0\r\n\r\n", 400},
      {"bare LF after chunk data", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\n0\r\n\r\n", 400},
      {"bare LF after the last chunk", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk("{}") + "0\n\n", 400},
      {"bare LF in a trailer", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk("{}") + "0\r\nx-t: 1\n\n", 400},
  };
  for (const auto& c : cases) {
    test::HttpConnection conn(server.port);
    conn.send_raw(c.request);
    // Far below the body time-out: a request the server waits on fails here.
    auto reply = conn.read_reply(false, 3s);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status != 200) EXPECT_TRUE(conn.closed_by_peer()) << c.what;
  }
}

TEST(HttpServer, NoAnswerNamesTheServer) {
  UiDir ui;
  http::Router api = sample_api();
  add_echo_websocket(api);
  Server server(std::move(api), settings_for(ui));
  auto plain = http_get(server.port, "/api/v1/health");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header_count("server"), 0u);
  test::HttpConnection conn(server.port);
  conn.send_raw("GET /api/v1/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto upgraded = conn.read_reply();
  EXPECT_EQ(upgraded.status, 101);
  EXPECT_EQ(upgraded.header("sec-websocket-accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(upgraded.header_count("server"), 0u);
  // The stream still works after the handshake it did not send itself.
  test::WsClient ws;
  ASSERT_FALSE(ws.open(server.port, "/api/v1/ws").has_value());
  ws.send_text("after");
  EXPECT_EQ(ws.receive().value_or("<none>"), "after");
  ws.close();
}

namespace {

// A client from a chosen loopback address that sends a request head announcing a body of 4 MB, then
// `piece` bytes of it every `interval` until the server answers, the body is sent or `stop` is set.
// What the server answered (empty for nothing), or "-1" when it could not connect.
std::string upload(const char* source, std::uint16_t port, std::chrono::milliseconds interval, std::size_t piece,
                   const std::atomic<bool>* stop = nullptr, std::size_t total = 4000000) {
  int fd = connect_from(source, port);
  if (fd < 0) return "-1";
  std::size_t left = total;
  std::string head = "POST /api/v1/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(left) + "\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  const std::string bytes(piece, 'b');
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up && !(stop && *stop)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(interval.count())) > 0) {
      char buf[4096];
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (got.find("\r\n\r\n") != std::string::npos) break;
      continue;
    }
    const std::size_t n = std::min(left, bytes.size());
    if (n > 0 && ::send(fd, bytes.data(), n, MSG_NOSIGNAL) < 0) break;
    left -= n;
  }
  ::close(fd);
  return got;
}

// The status of the upload's answer, 0 for none.
int slow_upload(const char* source, std::uint16_t port, std::chrono::milliseconds interval, std::size_t piece,
                std::size_t total = 4000000) {
  const std::string got = upload(source, port, interval, piece, nullptr, total);
  if (got == "-1") return -1;
  if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(got.c_str() + 9);
}

// Health from 127.0.0.1 every 50 ms for `span`: each must be answered 200 within 2 s. How many were.
int health_throughout(std::uint16_t port, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    test::HttpConnection conn(port);
    try {
      EXPECT_EQ(conn.request(HttpCall{"GET", "/api/v1/health", {}, {}}, 2s).status, 200);
      ++answered;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "health check " << answered << " unanswered: " << e.what();
    }
    std::this_thread::sleep_for(50ms);
  }
  return answered;
}

}  // namespace

TEST(HttpServer, SlowUploadsCannotCrowdOutOtherClients) {
  UiDir ui;
  auto settings = settings_for(ui);
  settings.options.max_connections = 16;
  settings.options.max_reading_per_source = 6;
  settings.options.min_body_rate = 1024;
  // Time limits a slow machine (a sanitizer build beside other tests) keeps: all twenty trickles
  // connect within the grace, and the last upload arrives within the body deadline.
  settings.options.min_body_rate_grace = 2s;
  settings.options.body_deadline = 6s;
  Server server(sample_api(), settings);

  // Trickles far below the minimum rate, from one address: more of them than the connection cap.
  std::vector<std::future<int>> trickles;
  for (int i = 0; i < 20; ++i) {
    trickles.push_back(std::async(std::launch::async, [&] { return slow_upload("127.0.0.2", server.port, 100ms, 1); }));
  }
  // Fast enough for the rate, but never done: the body deadline ends it.
  auto endless = std::async(std::launch::async, [&] { return slow_upload("127.0.0.3", server.port, 50ms, 4096); });

  // Another address is served all along.
  const auto until = std::chrono::steady_clock::now() + 2s;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    test::HttpConnection conn(server.port);
    EXPECT_EQ(conn.request(HttpCall{"GET", "/api/v1/health", {}, {}}, 2s).status, 200);
    ++answered;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(answered, 1);  // each within 2 s; how many fit depends on the machine

  int timed_out = 0, refused = 0;
  for (auto& t : trickles) {
    int status = t.get();
    EXPECT_TRUE(status == 408 || status == 429) << status;
    timed_out += status == 408;
    refused += status == 429;
  }
  // The address's cap was read from; the rest were turned away at once.
  EXPECT_GE(timed_out, 6);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(endless.get(), 408);
  // The address that was capped is served again once its uploads are gone (a body that a loaded
  // machine reads well within the deadline: 4 MB once took more than its 6 s).
  EXPECT_EQ(slow_upload("127.0.0.2", server.port, 10ms, 65536, 65536), 200);
}

TEST(HttpServer, RefusedConnectionsCloseAtOnceAndHoldNoSlot) {
  UiDir ui;
  auto settings = settings_for(ui);
  settings.options.max_connections = 16;
  settings.options.max_reading_per_source = 4;
  Server server(sample_api(), settings);

  // One address opens connections as fast as it can and holds every one without sending a byte:
  // four are read from (until the header time-out), every later one is refused.
  std::atomic<bool> stop{false};
  std::vector<int> held;
  std::thread flood([&] {
    while (!stop && held.size() < 400) {
      int fd = connect_from("127.0.0.2", server.port);
      if (fd >= 0) held.push_back(fd);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  // Each check must be answered within 2 s; the count only shows that checks ran (how many fit
  // depends on the machine's speed, slower under a sanitizer).
  EXPECT_GE(health_throughout(server.port, 2s), 1);
  stop = true;
  flood.join();

  // The refused ones were answered, then closed, without waiting for the client to go.
  int refused = 0;
  for (int fd : held) {
    std::string got;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (!got.empty()) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 429 ")) << got;
      ++refused;
    }
    ::close(fd);
  }
  EXPECT_GT(refused, 20) << held.size();
}

TEST(HttpServer, BodiesStillArrivingLeaveRoomForQuickRequests) {
  UiDir ui;
  auto settings = settings_for(ui);
  settings.options.max_connections = 16;  // bodies may hold 12 of them
  settings.options.max_reading_per_source = 64;
  settings.options.min_body_rate = 1024;
  // A grace a loaded machine can keep: the first body bytes of the last upload must arrive within it
  // (under ThreadSanitizer at a load of 40 on 8 cores, 2 s were once too short for them).
  settings.options.min_body_rate_grace = test::scaled(2s);
  Server server(sample_api(), settings);

  // Four addresses, six uploads each, all above the minimum rate and never done; each refused
  // upload starts again at once.
  std::atomic<bool> stop{false};
  std::vector<std::future<std::vector<std::string>>> uploaders;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 6; ++i) {
      uploaders.push_back(std::async(std::launch::async, [&, source] {
        std::vector<std::string> answers;
        while (!stop) answers.push_back(upload(source, server.port, 50ms, 4096, &stop));
        return answers;
      }));
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(health_throughout(server.port, 2500ms), 1);  // each within 2 s, as above
  stop = true;

  int unavailable = 0;
  for (auto& u : uploaders) {
    for (const auto& answer : u.get()) {
      if (!answer.starts_with("HTTP/1.1 503 ")) continue;
      ++unavailable;
      EXPECT_NE(answer.find("retry-after: 1\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << answer;
    }
  }
  EXPECT_GT(unavailable, 0);
  // Once the uploads are gone, a body is read again.
  EXPECT_EQ(slow_upload("127.0.0.2", server.port, 10ms, 4000000), 200);
}

namespace {

// A handler that holds its place for a while, counting how many run at once.
struct Gauge {
  std::mutex mutex;
  int running = 0;
  int most = 0;
};

http::Router waiting_api(std::shared_ptr<Gauge> gauge) {
  http::Router r;
  r.get("/api/v1/wait", [gauge](http::Request&) -> asio::awaitable<http::Response> {
    {
      std::lock_guard lock(gauge->mutex);
      gauge->most = std::max(gauge->most, ++gauge->running);
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(gauge->mutex);
      --gauge->running;
    }
    co_return http::json(200, "waited");
  });
  return r;
}

// A pool of its own, driven by a thread of its own, for routes that hold database connections.
struct TestPool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  db::Db db;
  std::string url = test::empty_database();
  explicit TestPool(std::uint32_t max_connections) {
    db::PoolOptions options;
    options.max_connections = max_connections;
    auto opened = asio::co_spawn(io, db::connect_database(url, options), asio::use_future).get();
    if (!opened) throw std::runtime_error("connect failed: " + opened.error().message);
    db = *opened;
  }
  ~TestPool() {
    // The pool's own work (a drain whose cancel request is still on the blocking pool) completes
    // into `io`: let it run out of work, and stop it only when something never ends.
    db.reset();
    work.reset();
    for (int i = 0; i < 1500 && !io.stopped(); ++i) std::this_thread::sleep_for(10ms);
    io.stop();
    thread.join();
  }
};

using test::eventually;

}  // namespace

// One connection may have 100 streams open and 8 handlers running: the 101st stream, sent before
// the client acknowledged the limit, is refused with REFUSED_STREAM, and the others are all
// answered, never more than 8 at a time.
TEST(HttpServer, Http2BoundsTheStreamsAndHandlersOfAConnection) {
  UiDir ui;
  auto gauge = std::make_shared<Gauge>();
  Server server(waiting_api(gauge), settings_for(ui));
  const std::string block = health_header_block("/api/v1/wait");
  for (bool acknowledged : {false}) {
    SCOPED_TRACE(acknowledged ? "after the client's ACK" : "before the client's ACK");
    RawH2 raw(server.port);
    raw.send(std::string(kPreface) + h2_frame(kSettings, 0, 0, ""));
    auto settings = read_until(raw, [](const std::vector<H2Frame>& f) { return find_frame(f, kSettings) != nullptr; });
    const H2Frame* advertised = find_frame(settings, kSettings);
    ASSERT_NE(advertised, nullptr);
    std::optional<std::uint32_t> max_streams;
    for (std::size_t at = 0; at + 6 <= advertised->payload.size(); at += 6) {
      const auto id = (static_cast<unsigned char>(advertised->payload[at]) << 8) |
                      static_cast<unsigned char>(advertised->payload[at + 1]);
      if (id == 3) max_streams = be32(std::string_view(advertised->payload).substr(at + 2));
    }
    EXPECT_EQ(max_streams, 100u);
    std::string burst = acknowledged ? h2_frame(kSettings, 1, 0, "") : "";
    for (std::uint32_t i = 0; i < 101; ++i) burst += h2_frame(kHeaders, kEndStream | kEndHeaders, 2 * i + 1, block);
    raw.send(burst);
    auto frames = read_until(raw, [](const std::vector<H2Frame>& f) {
      std::size_t ended = 0;
      for (const auto& x : f) ended += (x.type == kData && (x.flags & kEndStream)) || x.type == kRstStream;
      return ended == 101 || find_frame(f, kGoaway);
    });
    EXPECT_EQ(find_frame(frames, kGoaway), nullptr);
    const H2Frame* refused = find_frame(frames, kRstStream, 201);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(be32(refused->payload), kRefusedStream);
    EXPECT_EQ(count_frames(frames, kRstStream), 1u);
    EXPECT_EQ(count_frames(frames, kHeaders), 100u);
  }
  std::lock_guard lock(gauge->mutex);
  EXPECT_EQ(gauge->most, 8);
}

// Streams whose handlers hold or wait for database connections are reset, then their connection
// ends abruptly: the statements are cancelled on the server, the line for the pool is empty, and
// a request over HTTP/1.1 is answered at once by the small pool, long before the statements or an
// acquisition would have timed out.
TEST(HttpServer, Http2AbandonedStreamsGiveBackTheirDatabaseConnections) {
  // Two connections are the client's share (a quarter) of a pool of eight.
  TestPool pool(8);
  const std::string marker = "/* abandoned by an HTTP/2 client */";
  http::Router api;
  api.get("/api/v1/sleep", [db = pool.db, marker](http::Request&) -> asio::awaitable<http::Response> {
    auto r = co_await db::query(db, "SELECT pg_sleep(30) " + marker);
    co_return http::json(r ? 200 : 500, "slept");
  });
  api.get("/api/v1/one", [db = pool.db](http::Request&) -> asio::awaitable<http::Response> {
    auto r = co_await db::query(db, "SELECT 1");
    co_return http::json(r ? 200 : 500, r ? "1" : r.error().message);
  });
  UiDir ui;
  // An abandoned request is no failure: nothing of it may reach the log above debug (one error
  // line per reset stream let a client write the log full).
  test::ScopedLogCapture http_warnings("quorindale_server::http", spdlog::level::debug);
  test::ScopedLogCapture server_warnings("quorindale_server", spdlog::level::debug);
  Server server(std::move(api), settings_for(ui));
  for (auto* capture : {http_warnings.operator->(), server_warnings.operator->()}) {
    capture->set_level(spdlog::level::warn);
    capture->clear();  // the start-up lines
  }
  auto sleeping = [&] {
    return test::sql(pool.url, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                               "state = 'active' AND pid <> pg_backend_pid() AND query LIKE '%" + marker + "'")
        .at(0)
        .value_or("?");
  };
  {
    RawH2 raw(server.port);
    std::string opening = std::string(kPreface) + h2_frame(kSettings, 0, 0, "");
    for (std::uint32_t stream : {1u, 3u, 5u, 7u, 9u}) {
      opening += h2_frame(kHeaders, kEndStream | kEndHeaders, stream, health_header_block("/api/v1/sleep"));
    }
    raw.send(opening);
    // Two run their statements; three wait in line for the pool.
    ASSERT_TRUE(eventually([&] { return db::status(pool.db).waiting == 3 && sleeping() == "2"; }))
        << db::status(pool.db).waiting << " waiting, " << sleeping() << " sleeping, " << db::status(pool.db).open << " open";
    // One that runs and one that waits are reset: the waiting one leaves the line, the running
    // one's statement is cancelled and its slot goes to the next in line.
    raw.send(rst_stream(1, kCancel) + rst_stream(5, kCancel));
    EXPECT_TRUE(eventually([&] { return db::status(pool.db).waiting == 1 && sleeping() == "2"; }));
    // The connection ends without a word.
  }
  EXPECT_TRUE(eventually([&] { return db::status(pool.db).waiting == 0 && sleeping() == "0"; }));
  const auto started = std::chrono::steady_clock::now();
  auto one = http_get(server.port, "/api/v1/one");
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_EQ(http_warnings->messages(), std::vector<std::string>{});
  EXPECT_EQ(server_warnings->messages(), std::vector<std::string>{});
}

}  // namespace http_server_test

namespace http_server_test {

namespace {

// Handlers that count their starts and their ends, and hold their place until the gate opens.
struct Gate {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<bool> open{false};
};

http::Router gated_api(std::shared_ptr<Gate> gate) {
  http::Handler held = [gate](http::Request&) -> asio::awaitable<http::Response> {
    ++gate->started;
    struct Ended {
      Gate& g;
      ~Ended() { ++g.ended; }
    } ended{*gate};
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!gate->open) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);  // throws once the stream is abandoned
    }
    co_return http::json(200, "held");
  };
  http::Router r;
  r.get("/api/v1/held", held);
  r.post("/api/v1/held", held);
  r.get("/api/v1/quick", [](http::Request&) -> asio::awaitable<http::Response> { co_return http::json(200, "quick"); });
  return r;
}

}  // namespace

// A stream reset, or whose connection ends, before its handler starts never starts it: not when
// the reset comes in the same write as its request (with or without a body), nor while its body
// still arrives, nor while it waits for one of the connection's handler places, whose place then
// goes to the next stream. The quick stream sent after them shows that everything before it was
// read, and is served at once.
TEST(HttpServer, Http2StreamsAbandonedBeforeTheirHandlerNeverStartIt) {
  UiDir ui;
  auto gate = std::make_shared<Gate>();
  Server server(gated_api(gate), settings_for(ui));
  const std::string held = health_header_block("/api/v1/held");
  const std::string quick = health_header_block("/api/v1/quick");
  const std::string post = request_header_block("POST", "/api/v1/held", {{"content-length", "3"}});
  struct Case {
    const char* name;
    std::function<std::string(std::uint32_t)> abandoned;  // one abandoned stream's frames
  };
  const std::vector<Case> cases = {
      {"reset in the same write as its HEADERS",
       [&](std::uint32_t id) { return h2_frame(kHeaders, kEndStream | kEndHeaders, id, held) + rst_stream(id, kCancel); }},
      {"reset after its body, before its handler",
       [&](std::uint32_t id) {
         return h2_frame(kHeaders, kEndHeaders, id, post) + h2_frame(kData, kEndStream, id, "abc") +
                rst_stream(id, kCancel);
       }},
      {"reset while its body still arrives",
       [&](std::uint32_t id) {
         return h2_frame(kHeaders, kEndHeaders, id, post) + h2_frame(kData, 0, id, "ab") + rst_stream(id, kCancel);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2 raw(server.port);
    std::string burst = h2_opening();
    for (std::uint32_t i = 0; i < 40; ++i) burst += c.abandoned(2 * i + 1);
    burst += h2_frame(kHeaders, kEndStream | kEndHeaders, 81, quick);
    raw.send(burst);
    read_until(raw, [&](const std::vector<H2Frame>&) { return raw.statuses.contains(81); });
    EXPECT_EQ(raw.statuses[81], 200);
    EXPECT_EQ(gate->started, 0);
  }

  // Eight handlers hold every place of the connection; five streams wait for one and are reset.
  RawH2 raw(server.port);
  std::string burst = h2_opening();
  for (std::uint32_t id = 1; id <= 15; id += 2) burst += h2_frame(kHeaders, kEndStream | kEndHeaders, id, held);
  raw.send(burst);
  ASSERT_TRUE(eventually([&] { return gate->started == 8; }));
  burst.clear();
  for (std::uint32_t id = 17; id <= 25; id += 2) burst += h2_frame(kHeaders, kEndStream | kEndHeaders, id, held);
  for (std::uint32_t id = 17; id <= 25; id += 2) burst += rst_stream(id, kCancel);
  burst += h2_frame(kHeaders, kEndStream | kEndHeaders, 27, quick);
  raw.send(burst);
  // One running handler is reset: its place goes to the quick stream, not to the reset ones.
  raw.send(rst_stream(1, kCancel));
  read_until(raw, [&](const std::vector<H2Frame>&) { return raw.statuses.contains(27); });
  EXPECT_EQ(raw.statuses[27], 200);
  EXPECT_EQ(gate->started, 8);
  EXPECT_EQ(gate->ended, 1);

  // Five more: the first takes the quick stream's place, four wait; then the connection ends.
  // The eight running stop, the waiting never start.
  burst.clear();
  for (std::uint32_t id = 29; id <= 37; id += 2) burst += h2_frame(kHeaders, kEndStream | kEndHeaders, id, held);
  burst += h2_frame(kPing, 0, 0, "12345678");
  raw.send(burst);
  read_until(raw, [&](const std::vector<H2Frame>& f) { return find_frame(f, kPing) != nullptr; });
  ASSERT_TRUE(eventually([&] { return gate->started == 9; }));
  raw.reset();
  ASSERT_TRUE(eventually([&] { return gate->ended == 9; }));
  gate->open = true;
  // Nothing was left to start: a new connection's stream is the only one that runs.
  RawH2 next(server.port);
  next.send(h2_opening() + h2_frame(kHeaders, kEndStream | kEndHeaders, 1, held));
  read_until(next, [&](const std::vector<H2Frame>&) { return next.statuses.contains(1); });
  EXPECT_EQ(next.statuses[1], 200);
  EXPECT_EQ(gate->started, 10);
}

}  // namespace http_server_test

namespace http_server_test {

// A stream that waits for one of its connection's handler places waits no longer than any other
// wait of its request: by its deadline it is answered as overloaded (and logged so), while the
// eight that hold the places go on and are answered when they are done.
TEST(HttpServer, Http2StreamWaitingForAHandlerPlaceIsAnsweredByItsDeadline) {
  UiDir ui;
  auto gate = std::make_shared<Gate>();
  Server server(gated_api(gate), settings_for(ui));
  const std::string held = health_header_block("/api/v1/held");
  RawH2 raw(server.port);
  std::string burst = h2_opening();
  for (std::uint32_t id = 1; id <= 19; id += 2) burst += h2_frame(kHeaders, kEndStream | kEndHeaders, id, held);
  const auto sent = std::chrono::steady_clock::now();
  raw.send(burst);
  ASSERT_TRUE(eventually([&] { return gate->started == 8; }));
  // Nothing comes before the deadline, and a read gives up after 10 s of silence.
  std::this_thread::sleep_until(sent + principal::kRequestWaits - 1s);
  read_until(raw, [&](const std::vector<H2Frame>&) { return raw.statuses.contains(17) && raw.statuses.contains(19); });
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(raw.statuses[17], 503);
  EXPECT_EQ(raw.statuses[19], 503);
  EXPECT_GE(waited, principal::kRequestWaits - 500ms);
  EXPECT_LT(waited, principal::kRequestWaits + 2s);
  EXPECT_EQ(gate->started, 8);
  EXPECT_TRUE(logged("Status code: 503"));
  gate->open = true;
  read_until(raw, [&](const std::vector<H2Frame>&) { return raw.statuses.size() == 10; });
  for (std::uint32_t id = 1; id <= 15; id += 2) EXPECT_EQ(raw.statuses[id], 200) << id;
}

// An HTTP/1.1 client that leaves while its request waits (for the pool, or on its statement)
// takes the work with it, whether it closes its end or resets it: the statement is cancelled and
// its connection goes to the next in line, as a reset stream's does over HTTP/2. Requests sent
// ahead on a connection are no sign of leaving: both are answered.
TEST(HttpServer, Http1ClientsThatLeaveGiveBackTheirDatabaseConnections) {
  TestPool pool(8);  // two connections are one client's share
  const std::string marker = "/* abandoned by an HTTP/1.1 client */";
  http::Router api;
  api.get("/api/v1/sleep", [db = pool.db, marker](http::Request&) -> asio::awaitable<http::Response> {
    auto r = co_await db::query(db, "SELECT pg_sleep(30) " + marker);
    co_return http::json(r ? 200 : 500, "slept");
  });
  api.get("/api/v1/nap", [db = pool.db](http::Request&) -> asio::awaitable<http::Response> {
    auto r = co_await db::query(db, "SELECT pg_sleep(0.3)");
    co_return http::json(r ? 200 : 500, "napped");
  });
  UiDir ui;
  Server server(std::move(api), settings_for(ui));
  auto sleeping = [&] {
    return test::sql(pool.url, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                               "state = 'active' AND pid <> pg_backend_pid() AND query LIKE '%" + marker + "'")
        .at(0)
        .value_or("?");
  };
  const std::string request = "GET /api/v1/sleep HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::io_context io;
  auto client = [&] {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), server.port});
    asio::write(*s, asio::buffer(request));
    return s;
  };
  auto reset = [](asio::ip::tcp::socket& s) {
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  };
  auto waiting = [&] { return db::status(pool.db).waiting; };
  auto first = client();
  ASSERT_TRUE(eventually([&] { return sleeping() == "1"; })) << sleeping();
  auto second = client();
  ASSERT_TRUE(eventually([&] { return sleeping() == "2"; })) << sleeping();
  auto third = client();
  ASSERT_TRUE(eventually([&] { return waiting() == 1; })) << waiting();
  // The first closes its end: its statement ends and the waiting one runs in its place.
  first->shutdown(asio::ip::tcp::socket::shutdown_both);
  first->close();
  EXPECT_TRUE(eventually([&] { return waiting() == 0 && sleeping() == "2"; })) << waiting() << " waiting, " << sleeping();
  // One more waits; the second is reset: the waiting one runs in its place.
  auto fourth = client();
  ASSERT_TRUE(eventually([&] { return waiting() == 1; })) << waiting();
  reset(*second);
  EXPECT_TRUE(eventually([&] { return waiting() == 0 && sleeping() == "2"; })) << waiting() << " waiting, " << sleeping();
  reset(*fourth);
  EXPECT_TRUE(eventually([&] { return sleeping() == "1"; })) << sleeping();
  third->close();
  EXPECT_TRUE(eventually([&] { return sleeping() == "0" && db::status(pool.db).waiting == 0; })) << sleeping();
  test::HttpConnection ahead(server.port);
  ahead.send_raw("GET /api/v1/nap HTTP/1.1\r\nHost: x\r\n\r\nGET /api/v1/nap HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ahead.read_reply().status, 200);
  EXPECT_EQ(ahead.read_reply().status, 200);
}

}  // namespace http_server_test
