#pragma once
// The background task that deletes old metric rows, resolved alert events, week-old commands and
// audit entries, expired insights, and the receipts of agents' reports after a day.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace quorindale::retention {

// Returns at once when metrics_days is 0; otherwise runs a cycle at once and then every
// cleanup_interval_hours, never returning.
boost::asio::awaitable<void> retention_manager_loop(db::Db db, std::uint64_t cleanup_interval_hours,
                                                    std::uint32_t metrics_days);

// One cycle: expired insights and day-old report receipts first, then the fifteen tables side by
// side. Returns the error of the first delete that failed.
boost::asio::awaitable<Result<void>> run_retention_cycle(const db::Db& db, std::uint32_t metrics_days);

}  // namespace quorindale::retention
