#pragma once
// Memory freed after a burst of work goes back to the system. The allocator keeps what a thread
// freed in that thread's arena, and the process runs many threads (one per core, and the blocking
// pool's), so after a burst (many clients abandoning large answers, say) most of the peak would
// otherwise stay resident for good, though nearly none of it is in use.
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace quorindale {

// Every `every`, hands the free pages of every arena back to the system (malloc_trim). Runs until
// its context ends.
boost::asio::awaitable<void> give_back_free_memory(std::chrono::seconds every);

}  // namespace quorindale
