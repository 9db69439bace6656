#pragma once
// The insights engine: at once and then every interval it removes the expired findings and runs
// the insight analysis of every server, at most five at a time, waiting for all before the next
// cycle, so cycles never overlap.
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "entity/server.hpp"

namespace quorindale::insights {

inline constexpr std::size_t kInsightsConcurrency = 5;

// The analysis of one server; tests put a slow or failing one in its place.
using Analyzer =
    std::function<boost::asio::awaitable<Result<void>>(const db::Db&, const entity::Server&, std::uint64_t)>;

// Never returns. A period of 0 seconds is taken as 1.
boost::asio::awaitable<void> run_insights_engine(db::Db db, std::uint64_t interval_seconds,
                                                 std::uint64_t anomaly_min_samples);

// One cycle. The error of listing the servers or deleting the expired findings is returned (and no
// analysis runs); a failed analysis is logged with the server's host name and ends only itself.
boost::asio::awaitable<Result<void>> run_insights_cycle(db::Db db, std::uint64_t anomaly_min_samples,
                                                        Analyzer analyze = {});

}  // namespace quorindale::insights
