// Cleartext HTTP/2 (prior knowledge) over the connection's socket, with an nghttp2 server session.
// Everything here runs on the connection's own thread: the session is not thread-safe.
#include "http/client_address.hpp"
#include "http/connection.hpp"
#include "core/principal.hpp"
#include "core/semaphore.hpp"
#include "http/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

namespace quorindale::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = asio::steady_timer::clock_type;

// The same bound as an HTTP/1.1 request head: names, values and 32 bytes per field, counted as
// HTTP/2 counts a header list.
constexpr std::size_t kHeaderListLimit = 64 * 1024;
// Regular fields of a usual request (a browser sends about a dozen).
constexpr std::size_t kUsualFields = 16;
// Output of the session gathered into one write: an answer's HEADERS and its first DATA leave
// together, so no answer waits for the peer's delayed ACK.
constexpr std::size_t kWriteBatch = 64 * 1024;
// How much of what the socket already holds is read before the handlers of a read are started.
constexpr std::size_t kReadAhead = 256 * 1024;
// How long a closing session may take to hand its GOAWAY to a peer that does not read.
constexpr auto kGoawayGrace = std::chrono::seconds(1);
// Streams a client may reset: a burst, then so many a second (a rapid-reset flood makes the server
// start and drop work for free). Past it the session ends with ENHANCE_YOUR_CALM. nghttp2's own
// limit, which would end it with INTERNAL_ERROR, is set looser so that this one always acts first.
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetsPerSecond = 33;

struct Session;

struct Stream {
  std::int32_t id = 0;
  Request req;
  const BodyRule* body_rule = nullptr;  // known once the head is in
  bool discard = false;                 // answered from its head: further body bytes are dropped
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  // Set while the request's header block is still arriving.
  std::optional<Clock::time_point> headers_since;
  bool dispatched = false;
  bool closed = false;
  // The answer's body as nghttp2 pulls it.
  std::shared_ptr<BodyStream> body_stream;
  std::string pending;
  std::size_t offset = 0;
  bool eof = false;
  bool deferred = false;
  bool pulling = false;
  std::unique_ptr<EndGuard> end_guard;
  // The stream's cancellation, from its HEADERS on: the handler's task is only ever started bound
  // to `cancel`, and never once `abandoned` is set. A stream reset, or whose connection ends,
  // before its handler starts (in the same read as its request, or while it waits for a place
  // among the connection's handlers) never starts it; a handler that runs stops at its next wait
  // (a place among the connection's handlers, the pool, a query) and gives back what it holds.
  boost::asio::cancellation_signal cancel;
  bool abandoned = false;
};

// Nobody will read the stream's answer: its handler never starts, or stops at its next wait.
void abandon(Stream& st) {
  if (st.abandoned) return;
  st.abandoned = true;
  st.cancel.emit(boost::asio::cancellation_type::terminal);
}

// The open streams by id, in a vector kept in id order. A client opens its streams in rising
// order, so a new one goes at the end, and a connection holds at most its stream limit: a lookup
// is a short binary search, and a stream costs no node of its own.
struct StreamTable {
  using Entry = std::pair<std::int32_t, std::shared_ptr<Stream>>;
  using iterator = std::vector<Entry>::iterator;
  std::vector<Entry> items;

