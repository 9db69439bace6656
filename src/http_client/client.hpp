#pragma once
// Outbound HTTP: one small client used by every integration (webhooks, Pushover, APNs, ...).
// Each call is one request on a fresh handle, run on the blocking pool so the I/O threads never wait
// on the network. Every request has a time-out; redirects are not followed unless asked for; only
// http and https URLs are accepted.
#include <chrono>
#include <cstddef>
#include <functional>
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
  // Off only where a configured peer asks for it (its certificate is then not checked at all).
  bool verify_tls = true;
  // An answer body larger than this fails the request instead of filling memory.
  std::size_t max_response_bytes = 16 * 1024 * 1024;
  // When set, the answer body is handed over piece by piece as it arrives (streamed answers) and
  // Response::body stays empty. Each call gets the status of the answer the piece belongs to and
  // runs on the thread of the request; returning false stops the transfer, which then fails.
  // max_response_bytes still bounds the whole.
  std::function<bool(int status, std::string_view piece)> on_body;
  // When set, an answer with a 2xx status ends the request at the end of its head: the transfer is
  // cut there and the request succeeds with an empty body, so a peer that holds or trickles the
  // body (or sends more than max_response_bytes of it) cannot turn a delivery into a failure.
  // Other statuses are read as usual.
  bool stop_at_success_head = false;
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
