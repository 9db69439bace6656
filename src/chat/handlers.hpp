#pragma once
// The chat about one server: POST /servers/:id/chat answers as an event stream while the model
// looks at the server, and POST /servers/:id/chat/execute runs a command that a person approved.
#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"

namespace quorindale::chat {

boost::asio::awaitable<http::Response> server_chat(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> execute_approved_action(http::Request& req, AppState& st);

}  // namespace quorindale::chat
