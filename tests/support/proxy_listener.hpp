#pragma once
// The loopback listener under the tests' TCP proxies: it accepts each client on a thread of its
// own, which `serve` runs, and opens the connection to the proxied peer for it. The destructor
// shuts every socket, joins the threads and closes the sockets.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorindale::test {

class ProxyListener {
 public:
  // `serve(client)` runs for each accepted client, on its own thread.
  explicit ProxyListener(std::function<void(int client)> serve);
  ~ProxyListener();
  ProxyListener(const ProxyListener&) = delete;
  ProxyListener& operator=(const ProxyListener&) = delete;

  std::uint16_t port() const { return port_; }
  // A socket connected to 127.0.0.1:`port`, closed with the listener; -1 when the peer cannot be
  // reached (the client is then shut).
  int connect_upstream(int client, std::uint16_t port);

 private:
  void accept_loop();

  std::function<void(int)> serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Sends the whole of `data`; false once the peer is gone.
bool send_all(int fd, const char* data, std::size_t n);

}  // namespace quorindale::test
