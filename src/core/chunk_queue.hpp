#pragma once
// A bounded queue of text chunks from blocking work (an SSH read loop, a curl body callback) to
// the coroutine that passes them on to a client.
//
//   auto [sender, receiver] = make_chunk_queue(64);
//   post_blocking([sender] { while (...) if (!sender.push(read())) return; });  // nobody takes more
//   while (auto chunk = co_await receiver.pop()) co_await send(*chunk);
//
// Its invariant, which a plain channel of Asio does not keep: a blocked push never outlives the
// receiving end. push() waits while the queue is full and returns false at once when the receiving
// end has been closed, explicitly or by the last copy of the Receiver going away however its
// holder ended; so a blocking thread never waits on a send that nobody will complete. The sending
// end finishes when its last copy goes away: pop() then gives what is left and after it nullopt.
// Safe to use from any thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace quorindale {

struct ChunkQueueState;

class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkQueueState> state);
  // Waits while the queue is full; false (the chunk dropped) once the receiving end is closed.
  bool push(std::string chunk) const;
  // Whether the receiving end is closed: work may stop before it has anything to push.
  bool receiver_closed() const;
  // Finishes the sending end now (the last copy's destruction does the same).
  void finish() const;

 private:
  struct End;
  std::shared_ptr<End> end_;
};

class ChunkReceiver {
 public:
  explicit ChunkReceiver(std::shared_ptr<ChunkQueueState> state);
  // The next chunk; nullopt once the sending end has finished and everything was taken, or once
  // this end is closed. A pop whose operation is cancelled gives nullopt.
  boost::asio::awaitable<std::optional<std::string>> pop() const;
  // Closes the receiving end now (the last copy's destruction does the same): queued chunks are
  // dropped, a blocked push wakes with false, and every later push is refused.
  void close() const;
  // Chunks queued and not yet taken.
  std::size_t queued() const;

 private:
  struct End;
  std::shared_ptr<End> end_;
};

// A queue that holds at most `capacity` (at least 1) chunks.
std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t capacity);

}  // namespace quorindale
