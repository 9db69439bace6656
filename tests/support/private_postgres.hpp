#pragma once
// A PostgreSQL of one test's own, for tests that crash and restart it: the suite's PostgreSQL is
// shared by tests running in parallel, which a restart would break. It runs from a new folder on a
// free loopback port, as `scripts/pg` starts the suite's, except that commits are synchronous: a
// crash restart then keeps every commit it acknowledged, as a real installation does, so what a
// test finds missing after one was never acknowledged. (fsync stays off: the machine itself does
// not crash.)
//
//   test::PrivatePostgres pg;             // initdb, start, every migration applied
//   pg.url();                             // postgres://postgres@127.0.0.1:PORT/quorindale
//   pg.crash_restart();                   // pg_ctl stop -m immediate, start on the same port
#include <cstdint>
#include <string>
#include <vector>

namespace quorindale::test {

class PrivatePostgres {
 public:
  PrivatePostgres();
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  std::uint16_t port() const { return port_; }
  // The migrated database.
  std::string url() const;
  // Ends the server at once, as a crash would (every process killed, no checkpoint), then starts
  // it again on the same port; returns once it accepts connections (its crash recovery done).
  void crash_restart();
  // How many times the server was started.
  int starts() const { return starts_; }

 private:
  void start();
  // Ends the server at once and removes its folder.
  void stop();
  void pg_ctl(const std::vector<std::string>& args);

  std::string dir_;
  std::string bin_;
  std::uint16_t port_ = 0;
  int starts_ = 0;
};

}  // namespace quorindale::test
