#include "core/memory.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorindale {

namespace asio = boost::asio;

void map_large_blocks() {
  // A threshold set here is kept: the allocator no longer moves it (nor the trim threshold).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
}

asio::awaitable<void> give_back_free_memory(std::chrono::seconds every) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Walks the free lists of every arena under its lock: a few milliseconds at most, and only
    // what is free is touched.
    malloc_trim(0);
  }
}

}  // namespace quorindale
