#pragma once
// How many times longer this build's code under test may take than the normal build's: 1, or more
// under a sanitizer (QUORINDALE_SANITIZE, set by CMake). ThreadSanitizer checks every range that
// memcpy and memset touch, also inside uninstrumented libraries: one Argon2 password hash, 19 MiB
// copied block by block, takes about 15 times as long, and a request that hashes eight recovery
// codes one after the other needs seconds of CPU where the normal build needs a fraction of one.
// Limits that wait for an answer to come (never limits a test asserts to pass without one) are
// multiplied by it, so a loaded machine running a sanitizer build gives the work the room it needs.
#include <chrono>

#ifndef QUORINDALE_TEST_TIME_SCALE
#define QUORINDALE_TEST_TIME_SCALE 1
#endif

namespace quorindale::test {

inline constexpr int kTimeScale = QUORINDALE_TEST_TIME_SCALE;

// `limit` in this build: a wait for work whose time grows with the build's slowness.
constexpr std::chrono::milliseconds scaled(std::chrono::milliseconds limit) { return limit * kTimeScale; }

}  // namespace quorindale::test
