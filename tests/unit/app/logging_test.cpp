#include "app/logging.hpp"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <atomic>
#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/text.hpp"
#include "support/process.hpp"

using namespace quorindale;
using namespace quorindale::logging;
using namespace std::chrono_literals;

namespace {

// Writes a test console made on the calling thread.
thread_local int writes_on_this_thread = 0;

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Collects the messages a logger receives.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    messages.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

void set_mtime(const std::string& path, Timestamp t) {
  const auto us = t.time_since_epoch().count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = us / 1000000;
  times[0].tv_nsec = times[1].tv_nsec = (us % 1000000) * 1000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// init_logging installs process-wide state once, so each such test runs it in a child process.
// A failed check there exits non-zero with the reason on standard error.
#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);       \
      std::_Exit(1);                                                                \
    }                                                                               \
  } while (0)

// Runs `body` with standard output sent to a file, and returns what it wrote there.
template <class F>
std::string with_stdout_in(const std::string& path, F&& body) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  std::FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), 1);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  return read_all(path);
}

Date today() { return std::chrono::floor<std::chrono::days>(now_utc()); }

}  // namespace

TEST(Logging, LevelFromConfig) {
  EXPECT_EQ(parse_level("trace"), Level::trace);
  EXPECT_EQ(parse_level("DEBUG"), Level::debug);
  EXPECT_EQ(parse_level("info"), Level::info);
  EXPECT_EQ(parse_level("WARN"), Level::warn);
  EXPECT_EQ(parse_level("Error"), Level::err);
  for (const char* other : {"warning", "off", "", "verbose"}) EXPECT_EQ(parse_level(other), Level::info) << other;
}

TEST(Logging, FilterDirectives) {
  struct Case {
    const char* variable;
    Level configured;
    const char* target;
    Level expected;
  };
  const Case cases[] = {
      {"", Level::warn, "quorindale_server", Level::warn},
      // The configured level replaces the variable's catch-all.
      {"debug", Level::info, "quorindale_server", Level::info},
      {"trace,quorindale_server=warn", Level::err, "other", Level::err},
      {"quorindale_server::retention=debug", Level::info, "quorindale_server::retention", Level::debug},
      {"quorindale_server::retention=debug", Level::info, "quorindale_server", Level::info},
      // A target covers its submodules, not names that merely start the same.
      {"quorindale_server=debug", Level::info, "quorindale_server::retention", Level::debug},
      {"quorindale=debug", Level::info, "quorindale_server", Level::info},
      // The most specific directive wins, whatever the order.
      {"a::b=error,a=trace", Level::info, "a::b::c", Level::err},
      {"a=trace,a::b=error", Level::info, "a::x", Level::trace},
      // A later directive for the same target replaces the earlier one.
      {"a=trace,a=warn", Level::info, "a", Level::warn},
      {" a = DEBUG ,, ,b=off", Level::info, "a", Level::debug},
      {"a=debug,b=off", Level::info, "b", Level::off},
      // A bare target enables everything for it.
      {"noisy", Level::info, "noisy", Level::trace},
      {"foo=loud,bar=debug", Level::info, "bar", Level::debug},
      {"foo=loud,bar=debug", Level::info, "foo", Level::info},
  };
  for (const auto& c : cases) {
    const auto built = build_filter(c.variable, c.configured);
    EXPECT_EQ(level_for(built.filter, c.target), c.expected) << c.variable << " / " << c.target;
    EXPECT_TRUE(built.filter.directives.back().target.empty()) << "catch-all last: " << c.variable;
  }

  const auto bad = build_filter("foo=loud,bar=debug,x[span]=debug,=info,a b=warn", Level::info);
  ASSERT_EQ(bad.ignored.size(), 4u);
  EXPECT_TRUE(bad.ignored[0].starts_with("ignoring `foo=loud`: ")) << bad.ignored[0];
  EXPECT_TRUE(bad.ignored[1].starts_with("ignoring `x[span]=debug`: ")) << bad.ignored[1];
  EXPECT_TRUE(bad.ignored[2].starts_with("ignoring `=info`: ")) << bad.ignored[2];
  EXPECT_TRUE(bad.ignored[3].starts_with("ignoring `a b=warn`: ")) << bad.ignored[3];
}

