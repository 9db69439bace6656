#include "support/smtp_sink.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorindale::test {

namespace {

void openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/openssl");
  ChildProcess p(std::move(arguments));
  auto status = p.wait(std::chrono::seconds(30));
  if (!status || *status != 0) throw std::runtime_error("openssl failed: " + p.err());
}

bool is_ip_address(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
}

}  // namespace

SmtpSink::SmtpSink() { start({}); }

SmtpSink::SmtpSink(StartTls tls) {
  tls_folder_ = temp_dir();
  const std::string d = tls_folder_ + "/";
  authority_file_ = d + "authority.pem";
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  openssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=Quorindale Test Mail Authority", "-keyout",
                d + "authority.key", "-out", authority_file_},
               ec_key));
  openssl(with({"req", "-subj", "/CN=" + tls.certificate_name, "-keyout", d + "relay.key", "-out", d + "relay.csr"},
               ec_key));
  write_file(d + "relay.ext", std::string("subjectAltName=") + (is_ip_address(tls.certificate_name) ? "IP:" : "DNS:") +
                                  tls.certificate_name + "\n");
  openssl({"x509", "-req", "-days", "2", "-in", d + "relay.csr", "-CA", authority_file_, "-CAkey", d + "authority.key",
           "-CAcreateserial", "-extfile", d + "relay.ext", "-out", d + "relay.pem"});
  start({d + "relay.pem", d + "relay.key"});
}

void SmtpSink::start(std::vector<std::string> tls_arguments) {
  folder_ = temp_dir();
  port_ = free_port();
  std::vector<std::string> argv{
      // Debian's interpreter: the one its python3-aiosmtpd package installs for.
      "/usr/bin/python3", std::string(QUORINDALE_SOURCE_DIR) + "/tests/support/smtp_sink.py", std::to_string(port_), folder_};
  argv.insert(argv.end(), tls_arguments.begin(), tls_arguments.end());
  process_ = std::make_unique<ChildProcess>(std::move(argv));
  if (!process_->wait_for_output("smtp sink ready", std::chrono::seconds(20))) {
    throw std::runtime_error("the SMTP sink did not start: " + process_->err());
  }
}

SmtpSink::~SmtpSink() {
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  if (!tls_folder_.empty()) std::filesystem::remove_all(tls_folder_, ec);
}

std::vector<ReceivedMail> SmtpSink::messages(std::size_t count) const {
  namespace fs = std::filesystem;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<fs::path> files;
  while (true) {
    files.clear();
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.path().extension() == ".eml") files.push_back(e.path());
    }
    if (files.size() >= count || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(files.begin(), files.end());
  std::vector<ReceivedMail> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    auto blank = text.find("\n\n");
    std::istringstream head(text.substr(0, blank));
    ReceivedMail mail;
    std::getline(head, mail.mail_from);
    for (std::string line; std::getline(head, line);) mail.recipients.push_back(line);
    mail.message = text.substr(blank + 2);
    out.push_back(std::move(mail));
  }
  return out;
}

}  // namespace quorindale::test
