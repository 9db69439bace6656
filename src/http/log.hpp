#pragma once
// Loggers of the HTTP layer: `main_log` is the program's main target (listener events);
// `http_log` carries request tracing and the server's own events.
#include <spdlog/logger.h>

namespace quorindale::http::detail {

spdlog::logger& main_log();
spdlog::logger& http_log();

}  // namespace quorindale::http::detail
