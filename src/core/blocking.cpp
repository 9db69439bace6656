/*
 * Runs posted jobs on detached threads that start on demand and leave after 30 seconds without
 * work. Posting, the workers and the idle wait share one pool, whose mutex guards the queue and
 * the counters. Jobs themselves run with the mutex released.
 */
#include "core/blocking.hpp"
#include "core/blocking_idle.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorindale {

namespace {

constexpr std::size_t kMaxThreads = 512;
constexpr auto kIdleExit = std::chrono::seconds(30);

struct Pool {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable drained;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      bool got = ready.wait_for(lock, kIdleExit, [&] { return !jobs.empty(); });
      --idle;
      if (!got) {
        // Still under the lock, so a concurrent post sees this worker as gone and can start
        // another.
        --threads;
        return;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      ++running;
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before it counts as done
      lock.lock();
      --running;
      if (running == 0 && jobs.empty()) drained.notify_all();
    }
  }
};

Pool& pool() {
  // Never destroyed: detached workers may still hold it while the process exits.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void post_blocking(std::function<void()> job) {
  auto& p = pool();
  std::unique_lock lock(p.mutex);
  p.jobs.push_back(std::move(job));
  // A notified worker counts as idle until it wakes, hence the comparison with the queue length:
  // one idle worker and two queued jobs start another thread.
  if (p.idle < p.jobs.size() && p.threads < kMaxThreads) {
    ++p.threads;
    std::thread([&p] { p.worker(); }).detach();
  }
  lock.unlock();
  p.ready.notify_one();
}

bool wait_blocking_idle(std::chrono::milliseconds limit) {
  auto& p = pool();
  std::unique_lock lock(p.mutex);
  return p.drained.wait_for(lock, limit, [&] { return p.running == 0 && p.jobs.empty(); });
}

}  // namespace quorindale
