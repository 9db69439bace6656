#include "core/run_loop.hpp"

#include "core/log.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>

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

}  // namespace quorindale
