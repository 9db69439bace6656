#pragma once
// Runs a program on this host: no shell, a time limit, bounded output, and standard input given
// whole or empty. The one way the server starts a local program; it blocks its thread, so callers
// run it on the blocking pool (core/blocking.hpp).
//
// The program runs in a process group of its own with default signal handling and no blocked
// signals; when it outlives its limit or passes its output bound, the whole group is killed, so
// nothing it started is left behind. Its standard input is written while its output is read, so a
// program that writes before it has read everything never stalls against the server.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quorindale::process {

struct LocalRun {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit = 0;      // the exit status; -1 when a signal ended it or the output was cut
  bool cut = false;  // standard output reached the bound of a PastBound::cut run
};

struct LocalError {
  enum class Kind {
    Spawn,     // the program could not be started (not found, not executable, ...)
    Timeout,   // it ran past its limit and was killed
    TooLarge,  // one of its outputs passed the bound and it was killed
    Io,        // reading its output or waiting for it failed
  };
  Kind kind = Kind::Spawn;
  std::string text;  // what failed, for answers and log lines
};

// What happens when an output passes `max_bytes`: the run fails (TooLarge), or, for `cut`, standard
// output keeps its first `max_bytes`, the program is killed and the run ends there (its exit status
// unknown), while standard error past the bound is read and dropped.
enum class PastBound { fail, cut };

// Runs `program` (looked up in PATH unless it holds a '/') with `args`, `input` on its standard
// input (empty input when none), for at most `limit`, keeping at most `max_bytes` of each output.
tl::expected<LocalRun, LocalError> run_local(const std::string& program, const std::vector<std::string>& args,
                                             std::optional<std::string_view> input, std::chrono::milliseconds limit,
                                             std::size_t max_bytes, PastBound past = PastBound::fail);

}  // namespace quorindale::process
