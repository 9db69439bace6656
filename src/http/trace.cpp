#include "http/trace.hpp"

#include "http/log.hpp"

#include "core/text.hpp"

#include <chrono>
#include <memory>

namespace quorindale::http {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

long long millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string_view version_text(int version) {
  switch (version) {
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2.0";
    default: return "HTTP/1.1";
  }
}

std::string span(const Request& req) {
  // The method and the target are the client's bytes: escaped, they cannot break the line.
  const std::string uri = redacted_uri(req.path, req.query);
  return fmt::format("request{{method={} uri={} version={}}}", text::log_safe(req.method), text::log_safe(uri),
                     version_text(req.version));
}

}  // namespace

std::string redacted_uri(std::string_view path, std::string_view query) {
  std::string out(path);
  if (query.empty()) return out;
  out += '?';
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (!first) out += '&';
    first = false;
    if (percent_decode(pair.substr(0, eq)) == "token") {
      out.append(pair.substr(0, eq));
      out += "=[redacted]";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

Layer trace_layer() {
  return [](Request& req, const Handler& next) -> asio::awaitable<Response> {
    auto& log = detail::http_log();
    const auto start = Clock::now();
    const bool debug = log.should_log(spdlog::level::debug);
    if (debug) log.debug("{}: started processing request", span(req));
    std::string failure;
    Response res;
    try {
      res = co_await next(req);
    } catch (const std::exception& e) {
      failure = e.what();
      res = error(500, "Internal Server Error");
    }
    const auto latency = millis_since(start);
    if (failure.empty() && debug) {
      log.debug("{}: finished processing request latency={} ms status={}", span(req), latency, res.status);
    }
    if (!failure.empty() || res.status >= 500) {
      std::string classification =
          failure.empty() ? fmt::format("Status code: {} {}", res.status, reason_phrase(res.status)) : failure;
      log.error("{}: response failed classification={} latency={} ms", span(req), classification, latency);
    }
    if (debug) {
      if (res.stream) {
        auto s = span(req);
        auto previous = std::move(res.stream->on_end);
        res.stream->on_end = [s = std::move(s), previous = std::move(previous), begun = Clock::now()] {
          detail::http_log().debug("{}: end of stream stream_duration={} ms", s, millis_since(begun));
          if (previous) previous();
        };
      } else {
        log.debug("{}: end of stream stream_duration=0 ms", span(req));
      }
    }
    co_return res;
  };
}

}  // namespace quorindale::http
