/*
 * Runs io_contexts on a thread each and ends them without destroying one that may still be
 * completed into. The constructor builds the slots and their work guards before the first thread
 * starts. release() drops the guards so that idle threads return, while halt() also stops the
 * contexts and joins the threads. The destructor calls halt() first, then reads ran_out to choose
 * between destroying a context and keeping it.
 */
#include "core/run_loop.hpp"

#include "core/log.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

namespace quorindale {

void run_io_context(boost::asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // The context may be run again after a handler threw; nothing else is lost.
      logging::logger("quorindale_server")->error("Unhandled exception in a task: {}", e.what());
    } catch (...) {
      logging::logger("quorindale_server")->error("Unhandled exception in a task");
    }
  }
}

void keep_until_exit(std::unique_ptr<boost::asio::io_context> io) {
  // Reachable, so leak checkers do not count them.
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<boost::asio::io_context>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(io));
}

ContextSet::ContextSet(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->io = std::make_unique<boost::asio::io_context>(1);
    guards_.push_back(boost::asio::make_work_guard(*slot->io));
    slots_.push_back(std::move(slot));
  }
  // Set before any thread starts, because each thread subtracts one when its loop ends; set later,
  // it could overwrite those decrements.
  running_ = count;
  for (auto& slot : slots_) {
    slot->thread = std::thread([this, s = slot.get()] {
      run_io_context(*s->io);
      // A context stops itself when it runs out of work; one halted may still be owed completions.
      if (!halting_) s->ran_out = true;
      --running_;
    });
  }
}

ContextSet::~ContextSet() {
  halt();
  std::size_t kept = 0;
  for (auto& slot : slots_) {
    if (slot->ran_out) continue;
    keep_until_exit(std::move(slot->io));
    ++kept;
  }
  if (kept > 0) {
    logging::logger("quorindale_server")->debug("{} of {} contexts still had work when they ended; they are kept", kept,
                                                slots_.size());
  }
}

boost::asio::io_context::executor_type ContextSet::executor(std::size_t index) const {
  // The index wraps, so the ever-growing counter of pick() works: with 4 slots, index 6 gives slot
  // 2.
  return slots_[index % slots_.size()]->io->get_executor();
}

boost::asio::io_context::executor_type ContextSet::pick() { return executor(next_++); }

void ContextSet::release() { guards_.clear(); }

void ContextSet::halt() {
  if (halted_) return;
  halted_ = true;
  guards_.clear();
  // Must be set before the stop() calls: a thread whose run() returns because of stop() then sees
  // it and leaves ran_out false, so its context is kept.
  halting_ = true;
  for (auto& slot : slots_) slot->io->stop();
  for (auto& slot : slots_) slot->thread.join();
}

std::size_t contexts_per_core() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace quorindale