TEST(Logging, NoColorSwitch) {
  EXPECT_TRUE(colour_enabled(nullptr));
  EXPECT_TRUE(colour_enabled(""));
  EXPECT_TRUE(colour_enabled("\xff"));  // not UTF-8: counts as unset
  EXPECT_FALSE(colour_enabled("1"));
  EXPECT_FALSE(colour_enabled("false"));
}

TEST(Logging, LineFormat) {
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 123456us;
  EXPECT_EQ(format_line(t, Level::info, "quorindale_server", "Removed old log file: x", false),
            "2026-03-01T12:00:00.123456Z  INFO quorindale_server: Removed old log file: x\n");
  EXPECT_EQ(format_line(t - 123456us, Level::err, "a::b", "m", false),
            "2026-03-01T12:00:00.000000Z ERROR a::b: m\n");
  EXPECT_EQ(format_line(t, Level::warn, "t", "m", false).substr(28, 6), " WARN ");
  EXPECT_EQ(format_line(t, Level::trace, "t", "m", false).substr(28, 6), "TRACE ");
  EXPECT_EQ(format_line(t, Level::critical, "t", "m", false).substr(28, 6), "ERROR ");
  EXPECT_EQ(format_line(t, Level::warn, "t", "m", true),
            "\x1b[2m2026-03-01T12:00:00.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m\n");
  // A span goes before the target: its name, its fields in braces (none: no braces), ":".
  const Span request{"request", {{"method", "GET"}, {"uri", "/a?b=1"}, {"version", "HTTP/1.1"}}};
  EXPECT_EQ(format_line(t, Level::debug, "quorindale_server::http", "started processing request", false, &request),
            "2026-03-01T12:00:00.123456Z DEBUG request{method=GET uri=/a?b=1 version=HTTP/1.1}: "
            "quorindale_server::http: started processing request\n");
  const Span bare{"job", {}};
  EXPECT_EQ(format_line(t, Level::info, "t", "m", false, &bare), "2026-03-01T12:00:00.123456Z  INFO job: t: m\n");
  const Span one{"s", {{"k", "v"}}};
  EXPECT_EQ(format_line(t, Level::info, "t", "m", true, &one),
            "\x1b[2m2026-03-01T12:00:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[1ms\x1b[0m{\x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv}\x1b[2m:\x1b[0m \x1b[2mt:\x1b[0m m\n");
}

