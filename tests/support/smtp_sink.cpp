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

SmtpSink::SmtpSink() {
  folder_ = temp_dir();
  port_ = free_port();
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      // Debian's interpreter: the one its python3-aiosmtpd package installs for.
      "/usr/bin/python3", std::string(QUORINDALE_SOURCE_DIR) + "/tests/support/smtp_sink.py", std::to_string(port_), folder_});
  if (!process_->wait_for_output("smtp sink ready", std::chrono::seconds(20))) {
    throw std::runtime_error("the SMTP sink did not start: " + process_->err());
  }
}

SmtpSink::~SmtpSink() {
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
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
