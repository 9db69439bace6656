#pragma once
// Outbound HTTP: one small client used by every integration (webhooks, Pushover, APNs, ...).
// Each call is one request on a fresh handle, run on the blocking pool so the I/O threads never wait
// on the network. Every request has a time-out; redirects are not followed unless asked for; only
// http and https URLs are accepted.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace quorindale::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // From the start of the connection until the whole answer has been read.
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = false;
  // HTTP/2 only: over TLS negotiated by ALPN, over cleartext by prior knowledge.
  bool http2 = false;
  // An answer body larger than this fails the request instead of filling memory.
  std::size_t max_response_bytes = 16 * 1024 * 1024;
};

struct Response {
  int status = 0;
  int http_version = 1;  // 1 or 2
  Headers headers;       // names as the peer sent them
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool success() const { return status >= 200 && status < 300; }
};

// A failure to reach the peer or read its answer; an answer with any status is a Response.
// Time-outs fail with Error::Kind::Timeout.
Result<Response> perform_blocking(const Request& request);

// perform_blocking on the blocking pool.
boost::asio::awaitable<Result<Response>> perform(Request request);

}  // namespace quorindale::http_client
