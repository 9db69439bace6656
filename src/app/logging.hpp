#pragma once
// Process-wide logging over spdlog. Every module logs through `logger(target)` (core/log.hpp), whose
// name is its target ("quorindale_server", "quorindale_server::retention", ...). The output is the console, or,
// when a log file is configured, only a daily file written by one background thread. The level of
// each target comes from `logging.level`, refined per target by the SPDLOG_LEVEL variable.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "state/config.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace quorindale::logging {

using Level = spdlog::level::level_enum;

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

// "trace", "debug", "info", "warn" or "error", letter case ignored; anything else is info.
Level parse_level(std::string_view text);

// One filter directive: a severity for a target (a module path prefix), or for every target when
// `target` is empty.
struct Directive {
  std::string target;
  Level level = Level::info;
};

// Directives ordered most specific first; the last one is always the catch-all.
struct Filter {
  std::vector<Directive> directives;
};

struct FilterBuild {
  Filter filter;
  std::vector<std::string> ignored;  // "ignoring `{item}`: {reason}", one per rejected item
};

// The comma-separated directives of the filter variable (each `level`, `target=level` or a bare
// `target`, which enables every level for it), over a catch-all at `default_level`. The configured
// level always replaces a catch-all given in the variable, so the variable only refines targets.
FilterBuild build_filter(std::string_view variable, Level default_level);

// The severity the most specific matching directive allows for `target`. A directive matches its
// own target and every module below it ("a" matches "a" and "a::b", not "ab").
Level level_for(const Filter& filter, std::string_view target);

// Colour is on unless NO_COLOR holds a non-empty value (a value that is not UTF-8 counts as unset).
bool colour_enabled(const char* no_color_value);

// The longest line the log holds, its line feed included.
inline constexpr std::size_t kMaxLogLineBytes = 8192;

// One event as a line: RFC 3339 UTC time with six fractional digits, the level padded to five
// characters, the span when there is one ("name{a=1 b=2}: ", the braces only with fields), the
// target, ": " and the message, then a line feed. Every sink writes this line, so whatever a caller
// passes is made safe here: control characters, U+2028, U+2029 and bytes that are not UTF-8 in the
// span, the target and the message are escaped, and a line longer than kMaxLogLineBytes is cut,
// followed by "... (N bytes)" with the length it had.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour,
                        const Span* span = nullptr);

// The line of an event as the installed sinks write it, span included (for sinks of tests).
std::string format_event(const spdlog::details::log_msg& msg, bool colour);

// The console's sink (standard output in the server): the lines of threads logging at once go out
// together, in one write and flush, by whichever of them found no write in progress (one write a
// log call at most: the lines that came meanwhile go out from the sink's own thread); the others
// do not wait for it while fewer than kConsoleWaitingBytes of lines wait. flush() returns once
// every line logged before it is out.
inline constexpr std::size_t kConsoleWaitingBytes = std::size_t{1} << 20;
spdlog::sink_ptr make_console_sink(bool colour, std::FILE* out = stdout);

// Where a configured `file` puts the log: its directory ("." when the path names none) and the
// file-name prefix ("server.log" when the path ends in no name).
struct LogFileLocation {
  std::string directory;
  std::string prefix;
};
LogFileLocation log_file_location(std::string_view file);

// "{prefix}.{YYYY-MM-DD}" for the UTC day.
std::string log_file_name(std::string_view prefix, Date day);

// The file of one UTC day, opened for appending. A new day's file is opened on the first write of
// that day; when it cannot be opened, writing goes on into the old one.
struct DailyLogFile {
  std::string directory;
  std::string prefix;
  Date day{};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
};
// Creates the directory (with its parents) when the first open fails, then tries once more.
Result<DailyLogFile> open_daily_log_file(std::string directory, std::string prefix, Date day);
void write_log_line(DailyLogFile& log, std::string_view line, Date today);

struct AsyncWriter;

// Keeps the background writer alive. Releasing it asks the writer to stop (allowing 100 ms for the
// request to be taken) and waits up to 1 s for the queued lines to be written.
struct LogGuard {
  std::shared_ptr<AsyncWriter> writer;

  explicit LogGuard(std::shared_ptr<AsyncWriter> w);
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();
};

// Lines the background writer holds at most; a line that finds the queue full is dropped.
inline constexpr std::size_t kWriterQueueLines = 128000;

// Installs logging once, from the [logging] section, SPDLOG_LEVEL and NO_COLOR. Console mode
// returns no guard. File mode starts the background writer and, when retention_days > 0, the
// log-file clean-up on `executor`, and returns the writer's guard. Fails when the log directory or
// the first log file cannot be created, or when logging is already installed.
Result<std::optional<LogGuard>> init_logging(const config::LoggingConfig& config,
                                             boost::asio::any_io_executor executor);

// One clean-up pass over `directory`: removes the regular entries whose name starts with `prefix`
// (and is longer) and whose last change is more than `retention` before `now`, logging
// "Removed old log file: {}" for each. Every failure skips its entry silently. Returns the names
// removed.
std::vector<std::string> remove_old_log_files(const std::string& directory, std::string_view prefix,
                                              std::chrono::seconds retention, Timestamp now);

inline constexpr std::chrono::hours kLogCleanupPeriod{6};

// A pass at once, then one every `period`; ticks missed by a slow pass fire at once. Never returns
// (it ends with the runtime).
boost::asio::awaitable<void> log_file_cleanup_loop(
    std::string directory, std::string prefix, std::uint32_t retention_days, Clock clock = now_utc,
    std::chrono::steady_clock::duration period = kLogCleanupPeriod);

// Starts log_file_cleanup_loop detached on `executor`.
void spawn_log_cleanup(boost::asio::any_io_executor executor, std::string directory,
                       std::string prefix, std::uint32_t retention_days, Clock clock = now_utc,
                       std::chrono::steady_clock::duration period = kLogCleanupPeriod);

}  // namespace quorindale::logging
