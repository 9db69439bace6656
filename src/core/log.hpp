#pragma once
// The logger of a module. Every module logs through `logger(target)`, whose name is its target
// ("quorindale_server", "quorindale_server::retention", ...); start-up installs the sinks and the
// per-target levels (app/logging.hpp). Before that, loggers write nowhere.
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace quorindale::logging {

// Created on first use with the level the installed filter gives the target.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace quorindale::logging
