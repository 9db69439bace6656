#pragma once
// One database connection's waits for answers under its one answer timer (db/connection.hpp),
// driven against a stand-in for the database on a Unix socket: a real libpq connection whose
// server side the test writes, so that whether an answer had come is judged by libpq, as in the
// server. What the timer's property test and its fuzz target share.
//
//   auto wrong = test::answer_waits::run({{.bound = 5ms, .answer = 2ms}, {.bound = 3ms}}, {});
//   // empty when every wait kept the invariant; otherwise one line for each breach
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorindale::test::answer_waits {

using Micros = std::chrono::microseconds;

// One wait for answers; its times count from its start.
struct Wait {
  Micros bound{0};
  // The bound is the connection's limit of silence rather than its time for answers (the two
  // ways a holder bounds a connection: both end up as the bound of each wait).
  bool by_silence = false;
  std::optional<Micros> answer;   // when the database answers; none: not while the wait lasts
  std::optional<Micros> abandon;  // when the waiting task is abandoned (its request went)
  // A thread of the connection's kept busy then, for `busy_for` (a loaded machine: the timer's turn
  // and the socket's come late, in either order).
  std::optional<Micros> busy_at;
  Micros busy_for{0};
};

struct Options {
  int threads = 2;  // that run the connection's io_context
  // How long past the moment a wait must end (its bound, its answer or its abandonment, whichever
  // comes first, or the end of a busy spell) it may still end on this machine.
  Micros late{std::chrono::milliseconds(100)};
};

// Runs `waits` one after another on one connection, each the read of one statement's answer (as
// the server's statements read theirs), and checks the timer's invariant: a wait whose answer came
// before its bound ends answered; one that ends with its connection given up does so no sooner
// than its bound; each ends within `late` of its bound (or of what ended it sooner); nothing but an
// answer ends a wait answered, nothing but its abandonment ends it abandoned; and after the last
// wait the timer holds no wait and is set again for none. The breaches, one line each (empty: it
// held).
std::vector<std::string> run(const std::vector<Wait>& waits, const Options& options);

std::string describe(const Wait& w);

}  // namespace quorindale::test::answer_waits
