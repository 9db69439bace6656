#include "support/pg_fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quorindale::test {

namespace {

bool send_all(int fd, const std::string& data) { return test::send_all(fd, data.data(), data.size()); }

std::uint32_t be32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return ntohl(v);
}

// The protocol's special requests, sent before the startup message; SSL and GSS encryption
// requests are answered with one byte ('N': refused), which is no message.
constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssEncRequest = 80877104;

// The protocol's first two texts of a message body: for Parse ('P') the statement's name and its
// text, for Bind ('B') the portal's name and the statement's, for Query ('Q') the text alone.
std::pair<std::string_view, std::string_view> two_texts(std::string_view body) {
  const auto first = body.find('\0');
  if (first == std::string_view::npos) return {};
  const auto second = body.find('\0', first + 1);
  if (second == std::string_view::npos) return {body.substr(0, first), {}};
  return {body.substr(0, first), body.substr(first + 1, second - first - 1)};
}

// Which statements are BEGIN or COMMIT, by name (statements are prepared once and bound each time
// they run), and whether a message runs one: a Bind of such a statement, or a Query of it.
struct StatementWatch {
  std::set<std::string, std::less<>> named;
  std::string_view text;

  bool runs(char type, std::string_view body) {
    if (type == 'Q') return two_texts(body).first == text;
    if (type == 'P') {
      const auto [name, sql] = two_texts(body);
      if (sql == text) {
        named.emplace(name);
      } else if (auto it = named.find(name); it != named.end()) {
        named.erase(it);
      }
      return false;
    }
    if (type == 'B') return named.contains(two_texts(body).second);
    return false;
  }
};

struct Connection {
  int client = -1;
  int upstream = -1;
  // Answer bytes that are no message (replies to encryption requests), still to come.
  std::atomic<int> raw_answers{0};
  // The answers are dropped once this many ReadyForQuery ('Z') messages went back (-1: never).
  std::atomic<long> mute_after{-1};
  // Answer messages still to pass before both sides are closed (-1: no such bound).
  std::atomic<long> answers_left{-1};
  // Nothing more goes back to the client (what comes is read and dropped until the server closes).
  std::atomic<bool> stalled{false};
  // The plan for the answer to the session bounds just sent (kind -1: none), set before the query
  // is passed on, and the bytes of that answer passed so far.
  std::atomic<int> plan_kind{-1};
  std::atomic<long> plan_bytes{0};
  std::atomic<long> plan_gap_ms{0};
  long plan_passed = 0;
};

using BoundsAnswer = PgFaultProxy::BoundsAnswer;

// Passes on whole answer messages, the session bounds' answer as its plan says; `ends` when they
// end with that answer's ReadyForQuery. False once the client is gone.
bool pass_on(Connection& c, const std::string& out, bool ends) {
  const int kind = c.plan_kind.load();
  if (kind < 0) return send_all(c.client, out);
  if (ends) c.plan_kind = -1;
  const long bytes = c.plan_bytes;
  if (kind == static_cast<int>(BoundsAnswer::Kind::StallAfter)) {
    // At least the last byte of the answer is held back: the stall comes before its end.
    long room = bytes - c.plan_passed;
    if (ends) room = std::min<long>(room, static_cast<long>(out.size()) - 1);
    const auto n = static_cast<std::size_t>(std::clamp<long>(room, 0, static_cast<long>(out.size())));
    c.plan_passed += static_cast<long>(n);
    if (n < out.size()) c.stalled = true;
    return n == 0 || test::send_all(c.client, out.data(), n);
  }
  if (kind == static_cast<int>(BoundsAnswer::Kind::Slow) && c.plan_passed == 0) {
    // The first piece that comes is held back twice (once whole, once its rest); what follows it
    // passes at once.
    const auto first = std::min<std::size_t>(static_cast<std::size_t>(std::max<long>(bytes, 1)), out.size());
    c.plan_passed = static_cast<long>(out.size());
    const auto gap = std::chrono::milliseconds(c.plan_gap_ms.load());
    std::this_thread::sleep_for(gap);
    if (!test::send_all(c.client, out.data(), first)) return false;
    if (first == out.size()) return true;
    std::this_thread::sleep_for(gap);
    return test::send_all(c.client, out.data() + first, out.size() - first);
  }
  return send_all(c.client, out);
}

void close_both(Connection& c) {
  ::shutdown(c.client, SHUT_RDWR);
  ::shutdown(c.upstream, SHUT_RDWR);
}

