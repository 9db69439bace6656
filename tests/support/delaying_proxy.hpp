#pragma once
// A loopback TCP proxy that holds every piece a client sends for a fixed time before it passes it
// on: a peer as far away as that (each request arrives late by the delay), for tests of clients
// that must not depend on the peer's nearness.
//
//   DelayingProxy far(lapi_port, std::chrono::milliseconds(100));
//   // talk to 127.0.0.1:far.port() instead of 127.0.0.1:lapi_port
#include <chrono>
#include <cstdint>
#include <string>

#include "support/proxy_listener.hpp"

namespace quorindale::test {

class DelayingProxy {
 public:
  DelayingProxy(std::uint16_t upstream_port, std::chrono::milliseconds delay);

  std::uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:{port}".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  void serve(int client);

  std::uint16_t upstream_port_;
  std::chrono::milliseconds delay_;
  // Last: its threads, which use the members above, are joined first.
  ProxyListener listener_;
};

}  // namespace quorindale::test
