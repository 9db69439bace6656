#pragma once
// The small writes of the background engines: the insights engine's current findings (at most one
// per server and kind) and the alerting engine's notification marks on alert events.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"

namespace quorindale::db {

struct InsightFinding {
  std::string insight_type;
  std::string severity;
  std::string title;
  std::string description;
  std::string category;
  std::optional<boost::json::value> metadata;  // none clears a stored value
  std::optional<Timestamp> expires_at;
};

// Refreshes the server's stored finding of this kind (its text, metadata, expiry and `updated_at`;
// `id` and `created_at` stay) or stores it as new with `created_at` = `updated_at` = now. Values
// are stored as given. One statement on the (server_id, insight_type) unique index, so two engines
// reporting the same finding at once both succeed.
boost::asio::awaitable<Result<void>> upsert_server_insight(const Db& db, Uuid server_id, InsightFinding finding,
                                                           Timestamp now = now_utc());

// Deletes the server's findings of this kind; yields how many there were (0 is no error).
boost::asio::awaitable<Result<std::uint64_t>> delete_server_insights_by_type(const Db& db, Uuid server_id,
                                                                             std::string insight_type);

// Sets `notified` on the event and nothing else. No such event: "None of the records are updated".
boost::asio::awaitable<Result<void>> mark_alert_event_notified(const Db& db, Uuid event_id);
// Sets `last_notified_at` to `now` and nothing else. No such event: "None of the records are updated".
boost::asio::awaitable<Result<void>> set_alert_event_last_notified_at(const Db& db, Uuid event_id,
                                                                      Timestamp now = now_utc());

}  // namespace quorindale::db
