#include "app/logging.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/text.hpp"

namespace quorindale::logging {

namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) { return text::trim(s, text::kAsciiSpace); }

// The severities a directive may name; "off" silences a target.
std::optional<Level> directive_level(std::string_view text) {
  const std::string l = text::ascii_lower(text);
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn") return Level::warn;
  if (l == "error") return Level::err;
  if (l == "off") return Level::off;
  return std::nullopt;
}

// Why a target is unusable, or nothing when it is a plain module path.
std::optional<std::string> target_problem(std::string_view target) {
  if (target.empty()) return "empty target";
  if (target.find_first_of("[]{}") != std::string_view::npos) {
    return "span and field filters are not supported";
  }
  for (unsigned char c : target) {
    if (!std::isalnum(c) && c != '_' && c != ':' && c != '-' && c != '.') {
      return fmt::format("invalid character `{}` in target", static_cast<char>(c));
    }
  }
  return std::nullopt;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

void add_directive(std::vector<Directive>& list, Directive d) {
  auto same = std::ranges::find(list, d.target, &Directive::target);
  if (same != list.end()) {
    *same = std::move(d);
  } else {
    list.push_back(std::move(d));
  }
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    default: return "ERROR";
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// "name{a=1 b=2}: " (name bold, field names italic, "=" and ":" dimmed when colour is on).
// Appends `s` so that it cannot break the line, drive a terminal or pass for something the
// formatter wrote, whatever a caller passed: C0 and C1 controls, DEL, U+2028 and U+2029 (line
// breaks to some viewers), the bidirectional controls U+202A to U+202E and U+2066 to U+2069 and
// U+FEFF (they reorder or hide text on screen) as escapes (\n, \r, \t, \u{1b}), the backslash as
// \\ (so that no text reads as an escape), and each byte outside a valid UTF-8 sequence as \x{ff}.
// Everything else is kept.
void append_log_text(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c < 0x20 || c == 0x7F) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence at i (no overlong forms, surrogates or values past
    // U+10FFFF), or 0.
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      if (i + k >= s.size()) return false;
      const auto b = static_cast<unsigned char>(s[i + k]);
      return b >= lo && b <= hi;
    };
    std::size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (c == 0xE0) {
      n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    } else if (c == 0xED) {
      n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (c >= 0xE1 && c <= 0xEF) {
      n = cont(1) && cont(2) ? 3 : 0;
    } else if (c == 0xF0) {
      n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (c == 0xF4) {
      n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    }
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", c);
      ++i;
      continue;
    }
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const bool c1_control = c == 0xC2 && b1 <= 0x9F;
    const unsigned b2 = n == 3 ? static_cast<unsigned char>(s[i + 2]) : 0;
    const unsigned code = n == 3 ? ((c & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu) : 0;
    const bool hidden = code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
                        (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
    if (c1_control) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", b1);
    } else if (hidden) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

void append_span(std::string& out, const Span& span, bool colour) {
  if (colour) out.append(kBold);
  append_log_text(out, span.name);
  if (colour) out.append(kReset);
  if (!span.fields.empty()) {
    out += '{';
    bool first = true;
    for (const auto& f : span.fields) {
      if (!first) out += ' ';
      first = false;
      if (colour) out.append(kItalic);
      append_log_text(out, f.name);
      if (colour) {
        out.append(kReset);
        out.append(kDim);
        out += '=';
        out.append(kReset);
      } else {
        out += '=';
      }
      append_log_text(out, f.value);
    }
    out += '}';
  }
  if (colour) {
    fmt::format_to(std::back_inserter(out), "{}:{} ", kDim, kReset);
  } else {
    out += ": ";
  }
}

Date today_utc() { return std::chrono::floor<std::chrono::days>(now_utc()); }

}  // namespace

Level parse_level(std::string_view text) {
  const std::string l = text::ascii_lower(text);
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "warn") return Level::warn;
  if (l == "error") return Level::err;
  return Level::info;
}

FilterBuild build_filter(std::string_view variable, Level default_level) {
  FilterBuild out;
  std::vector<Directive> list;
  std::string_view rest = variable;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view raw = rest.substr(0, comma);
    const std::string_view item = trim(raw);
    if (!item.empty()) {
      const auto eq = item.find('=');
      std::optional<std::string> problem;
      if (eq == std::string_view::npos) {
        if (auto lvl = directive_level(item)) {
          add_directive(list, Directive{"", *lvl});
        } else if (!(problem = target_problem(item))) {
          add_directive(list, Directive{std::string(item), Level::trace});
        }
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const std::string_view level = trim(item.substr(eq + 1));
        auto lvl = directive_level(level);
        if (!(problem = target_problem(target)) && !lvl) {
          problem = fmt::format(
              "invalid level `{}`: expected one of off, error, warn, info, debug, trace", level);
        }
        if (!problem) add_directive(list, Directive{std::string(target), *lvl});
      }
      if (problem) out.ignored.push_back(fmt::format("ignoring `{}`: {}", item, *problem));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The configured level is the catch-all, whatever the variable said for it.
  add_directive(list, Directive{"", default_level});
  std::ranges::stable_sort(list, std::greater<>{},
                           [](const Directive& d) { return d.target.size(); });
  out.filter.directives = std::move(list);
  return out;
}

Level level_for(const Filter& filter, std::string_view target) {
  for (const auto& d : filter.directives) {
    if (target_matches(d.target, target)) return d.level;
  }
  return Level::info;
}

bool colour_enabled(const char* no_color_value) {
  if (no_color_value == nullptr) return true;
  const std::string_view v(no_color_value);
  return v.empty() || !text::is_valid_utf8(v);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour,
                        const Span* span) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(time);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  std::string out;
  out.reserve(64 + target.size() + message.size());
  if (colour) out.append(kDim);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count(), hms.subseconds().count());
  if (colour) {
    fmt::format_to(std::back_inserter(out), "{} {}{}{} ", kReset, level_colour(level), level_text(level), kReset);
  } else {
    fmt::format_to(std::back_inserter(out), " {} ", level_text(level));
  }
  if (span) append_span(out, *span, colour);
  if (colour) out.append(kDim);
  append_log_text(out, target);
  out += ':';
  if (colour) out.append(kReset);
  out += ' ';
  append_log_text(out, message);
  // One bound for every line, whatever it carries: the cut text is followed by the whole length.
  if (out.size() + 1 > kMaxLogLineBytes) {
    const std::string mark = fmt::format("... ({} bytes)", out.size());
    std::size_t keep = kMaxLogLineBytes - 1 - mark.size() - (colour ? kReset.size() : 0);
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out.resize(keep);
    if (colour) out.append(kReset);
    out += mark;
  }
  out += '\n';
  return out;
}

std::string format_event(const spdlog::details::log_msg& msg, bool colour) {
  return format_line(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                     std::string_view(msg.payload.data(), msg.payload.size()), colour, current_span());
}

LogFileLocation log_file_location(std::string_view file) {
  std::string_view path = file;
  // A trailing "/" or "/." names the same entry as the path without it.
  for (;;) {
    if (path.size() > 1 && path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  if (path.empty() || path == "/" || path == ".") return {".", "server.log"};
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view dir = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  if (slash == 0) dir = "/";
  return {dir.empty() ? "." : std::string(dir), name == ".." ? "server.log" : std::string(name)};
}

std::string log_file_name(std::string_view prefix, Date day) {
  return fmt::format("{}.{}", prefix, format_date(day));
}

namespace {

tl::expected<std::FILE*, int> open_append(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) return tl::unexpected(errno);
  return f;
}

// Opens the day's file; when that fails, creates the directory and tries once more. The error says
// which of the two steps failed.
Result<std::FILE*> open_day_file(const std::string& directory, std::string_view prefix, Date day) {
  const std::string path = (std::filesystem::path(directory) / log_file_name(prefix, day)).string();
  if (auto f = open_append(path)) return *f;
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    return fail(Error::Kind::Io, fmt::format("Failed to create log directory {}: {} (os error {})",
                                             directory, ec.message(), ec.value()));
  }
  auto f = open_append(path);
  if (!f) {
    return fail(Error::Kind::Io,
                fmt::format("Failed to create initial log file {}: {}", path, text::os_error_text(f.error())));
  }
  return *f;
}

}  // namespace

Result<DailyLogFile> open_daily_log_file(std::string directory, std::string prefix, Date day) {
  auto f = open_day_file(directory, prefix, day);
  if (!f) return fail(f.error());
  DailyLogFile log;
  log.directory = std::move(directory);
  log.prefix = std::move(prefix);
  log.day = day;
  log.file.reset(*f);
  return log;
}

void write_log_line(DailyLogFile& log, std::string_view line, Date today) {
  if (today != log.day || !log.file) {
    if (auto f = open_day_file(log.directory, log.prefix, today)) {
      log.file.reset(*f);
      log.day = today;
    } else {
      std::fprintf(stderr, "Couldn't create writer for logs: %s\n", f.error().message.c_str());
      log.day = today;  // report once a day, not once a line
    }
  }
  if (log.file) std::fwrite(line.data(), 1, line.size(), log.file.get());
}

// The background writer: a bounded queue of formatted lines and the one thread that owns the file.
struct AsyncWriter {
  std::timed_mutex mutex;
  std::condition_variable_any wake;
  std::deque<std::string> queue;
  bool stopping = false;
  std::uint64_t dropped = 0;
  DailyLogFile file;
  std::promise<void> finished;
  std::thread thread;

  // Never waits for the writer: a full queue loses the line.
  void push(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (queue.size() >= kWriterQueueLines) {
        ++dropped;
        return;
      }
      queue.push_back(std::move(line));
    }
    wake.notify_one();
  }

  void run() {
    std::deque<std::string> batch;
    for (;;) {
      bool stop;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        batch.swap(queue);
        stop = stopping;
      }
      const Date today = today_utc();
      for (const auto& line : batch) write_log_line(file, line, today);
      batch.clear();
      if (file.file) std::fflush(file.file.get());
      if (stop) break;
    }
    file.file.reset();
    finished.set_value();
  }
};

