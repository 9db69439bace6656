#pragma once
// The statements of the certificate monitoring: the reported (server, host name) pairs and one
// certificate row per pair. Every failure is the database error, handed back unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "entity/nginx_hostname.hpp"
#include "ssl/checker.hpp"

namespace quorindale::db {

// Every row of nginx_hostname, unordered.
boost::asio::awaitable<Result<std::vector<entity::NginxHostname>>> list_all_nginx_hostnames(const Db& db);

// Writes the check's outcome into the pair's row (absent values as NULL), or a new row when the
// pair has none; `last_checked` is the time of this call.
boost::asio::awaitable<Result<void>> upsert_ssl_certificate(const Db& db, Uuid server_id, const std::string& hostname,
                                                            const ssl::SslCheckResult& result);

// Deletes the certificate rows whose (server, host name) pair is no longer reported.
boost::asio::awaitable<Result<std::uint64_t>> delete_orphan_ssl_certificates(const Db& db);

}  // namespace quorindale::db
