#pragma once
// Runs an io_context on the calling thread until it is stopped or out of work. A handler that
// throws is logged and the loop goes on: no client's request can end the process that way.
namespace boost::asio {
class io_context;
}

namespace quorindale {

void run_io_context(boost::asio::io_context& io);

}  // namespace quorindale