namespace {

// Formats on the emitting thread and writes the line to `out`, in shared writes: an emitter that
// finds no write in progress writes every line waiting, its own included, in one write and flush;
// lines that came during that write it hands to the sink's own thread, which writes until none
// waits and then sleeps; an emitter that finds a write in progress leaves its line to that writer
// and returns at once. Invariant: every line is written whole, once, in the order its emitter
// appended it, before its log call returns or, when a write was in progress then, before the
// writes that follow end (flush() waits for them); the lock is held only to append a line or to
// take the lines waiting, never across the formatting or the write; an emitter makes at most one
// write a log call, and waits for no other write while fewer than kConsoleWaitingBytes wait (past
// that, a console slower than the lines coming holds the emitters until the next write is out, so
// nothing is lost and memory stays bounded). With every line written and flushed under one lock a
// flood of answers queued every I/O thread behind it; with the first emitter writing until none
// waited, one I/O thread wrote for as long as a flood lasted, and its connections' requests waited
// as long.
class ConsoleSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  struct State {
    std::FILE* out = nullptr;
    std::mutex mutex;
    std::condition_variable room;   // waiting lines fell below the bound
    std::condition_variable work;   // lines handed to the sink's thread, or stopping
    std::condition_variable wrote;  // a write ended
    std::string waiting;            // lines appended, not yet taken into a write
    std::string group;              // the lines being written; the writer's alone while `writing`
    std::uint64_t appended = 0;     // bytes ever appended
    std::uint64_t written = 0;      // bytes ever written out
    bool writing = false;
    bool handed = false;  // the write in progress, and the ones after it, are the sink's thread's
    bool stopping = false;
    std::thread thread;

