/*
 * Accepts loopback clients on one thread and gives each a further thread that runs `serve_`, which
 * can call `connect_upstream` for the other side. Both kinds of socket go into `sockets_` under
 * the mutex and stay open until the destructor, so a descriptor number is not reused while a
 * serving thread may still hold it.
 */
#include "support/proxy_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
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

}  // namespace

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A send may take only part of the data, hence the loop.
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

ProxyListener::ProxyListener(std::function<void(int client)> serve) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("proxy: no socket");
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("proxy: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ProxyListener::~ProxyListener() {
  // Set before the shutdown that wakes accept: the loop leaves on a failed accept only when it
  // sees this flag.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joined first, so that `threads_` no longer grows when it is walked below.
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : sockets_) ::close(fd);
}

void ProxyListener::accept_loop() {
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
    threads_.emplace_back([this, client] { serve_(client); });
  }
}

int ProxyListener::connect_upstream(int client, std::uint16_t port) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  if (upstream < 0) {
    ::shutdown(client, SHUT_RDWR);
    return -1;
  }
  {
    std::lock_guard lock(mutex_);
    // Listed before connecting, so the destructor closes it even when the connect fails.
    sockets_.push_back(upstream);
  }
  sockaddr_in a = loopback(port);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return -1;
  }
  return upstream;
}

}  // namespace quorindale::test
