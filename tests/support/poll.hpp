#pragma once
// Waits for what a test reads instead of sleeping a fixed time: polls `done` every 20 ms until it
// holds or `limit` has passed; says whether it held.
#include <chrono>
#include <thread>

namespace quorindale::test {

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quorindale::test