  iterator begin() { return items.begin(); }
  iterator end() { return items.end(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  bool empty() const { return items.empty(); }
  void clear() { items.clear(); }
  iterator find(std::int32_t id) {
    auto it = position(id);
    return it != items.end() && it->first == id ? it : items.end();
  }
  void insert(std::int32_t id, std::shared_ptr<Stream> st) {
    auto it = position(id);
    if (it != items.end() && it->first == id) {
      it->second = std::move(st);
    } else {
      items.insert(it, Entry{id, std::move(st)});
    }
  }
  void erase(iterator it) { items.erase(it); }

 private:
  iterator position(std::int32_t id) {
    return std::lower_bound(items.begin(), items.end(), id, [](const Entry& e, std::int32_t v) { return e.first < v; });
  }
};

struct Session : std::enable_shared_from_this<Session> {
  std::shared_ptr<Conn> conn;
  nghttp2_session* session = nullptr;
  StreamTable streams;
  // Streams whose request is complete, gathered inside nghttp2's callbacks and started once it
  // has returned: a handler must not run inside a callback.
  std::vector<std::shared_ptr<Stream>> ready;
  // The streams start_ready is starting: `ready` swapped out, so both keep their capacity.
  std::vector<std::shared_ptr<Stream>> starting_now;
  // Wakes the writer: a channel of one, so a wake costs no timer and wakes given while the writer
  // is busy collapse into one.
  asio::experimental::channel<void(error_code)> wake;
  // Output gathered from nghttp2 and not yet taken by the socket. The writer sends it; while the
  // writer is parked (nothing in flight), an answer is sent at once by the task that submitted it.
  std::string out;
  bool writer_parked = false;
  bool starting = false;  // start_ready runs handlers; their answers leave together after them
  bool dead = false;
  std::size_t long_lived_streams = 0;
  // Places for the handlers running at once; streams past them wait here.
  AsyncSemaphore handlers;
  // Time-outs: the client's first SETTINGS, a header block, an idle connection, a GOAWAY's delivery.
  asio::steady_timer watchdog;
  Clock::time_point armed = Clock::time_point::max();
  Clock::time_point started = Clock::now();
  Clock::time_point idle_since = started;
  bool settings_seen = false;
  std::optional<Clock::time_point> terminating_since;
  // The resets the client may still send now; refilled by kResetsPerSecond each whole second.
  std::uint64_t reset_tokens = kResetBurst;
  Clock::time_point reset_refilled = started;

  explicit Session(std::shared_ptr<Conn> c)
      : conn(std::move(c)),
        wake(conn->socket->get_executor(), 1),
        handlers(conn->options->h2_max_handlers),
        watchdog(conn->socket->get_executor()) {
    watchdog.expires_at(Clock::time_point::max());
  }
  ~Session() {
    if (session) nghttp2_session_del(session);
  }
  void kick() { wake.try_send(error_code{}); }
  bool done() const { return dead || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)); }

  // When the watchdog acts next, from the session's state now.
  Clock::time_point deadline() const {
    const auto& o = *conn->options;
    if (terminating_since) return *terminating_since + kGoawayGrace;
    if (!settings_seen) return started + o.header_timeout;
    if (streams.empty()) return idle_since + o.idle_timeout;
    auto d = Clock::time_point::max();
    for (const auto& [id, st] : streams) {
      if (st->headers_since) d = std::min(d, *st->headers_since + o.header_timeout);
    }
    return d;
  }
  // Called after every change of that state. Only a deadline before the watchdog's next wake moves
  // its timer; a later one is found when it wakes (it never sleeps longer than `step`), so opening
  // and closing streams does not reschedule a timer each time.
  void rearm() {
    auto d = deadline();
    if (d >= armed) return;
    armed = d;
    watchdog.expires_at(d);
  }
  // The watchdog woke at `now` before the deadline: wait on for it, `step` at most.
  void wait_on(Clock::time_point now) {
    const auto& o = *conn->options;
    const auto step = std::min(o.header_timeout, o.idle_timeout);
    auto d = deadline();
    armed = d - now > step ? now + step : d;
    watchdog.expires_at(armed);
  }
  // Ends the session with a GOAWAY carrying `code`; the connection closes once it is sent, or
  // after the grace when the peer does not take it.
  void terminate(std::uint32_t code) {
    if (terminating_since) return;
    nghttp2_session_terminate_session(session, code);
    terminating_since = Clock::now();
    rearm();
    kick();
  }
  // Counts one stream reset by the client. Invariant: over any time t from the session's start at
  // most kResetBurst + kResetsPerSecond * t whole seconds of resets are taken; the one past that
  // ends the session with ENHANCE_YOUR_CALM.
  void count_reset() {
    const auto now = Clock::now();
    const auto whole = std::chrono::floor<std::chrono::seconds>(now - reset_refilled);
    if (whole.count() > 0) {
      const auto refill = static_cast<std::uint64_t>(whole.count()) * kResetsPerSecond;
      reset_tokens = std::min(kResetBurst, reset_tokens + std::min(refill, kResetBurst));
      reset_refilled += whole;
    }
    if (reset_tokens == 0) {
      terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      return;
    }
    --reset_tokens;
  }
};


