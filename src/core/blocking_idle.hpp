#pragma once
// The end of the blocking pool's work, for a program that ends through exit() (the test programs):
// the library clean-ups that exit() runs (OpenSSL's) must not run under a job still using them.
// The server itself ends with _Exit and never waits.
#include <chrono>

namespace quorindale {

// Waits until no blocking job is queued or running, at most `limit`; false when some still are.
bool wait_blocking_idle(std::chrono::milliseconds limit);

}  // namespace quorindale
