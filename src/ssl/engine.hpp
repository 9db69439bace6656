#pragma once
// The certificate monitoring engine: at once and then every interval it checks every host name
// that agents report, once per distinct name and at most five at a time, writes the outcome into
// the certificate row of every server that reported the name, and then deletes the rows of pairs
// no longer reported.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "ssl/checker.hpp"

namespace quorindale::ssl {

inline constexpr std::size_t kSslConcurrency = 5;

// Never returns. A period of 0 seconds is taken as 1.
boost::asio::awaitable<void> run_ssl_engine(db::Db db, std::uint64_t interval_seconds,
                                            std::uint64_t connection_timeout_seconds);

// One cycle; only the error of reading the pairs is returned. `target` is where the checks
// connect (tests only; the real one is port 443 of each name).
boost::asio::awaitable<Result<void>> run_ssl_cycle(db::Db db, std::uint64_t connection_timeout_seconds,
                                                   CheckTarget target = {});

// The work for one host name: one check, one row per server id in order (a failed write is
// logged and the others go on), then the expiry warning when 13 days or fewer remain.
boost::asio::awaitable<void> check_and_record_hostname(std::string hostname, std::vector<Uuid> server_ids,
                                                       std::uint64_t connection_timeout_seconds, db::Db db,
                                                       CheckTarget target = {});

}  // namespace quorindale::ssl
