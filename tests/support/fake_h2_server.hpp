#pragma once
// A loopback server that speaks cleartext HTTP/2 (and HTTP/1.1), for peers such as APNs: one reply
// function answers every request, and every request is recorded with its protocol version.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quorindale::test {

struct RecordedH2Request {
  RecordedRequest request;
  int version = 0;  // 11 or 20
};

class FakeH2Server {
 public:
  explicit FakeH2Server(std::function<FakeReply(const RecordedRequest&)> reply);
  ~FakeH2Server();
  FakeH2Server(const FakeH2Server&) = delete;
  FakeH2Server& operator=(const FakeH2Server&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::vector<RecordedH2Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorindale::test
