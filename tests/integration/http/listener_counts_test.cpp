// The listener's counts over real sockets: whatever a client's connections do (close before their
// first byte, send half a head or half an HTTP/2 preface, reset, time out, be answered), every place
// they took is given back once they have ended, so no address is locked out.
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/property.hpp"
#include "support/raw_h2.hpp"
#include "support/time_scale.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace listener_counts_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quorindale;
using quorindale::test::connect_from;

namespace {

constexpr auto kHeaderTimeout = 100ms;

// `serve` on 127.0.0.1:0 with its own io_context and short time-outs, with the counts' reader.
struct Listener {
  asio::io_context io;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> stop_channel{io, 1};
  std::promise<std::uint16_t> bound;
  std::function<http::ListenerCounts()> counts;
  std::future<Result<void>> done;
  std::thread thread;
  std::uint16_t port = 0;

  explicit Listener(std::size_t per_source) {
    http::Router api;
    api.get("/api/v1/health", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::json(200, R"({"status":"ok"})");
    });
    api.post("/api/v1/upload", [](http::Request& req) -> asio::awaitable<http::Response> {
      co_return http::json(200, std::to_string(req.body.size()));
    });
    http::ServerOptions o;
    o.header_timeout = kHeaderTimeout;
    o.body_timeout = kHeaderTimeout;
    o.idle_timeout = 2 * kHeaderTimeout;
    o.min_body_rate = 0;
    o.max_connections = 64;
    o.max_reading_per_source = per_source;
    o.threads = 2;
    o.on_counts = [this](std::function<http::ListenerCounts()> reader) { counts = std::move(reader); };
    o.on_listening = [this](const asio::ip::tcp::endpoint& ep) { bound.set_value(ep.port()); };
    auto listener = http::bind_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!listener) throw std::runtime_error("bind failed");
    done = asio::co_spawn(io, http::serve(std::move(*listener), std::move(api).into_app(), wait_stop(), std::move(o)),
                          asio::use_future);
    thread = std::thread([this] { io.run(); });
    auto port_future = bound.get_future();
    if (port_future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("server did not start");
    port = port_future.get();
  }
  asio::awaitable<void> wait_stop() { co_await stop_channel.async_receive(asio::as_tuple(asio::use_awaitable)); }
  ~Listener() {
    stop_channel.try_send(boost::system::error_code{});
    if (done.valid()) done.wait_for(30s);
    io.stop();
    thread.join();
  }
  // Waits (bounded: the server notices closes on its own threads) until nothing is held.
  bool all_given_back() {
    return test::eventually([&] { return counts() == http::ListenerCounts{}; }, test::scaled(5s));
  }
};

std::string describe(const http::ListenerCounts& c) {
  std::ostringstream out;
  out << "connections " << c.connections << ", reading " << c.reading << " from " << c.reading_sources
      << " sources, bodies " << c.bodies;
  return out.str();
}

