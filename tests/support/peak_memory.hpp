#pragma once
// The peak resident memory of the test process (the server under test and the test alike), read
// from /proc, for tests that bound how much a route may hold at once.
#include <fstream>
#include <string>

namespace quorindale::test {

// VmHWM, in KiB; -1 when it cannot be read.
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sets the peak back to the memory resident now, so that what follows is measured from here and
// not hidden under an earlier test's peak.
inline bool reset_peak_rss() {
  return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
}

// The peak under AddressSanitizer also holds its quarantine of freed memory (256 MiB by default):
// what a test allows a route to add to the peak, this is added to there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kSanitizerQuarantineKib = 256 * 1024;
#else
inline constexpr long kSanitizerQuarantineKib = 0;
#endif

}  // namespace quorindale::test
