#pragma once
// A real SMTP server on 127.0.0.1 for the e-mail sender's tests: Python's aiosmtpd (a Debian
// package installed by scripts/setup) run as a child process. Every accepted message is kept.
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
  SmtpSink();  // throws when the server does not start
  ~SmtpSink();
  unsigned short port() const { return port_; }
  // The messages received so far, oldest first; waits up to 10 s for at least `count`.
  std::vector<ReceivedMail> messages(std::size_t count = 0) const;

 private:
  unsigned short port_ = 0;
  std::string folder_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorindale::test
