#include "core/log.hpp"

#include <map>
#include <mutex>

namespace quorindale::logging {

namespace {

thread_local const Span* current = nullptr;

// Process-wide: the one sink every logger writes to, the level of each target, the loggers made
// so far.
struct Registry {
  std::mutex mutex;
  spdlog::sink_ptr sink;
  LevelOf level_of;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

spdlog::level::level_enum level_in(const Registry& r, std::string_view target) {
  return r.level_of ? r.level_of(target) : spdlog::level::info;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto l = r.sink ? std::make_shared<spdlog::logger>(std::string(target), r.sink)
                  : std::make_shared<spdlog::logger>(std::string(target));
  l->set_level(level_in(r, target));
  l->flush_on(spdlog::level::off);
  r.loggers.emplace(std::string(target), l);
  return l;
}

bool install_sink(spdlog::sink_ptr sink, LevelOf level_of) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.sink) return false;
  r.sink = std::move(sink);
  r.level_of = std::move(level_of);
  // Loggers taken before now (at start-up, on this thread) get the sink and their level.
  for (auto& [target, l] : r.loggers) {
    l->sinks().push_back(r.sink);
    l->set_level(level_in(r, target));
  }
  return true;
}

void log_in_span(spdlog::logger& log, spdlog::level::level_enum level, const Span& span,
                 std::string_view message) {
  if (!log.should_log(level)) return;
  struct Restore {
    const Span* outer = current;
    ~Restore() { current = outer; }
  } restore;
  current = &span;
  log.log(level, spdlog::string_view_t(message.data(), message.size()));
}

const Span* current_span() { return current; }

}  // namespace quorindale::logging
