#pragma once
// Memory freed after a burst of work goes back to the system. The allocator keeps what a thread
// freed in that thread's arena, and the process runs many threads (one per core, and the blocking
// pool's), so after a burst (many clients abandoning large answers, say) most of the peak would
// otherwise stay resident for good, though nearly none of it is in use.
#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace quorindale {

// From now on every block of kMappedBlockBytes or more is mapped for itself and unmapped when it
// is freed. The allocator otherwise raises that threshold to the size of the largest mapped block
// freed so far: after the first password check, Argon2's working memory (19 MiB a check) comes
// from the arena of whichever thread of the blocking pool runs the check, and stays there once
// freed, at the top of that arena where malloc_trim does not reach. The blocking pool's threads
// come and go over more arenas than there are checks at once, so a flood of logins left one more
// such block resident for every arena a check had not run in yet (39.5 MiB over 200,000 logins).
// Mapped, the memory of the checks is resident only while they run: at most one block per place
// of the hashing bound. Called once at start, before the threads.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{1} << 20;
void map_large_blocks();

// Every `every`, hands the free pages of every arena back to the system (malloc_trim). Runs until
// its context ends.
boost::asio::awaitable<void> give_back_free_memory(std::chrono::seconds every);

}  // namespace quorindale
