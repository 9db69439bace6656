/*
 * Accepts the first key that a host and port present, stores it in app_settings, and from then on
 * accepts only that key while the row stands. The callback is built in a coroutine but called
 * later on a blocking thread, where it starts the database check on the kept executor and waits
 * for the verdict. An empty optional means accepted; a text is the reason for refusal, and
 * database errors become such a text too.
 */
#include "ssh/host_keys.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "core/principal.hpp"
#include "db/pool.hpp"

namespace quorindale::ssh {

namespace asio = boost::asio;
namespace bj = boost::json;

std::string host_key_setting(std::string_view host, std::uint16_t port) {
  // The brackets keep the colons of an IPv6 host apart from the port: host "db1" with port 22
  // gives "ssh_host_key:[db1]:22".
  return fmt::format("ssh_host_key:[{}]:{}", host, port);
}

asio::awaitable<Result<std::optional<std::string>>> check_or_record_host_key(const db::Db& db, std::string host,
                                                                             std::uint16_t port, std::string key_type,
                                                                             std::string key_base64) {
  const std::string setting = host_key_setting(host, port);
  bj::object value;
  value["type"] = key_type;
  value["key"] = key_base64;
  bj::value doc(std::move(value));
  const db::Params insert_params(setting, doc);
  // Inserting before reading lets the database settle a race: of two simultaneous first
  // connections one gets a count of 1, the other gets 0 and must match the stored key.
  auto inserted = co_await db::execute(db,
                                       "INSERT INTO \"app_settings\" (\"key\", \"value\", \"updated_at\") "
                                       "VALUES ($1, $2, now()) ON CONFLICT (\"key\") DO NOTHING",
                                       insert_params);
  if (!inserted) co_return fail(inserted.error());
  if (*inserted == 1) co_return std::optional<std::string>{};
  const db::Params select_params(setting);
  auto recorded = co_await db::fetch_optional<std::string>(
      db, "SELECT \"value\"->>'key' FROM \"app_settings\" WHERE \"key\" = $1", select_params);
  if (!recorded) co_return fail(recorded.error());
  // Only the key text is compared, not the type. A row deleted since the insert attempt leaves
  // `recorded` empty, which is refused as a mismatch.
  if (*recorded && **recorded == key_base64) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(kHostKeyMismatch));
}

asio::awaitable<HostKeyCheck> host_key_check(db::Db db) {
  // The check is called from the SSH session's blocking thread, later than this and often after
  // the request that made it is over (a job, a chat's answer): it keeps the principal but not the
  // request's deadline.
  auto here = co_await asio::this_coro::executor;
  auto ex = principal::outliving(here);
  co_return [db = std::move(db), ex](const std::string& host, std::uint16_t port, const std::string& key_type,
                                     const std::string& key_base64) -> std::optional<std::string> {
    try {
      // get() blocks until the coroutine ends and rethrows its exceptions, so calling this on the
      // only thread that runs `ex` would deadlock.
      auto result = asio::co_spawn(ex, check_or_record_host_key(db, host, port, key_type, key_base64), asio::use_future).get();
      if (!result) return "the recorded host keys cannot be read: " + result.error().what();
      return *result;
    } catch (const std::exception& e) {
      return std::string("the recorded host keys cannot be read: ") + e.what();
    }
  };
}

}  // namespace quorindale::ssh
