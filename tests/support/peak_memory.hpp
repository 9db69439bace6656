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

// What a sanitizer adds to the memory a test measures, beyond what the code under test holds
// itself: a test that bounds how much a route may add to the memory adds this to its bound.
// AddressSanitizer keeps freed memory resident in its quarantine (256 MiB by default).
// ThreadSanitizer keeps a shadow of the memory the program touches and its own bookkeeping of
// threads and synchronisation, which grow with what the route does: measured under
// `scripts/test --sanitize=thread` beside the plain build, the peak rose 86 MiB more through the
// two 100 MB output floods of AgentUpdate (109 MiB against 23 MiB) and the resident memory 17 MiB
// more through 20,000 login addresses (LoginLimits); the allowance is the larger with a tenth more.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kSanitizerAllowanceKib = 256 * 1024;
#elif defined(__SANITIZE_THREAD__)
inline constexpr long kSanitizerAllowanceKib = 96 * 1024;
#else
inline constexpr long kSanitizerAllowanceKib = 0;
#endif

}  // namespace quorindale::test