    // Called with `lock` held and `writing` set: writes what waits, once; the lock is held again
    // on return.
    void write_once(std::unique_lock<std::mutex>& lock) {
      group.swap(waiting);
      lock.unlock();
      std::fwrite(group.data(), 1, group.size(), out);
      std::fflush(out);
      lock.lock();
      written += group.size();
      group.clear();  // its capacity serves the lines that wait next
      room.notify_all();
      wrote.notify_all();
    }

    void run() {
      std::unique_lock lock(mutex);
      for (;;) {
        work.wait(lock, [&] { return handed || stopping; });
        if (handed) {
          while (!waiting.empty()) write_once(lock);
          handed = false;
          writing = false;
          wrote.notify_all();
        } else {
          return;
        }
      }
    }
  };

 public:
  ConsoleSink(bool colour, std::FILE* out) : colour_(colour), state_(std::make_shared<State>()) { state_->out = out; }

  ~ConsoleSink() override {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // What waits goes out first, unless the console takes none of it for a second: then the
    // thread is left to it (it holds the state), and the process does not hang on its console.
    const bool out = s.wrote.wait_for(lock, std::chrono::seconds(1), [&] { return !s.writing; });
    s.stopping = true;
    s.work.notify_all();
    lock.unlock();
    if (!s.thread.joinable()) return;
    if (out) {
      s.thread.join();
    } else {
      s.thread.detach();
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = format_event(msg, colour_);
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.room.wait(lock, [&] { return s.waiting.size() < kConsoleWaitingBytes; });
    s.waiting += line;
    s.appended += line.size();
    if (s.writing) return;  // the write in progress, or the one after it, takes it
    s.writing = true;
    s.write_once(lock);
    if (!s.waiting.empty() && hand_over(lock)) return;
    while (!s.waiting.empty()) s.write_once(lock);  // no thread of its own: written here, as before
    s.writing = false;
    s.wrote.notify_all();
  }

  void flush_() override {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const std::uint64_t upto = s.appended;
    s.wrote.wait(lock, [&] { return s.written >= upto; });
    if (!s.writing) std::fflush(s.out);
  }

 private:
  // Leaves the lines waiting, and `writing`, to the sink's thread (started at its first need).
  bool hand_over(std::unique_lock<std::mutex>&) {
    State& s = *state_;
    if (!s.thread.joinable()) {
      try {
        s.thread = std::thread([state = state_] { state->run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    s.handed = true;
    s.work.notify_one();
    return true;
  }

  bool colour_;
  std::shared_ptr<State> state_;
};

// Formats on the emitting thread and hands the line to the background writer.
class WriterSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  WriterSink(std::shared_ptr<AsyncWriter> writer, bool colour)
      : writer_(std::move(writer)), colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    writer_->push(format_event(msg, colour_));
  }
  void flush_() override {}

 private:
  std::shared_ptr<AsyncWriter> writer_;
  bool colour_;
};

}  // namespace

spdlog::sink_ptr make_console_sink(bool colour, std::FILE* out) {
  return std::make_shared<ConsoleSink>(colour, out);
}

LogGuard::LogGuard(std::shared_ptr<AsyncWriter> w) : writer(std::move(w)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    LogGuard old(std::move(*this));
    writer = std::move(other.writer);
  }
  return *this;
}

LogGuard::~LogGuard() {
  if (!writer) return;
  auto done = writer->finished.get_future();
  {
    std::unique_lock lock(writer->mutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(100))) {
      std::printf("Failed to send shutdown signal to logging worker. Error: %s\n",
                  "the writer did not take the request in time");
      writer->thread.detach();
      return;
    }
    writer->stopping = true;
  }
  writer->wake.notify_one();
  if (done.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
    writer->thread.join();
  } else {
    writer->thread.detach();  // the thread holds its own reference to the writer
  }
}

