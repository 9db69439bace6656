#include "support/delaying_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorindale::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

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
    : upstream_port_(upstream_port), delay_(delay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("delaying proxy: no socket");
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("delaying proxy: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayingProxy::~DelayingProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : sockets_) ::close(fd);
}

void DelayingProxy::accept_loop() {
  for (;;) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(client);
      return;
    }
    sockets_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

void DelayingProxy::serve(int client) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  if (upstream < 0) return;
  {
    std::lock_guard lock(mutex_);
    sockets_.push_back(upstream);
  }
  sockaddr_in a = loopback(upstream_port_);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  // Requests are held on their way to the peer; answers come back at once.
  std::thread back([=] { pump(upstream, client, std::chrono::milliseconds(0)); });
  pump(client, upstream, delay_);
  back.join();
}

}  // namespace quorindale::test