// A console that takes 100 us a write (a slow terminal or journal), written by 16 threads logging
// 200 lines each at once: every line comes out whole, once, each thread's in its order, and the
// lines of threads logging together share writes. Written one write a line under one lock, the
// 3,200 lines took 3,200 writes, one after another, and every thread waited for all of them.
// No log call makes more than one write: an emitter that wrote the lines left to that write
// the others to the sink's own thread, where the first writer once wrote for as long as lines
// kept coming (an I/O thread held for a whole flood). (The log calls return before their lines
// are out while another thread writes: the lines are complete once the logger is flushed.)
TEST(Logging, ConsoleLinesOfThreadsLoggingAtOnceGoOutWholeInSharedWrites) {
  struct Console {
    std::mutex mu;
    std::string text;
    std::size_t writes = 0;
  } console;
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
    auto* c = static_cast<Console*>(cookie);
    ++writes_on_this_thread;
    std::this_thread::sleep_for(100us);
    std::lock_guard lock(c->mu);
    c->text.append(data, size);
    ++c->writes;
    return static_cast<ssize_t>(size);
  };
  std::FILE* out = ::fopencookie(&console, "w", io);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::setvbuf(out, nullptr, _IOFBF, 1 << 20), 0);
  auto log = std::make_shared<spdlog::logger>("console_test", make_console_sink(false, out));
  constexpr int kThreads = 16, kLines = 200;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> most_writes_in_a_call{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) {
        const int before = writes_on_this_thread;
        log->info("thread {} line {}", t, i);
        const int made = writes_on_this_thread - before;
        int most = most_writes_in_a_call.load();
        while (made > most && !most_writes_in_a_call.compare_exchange_weak(most, made)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  log->flush();
  std::fclose(out);

  std::vector<int> next(kThreads, 0);
  std::size_t lines = 0;
  std::istringstream in(console.text);
  for (std::string line; std::getline(in, line); ++lines) {
    int t = -1, i = -1;
    const auto at = line.find("console_test: ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "console_test: thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kLines});
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  EXPECT_LT(console.writes, lines / 4) << "lines written one write each";
  EXPECT_LE(most_writes_in_a_call.load(), 1) << "an emitter kept writing the others' lines";
}

// The console's invariant over generated loads: threads, lines, line sizes past the bound on
// lines waiting, consoles from quick to slow, flushes in between. Every line comes out whole, once,
// each thread's in its order; a flush returns only once every line its thread logged before it is
// out; no log call makes more than one write; no write holds more than the bound on lines waiting
// and one line (the memory they take).
RC_GTEST_PROP(Logging, ConsoleLinesComeOutWholeOnceInOrderWhateverTheLoad, ()) {
  const int threads = *rc::gen::inRange(1, 9);
  const int lines = *rc::gen::inRange(1, 301);
  const std::size_t pad = *rc::gen::element<std::size_t>(0, 100, 4000);
  const auto per_write = std::chrono::microseconds(*rc::gen::inRange(0, 200));
  const auto per_kib = std::chrono::microseconds(*rc::gen::element(0, 20, 200));
  const int flush_every = *rc::gen::element(0, 7, 50);  // 0: no flush
  struct Console {
    std::chrono::microseconds per_write, per_kib;
    std::mutex mu;
    std::string partial;  // the end of the last write, when it ended inside a line
    std::vector<int> next;
    std::size_t lines = 0, bad = 0, largest = 0;
  } console{per_write, per_kib, {}, {}, std::vector<int>(static_cast<std::size_t>(threads), 0)};
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
    auto* c = static_cast<Console*>(cookie);
    ++writes_on_this_thread;
    std::this_thread::sleep_for(c->per_write + c->per_kib * static_cast<int>(size / 1024));
    std::lock_guard lock(c->mu);
    c->largest = std::max(c->largest, size);
    c->partial.append(data, size);
    std::size_t at = 0;
    for (auto end = c->partial.find('\n'); end != std::string::npos; end = c->partial.find('\n', at)) {
      const std::string line = c->partial.substr(at, end - at);
      at = end + 1;
      ++c->lines;
      int t = -1, i = -1;
      const auto from = line.find("console_test: ");
      if (from == std::string::npos ||
          std::sscanf(line.c_str() + from, "console_test: thread %d line %d", &t, &i) != 2 || t < 0 ||
          t >= static_cast<int>(c->next.size()) || i != c->next[static_cast<std::size_t>(t)]) {
        ++c->bad;
        continue;
      }
      ++c->next[static_cast<std::size_t>(t)];
    }
    c->partial.erase(0, at);
    return static_cast<ssize_t>(size);
  };
  std::FILE* out = ::fopencookie(&console, "w", io);
  RC_ASSERT(out != nullptr);
  std::setvbuf(out, nullptr, _IONBF, 0);  // each write of the sink reaches the console as one
  std::atomic<int> most_writes_in_a_call{0};
  std::atomic<int> flushes_short{0};
  {
    auto log = std::make_shared<spdlog::logger>("console_test", make_console_sink(false, out));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < lines; ++i) {
          const int before = writes_on_this_thread;
          log->info("thread {} line {} {}", t, i, std::string(pad, 'p'));
          const int made = writes_on_this_thread - before;
          int most = most_writes_in_a_call.load();
          while (made > most && !most_writes_in_a_call.compare_exchange_weak(most, made)) {
          }
          if (flush_every > 0 && i % flush_every == 0) {
            log->flush();
            std::lock_guard lock(console.mu);
            if (console.next[static_cast<std::size_t>(t)] <= i) ++flushes_short;
          }
        }
      });
    }
    for (auto& w : workers) w.join();
  }  // the logger's end writes what still waits
  std::fclose(out);
  RC_ASSERT(console.bad == 0u);
  RC_ASSERT(console.partial.empty());
  RC_ASSERT(console.lines == static_cast<std::size_t>(threads * lines));
  RC_ASSERT(console.next == std::vector<int>(static_cast<std::size_t>(threads), lines));
  RC_ASSERT(flushes_short.load() == 0);
  RC_ASSERT(most_writes_in_a_call.load() <= 1);
  RC_ASSERT(console.largest <= kConsoleWaitingBytes + kMaxLogLineBytes + 64);
}

