#pragma once
// A loopback TCP proxy in front of PostgreSQL that reads the protocol's messages on both ways and,
// when armed, breaks the one connection whose pipeline carries the next BEGIN or COMMIT at a chosen
// point: the faults of a network or a server that fails while a transaction ends, which a healthy
// local PostgreSQL never shows.
//
//   PgFaultProxy proxy(pg_port);
//   // connect with host 127.0.0.1, port proxy.port(), sslmode=disable, gssencmode=disable
//   proxy.arm(PgFaultProxy::Fault::LoseCommitAnswer);
//
// The client must not ask for TLS or GSS encryption: the proxy reads the messages in the clear.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/proxy_listener.hpp"

namespace quorindale::test {

class PgFaultProxy {
 public:
  enum class Fault {
    None,
    // The COMMIT and whatever follows it is never sent on; the answers to what was sent before
    // come back, then both sides are closed. The server sees its client go with the transaction
    // open, so it is rolled back.
    CutBeforeCommit,
    // The COMMIT reaches the server, which commits; the answers after the last sync before it are
    // dropped and both sides closed, so the client never learns the outcome.
    LoseCommitAnswer,
    // From the next transaction's BEGIN that any connection runs: only the first `at` bytes of
    // what the client sends from there on reach the server, then both sides are closed. The
    // server acts on the whole messages among them (a COMMIT among them commits) and sees its
    // client go; the client gets none of the answers.
    CloseAtRequestByte,
    // From the next transaction's BEGIN: everything the client sends reaches the server, but only
    // the first `at` answer messages go back, then both sides are closed at once.
    CloseAfterAnswers,
    // From the next transaction's BEGIN: only the first `at` bytes of what the client sends from
    // there on reach the server; then nothing more passes either way, and nothing is closed. Each
    // socket stays open until its own peer closes it (the server's side only when its process
    // ends): a network that stalls without failing.
    StallAtRequestByte,
    // The next session bounds of request work that any connection sets (its SET statement_timeout
    // query) never pass, and nothing more passes either way, nothing closed (as StallAtRequestByte).
    StallAtSessionBounds,
    // The COMMIT and the rest of its pipeline reach the server, which commits; the answers after
    // the last sync before it are held back, and nothing is closed (as StallAtRequestByte).
    StallCommitAnswer,
    // What comes before the COMMIT reaches the server, then the COMMIT's first message in part
    // only (half its bytes); then the client's side is closed and the server's side kept open: a
    // session the database keeps with half a message read, so that no idle time-out of its own
    // ends it, holding its transaction's locks until its process is ended (as after a FIN lost in
    // a partition). At the same moment the proxy goes dark: every other connection is closed, and
    // new ones are accepted and never answered (closed once it is lit again) until `light()`.
    KeepServerMidCommit,
  };

  // What becomes of one setting of a request's session bounds (the query that begins "SET
  // statement_timeout"): it passes and so does its answer (Pass); it never reaches the server and
  // nothing more passes either way (Drop); it runs, and of its answer only the first `bytes` bytes
  // go back (all but its last byte at most), then nothing more passes either way (StallAfter); or
  // its answer goes back slowly: its first `bytes` bytes after `gap`, the rest after another `gap`
  // (Slow). A stall closes nothing until the client leaves; then the server's side is closed too
  // (unlike StallAtSessionBounds, whose server process lives on).
  struct BoundsAnswer {
    enum class Kind { Pass, Drop, StallAfter, Slow };
    Kind kind = Kind::Pass;
    long bytes = 0;
    std::chrono::milliseconds gap{0};
  };
  // Each of the next settings of session bounds, on whichever connection, meets the next of
  // `plans`, in the order they reach the proxy; settings after the last pass as ever.
  void plan_session_bounds(const std::vector<BoundsAnswer>& plans) {
    std::lock_guard lock(mutex_);
    plans_.assign(plans.begin(), plans.end());
  }
  // Plans dealt out since the proxy began.
  int plans_dealt() const { return plans_dealt_; }

  explicit PgFaultProxy(std::uint16_t upstream_port);
  // In front of the server of a database URL of the suite (postgres://user@127.0.0.1:port/name).
  static std::unique_ptr<PgFaultProxy> in_front_of(const std::string& url);

  std::uint16_t port() const { return listener_.port(); }
  // `url` (a database URL of the suite) through the proxy: its port the proxy's, with neither TLS
  // nor GSS encryption, which the proxy could not read.
  std::string through(const std::string& url) const;
  // The next COMMIT that any connection sends meets `fault` (once).
  void arm(Fault fault, long at = 0) {
    at_ = at;
    armed_ = fault;
  }
  // Faults that were armed and have been dealt out.
  int faults_dealt() const { return dealt_; }
  // The end of the dark that KeepServerMidCommit (or go_dark) began.
  void light() { dark_ = false; }
  // From now on new connections are accepted and never answered, and held until light(); those
  // open already pass as before: a network that lets nothing new through (the cancel requests
  // libpq sends on connections of their own, say).
  void go_dark() { dark_ = true; }
  // The connections being held in the dark now.
  int held_in_dark() const { return in_dark_; }
  // Shuts both sides of every connection being served (a stalled one included), so that nothing
  // a test left waiting on them waits longer.
  void cut_all() { close_others(nullptr); }

 private:
  void serve(int client);
  // The armed fault when it is one of `faults` (disarming it, and counting it dealt); None otherwise.
  Fault take_armed(std::initializer_list<Fault> faults);
  // The next plan for a setting of session bounds, if any (counting it dealt).
  std::optional<BoundsAnswer> take_plan();
  // Accepted while dark: never answered, closed once lit (or when the client goes).
  void hold_in_dark(int client);
  // Shuts both sides of every connection but `keep` (its sockets are closed with the listener).
  void close_others(const void* keep);

  std::uint16_t upstream_port_;
  std::atomic<Fault> armed_{Fault::None};
  std::atomic<long> at_{0};
  std::atomic<int> dealt_{0};
  std::atomic<bool> dark_{false};
  std::atomic<int> in_dark_{0};
  std::atomic<int> plans_dealt_{0};
  std::mutex mutex_;
  std::deque<BoundsAnswer> plans_;
  // The client and server sockets of each connection being served, by its state.
  std::map<const void*, std::pair<int, int>> live_;
  // Last: its threads, which use the members above, are joined first.
  ProxyListener listener_;
};

}  // namespace quorindale::test
