// The listener alone for bench/health.sh and bench/h2_health.sh (QUORINDALE_BENCH_BINARY): the
// real listener and layers with the health route only, so its figures need no full server build.
// Takes the bench's config file and reads only its port.
#include "core/run_loop.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include <fstream>
#include <regex>
#include <thread>

namespace asio = boost::asio;
using namespace quorindale;

int main(int argc, char** argv) {
  std::ifstream in(argc > 1 ? argv[1] : "config.toml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::smatch m;
  std::regex_search(text, m, std::regex("port = ([0-9]+)"));
  spdlog::set_level(spdlog::level::warn);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(cores));
  auto work = asio::make_work_guard(io);
  http::Router r;
  r.get("/api/v1/health", [](http::Request&) -> asio::awaitable<http::Response> {
    static const std::string body = R"({"status":"ok","version":"0.1.250"})";
    co_return http::json(200, body);
  });
  http::HttpServerSettings s;
  s.host = "127.0.0.1";
  s.port = static_cast<std::uint16_t>(std::stoi(m[1]));
  s.ui_dir = "/nonexistent";
  asio::co_spawn(io, http::run_http_server(std::move(r), s), [&](std::exception_ptr, Result<void>) { io.stop(); });
  std::vector<std::thread> t;
  for (unsigned i = 1; i < cores; ++i) t.emplace_back([&] { run_io_context(io); });
  run_io_context(io);
  for (auto& x : t) x.join();
}