TEST(Logging, EveryPartOfALineIsEscapedAndTheLineBounded) {
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;
  const std::string head = "2026-03-01T12:00:00.000000Z  INFO ";
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"a\nERROR forged", "a\\nERROR forged"},
      {"cr\r tab\t del\x7f", "cr\\r tab\\t del\\u{7f}"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"c1 \xc2\x9b csi", "c1 \\u{9b} csi"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u{2028}ps\\u{2029}"},
      {"bad \xff \xc3 \xed\xa0\x80 \xf4\x90\x80\x80", "bad \\x{ff} \\x{c3} \\x{ed}\\x{a0}\\x{80} \\x{f4}\\x{90}\\x{80}\\x{80}"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Text that imitates the formatter's own escapes reads as text.
      {"a\\nERROR forged \\u{1b}", "a\\\\nERROR forged \\\\u{1b}"},
      // Bidirectional controls and U+FEFF, which reorder or hide what a viewer shows.
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xef\xbb\xbf \xe2\x80\xa9",
       "\\u{202a}\\u{202e}\\u{2066}\\u{2069}\\u{feff} \\u{2029}"},
      // Their neighbours are kept.
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe", "\\u{2029}\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe"},
  };
  for (const auto& c : cases) {
    // The same text as the message, the target, the span's name and a field's name and value.
    EXPECT_EQ(format_line(t, Level::info, "t", c.text, false), head + "t: " + c.escaped + "\n") << c.text;
    EXPECT_EQ(format_line(t, Level::info, c.text, "m", false), head + c.escaped + ": m\n") << c.text;
    const Span span{c.text, {{c.text, c.text}}};
    EXPECT_EQ(format_line(t, Level::info, "t", "m", false, &span),
              head + c.escaped + "{" + c.escaped + "=" + c.escaped + "}: t: m\n")
        << c.text;
  }

  // A line past the bound is cut, with its whole length; also when the bulk is in a field, and with
  // colour. A multi-byte character at the cut is never split.
  const std::string huge(1 << 20, 'x');
  std::string wide = "\x01";  // escapes and three-byte characters across the cut
  while (wide.size() < 20000) wide += "\xe2\x82\xac";
  const Span heavy{"request", {{"uri", huge}}};
  for (bool colour : {false, true}) {
    for (const std::string& line : {format_line(t, Level::warn, "t", huge, colour),
                                    format_line(t, Level::warn, "t", "m", colour, &heavy),
                                    format_line(t, Level::warn, "t", wide, colour)}) {
      EXPECT_LE(line.size(), kMaxLogLineBytes);
      EXPECT_TRUE(line.ends_with(" bytes)\n")) << line.substr(line.size() - 40);
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
      EXPECT_TRUE(quorindale::text::is_valid_utf8(line));
    }
  }
  const std::string cut = format_line(t, Level::warn, "t", huge, false);
  EXPECT_TRUE(cut.ends_with("... (" + std::to_string(head.size() + 3 + huge.size()) + " bytes)\n")) << cut.substr(cut.size() - 40);
  // A line at the bound stays whole.
  const std::string fits(kMaxLogLineBytes - head.size() - 4, 'y');
  EXPECT_EQ(format_line(t, Level::info, "t", fits, false), head + "t: " + fits + "\n");
}

namespace logging_test {

// Reads a line's text back: the inverse of the formatter's escapes.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    const char e = s.at(++i);
    if (e == 'n' || e == 'r' || e == 't' || e == '\\') {
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : '\\';
      continue;
    }
    const std::size_t close = s.find('}', i);
    const unsigned v = static_cast<unsigned>(std::stoul(std::string(s.substr(i + 2, close - i - 2)), nullptr, 16));
    if (e == 'x' || v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      out += static_cast<char>(0xC0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    }
    i = close;
  }
  return out;
}

}  // namespace logging_test