// Server to client: whole messages, each one passed on until the connection is muted.
void answers(Connection& c) {
  std::string in, out;
  long ready = 0;
  bool ends = false;  // `out` ends with a ReadyForQuery
  char piece[16384];
  for (;;) {
    const ssize_t n = ::recv(c.upstream, piece, sizeof piece, 0);
    if (n <= 0) break;
    if (c.stalled) continue;
    in.append(piece, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (;;) {
      if (c.raw_answers > 0 && at < in.size()) {
        --c.raw_answers;
        out += in[at++];
        continue;
      }
      if (in.size() - at < 5) break;
      const std::size_t len = be32(in, at + 1);
      if (in.size() - at < 1 + len) break;
      if (c.answers_left == 0) {
        if (!out.empty()) send_all(c.client, out);
        close_both(c);
        return;
      }
      if (c.answers_left > 0) --c.answers_left;
      const long mute = c.mute_after;
      if (mute < 0 || ready < mute) out.append(in, at, 1 + len);
      if (in[at] == 'Z') {
        ++ready;
        ends = true;
      }
      at += 1 + len;
    }
    in.erase(0, at);
    if (!out.empty() && !pass_on(c, out, ends)) break;
    out.clear();
    ends = false;
  }
  ::shutdown(c.client, SHUT_WR);
}

}  // namespace

std::optional<PgFaultProxy::BoundsAnswer> PgFaultProxy::take_plan() {
  std::lock_guard lock(mutex_);
  if (plans_.empty()) return std::nullopt;
  auto plan = plans_.front();
  plans_.pop_front();
  ++plans_dealt_;
  return plan;
}

PgFaultProxy::Fault PgFaultProxy::take_armed(std::initializer_list<Fault> faults) {
  for (const Fault f : faults) {
    Fault expected = f;
    if (armed_.compare_exchange_strong(expected, Fault::None)) {
      ++dealt_;
      return f;
    }
  }
  return Fault::None;
}

void PgFaultProxy::hold_in_dark(int client) {
  ++in_dark_;
  struct Counted {
    std::atomic<int>& n;
    ~Counted() { --n; }
  } counted{in_dark_};
  char piece[16384];
  while (dark_) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) < 0) break;
    if (p.revents != 0 && ::recv(client, piece, sizeof piece, 0) <= 0) break;
  }
  ::shutdown(client, SHUT_RDWR);
}

void PgFaultProxy::close_others(const void* keep) {
  std::lock_guard lock(mutex_);
  for (const auto& [state, fds] : live_) {
    if (state == keep) continue;
    ::shutdown(fds.first, SHUT_RDWR);
    ::shutdown(fds.second, SHUT_RDWR);
  }
}

PgFaultProxy::PgFaultProxy(std::uint16_t upstream_port)
    : upstream_port_(upstream_port), listener_([this](int client) { serve(client); }) {}

namespace {
// Where the port of a database URL of the suite stands: after the last colon, up to the path.
std::pair<std::size_t, std::size_t> port_span(const std::string& url) {
  const auto colon = url.rfind(':');
  const auto slash = url.find('/', colon);
  return {colon + 1, slash};
}
}  // namespace

std::unique_ptr<PgFaultProxy> PgFaultProxy::in_front_of(const std::string& url) {
  const auto [from, to] = port_span(url);
  return std::make_unique<PgFaultProxy>(static_cast<std::uint16_t>(std::stoi(url.substr(from, to - from))));
}

std::string PgFaultProxy::through(const std::string& url) const {
  const auto [from, to] = port_span(url);
  return url.substr(0, from) + std::to_string(port()) + url.substr(to) + "?sslmode=disable&gssencmode=disable";
}

