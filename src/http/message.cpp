/*
 * Builds, edits and converts the pieces of an HTTP exchange: header lists, ready-made responses,
 * handler chains, path escapes and dates. Header lookups, replacement and removal all compare
 * names through `iequals`, so letter case cannot split one header in two. Body rules turn their
 * own status and text into a response through `error`. Composed handlers hold their inner handler
 * in a shared pointer, so copies of one chain share that inner handler.
 */
#include "http/message.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace quorindale::http {

namespace asio = boost::asio;

bool iequals(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

// The result is a view into the stored value, so changing or destroying that header can leave it
// dangling. A header present with an empty value still yields a view, unlike a missing one.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) { items.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string_view name, std::string value) {
  // Old occurrences go first, so exactly one remains; it lands at the end of the list, not in its
  // former position.
  remove(name);
  items.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(items, [&](const Header& h) { return iequals(h.name, name); });
}

std::string_view endpoint_host(std::string_view endpoint) {
  // The last colon separates the port because an IPv6 address has colons of its own: "[::1]:8080"
  // is cut to "[::1]", then stripped to "::1". The result points into the argument.
  auto colon = endpoint.rfind(':');
  std::string_view host = colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  // Names match exactly, letter case included, and the first match wins.
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

Response error(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.items.reserve(4);  // room for the layers' headers without regrowing
  r.headers.items.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(text);
  return r;
}

Response json(int status, std::string body_text) {
  Response r;
  r.status = status;
  r.headers.items.reserve(4);
  r.headers.items.push_back({"content-type", "application/json"});
  r.body = std::move(body_text);
  return r;
}

Response empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response no_answer() {
  Response r;
  // `reason_phrase` has no entry for 499 and returns an empty text for it.
  r.status = 499;
  r.unanswered = true;
  return r;
}

Response BodyRule::too_large() const { return error(too_large_status, too_large_text); }

Response BodyRule::read_failed(std::string_view reason) const {
  return error(read_error_status, read_error_prefix + std::string(reason));
}

// The pointer is taken by value so that the coroutine frame owns a share of the answer until it
// runs. The answer is const and shared, hence the copy.
asio::awaitable<Response> answer_copy(std::shared_ptr<const Response> r) { co_return *r; }

App::App(Handler h) {
  auto inner = std::make_shared<Handler>(std::move(h));
  // The router answers `body_answer` itself; a plain handler does not know of it.
  handler = [inner](Request& req) -> asio::awaitable<Response> {
    if (req.body_answer) return answer_copy(req.body_answer);
    return (*inner)(req);
  };
}

Handler wrap(Handler handler, Layer layer) {
  // Not a coroutine itself: the layer's coroutine refers to `inner`, which this closure keeps alive
  // for as long as the composed handler exists.
  auto inner = std::make_shared<Handler>(std::move(handler));
  return [inner, layer = std::move(layer)](Request& req) { return layer(req, *inner); };
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is kept literally. "%2F" gives 2 *
    // 16 + 15 = 47, a slash. Output is not decoded again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = text::hex_value(text[i + 1]), lo = text::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string format_http_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fixed English names, indexed from Sunday and January as `tm` counts them, keep the output
  // independent of the locale. Zero seconds gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::string s(text);
  // strptime's %a/%b follow the C locale here: the server never changes LC_TIME.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Each attempt starts from a zeroed `tm`, since a failed parse may already have filled some
    // fields.
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // The whole text must be consumed, so trailing characters reject a format. `timegm` reads the
    // fields as UTC, whereas `mktime` would apply the local time zone.
    if (end && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace quorindale::http