// Whatever a message holds, its line reads back as exactly that message: no text passes for an
// escape, and no control, bidirectional control or U+FEFF is left raw in the line.
RC_GTEST_PROP(Logging, ALineReadsBackAsItsMessage, ()) {
  static const std::vector<std::string> pieces = {
      "\\", "n", "u", "{1b}", "x{ff}", "\n", "\r", "\t", "\x1b", std::string(1, '\0'), "\x7f", "\xc2\x9b", "\xff",
      "\xe2\x80\xa8", "\xe2\x80\xaa", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9", "\xef\xbb\xbf", "\xe2\x80\xaf",
      "\xc3\xa9", "... (12 bytes)", " "};
  const auto parts = *rc::gen::container<std::vector<std::string>>(rc::gen::elementOf(pieces));
  std::string message;
  for (const auto& p : parts) message += p;
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;
  const std::string line = format_line(t, Level::info, "t", message, false);
  const std::string head = "2026-03-01T12:00:00.000000Z  INFO t: ";
  RC_ASSERT(line.starts_with(head) && line.ends_with("\n"));
  const std::string_view body = std::string_view(line).substr(head.size(), line.size() - head.size() - 1);
  RC_ASSERT(logging_test::unescape(body) == message);
  for (const char* raw : {"\n", "\r", "\x1b", "\xe2\x80\xaa", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9", "\xef\xbb\xbf"}) {
    RC_ASSERT(body.find(raw) == std::string_view::npos);
  }
}

TEST(Logging, FileLocationAndName) {
  struct Case {
    const char* file;
    const char* directory;
    const char* prefix;
  };
  const Case cases[] = {
      {"/srv/logs/server.log", "/srv/logs", "server.log"},
      {"server.log", ".", "server.log"},
      {"logs/app.log", "logs", "app.log"},
      {"/app.log", "/", "app.log"},
      {"", ".", "server.log"},
      {"/", ".", "server.log"},
      {"/srv/logs/", "/srv", "logs"},
      {"/srv/logs/..", "/srv/logs", "server.log"},
      {"..", ".", "server.log"},
  };
  for (const auto& c : cases) {
    const auto loc = log_file_location(c.file);
    EXPECT_EQ(loc.directory, c.directory) << c.file;
    EXPECT_EQ(loc.prefix, c.prefix) << c.file;
  }
  EXPECT_EQ(log_file_name("server.log", std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}),
            "server.log.2026-03-01");
}

TEST(Logging, DailyFileRotatesAndCreatesItsDirectory) {
  const std::string dir = test::temp_dir() + "/a/b";
  const Date d1 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  auto log = open_daily_log_file(dir, "server.log", d1);
  ASSERT_TRUE(log) << log.error().message;
  write_log_line(*log, "one\n", d1);
  write_log_line(*log, "two\n", d1 + std::chrono::days{1});
  log->file.reset();
  EXPECT_EQ(read_all(dir + "/server.log.2026-03-01"), "one\n");
  EXPECT_EQ(read_all(dir + "/server.log.2026-03-02"), "two\n");

  // A directory that cannot be created says so.
  const std::string blocker = test::temp_dir() + "/file";
  test::write_file(blocker, "x");
  auto bad = open_daily_log_file(blocker + "/sub", "server.log", d1);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("Failed to create log directory"), std::string::npos) << bad.error().message;
}

