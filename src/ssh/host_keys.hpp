#pragma once
// Trust on first use for managed servers' host keys, shared by every instance through PostgreSQL:
// the first key a host presents on a port is recorded in `app_settings` under the key
// "ssh_host_key:[{host}]:{port}" as {"type": "ssh-ed25519", "key": base64 blob}; a different key later
// is refused. An administrator forgets a key (a server legitimately re-installed) by deleting that
// row; the next connection records the new key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/fwd.hpp"
#include "ssh/client.hpp"

namespace quorindale::ssh {

inline constexpr std::string_view kHostKeyMismatch = "the host key does not match the recorded one";

// The settings key of one host and port.
std::string host_key_setting(std::string_view host, std::uint16_t port);

// Records the key when none is recorded (an insert that loses a race to another instance reads the
// winner's key); returns nothing when the presented key is the recorded one, else kHostKeyMismatch.
boost::asio::awaitable<Result<std::optional<std::string>>> check_or_record_host_key(const db::Db& db, std::string host,
                                                                                    std::uint16_t port,
                                                                                    std::string key_type,
                                                                                    std::string key_base64);

// The check for connect_with_key, bound to the calling coroutine's executor: the blocking thread
// runs check_or_record_host_key there and waits for it. A database failure refuses the key.
boost::asio::awaitable<HostKeyCheck> host_key_check(db::Db db);

}  // namespace quorindale::ssh
