// The certificate check against real TLS servers on loopback (valid, expired, self-signed, wrong
// name, refused after the certificate), names that are never checked, and the engine's cycle: one
// connection per distinct name, one row per (server, name) pair, and the removal of rows whose
// pair is no longer reported.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "db/pool.hpp"
#include "ssl/checker.hpp"
#include "ssl/engine.hpp"
#include "support/database.hpp"
#include "support/tls_server.hpp"

namespace ssl_engine_test {

using namespace quorindale;
using namespace quorindale::test;
using namespace std::chrono;

namespace {

constexpr const char* kOrg = "22222222-2222-4222-8222-222222222222";
constexpr const char* kServerA = "11111111-1111-4111-8111-11111111111a";
constexpr const char* kServerB = "11111111-1111-4111-8111-11111111111b";

ssl::CheckTarget loopback(std::uint16_t port) {
  return ssl::CheckTarget{port, [](const std::string&) { return std::string("127.0.0.1"); }};
}

ssl::SslCheckResult check(const std::string& name, std::uint16_t port, std::uint64_t timeout = 5) {
  return run(ssl::check_ssl_certificate(name, timeout, loopback(port)), 2);
}

TestCertificate cert(std::string cn, seconds not_after = seconds(90 * 86400)) {
  TestCertificate c;
  c.subject_cn = cn;
  c.dns_name = cn;
  c.not_after = not_after;
  return c;
}

std::map<std::string, TestCertificate> certificates() {
  TestCertificate self_signed = cert("self.example.test");
  self_signed.self_signed = true;
  return {
      {"valid.example.test", cert("valid.example.test")},
      {"expired.example.test", cert("expired.example.test", -hours(30))},
      {"self.example.test", self_signed},
      {"soon.example.test", cert("soon.example.test", hours(20))},
      {"twoweeks.example.test", cert("twoweeks.example.test", days(14) + minutes(5))},
  };
}

}  // namespace

TEST(SslCheck, ReportsEveryCertificateItIsServed) {
  TlsServer server(certificates(), cert("other.example.test"));

  auto valid = check("valid.example.test", server.port());
  EXPECT_FALSE(valid.error) << *valid.error;
  EXPECT_TRUE(valid.is_valid);
  EXPECT_EQ(valid.subject, "valid.example.test");
  EXPECT_EQ(valid.issuer, "Test Root");
  ASSERT_TRUE(valid.days_remaining && valid.expires_at);
  EXPECT_EQ(*valid.days_remaining, 89);  // 90 days less the seconds since the certificate was made
  EXPECT_NEAR(duration_cast<seconds>(*valid.expires_at - now_utc()).count(), 90 * 86400, 60);

  // Expired 30 hours ago: -1 day, not valid, but read without an error.
  auto expired = check("expired.example.test", server.port());
  EXPECT_FALSE(expired.error);
  EXPECT_FALSE(expired.is_valid);
  EXPECT_EQ(expired.days_remaining, -1);

  auto self_signed = check("self.example.test", server.port());
  EXPECT_FALSE(self_signed.error);
  EXPECT_TRUE(self_signed.is_valid);
  EXPECT_EQ(self_signed.issuer, "self.example.test");

  // 20 hours left is day 0: not valid; 14 days and minutes is 14.
  EXPECT_EQ(check("soon.example.test", server.port()).days_remaining, 0);
  EXPECT_FALSE(check("soon.example.test", server.port()).is_valid);
  EXPECT_EQ(check("twoweeks.example.test", server.port()).days_remaining, 14);

  // A name the server has no certificate for gets the server's default one, reported as it is.
  auto wrong = check("wrong.example.test", server.port());
  EXPECT_FALSE(wrong.error);
  EXPECT_TRUE(wrong.is_valid);
  EXPECT_EQ(wrong.subject, "other.example.test");
  EXPECT_EQ(server.handshakes("wrong.example.test"), 1);
}

TEST(SslCheck, FailuresBecomeErrorsAndRefusedNamesCauseNoTraffic) {
  TestCertificate refusing = cert("refuse.example.test");
  refusing.refuse_after_certificate = true;
  TlsServer refuser({}, refusing);
  auto refused = check("refuse.example.test", refuser.port());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->rfind("TLS handshake failed: ", 0), 0u) << *refused.error;
  EXPECT_FALSE(refused.is_valid);
  EXPECT_EQ(refused.subject, "refuse.example.test");  // the certificate came before the refusal
  EXPECT_EQ(refused.days_remaining, 89);

  TlsServer server(certificates(), cert("other.example.test"));
  for (const char* name : {"localhost", "_dmarc.example.test", "intranet", "", "10.0.0.1", "::1", "::ffff:10.0.0.1"}) {
    auto r = check(name, server.port());
    EXPECT_EQ(r.error, std::string(ssl::kSkippedHostname)) << name;
    EXPECT_FALSE(r.expires_at || r.days_remaining || r.is_valid) << name;
  }
  EXPECT_EQ(server.total_handshakes(), 0);
  for (const char* name : {"*.example.test", "10.0.0.1:443", "bad..example.test"}) {
    EXPECT_EQ(check(name, server.port()).error, "Invalid server name: invalid dns name") << name;
  }
  EXPECT_EQ(server.total_handshakes(), 0);
  // A dotted name beginning with localhost is checked.
  EXPECT_EQ(check("localhost.example.test", server.port()).subject, "other.example.test");

