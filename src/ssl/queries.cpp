/*
 * Stores and reads what the certificate monitoring needs through the generic entity helpers, with
 * one hand-written statement for the cleanup. An upsert is a lookup by server and host name
 * followed by an update or an insert, so each call makes two database requests unless the lookup
 * fails.
 */
#include "ssl/queries.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the sized delete of the frame and
// warns about a mismatch that is not there (the frame's own operator delete frees it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "db/entity.hpp"
#include "entity/ssl_certificate.hpp"

namespace quorindale::db {

namespace asio = boost::asio;
using entity::SslCertificate;

namespace {

// Both columns must match: a row for server A and a name goes even if server B still reports that
// name. With no reported pairs at all, every certificate row is deleted.
constexpr std::string_view kDeleteOrphans =
    "DELETE FROM ssl_certificates sc\n"
    "               WHERE NOT EXISTS (\n"
    "                   SELECT 1 FROM nginx_hostname nh\n"
    "                   WHERE nh.server_id = sc.server_id AND nh.hostname = sc.hostname\n"
    "               )";

}  // namespace

asio::awaitable<Result<std::vector<entity::NginxHostname>>> list_all_nginx_hostnames(const Db& db) {
  // A filter without conditions selects the whole table.
  Filter<entity::NginxHostname> all;
  co_return co_await select_all(db, all);
}

asio::awaitable<Result<void>> upsert_ssl_certificate(const Db& db, Uuid server_id, const std::string& hostname,
                                                     const ssl::SslCheckResult& result) {
  SslCertificate row{};
  row.server_id = server_id;
  row.hostname = hostname;
  row.expires_at = result.expires_at;
  row.issuer = result.issuer;
  row.subject = result.subject;
  row.days_remaining = result.days_remaining;
  row.is_valid = result.is_valid;
  row.error = result.error;
  row.last_checked = now_utc();

  Filter<SslCertificate> pair;
  pair.eq(&SslCertificate::server_id, server_id).eq(&SslCertificate::hostname, hostname);
  auto found = co_await select_one(db, pair);
  if (!found) co_return fail(found.error());
  // Two layers are unpacked: the outer result carries a database error, the inner value is empty
  // when the pair has no row yet.
  if (*found) {
    row.id = (*found)->id;
    // The pair itself is left out, as the lookup already matched it. Every outcome column is
    // listed, so a failed check also overwrites the expiry and names of an earlier success; a new
    // outcome field must be added here as well as to the row above.
    auto changed = columns(&SslCertificate::expires_at, &SslCertificate::issuer, &SslCertificate::subject,
                           &SslCertificate::days_remaining, &SslCertificate::is_valid, &SslCertificate::error,
                           &SslCertificate::last_checked);
    auto updated = co_await update(db, row, changed);
    if (!updated) co_return fail(updated.error());
    co_return Result<void>{};
  }
  row.id = Uuid::random();
  auto inserted = co_await insert(db, row);
  if (!inserted) co_return fail(inserted.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> delete_orphan_ssl_certificates(const Db& db) {
  const Params none;
  co_return co_await execute(db, kDeleteOrphans, none);
}

}  // namespace quorindale::db
