#include "http/log.hpp"

#include "core/log.hpp"

#include <memory>

namespace quorindale::http::detail {

// Looked up once: the logging module keeps each target's logger for the life of the process.
spdlog::logger& main_log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::logger("quorindale_server");
  return *logger;
}

spdlog::logger& http_log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::logger("quorindale_server::http");
  return *logger;
}

}  // namespace quorindale::http::detail
