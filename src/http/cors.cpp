/*
 * Builds the CORS layer in two stages. cors_settings reduces the configured list once, either to
 * the admit-all switch or to a filtered list, and cors_layer holds the result in a shared constant
 * object. For each request, add_origin turns those settings into a header, both for preflights and
 * for the answers that come back from next.
 */
#include "http/cors.hpp"

#include <algorithm>
#include <memory>

namespace quorindale::http {

namespace asio = boost::asio;

namespace {

constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

bool valid_header_value(const std::string& v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    // Bytes from 0x80 up are accepted; without the cast a signed char would make them negative and
    // so below 32.
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

// With a list, a request whose origin is absent or unlisted gets no allow-origin header, but its
// answer is still sent.
void add_origin(const CorsSettings& s, const Request& req, Headers& out) {
  if (s.any_origin) {
    out.add("access-control-allow-origin", "*");
    return;
  }
  auto origin = req.header("origin");
  if (!origin) return;
  for (const auto& allowed : s.origins) {
    if (allowed == *origin) {
      out.add("access-control-allow-origin", allowed);
      return;
    }
  }
}

}  // namespace

std::vector<std::string> cors_allowed_origins(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  for (const auto& entry : configured) {
    if (valid_header_value(entry)) out.push_back(entry);
  }
  return out;
}

CorsSettings cors_settings(const std::vector<std::string>& configured) {
  CorsSettings s;
  if (configured.empty() || std::find(configured.begin(), configured.end(), "*") != configured.end()) return s;
  s.any_origin = false;
  s.origins = cors_allowed_origins(configured);
  return s;
}

Layer cors_layer(CorsSettings settings) {
  auto s = std::make_shared<const CorsSettings>(std::move(settings));
  return [s](Request& req, const Handler& next) -> asio::awaitable<Response> {
    if (req.method == "OPTIONS") {
      Response r = empty(200);
      add_origin(*s, req, r.headers);
      r.headers.add("access-control-allow-methods", "*");
      r.headers.add("access-control-allow-headers", "*");
      r.headers.add("vary", kVary);
      co_return r;
    }
    Response r = co_await next(req);
    add_origin(*s, req, r.headers);
    r.headers.add("vary", kVary);
    co_return r;
  };
}

}  // namespace quorindale::http
