/*
 * Passes progress events from a running job to its viewers through one numbered ring per channel.
 * A sender appends an event under the channel's mutex and then wakes the waiting viewers; each
 * viewer keeps its own position and compares it with the ring's bounds to find its next event, a
 * gap or the end. The registry maps job ids to sending handles, and the last handle to go closes
 * the channel. Where both locks are needed, the registry's is taken before the channel's, and
 * wake-ups are sent with the channel's mutex released.
 */
#include "clone/broadcast.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorindale::clone {

namespace asio = boost::asio;

// Wakes one waiting viewer; holds at most one pending wake-up, so a sender never waits on it.
using WakeSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Every field is guarded by `mutex`. Whenever it is free, next_seq - head_seq equals ring.size(),
// which is what lets a reader turn a position into an index.
struct ProgressChannel {
  std::mutex mutex;
  // Events numbered head_seq .. next_seq-1; at most kProgressCapacity of them.
  std::deque<CloneProgressEvent> ring;
  std::uint64_t head_seq = 0;
  std::uint64_t next_seq = 0;
  bool closed = false;
  // Weak, since each viewer's state owns the channel: strong pointers would form a cycle, and a
  // departed viewer would still be counted.
  std::vector<std::weak_ptr<ProgressReceiverState>> receivers;

  // The signals of the viewers that wait, taken with the mutex held and woken after it is released
  // (a woken viewer may resume at once and read the channel).
  std::vector<std::shared_ptr<WakeSignal>> waiting_signals() const;
};

namespace {
void wake(const std::vector<std::shared_ptr<WakeSignal>>& signals) {
  // The result is ignored on purpose: a full signal already holds a wake-up, and one is enough,
  // since the viewer reads the channel again after it.
  for (const auto& s : signals) s->try_send(boost::system::error_code{});
}
}  // namespace

struct ProgressReceiverState {
  std::shared_ptr<ProgressChannel> channel;
  std::uint64_t position = 0;  // the number of the next event to read; under the channel's mutex
  bool stopped = false;
  std::shared_ptr<WakeSignal> signal;  // made by the first wait
};

std::vector<std::shared_ptr<WakeSignal>> ProgressChannel::waiting_signals() const {
  std::vector<std::shared_ptr<WakeSignal>> out;
  for (const auto& weak : receivers) {
    // A viewer that has never waited has no signal and finds the event on its next read.
    if (auto r = weak.lock(); r && r->signal) out.push_back(r->signal);
  }
  return out;
}

// The shared part behind all copies of one ProgressSender. Its destructor marks the channel
// closed, so it can't be copied: a second core would close the channel while the first still
// sends.
struct ProgressSenderCore {
  std::shared_ptr<ProgressChannel> channel;
  explicit ProgressSenderCore(std::shared_ptr<ProgressChannel> c) : channel(std::move(c)) {}
  ProgressSenderCore(const ProgressSenderCore&) = delete;
  ProgressSenderCore& operator=(const ProgressSenderCore&) = delete;
  ~ProgressSenderCore() {
    std::vector<std::shared_ptr<WakeSignal>> signals;
    {
      std::lock_guard g(channel->mutex);
      channel->closed = true;
      signals = channel->waiting_signals();
    }
    wake(signals);
  }
};

std::size_t ProgressSender::send(CloneProgressEvent event) const {
  if (!core_) return 0;
  auto& ch = *core_->channel;
  std::vector<std::shared_ptr<WakeSignal>> signals;
  std::size_t reached = 0;
  {
    std::lock_guard g(ch.mutex);
    // Clears out departed viewers, so that the count returned below covers only those still there.
    std::erase_if(ch.receivers, [](const auto& weak) { return weak.expired(); });
    if (ch.receivers.empty()) {
      // Nobody can read it: later viewers start after it anyway.
      ch.ring.clear();
      // The dropped event still uses up a number: with next_seq at 7 both become 8, leaving an
      // empty ring that starts where the next viewer will.
      ch.head_seq = ++ch.next_seq;
      return 0;
    }
    ch.ring.push_back(std::move(event));
    ++ch.next_seq;
    // With events 0 to 1023 held, adding 1024 drops event 0 and moves head_seq to 1; a viewer
    // still at 0 then learns that it missed one.
    if (ch.ring.size() > kProgressCapacity) {
      ch.ring.pop_front();
      ++ch.head_seq;
    }
    signals = ch.waiting_signals();
    reached = ch.receivers.size();
  }
  wake(signals);
  return reached;
}