Result<std::optional<LogGuard>> init_logging(const config::LoggingConfig& config,
                                             asio::any_io_executor executor) {
  const std::string variable_text = text::env_utf8(kFilterVariable).value_or("");
  FilterBuild built = build_filter(variable_text, parse_level(config.level));
  for (const auto& line : built.ignored) std::fprintf(stderr, "%s\n", line.c_str());
  const bool colour = colour_enabled(std::getenv("NO_COLOR"));

  spdlog::sink_ptr sink;
  std::optional<LogGuard> guard;
  LogFileLocation location;
  if (!config.file) {
    sink = make_console_sink(colour);
  } else {
    location = log_file_location(*config.file);
    auto file = open_daily_log_file(location.directory, location.prefix, today_utc());
    if (!file) return fail(file.error());
    auto writer = std::make_shared<AsyncWriter>();
    writer->file = std::move(*file);
    try {
      writer->thread = std::thread([writer] { writer->run(); });
    } catch (const std::system_error& e) {
      return fail(fmt::format("Failed to start the log writer thread: {}", e.what()));
    }
    guard.emplace(writer);
    sink = std::make_shared<WriterSink>(writer, colour);
  }

  auto level_of = [filter = std::move(built.filter)](std::string_view target) {
    return level_for(filter, target);
  };
  if (!install_sink(sink, std::move(level_of))) return fail("logging is already installed");
  spdlog::set_default_logger(logger("quorindale_server"));

  if (config.file && config.retention_days > 0) {
    spawn_log_cleanup(executor, location.directory, location.prefix, config.retention_days);
  }
  return guard;
}

std::vector<std::string> remove_old_log_files(const std::string& directory, std::string_view prefix,
                                              std::chrono::seconds retention, Timestamp now) {
  using namespace std::chrono;
  // Longer than a century is kept as long as that: in nanoseconds, as compared below, it still fits.
  retention = std::min(retention, config::kMaxDuration);
  std::vector<std::string> removed;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
  if (!dir) return removed;
  const auto now_ns = duration_cast<nanoseconds>(now.time_since_epoch());
  const auto retention_ns = duration_cast<nanoseconds>(retention);
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    const std::string path = (std::filesystem::path(directory) / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto mtime = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
    if (mtime > now_ns) continue;
    if (now_ns - mtime <= retention_ns) continue;
    // unlink, not remove: a directory that happens to carry the prefix is never taken.
    if (::unlink(path.c_str()) != 0) continue;
    removed.emplace_back(name);
    logger("quorindale_server")->info("Removed old log file: {}", name);
  }
  return removed;
}

asio::awaitable<void> log_file_cleanup_loop(std::string directory, std::string prefix,
                                            std::uint32_t retention_days, Clock clock,
                                            std::chrono::steady_clock::duration period) {
  const auto retention = std::chrono::seconds(
      std::min<std::uint64_t>(retention_days, config::max_duration_count(std::chrono::days(1))) * 86400);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    try {
      remove_old_log_files(directory, prefix, retention, clock());
    } catch (...) {
      // A failed pass is as good as an empty one; the next tick tries again.
    }
    next += period;
  }
}

void spawn_log_cleanup(asio::any_io_executor executor, std::string directory, std::string prefix,
                       std::uint32_t retention_days, Clock clock,
                       std::chrono::steady_clock::duration period) {
  asio::co_spawn(executor,
                 log_file_cleanup_loop(std::move(directory), std::move(prefix), retention_days,
                                       std::move(clock), period),
                 asio::detached);
}

}  // namespace quorindale::logging
