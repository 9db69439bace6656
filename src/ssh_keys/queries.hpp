#pragma once
// The SSH key store's reads and writes: a user's keys, one key, the servers that use keys, and the
// assignment of a key to a server. Missing rows are empty optionals; failures are the database error.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/fwd.hpp"
#include "entity/ssh_key.hpp"

namespace quorindale::db {

boost::asio::awaitable<Result<std::optional<entity::SshKey>>> find_ssh_key_by_id(const Db& db, Uuid id);
// The key only when `user_id` owns it.
boost::asio::awaitable<Result<std::optional<entity::SshKey>>> find_user_ssh_key(const Db& db, Uuid id, Uuid user_id);
// In the order the database returns them.
boost::asio::awaitable<Result<std::vector<entity::SshKey>>> list_user_ssh_keys(const Db& db, Uuid user_id);
boost::asio::awaitable<Result<entity::SshKey>> insert_ssh_key(const Db& db, entity::SshKey key);
boost::asio::awaitable<Result<std::uint64_t>> delete_ssh_key(const Db& db, Uuid id);
// The `ssh_key_id` of every server whose key is in `key_ids` (one entry per server).
boost::asio::awaitable<Result<std::vector<Uuid>>> server_key_ids(const Db& db, std::vector<Uuid> key_ids);
// Sets (or clears) servers.ssh_key_id and nothing else. No such server: the database error.
boost::asio::awaitable<Result<void>> set_server_ssh_key(const Db& db, Uuid server_id, std::optional<Uuid> key_id);

}  // namespace quorindale::db