// `lower`: a field name in lower case.
bool hop_by_hop(std::string_view lower) {
  return lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" || lower == "upgrade" ||
         lower == "proxy-connection" || lower == "content-length";
}

void start_pull(std::shared_ptr<Session> s, std::shared_ptr<Stream> st);

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void* user_data) {
  auto* st = static_cast<Stream*>(source->ptr);
  auto* s = static_cast<Session*>(user_data);
  std::size_t avail = st->pending.size() - st->offset;
  if (avail == 0) {
    if (st->eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    auto it = s->streams.find(st->id);
    if (it != s->streams.end() && !st->pulling) {
      start_pull(s->shared_from_this(), it->second);
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(avail, length);
  std::memcpy(buf, st->pending.data() + st->offset, n);
  st->offset += n;
  if (st->offset == st->pending.size()) {
    st->pending.clear();
    st->offset = 0;
    if (st->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

asio::awaitable<void> pull(std::shared_ptr<Session> s, std::shared_ptr<Stream> st) {
  using namespace asio::experimental::awaitable_operators;
  st->pulling = true;
  BodyChunk chunk;
  bool failed = false;
  try {
    if (!st->body_stream->length) {
      auto r = co_await (st->body_stream->next() || wait_closed(*s->conn));
      if (r.index() == 1) failed = true;
      else chunk = std::move(std::get<0>(r));
    } else {
      chunk = co_await st->body_stream->next();
    }
  } catch (const std::exception& e) {
    http_log().debug("response body failed: {}", e.what());
    failed = true;
  }
  st->pulling = false;
  if (st->closed || s->dead) co_return;
  if (failed) {
    nghttp2_submit_rst_stream(s->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  } else {
    if (chunk) {
      st->pending.append(*chunk);
    } else {
      st->eof = true;
    }
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(s->session, st->id);
    }
  }
  s->kick();
}

void start_pull(std::shared_ptr<Session> s, std::shared_ptr<Stream> st) {
  if (st->pulling) return;
  st->pulling = true;
  auto ex = s->conn->socket->get_executor();
  asio::post(ex, [s = std::move(s), st = std::move(st), ex]() mutable {
    asio::co_spawn(ex, pull(std::move(s), std::move(st)), asio::detached);
  });
}

void submit_answer(Session& s, Stream& st, Response& res) {
  // Built without allocating: nghttp2 copies every name and value before it returns, so the
  // fields point into `res` (its names lower-cased in place for the wire), the date cache and
  // these locals, and the list lives on the stack unless the answer has many headers.
  constexpr std::size_t kInlineFields = 16;
  std::array<nghttp2_nv, kInlineFields> inline_nva;
  std::vector<nghttp2_nv> more_nva;
  const std::size_t most = res.headers.size() + 3;  // with :status, date and content-length
  if (most > kInlineFields) more_nva.resize(most);
  nghttp2_nv* nva = most > kInlineFields ? more_nva.data() : inline_nva.data();
  std::size_t count = 0;
  auto push = [&](std::string_view name, std::string_view value) {
    nva[count++] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
  };
  char status[8];
  auto status_end = std::to_chars(status, status + sizeof status, res.status).ptr;
  push(":status", std::string_view(status, static_cast<std::size_t>(status_end - status)));
  bool has_date = false;
  for (auto& h : res.headers.items) {
    for (auto& c : h.name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (hop_by_hop(h.name)) continue;
    if (std::string_view(h.name) == "date") has_date = true;
    push(h.name, h.value);
  }
  if (!has_date) push("date", current_date());
  const bool no_body = std::string_view(st.req.method) == "HEAD" || res.status < 200 || res.status == 204 || res.status == 304;
  std::optional<std::uint64_t> length;
  if (res.stream) {
    length = res.stream->length;
  } else {
    length = res.body.size();
  }
  char length_text[24];
  if (length && res.status >= 200 && res.status != 204 && res.status != 304) {
    auto end = std::to_chars(length_text, length_text + sizeof length_text, *length).ptr;
    push("content-length", std::string_view(length_text, static_cast<std::size_t>(end - length_text)));
  }

  if (res.stream) st.end_guard = std::make_unique<EndGuard>(res.stream);  // nothing to end otherwise
  if (no_body) {
    nghttp2_submit_response(s.session, st.id, nva, count, nullptr);
    return;
  }
  if (res.stream) {
    st.body_stream = res.stream;
    if (!res.stream->length) {
      ++s.long_lived_streams;
      s.conn->long_lived = true;
    }
  } else {
    st.pending = std::move(res.body);
    st.eof = true;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = read_body;
  nghttp2_submit_response(s.session, st.id, nva, count, &provider);
}

// Appends what nghttp2 has ready to `out`, up to a batch; false when the session failed.
bool gather(Session& s) {
  while (s.out.size() < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(s.session, &data);
    if (n < 0) return false;
    if (n == 0) break;
    s.out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// Sends what is ready without waiting, when no write is in flight: most answers fit the socket's
// buffer, so a request answered at once costs no wake of the writer and no completion of an
// asynchronous write. What the socket does not take is left to the writer.
void send_now(Session& s) {
  if (!s.writer_parked || s.dead) {
    s.kick();
    return;
  }
  if (!gather(s)) {
    s.dead = true;
    s.kick();
    return;
  }
  if (!s.out.empty()) {
    error_code ec;
    std::size_t n = s.conn->socket->write_some(asio::buffer(s.out), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      s.dead = true;
    } else {
      s.out.erase(0, n);
    }
  }
  if (!s.out.empty() || s.dead || s.done() || nghttp2_session_want_write(s.session)) s.kick();
}

// Sends a handler's answer, unless nobody waits for it any more.
void answer(Session& s, Stream& st, Response& res) {
  if (st.closed || s.dead) return;
  if (res.unanswered) {
    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    if (!s.starting) s.kick();
    return;
  }
  if (res.status == 101) res = error(500, "Internal Server Error");  // no upgrades inside HTTP/2
  submit_answer(s, st, res);
  // Answered within start_ready: it sends for every stream started there, in one write.
  if (!s.starting) s.kick();
}

asio::awaitable<void> handle(std::shared_ptr<Session> s, std::shared_ptr<Stream> st) {
  if (st->headers_too_large) {
    auto res = error(431, "Request Header Fields Too Large");
    answer(*s, *st, res);
    co_return;
  }
  // A free place is taken without a wait (and its coroutine); the wait throws when the stream is
  // abandoned while it waits for its place. It ends by the request's deadline like every other
  // wait of the request: then the router answers it as overloaded, without a place, since that
  // answer waits for nothing.
  auto place = s->handlers.try_acquire();
  if (!place) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, principal::deadline_of(ex).value_or(Clock::time_point::max()));
    auto acquire = s->handlers.acquire();
    auto wait = limit.async_wait(asio::use_awaitable);
    auto waited = co_await (std::move(acquire) || std::move(wait));
    if (st->abandoned) co_return;
    if (waited.index() == 0) {
      place = std::move(std::get<0>(waited));
    } else {
      st->req.body_answer = std::make_shared<const Response>(overload_answer());
    }
  }
  if (st->abandoned) co_return;
  // Made in place from the handler's answer, not assigned over an empty one.
  auto res = co_await call_app(*s->conn->app, st->req);
  place.release();
  answer(*s, *st, res);
  // A task that never waited would have its end posted by co_spawn, so that its completion does
  // not run inside co_spawn's call: one more trip through the scheduler for every answer that
  // needed no wait, about 1,000 instructions. Its completion only drops the stream's reference,
  // which start_ready still holds, so the task is told it may end where it is.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

// --- nghttp2 callbacks: `user_data` is the Session.

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* s = static_cast<Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>();
  st->id = frame->hd.stream_id;
  st->req.version = 20;
  st->req.remote_address = s->conn->remote;
  // Room for a usual request's fields, so that they are not moved as the list grows.
  st->req.headers.items.reserve(kUsualFields);
  st->headers_since = Clock::now();
  const auto id = st->id;
  s->streams.insert(id, std::move(st));
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  auto* s = static_cast<Session*>(user_data);
  auto it = s->streams.find(frame->hd.stream_id);
  if (it == s->streams.end()) return 0;
  auto& st = *it->second;
  // Past the bound the fields are still decoded (the compression state depends on them) but not
  // kept; the stream is answered 431 once its block ends.
  st.header_bytes += namelen + valuelen + 32;
  if (st.header_bytes > kHeaderListLimit) st.headers_too_large = true;
  if (st.headers_too_large) return 0;
  Request& req = st.req;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    req.method = v;
  } else if (n == ":path") {
    req.target = v;
  } else if (n == ":authority") {
    if (!req.headers.contains("host")) req.headers.items.push_back({"host", std::string(v)});
  } else if (!n.empty() && n.front() != ':') {
    req.headers.items.push_back({std::string(n), std::string(v)});  // built in place
  }
  return 0;
}

void answer_early(Session& s, const std::shared_ptr<Stream>& st, Response answer);

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                  void* user_data) {
  auto* s = static_cast<Session*>(user_data);
  auto it = s->streams.find(stream_id);
  if (it == s->streams.end()) return 0;
  auto& st = *it->second;
  if (st.discard || st.headers_too_large || !st.body_rule) return 0;
  if (st.req.body.size() + len > st.body_rule->limit) {
    // Cut where it passes its route's limit, and answered at once.
    answer_early(*s, it->second, st.body_rule->too_large());
    return 0;
  }
  st.req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

void dispatch(Session& s, std::shared_ptr<Stream> st) {
  st->dispatched = true;
  st->req.forwarded_client = client_address(s.conn->source, st->req, s.conn->options->trusted_proxies);
  s.ready.push_back(std::move(st));
}

// Starts the handlers of the streams that became ready during the last nghttp2_session_mem_recv.
// co_spawn runs each at once on this thread up to its first wait, so the answers that need no wait
// are all submitted here and leave in one write; a handler that waits wakes the writer when done.
void start_ready(Session& s) {
  if (s.ready.empty()) return;
  std::swap(s.ready, s.starting_now);
  auto ex = s.conn->socket->get_executor();
  s.starting = true;
  for (auto& st : s.starting_now) {
    // Reset (or its connection ended) later in the same read: nobody waits for its answer.
    if (st->abandoned) continue;
    auto slot = st->cancel.slot();
    // The stream's task runs on an executor of its request's own, so the handler is called in it
    // directly: a spawn of its own would post its completion, and every answer that needs no wait
    // would miss this read's write.
    auto stream_ex = request_executor(ex, st->req);
    // The completion holds the stream, so the signal outlives the task bound to it.
    asio::co_spawn(stream_ex, handle(s.shared_from_this(), st),
                   asio::bind_cancellation_slot(slot, [st](std::exception_ptr) {}));
  }
  s.starting_now.clear();
  s.starting = false;
  send_now(s);
}

void answer_early(Session& s, const std::shared_ptr<Stream>& st, Response answer) {
  st->discard = true;
  st->req.body.clear();
  st->req.body_answer = std::make_shared<const Response>(std::move(answer));
  dispatch(s, st);
}

// The head is complete: the route's body rule may answer before any body byte is taken.
void on_request_head(Session& s, const std::shared_ptr<Stream>& st) {
  auto q = st->req.target.find('?');
  st->req.path = st->req.target.substr(0, q);
  if (q != std::string::npos) st->req.query = st->req.target.substr(q + 1);
  st->body_rule = &body_rule_for(*s.conn, st->req);
  std::optional<std::uint64_t> declared;
  if (auto length = st->req.headers.get("content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) declared = n;
  }
  if (auto answer = answer_from_head(*st->body_rule, st->req, declared)) answer_early(s, st, std::move(*answer));
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* s = static_cast<Session*>(user_data);
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) s->settings_seen = true;
  if (frame->hd.type == NGHTTP2_RST_STREAM) s->count_reset();
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = s->streams.find(frame->hd.stream_id);
  if (it == s->streams.end() || it->second->dispatched) return 0;
  auto st = it->second;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    st->headers_since.reset();
    // An oversized header block is answered at once, whether or not a body follows.
    if (st->headers_too_large) {
      dispatch(*s, st);
      return 0;
    }
    if (!st->body_rule) {
      on_request_head(*s, st);
      if (st->dispatched) return 0;
    }
  }
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  dispatch(*s, st);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  auto* s = static_cast<Session*>(user_data);
  auto it = s->streams.find(stream_id);
  if (it == s->streams.end()) return 0;
  // Out of the table first: what the stream's end runs below cannot find it there.
  auto st = std::move(it->second);
  s->streams.erase(it);
  st->closed = true;
  abandon(*st);
  if (st->body_stream && !st->body_stream->length && s->long_lived_streams > 0) {
    if (--s->long_lived_streams == 0) s->conn->long_lived = false;
  }
  st->end_guard.reset();
  if (s->streams.empty()) s->idle_since = Clock::now();
  s->rearm();  // streams also close while the writer sends
  return 0;
}

asio::awaitable<void> writer(std::shared_ptr<Session> s) {
  std::string sending;
  while (!s->done() || !s->out.empty()) {
    // nghttp2 hands out one frame at a time: gather what is ready into one write.
    if (!gather(*s)) s->dead = true;
    if (s->dead) break;
    if (s->out.empty()) {
      if (s->done()) break;
      s->writer_parked = true;
      co_await s->wake.async_receive(use_tuple);
      s->writer_parked = false;
      continue;
    }
    // Swapped out, so what is gathered meanwhile cannot move the bytes being written.
    sending.clear();
    std::swap(sending, s->out);
    if (!co_await write_all(*s->conn, asio::buffer(sending))) {
      s->dead = true;
      break;
    }
  }
  // Everything is sent (or the peer is gone): end the connection, which also ends the reader.
  s->conn->close();
}

// Closes a connection that stays silent too long (see `deadline`), with a GOAWAY first.
asio::awaitable<void> watchdog(std::shared_ptr<Session> s) {
  while (!s->dead) {
    auto [ec] = co_await s->watchdog.async_wait(use_tuple);
    if (s->dead) break;
    if (ec) continue;  // re-armed
    const auto now = Clock::now();
    if (now < s->deadline()) {
      s->wait_on(now);
      continue;
    }
    if (s->terminating_since) {
      s->conn->close();  // the GOAWAY could not be delivered in time
      break;
    }
    http_log().debug("HTTP/2 connection timed out");
    s->terminate(NGHTTP2_NO_ERROR);
  }
}

}  // namespace

asio::awaitable<void> serve_h2(std::shared_ptr<Conn> conn, std::string initial) {
  // Tasks of the session (handlers, body pulls, the writer) share its ownership, so a handler that
  // finishes after the connection has gone finds a live, dead-flagged session.
  auto s = std::make_shared<Session>(conn);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(cbs);
    co_return;
  }
  nghttp2_option_set_stream_reset_rate_limit(option, 2 * kResetBurst, 2 * kResetsPerSecond);
  int rv = nghttp2_session_server_new2(&s->session, cbs, s.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return;

  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, conn->options->h2_max_streams},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderListLimit},
                                       // No RFC 7540 priority tree: a stream costs no place in a
                                       // dependency tree, a closed one is not kept for it, and a
                                       // client's PRIORITY frames reshape nothing.
                                       {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1}};
  nghttp2_submit_settings(s->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Small answers must not wait for the peer's ACK of the previous segment (Nagle).
  error_code nodelay_ec;
  conn->socket->set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
  // send_now's write must return rather than wait when the socket's buffer is full.
  error_code nonblocking_ec;
  conn->socket->non_blocking(true, nonblocking_ec);

  conn->on_graceful = [raw = s.get()] {
    nghttp2_submit_goaway(raw->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(raw->session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    raw->kick();
  };

  auto ex = co_await asio::this_coro::executor;
  bool writer_done = false;
  asio::steady_timer writer_end(ex);
  writer_end.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ex, writer(s), [&](std::exception_ptr) {
    writer_done = true;
    writer_end.cancel();
  });
  s->rearm();
  asio::co_spawn(ex, watchdog(s), asio::detached);

  std::string first = std::move(initial);
  std::array<char, 16384> buf;
  std::string_view incoming = first;
  bool filled = true;  // whether the last read may have left bytes in the socket
  auto feed = [&](std::string_view bytes) {
    return nghttp2_session_mem_recv(s->session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  };
  while (!s->dead) {
    if (!incoming.empty()) {
      auto consumed = feed(incoming);
      // What the socket already holds is read before any handler starts, so that a reset sent in
      // the same write as its request finds its stream not started, however the write was cut
      // into reads. A read that did not fill the buffer took all the socket held at that moment,
      // so only a full one (or the bytes read before the session began) needs a read ahead; the
      // read that would find nothing is spared. Bounded, so that one connection cannot keep its
      // thread from the others.
      bool gone = false;
      const bool more_may_wait = filled;
      for (std::size_t ahead = incoming.size(); more_may_wait && consumed >= 0 && ahead < kReadAhead;) {
        error_code ec;
        std::size_t n = conn->socket->read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
          gone = true;  // nobody is left to answer: the streams are abandoned below
          break;
        }
        ahead += n;
        consumed = feed(std::string_view(buf.data(), n));
        if (n < buf.size()) break;
      }
      if (gone) {
        s->dead = true;
        break;
      }
      start_ready(*s);
      if (consumed < 0) {
        // A broken peer still learns why: the GOAWAY goes out before the connection closes.
        http_log().debug("HTTP/2 session failed: {}", nghttp2_strerror(static_cast<int>(consumed)));
        const bool excess = consumed == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS || consumed == NGHTTP2_ERR_FLOODED;
        s->terminate(excess ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
        break;
      }
      s->rearm();
      // Answers wake the writer themselves; this is for what nghttp2 queued on its own (SETTINGS
      // and PING acknowledgements, window updates, a GOAWAY).
      if (nghttp2_session_want_write(s->session)) s->kick();
    }
    if (s->done()) break;
    auto [ec, n] = co_await conn->socket->async_read_some(asio::buffer(buf), use_tuple);
    if (ec) {
      s->dead = true;
      break;
    }
    incoming = std::string_view(buf.data(), n);
    filled = n == buf.size();
  }
  conn->on_graceful = nullptr;
  s->kick();
  if (!writer_done) co_await writer_end.async_wait(use_tuple);
  // Streams still being answered see `dead`, drop their answers and stop at their next wait.
  s->dead = true;
  s->watchdog.cancel();
  auto open = std::move(s->streams);
  s->streams.clear();
  for (auto& [id, st] : open) abandon(*st);
}

}  // namespace quorindale::http::detail
