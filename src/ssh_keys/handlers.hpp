#pragma once
// The users' SSH key store (import, generation, list, deletion: always the caller's own keys, global
// administrators included) and the key of a server (show, assign, remove, test with "echo OK").
// Private keys are stored only encrypted under the credential key and never leave in an answer.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"

namespace quorindale::api {

inline constexpr std::string_view kSshKeysLogTarget = "quorindale_server::api::ssh_keys";

// SHA-256 of the key text exactly as received, as 64 lower-case hexadecimal digits.
std::string fingerprint_private_key(std::string_view key_text);
// "ed25519", "rsa", "ecdsa", "dsa", "openssh" or "unknown", from the armour lines and key-type names
// that the text holds.
std::string detect_key_format(std::string_view key_text);

boost::asio::awaitable<http::Response> list_ssh_keys(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> create_ssh_key(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> generate_ssh_key(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> delete_ssh_key(http::Request& req, AppState& st);

boost::asio::awaitable<http::Response> get_server_ssh_key(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> assign_server_ssh_key(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> unassign_server_ssh_key(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> test_server_ssh_key(http::Request& req, AppState& st);

}  // namespace quorindale::api
