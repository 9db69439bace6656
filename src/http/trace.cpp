/*
 * Wraps a handler with logging: it notes the start, awaits the inner handler, turns an exception
 * into a 500 answer, and reports the outcome with its latency. The span naming the request is
 * built at most once and handed from event to event. For a streamed body it finally moves into the
 * stream's end callback, so the last event is written after the layer itself has returned.
 */
#include "http/trace.hpp"

#include "http/log.hpp"
#include "core/log.hpp"

#include "core/client_text.hpp"
#include "core/text.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>

namespace quorindale::http {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps durations right when the system time is changed. Fractions are cut, so
// 1.9 ms is logged as 1.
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

// Redaction runs before the text is bounded, so the cut is made on a target that no longer holds
// the token's value.
logging::Span span(const Request& req) {
  // The method and the target are the client's bytes: escaped, they cannot break the line, and cut,
  // they cannot make it long.
  return {"request",
          {{"method", text::bounded_for_log(req.method)},
           {"uri", text::bounded_for_log(redacted_uri(req.path, req.query))},
           {"version", std::string(version_text(req.version))}}};
}

void debug_in(const logging::Span& s, std::string_view message) {
  logging::log_in_span(detail::http_log(), spdlog::level::debug, s, message);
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
    // The name is decoded for the comparison, so "%74oken=abc" is caught too and written as
    // "%74oken=[redacted]". A bare "token" without "=" also gets the suffix. For example,
    // "a=1&token=s&b=2" becomes "a=1&token=[redacted]&b=2".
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
    // Read once, so that a level change during the request cannot leave `request_span` empty where
    // later steps dereference it.
    const bool debug = log.should_log(spdlog::level::debug);
    // Built only when some event of the request will be written.
    std::optional<logging::Span> request_span;
    if (debug) {
      request_span = span(req);
      debug_in(*request_span, "started processing request");
    }
    std::string failure;
    // A catch block may not contain co_await, so the exception is kept and the cancellation check
    // follows after the block.
    std::exception_ptr thrown;
    Response res;
    try {
      res = co_await next(req);
    } catch (const std::exception& e) {
      failure = e.what();
      thrown = std::current_exception();
      // The client gets a fixed text; the exception's own message goes only to the log.
      res = error(500, "Internal Server Error");
    }
    // A request its client abandoned ends by an exception at its next wait: no failed response, so
    // no error line; the connection's edge drops it.
    if (thrown) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(thrown);
    }
    const auto latency = millis_since(start);
    if (failure.empty() && debug) {
      debug_in(*request_span,
               fmt::format("finished processing request latency={} ms status={}", latency, res.status));
    }
    if (!failure.empty() || res.status >= 500) {
      std::string classification =
          failure.empty() ? fmt::format("Status code: {} {}", res.status, reason_phrase(res.status)) : failure;
      // Above debug level nothing has built the span yet, so a failure does it now.
      if (!request_span) request_span = span(req);
      logging::log_in_span(log, spdlog::level::err, *request_span,
                           fmt::format("response failed classification={} latency={} ms", classification, latency));
    }
    if (debug) {
      if (res.stream) {
        // A callback set by an inner layer is kept and called after the log line. The span is
        // moved away here, so nothing below may use it. `begun` is taken now, so the duration
        // covers the body alone and not the handler's latency.
        auto previous = std::move(res.stream->on_end);
        res.stream->on_end = [s = std::move(*request_span), previous = std::move(previous), begun = Clock::now()] {
          debug_in(s, fmt::format("end of stream stream_duration={} ms", millis_since(begun)));
          if (previous) previous();
        };
      } else {
        debug_in(*request_span, "end of stream stream_duration=0 ms");
      }
    }
    co_return res;
  };
}

}  // namespace quorindale::http
