#include "ssh_keys/queries.hpp"

#include "db/entity.hpp"
#include "db/pool.hpp"
#include "entity/server.hpp"

namespace quorindale::db {

namespace asio = boost::asio;
using entity::SshKey;

asio::awaitable<Result<std::optional<SshKey>>> find_ssh_key_by_id(const Db& db, Uuid id) {
  co_return co_await find_by_key<SshKey>(db, id);
}

asio::awaitable<Result<std::optional<SshKey>>> find_user_ssh_key(const Db& db, Uuid id, Uuid user_id) {
  Filter<SshKey> f;
  f.eq(&SshKey::id, id).eq(&SshKey::user_id, user_id);
  co_return co_await select_one(db, f);
}

asio::awaitable<Result<std::vector<SshKey>>> list_user_ssh_keys(const Db& db, Uuid user_id) {
  Filter<SshKey> f;
  f.eq(&SshKey::user_id, user_id);
  co_return co_await select_all(db, f);
}

asio::awaitable<Result<SshKey>> insert_ssh_key(const Db& db, SshKey key) {
  co_return co_await insert(db, key);
}

asio::awaitable<Result<std::uint64_t>> delete_ssh_key(const Db& db, Uuid id) {
  SshKey key{};
  key.id = id;
  co_return co_await delete_by_key(db, key);
}

asio::awaitable<Result<std::vector<Uuid>>> server_key_ids(const Db& db, std::vector<Uuid> key_ids) {
  if (key_ids.empty()) co_return std::vector<Uuid>{};
  Params params;
  std::string sql = "SELECT \"ssh_key_id\" FROM \"servers\" WHERE \"ssh_key_id\" IN (";
  for (std::size_t i = 0; i < key_ids.size(); ++i) {
    if (i) sql += ", ";
    sql += "$" + std::to_string(params.add(key_ids[i]));
  }
  sql += ")";
  co_return co_await fetch_all<Uuid>(db, sql, params);
}

asio::awaitable<Result<void>> set_server_ssh_key(const Db& db, Uuid server_id, std::optional<Uuid> key_id) {
  entity::Server row{};
  row.id = server_id;
  row.ssh_key_id = key_id;
  auto stored = co_await update(db, row, columns(&entity::Server::ssh_key_id));
  if (!stored) co_return fail(stored.error());
  co_return Result<void>{};
}

}  // namespace quorindale::db
