#pragma once
// Runs an io_context on the calling thread until it is stopped or out of work. A handler that
// throws is logged and the loop goes on: no client's request can end the process that way.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quorindale {

void run_io_context(boost::asio::io_context& io);

// A fixed set of single-threaded io_contexts, each run by a thread of its own from construction on.
// The process runs on one such set (one context per core): start-up, the engines, the database pool
// and the listener's connections share its threads.
//
// Ending a set never destroys a context that may still be owed a completion: once released, a
// context's thread ends when the context has run out of work (an operation of another thread or
// context that will still complete into it counts as work); a context that has not ended by the time
// the set is destroyed is stopped and kept, never destroyed, so what still posts into it finds it.
class ContextSet {
 public:
  // At least one context.
  explicit ContextSet(std::size_t count);
  ContextSet(const ContextSet&) = delete;
  ContextSet& operator=(const ContextSet&) = delete;
  // Releases the contexts, stops those still running, joins the threads, destroys the contexts that
  // ran out of work and keeps the others (see above).
  ~ContextSet();

  std::size_t size() const { return slots_.size(); }
  boost::asio::io_context::executor_type executor(std::size_t index) const;
  // Round robin: each call the next context, from any thread.
  boost::asio::io_context::executor_type pick();

  // From now on a context's thread ends once nothing is left to do on it.
  void release();
  // Every thread has ended because its context ran out of work.
  bool finished() const { return running_ == 0; }
  // Stops every context at once (what is still queued there stays queued, never runs) and joins the
  // threads. Not from one of the set's own threads.
  void halt();

 private:
  struct Slot {
    std::unique_ptr<boost::asio::io_context> io;
    std::atomic<bool> ran_out{false};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> halting_{false};
  bool halted_ = false;
};

// Keeps a stopped context for the rest of the process instead of destroying it: for one that may
// still be owed completions, which are then queued there and never run rather than written into
// freed memory.
void keep_until_exit(std::unique_ptr<boost::asio::io_context> io);

// The number of contexts for one per core.
std::size_t contexts_per_core();

}  // namespace quorindale
