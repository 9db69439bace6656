#pragma once
// The logger of a module. Every module logs through `logger(target)`, whose name is its target
// ("quorindale_server", "quorindale_server::retention", ...); start-up installs the sink and the
// per-target levels (app/logging.hpp). Before that, loggers write nowhere.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace quorindale::logging {

// Created on first use with the level the installed filter gives the target.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// A context that events happen in (the HTTP layer's request span): a name and its fields, written
// on every line of an event inside it, before the target.
struct SpanField {
  std::string name;
  std::string value;
};
struct Span {
  std::string name;
  std::vector<SpanField> fields;
};

// Logs `message` on `log` at `level` as an event inside `span`. Nothing is formatted when the
// logger does not take the level.
void log_in_span(spdlog::logger& log, spdlog::level::level_enum level, const Span& span,
                 std::string_view message);

// The span of the event being logged on this thread, for the sink that formats it: set only for
// the length of one synchronous log call, so no coroutine carries it across a suspension.
const Span* current_span();

// Installs the one sink every logger writes to and the level of each target, for the loggers made
// so far and every later one. False when a sink was installed before (nothing changes then).
using LevelOf = std::function<spdlog::level::level_enum(std::string_view target)>;
bool install_sink(spdlog::sink_ptr sink, LevelOf level_of);

}  // namespace quorindale::logging
