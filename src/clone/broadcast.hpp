#pragma once
// Live progress of running clone executions. Each execution owns a bounded broadcast channel of
// progress events; the process-wide registry finds a job's channel by job id so that stream viewers
// can subscribe while the job runs.
//
//   auto sender = clone::register_clone_progress(job_id);      // the executor, at its start
//   sender.send({"target", step.name, "", "status", "..."});  // never waits
//   clone::unregister_clone_progress(job_id);                  // the executor, at each of its ends
//
//   auto rx = clone::subscribe_clone_progress(job_id);         // a viewer; nullopt: nothing runs
//   for (;;) { auto item = co_await rx->next(); ... }
//
// The channel holds the latest 1024 events. A viewer that falls further behind learns how many it
// missed and goes on with the oldest event still held; senders are never slowed down by viewers.
// The channel ends once its last sending handle is gone (the registry's and the executor's copies).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "core/uuid.hpp"

namespace quorindale::clone {

struct CloneProgressEvent {
  std::string server;     // "source" or "target"
  std::string step_name;  // the plan step's name, "final" for the closing event of a run
  std::string command;    // empty for lines about a whole step
  std::string stream;     // "status", "stdout" or "stderr"
  std::string line;       // one line, without its line end
};
BOOST_DESCRIBE_STRUCT(CloneProgressEvent, (), (server, step_name, command, stream, line))

inline constexpr std::size_t kProgressCapacity = 1024;

struct ProgressChannel;
struct ProgressSenderCore;
struct ProgressReceiverState;
class ProgressReceiver;

// A sending handle. Copies share one handle; the channel closes when the last copy is gone.
class ProgressSender {
 public:
  ProgressSender() = default;
  // The number of viewers the event reached (0: it was dropped). Safe from any thread.
  std::size_t send(CloneProgressEvent event) const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend ProgressSender register_clone_progress(const Uuid& job_id);
  friend std::optional<ProgressReceiver> subscribe_clone_progress(const Uuid& job_id);
  friend std::size_t clone_progress_viewers(const Uuid& job_id);
  explicit ProgressSender(std::shared_ptr<ProgressSenderCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ProgressSenderCore> core_;
};

// What a viewer reads next.
struct ProgressItem {
  enum class Kind { Event, Skipped, Closed };
  Kind kind = Kind::Closed;
  CloneProgressEvent event;  // Kind::Event
  std::uint64_t skipped = 0;  // Kind::Skipped: events lost since the last read
};

// A viewer's position in one channel; it sees only events sent after it subscribed.
class ProgressReceiver {
 public:
  explicit ProgressReceiver(std::shared_ptr<ProgressReceiverState> state);
  ProgressReceiver(ProgressReceiver&&) noexcept;
  ProgressReceiver& operator=(ProgressReceiver&&) noexcept;
  ~ProgressReceiver();

  // The next item without waiting; nullopt when nothing is there yet.
  std::optional<ProgressItem> try_next();
  // The next item, waiting for it. Returns Closed after `stop` too.
  boost::asio::awaitable<ProgressItem> next();
  // Wakes a pending `next` with Closed and makes every later read Closed. Safe from any thread.
  void stop();

 private:
  std::shared_ptr<ProgressReceiverState> state_;
};

// A new channel for the job; the registry keeps a handle of it (an earlier entry is replaced).
ProgressSender register_clone_progress(const Uuid& job_id);
// A receiver of the job's registered channel, or nullopt when no execution of the job is registered.
std::optional<ProgressReceiver> subscribe_clone_progress(const Uuid& job_id);
// The number of viewers subscribed to the job's registered channel (0 when none is registered).
std::size_t clone_progress_viewers(const Uuid& job_id);
// Removes the job's entry, whichever execution registered it; nothing when there is none.
void unregister_clone_progress(const Uuid& job_id);

}  // namespace quorindale::clone
