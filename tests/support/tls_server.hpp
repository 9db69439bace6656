#pragma once
// A loopback TLS server for certificate checks: it listens on 127.0.0.1 on a free port and presents,
// for each server name the client sends, the certificate made for that name (made here with
// OpenSSL: signed by a test authority or by itself, valid or expired, for any common name). It
// completes the handshake and closes; it counts the handshakes begun per server name.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quorindale::test {

struct TestCertificate {
  std::string subject_cn;               // empty: no common name in the subject
  std::string issuer_cn = "Test Root";  // with `self_signed`, ignored: the issuer is the subject
  bool self_signed = false;
  std::chrono::seconds not_before{-86400};  // from now
  std::chrono::seconds not_after{90 * 86400};
  std::string dns_name;  // subject alternative name, when not empty
  // The server asks for a client certificate and refuses the handshake without one, after its own
  // certificate has gone out (TLS 1.2 only).
  bool refuse_after_certificate = false;
};

class TlsServer {
 public:
  // `by_name`: server name -> certificate; `fallback` answers names not listed (and no name).
  TlsServer(std::map<std::string, TestCertificate> by_name, TestCertificate fallback);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const;
  // Handshakes begun with that server name so far.
  int handshakes(const std::string& server_name) const;
  int total_handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorindale::test
