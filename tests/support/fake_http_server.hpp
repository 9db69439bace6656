#pragma once
// A loopback HTTP/1.1 server standing in for an outside service: it listens on 127.0.0.1 on a free
// port, answers each request with the reply scripted for its method and path (404 when none is),
// and records every request it received.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorindale::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering (time-out tests)

  static FakeReply json(std::string body, int status = 200) {
    return FakeReply{status, {{"Content-Type", "application/json"}}, std::move(body), {}};
  }
  static FakeReply text(std::string body, int status = 200) {
    return FakeReply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body), {}};
  }
};

class FakeHttpServer {
 public:
  FakeHttpServer();  // starts serving at once
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // The reply for `method` and `path` (the path without the query). A later script for the same
  // pair replaces the earlier one.
  void on(std::string method, std::string path, FakeReply reply);
  void on(std::string method, std::string path, std::function<FakeReply(const RecordedRequest&)> reply);

  // A streamed answer: the pieces are sent as chunks of a chunked body, one write each, and
  // `before_piece` (when set) runs before each piece is sent, with its index, so a test can hold
  // the rest of the answer back until the client has acted on what came. The connection closes after.
  struct Streamed {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> pieces;
    std::function<void(std::size_t)> before_piece;
  };
  void on_streamed(std::string method, std::string path, std::function<Streamed(const RecordedRequest&)> reply);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorindale::test
