#pragma once
// A real SMTP server on 127.0.0.1 for the e-mail sender's tests: Python's aiosmtpd (a Debian
// package installed by scripts/setup) run as a child process. Every accepted message is kept.
// With STARTTLS it presents a certificate made for the run with openssl, of `certificate_name`,
// signed by a test authority whose certificate authority_file() holds, and takes no mail before the
// upgrade.
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quorindale::test {

struct ReceivedMail {
  std::string mail_from;
  std::vector<std::string> recipients;
  std::string message;  // headers and body as received
};

class SmtpSink {
 public:
  struct StartTls {
    std::string certificate_name = "127.0.0.1";  // an IP address or a DNS name
  };
  SmtpSink();  // throws when the server does not start
  explicit SmtpSink(StartTls tls);
  ~SmtpSink();
  unsigned short port() const { return port_; }
  // The test authority's certificate (a PEM file); empty without STARTTLS.
  const std::string& authority_file() const { return authority_file_; }
  // The messages received so far, oldest first; waits up to 10 s for at least `count`.
  std::vector<ReceivedMail> messages(std::size_t count = 0) const;

 private:
  unsigned short port_ = 0;
  void start(std::vector<std::string> tls_arguments);
  std::string folder_, tls_folder_, authority_file_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorindale::test