// Client to server: the untyped messages of the start, then typed ones, counting what asks for a
// ReadyForQuery (Sync, Query) and watching for COMMIT.
void PgFaultProxy::serve(int client) {
  if (dark_) {
    hold_in_dark(client);
    return;
  }
  Connection c;
  c.client = client;
  c.upstream = listener_.connect_upstream(client, upstream_port_);
  if (c.upstream < 0) return;
  {
    std::lock_guard lock(mutex_);
    live_.emplace(&c, std::pair{c.client, c.upstream});
  }
  struct Gone {
    PgFaultProxy& proxy;
    const void* state;
    ~Gone() {
      std::lock_guard lock(proxy.mutex_);
      proxy.live_.erase(state);
    }
  } gone{*this, &c};
  std::thread back([&c] { answers(c); });
  bool starting = true;
  long ready_asked = 1;  // the ReadyForQuery that ends the start
  std::string in, out;
  char piece[16384];
  Fault fault = Fault::None;
  StatementWatch begins{{}, "BEGIN"};
  StatementWatch commits{{}, "COMMIT"};
  // Bytes still to pass before both sides are closed, once a CloseAtRequestByte fault was dealt.
  long bytes_left = -1;
  while (fault == Fault::None) {
    const ssize_t n = ::recv(client, piece, sizeof piece, 0);
    if (n <= 0) break;
    if (c.stalled) continue;  // a stall of the answers holds this way too
    in.append(piece, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (;;) {
      if (starting) {
        if (in.size() - at < 8) break;
        const std::size_t len = be32(in, at);
        if (len < 8 || in.size() - at < len) break;
        const std::uint32_t code = be32(in, at + 4);
        if (code == kSslRequest || code == kGssEncRequest) {
          ++c.raw_answers;
        } else {
          starting = false;
        }
        out.append(in, at, len);
        at += len;
        continue;
      }
      if (in.size() - at < 5) break;
      const char type = in[at];
      const std::size_t len = be32(in, at + 1);
      if (in.size() - at < 1 + len) break;
      const std::string_view body = std::string_view(in).substr(at + 5, len - 4);
      // A transaction's first message: the Bind of BEGIN (prepared ahead, in a round trip of its
      // own) or its Query.
      if (begins.runs(type, body)) {
        fault = take_armed({Fault::CloseAtRequestByte, Fault::CloseAfterAnswers, Fault::StallAtRequestByte});
        if (fault == Fault::CloseAtRequestByte || fault == Fault::StallAtRequestByte) bytes_left = at_.load();
        if (fault == Fault::CloseAfterAnswers) c.answers_left = at_.load();
        if (fault != Fault::None) break;
      }
      if (type == 'Q' && body.starts_with("SET statement_timeout")) {
        fault = take_armed({Fault::StallAtSessionBounds});
        if (fault != Fault::None) break;
        if (const auto plan = take_plan()) {
          if (plan->kind == BoundsAnswer::Kind::Drop) {
            c.stalled = true;
            in.clear();
            at = 0;
            break;
          }
          c.plan_passed = 0;
          c.plan_bytes = plan->bytes;
          c.plan_gap_ms = plan->gap.count();
          c.plan_kind = static_cast<int>(plan->kind);
        }
      }
      if (commits.runs(type, body)) {
        fault = take_armed(
            {Fault::CutBeforeCommit, Fault::LoseCommitAnswer, Fault::StallCommitAnswer, Fault::KeepServerMidCommit});
        if (fault == Fault::CutBeforeCommit) break;
        if (fault == Fault::KeepServerMidCommit) {
          out.append(in, at, (1 + len) / 2);
          break;
        }
        if (fault == Fault::LoseCommitAnswer || fault == Fault::StallCommitAnswer) c.mute_after = ready_asked;
      }
      if (type == 'S' || type == 'Q') ++ready_asked;
      out.append(in, at, 1 + len);
      at += 1 + len;
    }
    in.erase(0, at);
    // The rest of the pipeline goes on whole.
    if (fault == Fault::LoseCommitAnswer || fault == Fault::StallCommitAnswer) out += in;
    if (!out.empty() && !send_all(c.upstream, out)) break;
    out.clear();
  }
  // A stall: what the client sends from now on is dropped until it leaves; the server's side
  // stays open until its process ends (the answers' thread reads and drops until then, all of it
  // when `answers_too`, else what the fault mutes).
  auto stall = [&](bool answers_too) {
    if (answers_too) c.stalled = true;
    while (::recv(client, piece, sizeof piece, 0) > 0) {
    }
    back.join();
  };
  if (fault == Fault::StallCommitAnswer) {
    stall(false);  // the answers before the COMMIT's sync still go back
    return;
  }
  if (fault == Fault::StallAtSessionBounds) {
    if (!out.empty()) send_all(c.upstream, out);
    stall(true);
    return;
  }
  if (fault == Fault::KeepServerMidCommit) {
    dark_ = true;
    close_others(&c);
    if (!out.empty()) send_all(c.upstream, out);
    ::shutdown(client, SHUT_RDWR);
    // The answers' thread ends when the server's side closes (its process ended) or the listener
    // goes.
    back.join();
    return;
  }
  if (fault == Fault::CloseAtRequestByte || fault == Fault::CloseAfterAnswers || fault == Fault::StallAtRequestByte) {
    // From the message that runs BEGIN on, bytes as they come: whole messages no longer matter.
    for (;;) {
      if (fault != Fault::CloseAfterAnswers) {
        const auto n = std::min<std::size_t>(in.size(), static_cast<std::size_t>(bytes_left));
        if (n > 0 && !send_all(c.upstream, in.substr(0, n))) break;
        bytes_left -= static_cast<long>(n);
        if (bytes_left == 0) break;
      } else if (!in.empty() && !send_all(c.upstream, in)) {
        break;
      }
      in.clear();
      const ssize_t n = ::recv(client, piece, sizeof piece, 0);
      if (n <= 0) break;
      in.append(piece, static_cast<std::size_t>(n));
    }
    if (fault == Fault::StallAtRequestByte) {
      stall(true);
      return;
    }
    close_both(c);
    back.join();
    return;
  }
  if (fault != Fault::None) {
    // Time for the answers before the cut to go back, and for the server to act on the COMMIT.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::shutdown(client, SHUT_RDWR);
  }
  ::shutdown(c.upstream, SHUT_RDWR);
  back.join();
}

}  // namespace quorindale::test
