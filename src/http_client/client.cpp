/*
 * Performs one HTTP request on a fresh curl handle and turns the outcome into a Response or a
 * failure. perform_blocking checks the URL, sets the options, and runs the transfer. During it
 * curl hands header lines to on_header and body pieces to on_body, which share one Sink on the
 * caller's stack. Either callback can cut the transfer by returning 0, leaving a flag in the Sink
 * that tells perform_blocking afterwards why curl reported a write error. perform runs the same
 * work on the blocking pool.
 */
#include "http_client/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/blocking.hpp"

namespace quorindale::http_client {

namespace {

// Runs before the first handle is created. call_once makes concurrent first requests wait until
// the initialisation is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by both callbacks of one transfer. perform_blocking fills the first four fields by
// position, so their order matters. The pointers are borrowed and must stay valid until
// curl_easy_perform returns.
struct Sink {
  Response* response;
  std::size_t limit;
  CURL* handle = nullptr;
  const std::function<bool(int, std::string_view)>* streamed = nullptr;
  std::size_t received = 0;
  bool stop_at_success_head = false;
  bool too_large = false;
  bool stopped = false;
  bool stopped_at_success_head = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // Checked before the piece is stored, so a piece that would cross the limit is dropped whole:
  // with a limit of 10 and 8 bytes received, 2 more pass and 3 fail.
  if (sink->received + n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->received += n;
  if (sink->streamed) {
    // The status is asked of the handle for each piece, because response.status is filled in only
    // after the transfer has ended.
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!(*sink->streamed)(static_cast<int>(status), std::string_view(data, n))) {
      sink->stopped = true;
      return 0;
    }
    return n;
  }
  sink->response->body.append(data, n);
  return n;
}

// Strips the blanks around a header name or value, and at the end also the line break curl leaves
// on the line: " text/html\r\n" becomes "text/html".
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// curl calls this once per header line. Returning anything but the line's length aborts the
// transfer, so lines that are not stored still return n.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  auto* response = sink->response;
  std::size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after a 100 Continue, or of a followed redirect) starts a new header set.
  if (line.starts_with("HTTP/")) {
    response->headers.clear();
    return n;
  }
  // The blank line ends a head; a final 2xx head ends the request when asked (informational and
  // redirect heads are followed by another head, so they never stop it).
  if (sink->stop_at_success_head && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      sink->stopped_at_success_head = true;
      return 0;  // makes curl stop with a write error, read as success below
    }
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Returns the first match when a header occurs more than once. The sizes are compared first
// because std::equal reads as many characters of name as k has. The casts to unsigned char are
// needed since tolower is undefined for negative values.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

Result<Response> perform_blocking(const Request& request) {
  // An explicit scheme only: curl would otherwise guess one for a bare host name and look it up.
  std::string scheme = request.url.substr(0, std::min<std::size_t>(request.url.size(), 8));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!scheme.starts_with("http://") && !scheme.starts_with("https://")) {
    return fail(Error::Kind::Io, "unsupported URL (only http:// and https:// are allowed): " + request.url);
  }
  global_init();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return fail("could not create an HTTP client handle");
  CURL* h = handle.get();

  Response response;
  Sink sink{&response, request.max_response_bytes, h, request.on_body ? &request.on_body : nullptr};
  sink.stop_at_success_head = request.stop_at_success_head;
  // Starts empty so that, after a failure for which curl wrote no text, the generic message for
  // the code is used instead.
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Redirects are chosen by the peer and never pass the scheme check above, so curl is held to the
  // same two schemes for them too.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // curl reads 0 as no time limit at all.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (!request.verify_tls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // One redirect more than ten makes the transfer fail, which ends a redirect loop.
  if (request.follow_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (request.http2) {
    bool cleartext = request.url.starts_with("http://");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     cleartext ? static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)
                               : static_cast<long>(CURL_HTTP_VERSION_2TLS));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }

  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // A POST takes this path even with an empty body, so that curl sends zero bytes instead of
    // looking for a body elsewhere. curl keeps only the pointer, so request.body must stay
    // unchanged until the transfer ends. The explicit size lets the body contain zero bytes.
    if (method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // Replaces only the method word: a PUT with a body is set up as a POST and sent under the name
    // PUT.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    // A header with a line break would let a value add headers of its own.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return fail("header " + name + " holds a line break");
    }
    // curl drops a header given as "Name:" and sends one with an empty value only when it is
    // written "Name;".
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return fail("could not build the request headers");
    // Appending returns the head of the list, which is the pointer already held once the list is
    // not empty. Without the release, reset would free the list it is about to hold. On a null
    // result the old list is still owned and gets freed.
    list.release();
    list.reset(next);
    if (name.size() == 6 && std::equal(name.begin(), name.end(), "expect", [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      has_expect = true;
    }
  }
  // No "Expect: 100-continue" round trip on larger bodies.
  if (!has_expect) {
    curl_slist* next = curl_slist_append(list.get(), "Expect:");
    if (next) {
      list.release();
      list.reset(next);
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  CURLcode code = curl_easy_perform(h);
  // Cut on purpose at the end of a 2xx head: the answer is complete as far as the caller cares.
  if (code == CURLE_WRITE_ERROR && sink.stopped_at_success_head) code = CURLE_OK;
  if (code != CURLE_OK) {
    // The flags come before curl's own text, because each deliberate cut shows up as the same
    // write error and would lose its reason.
    if (sink.too_large) return fail(Error::Kind::Io, "response body larger than " + std::to_string(sink.limit) + " bytes");
    if (sink.stopped) return fail(Error::Kind::Io, "transfer stopped by the receiver of the body");
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    auto kind = code == CURLE_OPERATION_TIMEDOUT ? Error::Kind::Timeout : Error::Kind::Io;
    return fail(kind, text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  response.status = static_cast<int>(status);
  // Anything other than HTTP/2 is reported as 1.
  response.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
  return response;
}

// Takes the request by value so the coroutine frame owns it for as long as the job, which only
// refers to it, is running.
boost::asio::awaitable<Result<Response>> perform(Request request) {
  // A named lambda that captures by reference: no non-trivial temporary lives across the co_await.
  auto job = [&request] { return perform_blocking(request); };
  co_return co_await run_blocking(job);
}

}  // namespace quorindale::http_client
