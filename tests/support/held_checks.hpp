#pragma once
// Holds every place of the process's password checks while it lives (or until release()), so that
// a login that hashes waits behind it: what is answered meanwhile was answered without hashing.
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/password.hpp"

namespace quorindale::test {

struct HeldPasswordChecks {
  boost::asio::io_context io;
  std::vector<FairPlaces::Permit> held;
  HeldPasswordChecks() {
    // The engines' own principal, which may take every place.
    auto& sem = password::hashing_places();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          while (held.size() < sem.places()) held.push_back(co_await sem.acquire(std::string()));
        },
        boost::asio::detached);
    io.run();
  }
  void release() { held.clear(); }
};

}  // namespace quorindale::test
