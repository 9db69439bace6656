#include "support/delaying_proxy.hpp"

#include <sys/socket.h>

#include <thread>

namespace quorindale::test {

namespace {

// Copies from `from` to `to` until either end closes, holding each piece for `delay` first.
void pump(int from, int to, std::chrono::milliseconds delay) {
  char piece[16384];
  for (;;) {
    const ssize_t n = ::recv(from, piece, sizeof piece, 0);
    if (n <= 0) break;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!send_all(to, piece, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

}  // namespace

DelayingProxy::DelayingProxy(std::uint16_t upstream_port, std::chrono::milliseconds delay)
    : upstream_port_(upstream_port), delay_(delay), listener_([this](int client) { serve(client); }) {}

void DelayingProxy::serve(int client) {
  const int upstream = listener_.connect_upstream(client, upstream_port_);
  if (upstream < 0) return;
  // Requests are held on their way to the peer; answers come back at once.
  std::thread back([=] { pump(upstream, client, std::chrono::milliseconds(0)); });
  pump(client, upstream, delay_);
  back.join();
}

}  // namespace quorindale::test
