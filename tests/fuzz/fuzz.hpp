#pragma once
// What the fuzz targets share: a property check that ends the run, so libFuzzer keeps the input as
// a finding, and a child process fed on standard input for targets whose peer is a program
// (/bin/sh, nft).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorindale::fuzz {

[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "\n*** property violated at %s:%d: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) ::quorindale::fuzz::violated(#cond, __FILE__, __LINE__);       \
  } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

struct Run {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// A new folder of this run's own, /tmp/quorindale-fuzz-<name>.XXXXXX.
std::string temp_dir(std::string_view name);

// Runs `argv` (argv[0] found on PATH) with `input` on its standard input and collects both of its
// outputs.
Run run(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace quorindale::fuzz