  EXPECT_EQ(check("valid.example.test", server.port(), 0).error, "TCP connection timed out");
  // Nothing listens on the port of a server that has gone.
  std::uint16_t gone;
  {
    TlsServer closed({}, cert("x.example.test"));
    gone = closed.port();
  }
  auto failed = check("valid.example.test", gone);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->rfind("TCP connection failed: ", 0), 0u) << *failed.error;
}

TEST(SslEngine, CycleChecksEachNameOnceWritesEveryPairAndRemovesStaleRows) {
  TlsServer server(certificates(), cert("other.example.test"));
  auto url = fresh_database();
  sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrg + "', 'org')");
  for (const char* id : {kServerA, kServerB}) {
    sql(url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id) VALUES ('") + id + "', 'h-" +
                 id + "', 'k-" + id + "', '" + kOrg + "')");
  }
  auto report = [&](const char* server_id, const char* name) {
    sql(url, std::string("INSERT INTO nginx_hostname (server_id, hostname, last_seen) VALUES ('") + server_id +
                 "', '" + name + "', now())");
  };
  report(kServerA, "valid.example.test");
  report(kServerB, "valid.example.test");
  report(kServerA, "expired.example.test");
  report(kServerA, "Valid.example.test");  // another name: letter case counts
  report(kServerB, "localhost");

  ScopedLogCapture log("quorindale_server::ssl::engine");
  auto cycle = [&] {
    return run(
        [&]() -> boost::asio::awaitable<Result<void>> {
          auto db = co_await db::connect_database(url, 4);
          co_return co_await ssl::run_ssl_cycle(*db, 5, loopback(server.port()));
        }(),
        4);
  };
  ASSERT_TRUE(cycle());
  EXPECT_EQ(server.handshakes("valid.example.test"), 1);
  EXPECT_EQ(server.handshakes("Valid.example.test"), 1);
  EXPECT_EQ(server.total_handshakes(), 3);  // localhost is never contacted
  auto rows = [&] {
    return SqlSession(url).rows(
        "SELECT server_id::text || ' ' || hostname, coalesce(days_remaining::text, '-'), is_valid::text, "
        "coalesce(error, '-'), coalesce(subject, '-') FROM ssl_certificates ORDER BY 1");
  };
  auto first = rows();
  ASSERT_EQ(first.size(), 5u);
  auto row = [&](const std::vector<std::vector<std::optional<std::string>>>& rs, const std::string& key) {
    for (const auto& r : rs)
      if (*r[0] == key) return *r[1] + " " + *r[2] + " " + *r[3] + " " + *r[4];
    return std::string("missing");
  };
  EXPECT_EQ(row(first, std::string(kServerA) + " valid.example.test"), "89 true - valid.example.test");
  EXPECT_EQ(row(first, std::string(kServerB) + " valid.example.test"), "89 true - valid.example.test");
  EXPECT_EQ(row(first, std::string(kServerA) + " expired.example.test"), "-1 false - expired.example.test");
  EXPECT_EQ(row(first, std::string(kServerB) + " localhost"),
            "- false Skipped: invalid hostname for SSL check -");
  auto messages = log->messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "SSL check: 4 unique hostnames across 5 server-hostname pairs"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "SSL certificate for expired.example.test expires in -1 days"),
            messages.end());

  // A second cycle updates the rows in place; a pair no longer reported loses its row.
  const auto id_before = *SqlSession(url).column("SELECT id::text FROM ssl_certificates WHERE hostname = "
                                                 "'expired.example.test'")[0];
  sql(url, std::string("DELETE FROM nginx_hostname WHERE server_id = '") + kServerB + "' AND hostname = 'localhost'");
  log->clear();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(*SqlSession(url).column("SELECT id::text FROM ssl_certificates WHERE hostname = 'expired.example.test'")[0],
            id_before);
  messages = log->messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Cleaned up 1 orphaned SSL certificates"), messages.end());

  // With no name reported at all, the remaining rows go too.
  sql(url, "DELETE FROM nginx_hostname");
  const int before = server.total_handshakes();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(rows().size(), 0u);
  EXPECT_EQ(server.total_handshakes(), before);
}

// A common name holding a NUL byte (which no database text can hold) is recorded escaped, and its
// host stays in the view with its certificate's data.
TEST(SslEngine, ACommonNameWithANulIsRecordedEscaped) {
  TestCertificate nul = cert(std::string("nul\0.example.test\\x", 19));
  nul.dns_name = "nul.example.test";
  TlsServer server({{"nul.example.test", nul}}, cert("other.example.test"));
  EXPECT_EQ(check("nul.example.test", server.port()).subject, "nul\\u{0}.example.test\\\\x");
  auto url = fresh_database();
  sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrg + "', 'org')");
  sql(url, std::string("INSERT INTO servers (id, hostname, api_key, organization_id) VALUES ('") + kServerA +
               "', 'h', 'k', '" + kOrg + "')");
  sql(url, std::string("INSERT INTO nginx_hostname (server_id, hostname, last_seen) VALUES ('") + kServerA +
               "', 'nul.example.test', now())");
  auto cycled = run(
      [&]() -> boost::asio::awaitable<Result<void>> {
        auto db = co_await db::connect_database(url, 2);
        co_return co_await ssl::run_ssl_cycle(*db, 5, loopback(server.port()));
      }(),
      2);
  ASSERT_TRUE(cycled);
  EXPECT_EQ(SqlSession(url).rows("SELECT subject, days_remaining::text, coalesce(error, '-') FROM ssl_certificates"),
            (std::vector<std::vector<std::optional<std::string>>>{{"nul\\u{0}.example.test\\\\x", "89", "-"}}));
}

}  // namespace ssl_engine_test
