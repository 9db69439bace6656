#pragma once
// Loggers of the HTTP layer. `main_log` is the program's main target (listener events); `http_log`
// carries request tracing and the server's own events. Each is looked up once, on first use (after
// start-up has installed logging); a logger registered under the same name beforehand is used as it is.
#include <spdlog/logger.h>

namespace quorindale::http::detail {

spdlog::logger& main_log();
spdlog::logger& http_log();

}  // namespace quorindale::http::detail