TEST(Logging, CleanupRemovesOnlyOldRotatedFiles) {
  const std::string dir = test::temp_dir();
  const Timestamp now = now_utc();
  const auto week = std::chrono::days{7};
  for (const char* name : {"server.log.2026-01-01", "server.log.2026-01-02", "server.log.2026-01-03",
                           "server.log", "other.log.2026-01-01", "server.log.future"}) {
    test::write_file(dir + "/" + name, "x");
  }
  std::filesystem::create_directory(dir + "/server.log.dir");
  set_mtime(dir + "/server.log.2026-01-01", now - week - 1s);
  set_mtime(dir + "/server.log.2026-01-02", now - week);  // exactly the limit: kept
  set_mtime(dir + "/server.log.2026-01-03", now - week - 1us);
  set_mtime(dir + "/server.log", now - week * 10);
  set_mtime(dir + "/other.log.2026-01-01", now - week * 10);
  set_mtime(dir + "/server.log.future", now + week * 10);
  set_mtime(dir + "/server.log.dir", now - week * 10);

  auto sink = std::make_shared<MemorySink>();
  logger("quorindale_server")->sinks().push_back(sink);
  auto removed = remove_old_log_files(dir, "server.log", week, now);
  logger("quorindale_server")->sinks().pop_back();

  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{"server.log.2026-01-01", "server.log.2026-01-03"}));
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"server.log.2026-01-02", "server.log", "other.log.2026-01-01",
                                         "server.log.future", "server.log.dir"}));
  std::set<std::string> logged(sink->messages.begin(), sink->messages.end());
  EXPECT_EQ(logged, (std::set<std::string>{"Removed old log file: server.log.2026-01-01",
                                           "Removed old log file: server.log.2026-01-03"}));

  EXPECT_TRUE(remove_old_log_files(dir + "/missing", "server.log", week, now).empty());
}

TEST(Logging, CleanupWithRetentionsPastACenturyKeepsRecentFiles) {
  // Such retentions once wrapped round in nanoseconds and removed a file written an hour earlier.
  const std::string dir = test::temp_dir();
  const Timestamp now = now_utc();
  for (std::uint32_t days : {36525u, 365000u, 999999u, 213503982u, 4294967295u}) {
    SCOPED_TRACE(days);
    test::write_file(dir + "/server.log.recent", "x");
    set_mtime(dir + "/server.log.recent", now - std::chrono::hours(1));
    EXPECT_TRUE(remove_old_log_files(dir, "server.log", std::chrono::seconds(std::uint64_t{days} * 86400), now).empty());

    boost::asio::io_context ioc;
    spawn_log_cleanup(ioc.get_executor(), dir, "server.log", days, [&] { return now; }, 1h);
    ioc.run_for(50ms);
    EXPECT_TRUE(std::filesystem::exists(dir + "/server.log.recent"));
  }
}

TEST(Logging, CleanupRunsAtOnceThenEveryPeriod) {
  const std::string dir = test::temp_dir();
  Timestamp fake_now = now_utc();
  const auto old_name = [&](int i) { return dir + "/server.log.old" + std::to_string(i); };
  test::write_file(old_name(1), "x");
  set_mtime(old_name(1), fake_now - std::chrono::days{2});

  boost::asio::io_context ioc;
  // A loaded machine may take a while to run a pass: each wait is bounded, not timed.
  const auto run_until_gone = [&](const std::string& path) {
    for (int i = 0; i < 200 && std::filesystem::exists(path); ++i) ioc.run_for(50ms);
  };
  const auto started = std::chrono::steady_clock::now();
  spawn_log_cleanup(ioc.get_executor(), dir, "server.log", 1, [&] { return fake_now; }, 3s);
  run_until_gone(old_name(1));
  EXPECT_FALSE(std::filesystem::exists(old_name(1))) << "the first pass runs at start";

  test::write_file(old_name(2), "x");
  set_mtime(old_name(2), fake_now - std::chrono::days{2});
  ioc.run_for(50ms);
  if (std::chrono::steady_clock::now() - started < 2s)
    EXPECT_TRUE(std::filesystem::exists(old_name(2))) << "no second pass before the period";
  run_until_gone(old_name(2));
  EXPECT_FALSE(std::filesystem::exists(old_name(2)));
}

