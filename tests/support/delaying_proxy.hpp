#pragma once
// A loopback TCP proxy that holds every piece a client sends for a fixed time before it passes it
// on: a peer as far away as that (each request arrives late by the delay), for tests of clients
// that must not depend on the peer's nearness.
//
//   DelayingProxy far(lapi_port, std::chrono::milliseconds(100));
//   // talk to 127.0.0.1:far.port() instead of 127.0.0.1:lapi_port
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorindale::test {

class DelayingProxy {
 public:
  DelayingProxy(std::uint16_t upstream_port, std::chrono::milliseconds delay);
  ~DelayingProxy();
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop();
  void serve(int client);

  std::uint16_t upstream_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quorindale::test
