#pragma once
// The statements of browser push subscriptions and mobile push tokens. Every failure is the
// database error, handed back unchanged; nothing here logs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "entity/expo_push_token.hpp"
#include "entity/push_subscription.hpp"

namespace quorindale::push {

// Who removes a row: its owner; a row without owner (stored before rows had one, or by the
// administrative key, or whose owner was deleted since) only a global administrator.
struct Remover {
  std::optional<Uuid> user_id;  // none for the administrative key
  bool global_admin = false;
};
bool may_remove(const Remover& remover, const std::optional<Uuid>& owner);

boost::asio::awaitable<Result<std::optional<entity::PushSubscription>>> find_push_subscription_by_id(const db::Db& db,
                                                                                                    Uuid id);

// Every subscription (of one organisation), newest first.
boost::asio::awaitable<Result<std::vector<entity::PushSubscription>>> list_push_subscriptions(
    const db::Db& db, std::optional<Uuid> organization_id);

struct NewSubscription {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  std::optional<std::string> user_agent;
  std::optional<Uuid> organization_id;
  std::optional<Uuid> user_id;
};
// Stores a new endpoint, or rewrites the keys, user agent, organisation and owner of a known one
// (its id and creation time stay), in one statement; yields the stored row.
boost::asio::awaitable<Result<entity::PushSubscription>> upsert_push_subscription(const db::Db& db,
                                                                                 const NewSubscription& s);

// The number of rows removed.
boost::asio::awaitable<Result<std::uint64_t>> delete_push_subscription(const db::Db& db, Uuid id);
// Only the rows of that endpoint the remover may remove.
boost::asio::awaitable<Result<std::uint64_t>> delete_push_subscription_by_endpoint(const db::Db& db,
                                                                                  std::string endpoint,
                                                                                  const Remover& remover);

struct NewPushToken {
  std::string token;
  std::optional<Uuid> user_id;
  std::optional<std::string> device_name;
  std::string platform;
};
// Stores a new token, or gives a known one the new device name, platform and owner and enables it
// again (its id, creation and last use stay), in one statement; yields the stored row.
boost::asio::awaitable<Result<entity::ExpoPushToken>> upsert_push_token(const db::Db& db, const NewPushToken& t);

// The enabled tokens (of one platform), and only the owner's when one is given: a device
// receives what is sent to its own user.
boost::asio::awaitable<Result<std::vector<entity::ExpoPushToken>>> get_push_tokens(
    const db::Db& db, std::optional<std::string> platform, std::optional<Uuid> owner);

// Sets `last_used_at` to now on these rows.
boost::asio::awaitable<Result<void>> mark_push_tokens_used(const db::Db& db, const std::vector<Uuid>& ids,
                                                           Timestamp now = now_utc());

// Only the rows of that token the remover may remove; the number removed.
boost::asio::awaitable<Result<std::uint64_t>> delete_push_token(const db::Db& db, std::string token,
                                                               const Remover& remover);

}  // namespace quorindale::push