TEST(LoggingInit, ConsoleHonoursLevelFilterAndColour) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv(kFilterVariable, "quorindale_server::retention=debug,foo=loud", 1);
        ::unsetenv("NO_COLOR");
        boost::asio::io_context ioc;
        const std::string out_path = test::temp_dir() + "/out";
        std::optional<LogGuard> guard;
        const std::string out = with_stdout_in(out_path, [&] {
          logger("quorindale_server::early")->info("before init");
          config::LoggingConfig cfg;
          cfg.level = "INFO";
          auto r = init_logging(cfg, ioc.get_executor());
          CHILD_CHECK(r.has_value() && !r->has_value());
          logger("quorindale_server")->debug("root debug");
          logger("quorindale_server")->info("root info");
          logger("quorindale_server::retention")->debug("retention debug");
          logger("quorindale_server::early")->info("early logger after init");
          CHILD_CHECK(!init_logging(cfg, ioc.get_executor()).has_value());
        });
        CHILD_CHECK(out.find("before init") == std::string::npos);
        CHILD_CHECK(out.find("root debug") == std::string::npos);
        CHILD_CHECK(out.find("\x1b[32m INFO\x1b[0m \x1b[2mquorindale_server:\x1b[0m root info\n") != std::string::npos);
        CHILD_CHECK(out.find("quorindale_server::retention:\x1b[0m retention debug") != std::string::npos);
        CHILD_CHECK(out.find("early logger after init") != std::string::npos);
        std::fprintf(stderr, "done\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "ignoring `foo=loud`: (.|\n)*done");
}

TEST(LoggingInit, FileModeWritesOnlyTheDatedFileAndCleansUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        ::unsetenv(kFilterVariable);
        const std::string root = test::temp_dir();
        const std::string dir = root + "/logs/nested";
        std::filesystem::create_directories(dir);
        test::write_file(dir + "/server.log.2000-01-01", "old");
        set_mtime(dir + "/server.log.2000-01-01", now_utc() - std::chrono::days{30});

        boost::asio::io_context ioc;
        std::string out;
        {
          std::optional<LogGuard> guard;
          out = with_stdout_in(root + "/stdout", [&] {
            config::LoggingConfig cfg;
            cfg.file = dir + "/server.log";
            cfg.retention_days = 7;
            auto r = init_logging(cfg, ioc.get_executor());
            CHILD_CHECK(r.has_value() && r->has_value());
            guard = std::move(**r);
            // the first clean-up pass
            for (int i = 0; i < 200 && std::filesystem::exists(dir + "/server.log.2000-01-01"); ++i) ioc.run_for(50ms);
            logger("quorindale_server")->info("Server stopped");
          });
          guard.reset();  // flushes the writer
        }
        CHILD_CHECK(out.empty());
        CHILD_CHECK(!std::filesystem::exists(dir + "/server.log.2000-01-01"));
        const std::string text = read_all(dir + "/" + log_file_name("server.log", today()));
        CHILD_CHECK(text.find(" INFO quorindale_server: Removed old log file: server.log.2000-01-01\n") !=
                    std::string::npos);
        CHILD_CHECK(text.find(" INFO quorindale_server: Server stopped\n") != std::string::npos);
        CHILD_CHECK(text.find('\x1b') == std::string::npos);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoggingInit, FileGetsColourUnlessNoColorAndMissingDirectoryIsCreated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "", 1);
        const std::string dir = test::temp_dir() + "/not/yet";
        boost::asio::io_context ioc;
        {
          config::LoggingConfig cfg;
          cfg.file = dir + "/app.log";
          cfg.retention_days = 0;
          auto r = init_logging(cfg, ioc.get_executor());
          CHILD_CHECK(r.has_value() && r->has_value());
          logger("quorindale_server")->warn("coloured");
        }  // the guard goes here
        CHILD_CHECK(ioc.poll() == 0);  // retention 0: no clean-up task
        const std::string text = read_all(dir + "/" + log_file_name("app.log", today()));
        CHILD_CHECK(text.find("\x1b[33m WARN\x1b[0m") != std::string::npos);
        CHILD_CHECK(text.find("coloured") != std::string::npos);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoggingInit, UncreatableLogFileStopsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string blocker = test::temp_dir() + "/file";
        test::write_file(blocker, "x");
        boost::asio::io_context ioc;
        config::LoggingConfig cfg;
        cfg.file = blocker + "/logs/server.log";
        auto r = init_logging(cfg, ioc.get_executor());
        CHILD_CHECK(!r.has_value());
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "Failed to create log directory");
}