void send_bytes(int fd, std::string_view bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Reads for at most `limit`, until `enough` holds for what has come or the server closes.
template <class Pred>
std::string read_for(int fd, std::chrono::milliseconds limit, Pred enough) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!enough(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Ends the connection with a TCP reset instead of a FIN.
void reset(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

int health_from(const char* source, std::uint16_t port) {
  try {
    return test::http_request_from(source, port, test::HttpCall{"GET", "/api/v1/health", {}, {}}).status;
  } catch (const std::exception&) {
    return 0;
  }
}

// --- The property: a client's events on a few connections of two addresses.

enum class Step { Open, Request, HalfHead, BodyStart, H2Opening, HalfPreface, H2Request, Close, Reset, Wait };

struct Event {
  Step step;
  int slot;
};

constexpr std::array<const char*, 2> kSources = {"127.0.21.1", "127.0.21.2"};
constexpr int kSlots = 4;

void showValue(const Event& e, std::ostream& os) {
  static constexpr const char* names[] = {"open",       "request",      "half head", "body start", "h2 opening",
                                          "half preface", "h2 request", "close",     "reset",      "wait"};
  os << names[static_cast<int>(e.step)] << "@" << e.slot;
}

struct Client {
  int fd = -1;
  bool h2 = false;
  std::uint32_t next_stream = 1;
};

void apply(const Event& e, std::array<Client, kSlots>& clients, std::uint16_t port) {
  namespace wire = quorindale::test::h2_wire;
  Client& c = clients[static_cast<std::size_t>(e.slot)];
  if (e.step == Step::Wait) {
    std::this_thread::sleep_for(2 * kHeaderTimeout + 50ms);  // past the header, body and idle time-outs
    return;
  }
  if (e.step == Step::Close || e.step == Step::Reset) {
    if (c.fd >= 0) e.step == Step::Close ? (void)::close(c.fd) : reset(c.fd);
    c = Client{};
    return;
  }
  if (c.fd < 0) {
    c = Client{};
    c.fd = connect_from(kSources[static_cast<std::size_t>(e.slot) % kSources.size()], port);
    RC_ASSERT(c.fd >= 0);
  }
  auto has_head = [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; };
  switch (e.step) {
    case Step::Request:
      send_bytes(c.fd, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
      read_for(c.fd, 300ms, has_head);
      break;
    case Step::HalfHead:
      send_bytes(c.fd, "GET /api/v1/health HTTP/1.1\r\nHo");
      break;
    case Step::BodyStart:
      send_bytes(c.fd, "POST /api/v1/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'b'));
      break;
    case Step::H2Opening:
    case Step::H2Request: {
      if (!c.h2) send_bytes(c.fd, wire::h2_opening());
      c.h2 = true;
      if (e.step == Step::H2Opening) break;
      send_bytes(c.fd, wire::h2_frame(wire::kHeaders, wire::kEndHeaders | wire::kEndStream, c.next_stream,
                                      wire::health_header_block()));
      c.next_stream += 2;
      // The answer's HEADERS follow the server's SETTINGS: a few frames' worth of bytes.
      read_for(c.fd, 300ms, [](const std::string& got) { return got.size() >= 60; });
      break;
    }
    case Step::HalfPreface:
      send_bytes(c.fd, wire::kPreface.substr(0, 10));
      break;
    default:
      break;
  }
}

}  // namespace

// Whatever the events of a client's connections, once they have all ended the listener holds no
// place in any count, and both addresses are served.
TEST(ListenerCounts, EveryCountReturnsToZeroOnceTheConnectionsHaveEnded) {
  auto params = rc::detail::configuration().testParams;
  params.maxSuccess = 40;
  params.maxSize = 12;
  auto property = [] {
    const auto step_gen = rc::gen::weightedElement<Step>({{3, Step::Open},
                                                          {3, Step::Request},
                                                          {2, Step::HalfHead},
                                                          {2, Step::BodyStart},
                                                          {1, Step::H2Opening},
                                                          {2, Step::HalfPreface},
                                                          {2, Step::H2Request},
                                                          {3, Step::Close},
                                                          {2, Step::Reset},
                                                          {1, Step::Wait}});
    // The slot is drawn from all of them whatever the size: inRange would scale its range with the
    // size, and the small sizes above would keep every event on the first client.
    const auto slot_gen = rc::gen::resize(100, rc::gen::inRange(0, kSlots));
    const auto events = *rc::gen::container<std::vector<Event>>(rc::gen::construct<Event>(step_gen, slot_gen));
    const bool reset_at_end = *rc::gen::arbitrary<bool>();
    constexpr std::size_t kPerSource = 3;
    Listener server(kPerSource);
    std::array<Client, kSlots> clients;
    for (const auto& e : events) {
      apply(e, clients, server.port);
      // The caps hold for the whole at every moment, not only at the end.
      const auto now = server.counts();
      RC_ASSERT(now.reading <= kPerSource * now.reading_sources);
      RC_ASSERT(now.reading_sources <= kSources.size());
    }
    for (auto& c : clients) {
      if (c.fd >= 0) reset_at_end ? reset(c.fd) : (void)::close(c.fd);
    }
    // The listen queue is first in, first out: once these are answered, every connection of the
    // events has been accepted.
    // With a header time-out of 100 ms, a test client that a loaded machine holds between its
    // connect and its send is answered 408; an address locked out stays refused.
    for (const char* source : kSources) {
      RC_ASSERT(test::eventually([&] { return health_from(source, server.port) == 200; }, test::scaled(10s)));
    }
    if (!server.all_given_back()) RC_FAIL("still held: " + describe(server.counts()));
  };
  quorindale::test::check_property("ListenerCounts/EveryCountReturnsToZeroOnceTheConnectionsHaveEnded", params, property);
}

// Connections from one address that end before the protocol is known, or are answered 408 by the
// header time-out, in numbers far past the address's cap: afterwards the address is served.
TEST(ListenerCounts, AnAddressIsServedAfterConnectionsThatEndedEarly) {
  struct Case {
    const char* what;
    int connections;
    std::string bytes;   // sent before the close
    bool await_end;      // the client waits for the server to end the connection by its time-out
    const char* answer;  // what the server's answer starts with
  };
  constexpr std::size_t kPerSource = 4;
  const Case cases[] = {
      {"connect and close", 4500, "", false, ""},
      {"partial HTTP/2 preface", 200, std::string(quorindale::test::h2_wire::kPreface.substr(0, 12)), false, ""},
      {"half a head answered 408", kPerSource + 1, "GET /api/v1/health HTTP/1.1\r\nHo", true, "HTTP/1.1 408 "},
      {"half a preface timed out", kPerSource + 1, "PRI * HTTP/2", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Listener server(kPerSource);
    for (int i = 0; i < c.connections; ++i) {
      int fd = connect_from("127.0.17.3", server.port);
      ASSERT_GE(fd, 0) << i;
      if (!c.bytes.empty()) send_bytes(fd, c.bytes);
      if (c.await_end) {
        auto got = read_for(fd, test::scaled(5s), [](const std::string&) { return false; });
        EXPECT_TRUE(got.starts_with(c.answer)) << got;
      }
      ::close(fd);
    }
    // The flood waits in the listen queue longer than its clients take to close: the address is
    // served once the server has caught up with it (it never is while places leak).
    EXPECT_TRUE(test::eventually([&] { return health_from("127.0.17.3", server.port) == 200; }, test::scaled(10s)));
    EXPECT_TRUE(server.all_given_back()) << describe(server.counts());
  }
}

}  // namespace listener_counts_test