ProgressReceiver::ProgressReceiver(std::shared_ptr<ProgressReceiverState> state) : state_(std::move(state)) {}
ProgressReceiver::ProgressReceiver(ProgressReceiver&&) noexcept = default;
ProgressReceiver& ProgressReceiver::operator=(ProgressReceiver&&) noexcept = default;
ProgressReceiver::~ProgressReceiver() = default;

// The order of the checks matters: a stop wins over unread events, a gap is reported before the
// events after it, and closing comes last so that viewers can read what the ring still holds.
std::optional<ProgressItem> ProgressReceiver::try_next() {
  auto& st = *state_;
  auto& ch = *st.channel;
  std::lock_guard g(ch.mutex);
  if (st.stopped) return ProgressItem{};
  if (st.position < ch.head_seq) {
    // At position 5 with head_seq 8 this reports 3 lost events, and the next read returns event 8.
    ProgressItem item{ProgressItem::Kind::Skipped, {}, ch.head_seq - st.position};
    st.position = ch.head_seq;
    return item;
  }
  if (st.position < ch.next_seq) {
    // Copied, not moved, because other viewers may still have to read the same event.
    ProgressItem item{ProgressItem::Kind::Event, ch.ring[st.position - ch.head_seq], 0};
    ++st.position;
    return item;
  }
  if (ch.closed) return ProgressItem{};
  return std::nullopt;
}

asio::awaitable<ProgressItem> ProgressReceiver::next() {
  auto state = state_;  // kept alive across the waits
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (auto item = try_next()) co_return std::move(*item);
    std::shared_ptr<WakeSignal> signal;
    {
      std::lock_guard g(state->channel->mutex);
      // Set under the mutex, since senders look at it there. An event sent before the signal
      // existed woke nobody, so the channel must be read once more before waiting.
      if (!state->signal) state->signal = std::make_shared<WakeSignal>(ex, 1);
      signal = state->signal;
    }
    // A wake-up sent between the check above and this wait stays pending in the signal.
    if (auto item = try_next()) co_return std::move(*item);
    // as_tuple hands over an error as a value instead of throwing. The loop checks the channel
    // after any wake-up, so one left over from an event already read does no harm.
    auto [ec] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

void ProgressReceiver::stop() {
  std::shared_ptr<WakeSignal> signal;
  {
    std::lock_guard g(state_->channel->mutex);
    // Set before the wake-up, so that a resumed `next` is sure to see it.
    state_->stopped = true;
    signal = state_->signal;
  }
  if (signal) wake({signal});
}

// ---- the registry ------------------------------------------------------------------------------

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<Uuid, ProgressSender> senders;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ProgressSender register_clone_progress(const Uuid& job_id) {
  auto channel = std::make_shared<ProgressChannel>();
  ProgressSender sender(std::make_shared<ProgressSenderCore>(std::move(channel)));
  // Declared outside the block because dropping the last handle runs the core's destructor, which
  // locks that channel and wakes its viewers.
  ProgressSender replaced;
  {
    auto& r = registry();
    std::lock_guard g(r.mutex);
    auto& slot = r.senders[job_id];
    replaced = std::exchange(slot, sender);
  }
  return sender;  // `replaced` goes here, outside the registry's lock
}

std::optional<ProgressReceiver> subscribe_clone_progress(const Uuid& job_id) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  auto it = r.senders.find(job_id);
  if (it == r.senders.end()) return std::nullopt;
  auto state = std::make_shared<ProgressReceiverState>();
  state->channel = it->second.core_->channel;
  {
    std::lock_guard cg(state->channel->mutex);
    // Position and registration are set under one lock, so no event can slip in between and be
    // missed or seen twice.
    state->position = state->channel->next_seq;
    state->channel->receivers.push_back(state);
  }
  return ProgressReceiver(std::move(state));
}

std::size_t clone_progress_viewers(const Uuid& job_id) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  auto it = r.senders.find(job_id);
  if (it == r.senders.end()) return 0;
  auto& channel = *it->second.core_->channel;
  std::lock_guard cg(channel.mutex);
  // Departed viewers stay in the list until the next send, so they are filtered out here.
  return static_cast<std::size_t>(std::count_if(channel.receivers.begin(), channel.receivers.end(),
                                                [](const auto& weak) { return !weak.expired(); }));
}

void unregister_clone_progress(const Uuid& job_id) {
  // Outlives the lock below, so a close happens after the registry is released. The channel stays
  // open while the executor holds a copy, and subscribed viewers keep reading it either way.
  ProgressSender removed;
  {
    auto& r = registry();
    std::lock_guard g(r.mutex);
    auto it = r.senders.find(job_id);
    if (it == r.senders.end()) return;
    removed = std::move(it->second);
    r.senders.erase(it);
  }
}

}  // namespace quorindale::clone
