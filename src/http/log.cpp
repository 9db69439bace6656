#include "http/log.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace quorindale::http::detail {

namespace {
std::shared_ptr<spdlog::logger> find_or_make(const std::string& name) {
  if (auto found = spdlog::get(name)) return found;
  auto made = spdlog::default_logger()->clone(name);
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first: use that one.
    if (auto found = spdlog::get(name)) return found;
  }
  return made;
}
}  // namespace

spdlog::logger& main_log() {
  static const std::shared_ptr<spdlog::logger> logger = find_or_make("quorindale_server");
  return *logger;
}

spdlog::logger& http_log() {
  static const std::shared_ptr<spdlog::logger> logger = find_or_make("quorindale_server::http");
  return *logger;
}

}  // namespace quorindale::http::detail
