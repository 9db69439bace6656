// The Cloudflare client against a loopback stand-in for API v4: the envelope and record reading,
// paging of zones and DNS records, the three failure kinds with their messages, and the DNS
// record writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "cloudflare/client.hpp"
#include "support/database.hpp"
#include "support/fake_http_server.hpp"

namespace quorindale::cloudflare {
namespace {

using test::FakeHttpServer;
using test::FakeReply;

std::string zone_json(const std::string& id) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(.test","status":"active","paused":false,)" +
         R"("development_mode":0,"plan":{"name":"Free"},"extra":[1]})";
}

std::string record_json(int n) {
  return R"({"id":"r)" + std::to_string(n) + R"(","type":"A","name":"h)" + std::to_string(n) +
         R"(.a.test","content":"10.0.0.)" + std::to_string(n % 250) + R"("})";
}

std::string page(const std::string& items, unsigned page_number, unsigned total_pages) {
  return R"({"success":true,"errors":[],"result":[)" + items + R"(],"result_info":{"page":)" +
         std::to_string(page_number) + R"(,"total_pages":)" + std::to_string(total_pages) + R"(,"count":1}})";
}

struct CloudflareClientTest : ::testing::Test {
  FakeHttpServer cf;
  CloudflareClient client = new_cloudflare_client("tok-123", cf.base_url() + "/client/v4");
};

TEST(CloudflareWire, EnvelopesAndRecordsReadStrictlyWhereTheyMust) {
  struct Case {
    const char* text;
    bool reads;
  } zone_pages[] = {
      {R"({"success":true,"errors":[]})", true},
      {R"({"success":true,"errors":[],"result":null,"result_info":null})", true},
      {R"({"success":true})", false},  // errors is required
      {R"({"errors":[]})", false},      // so is success
      {R"({"success":false,"errors":[{"code":1.5,"message":"m"}]})", false},
      {R"({"success":false,"success":true,"errors":[]})", false},
      {R"({"success":true,"errors":[],"result":[{"id":"z","name":"n","status":"s","paused":false,"development_mode":1,"plan":null}]})",
       false},
      {R"({"success":true,"errors":[],"result":[{"id":"z","name":"n","status":"s","paused":false,"plan":{"name":"p"}}]})",
       false},
      {"<html>502 Bad Gateway</html>", false},
  };
  for (const auto& c : zone_pages) EXPECT_EQ(json::read<CfListResponse<CfZone>>(c.text).has_value(), c.reads) << c.text;

  auto records = json::read<CfListResponse<CfDnsRecord>>(
      R"({"success":true,"errors":[],"result":[{"id":"1","type":"A","name":"a","content":"1.2.3.4"},)"
      R"({"id":"2","type":"AAAA","name":"b","content":"::1","proxied":true,"ttl":null},)"
      R"({"id":"3","type":"MX","name":"c","content":"mx","ttl":300}]})");
  ASSERT_TRUE(records) << records.error().message();
  const auto& list = *records->result;
  EXPECT_FALSE(list[0].proxied);
  EXPECT_EQ(list[0].type_, "A");
  EXPECT_TRUE(list[1].proxied);
  EXPECT_FALSE(list[1].ttl);
  EXPECT_EQ(list[2].ttl, 300u);
  EXPECT_FALSE(json::read<CfListResponse<CfDnsRecord>>(R"({"success":true,"errors":[],"result":[{"id":"1","type":"A","name":"a"}]})"));

  auto one = json::read<CfResponse>(R"({"success":true,"errors":[],"result":null})");
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->result);
}

TEST_F(CloudflareClientTest, ZonesAreReadPageAfterPageWithTheTokenOnEveryRequest) {
  cf.on("GET", "/client/v4/zones", [](const test::RecordedRequest& r) {
    if (r.query == "per_page=50&page=1") return FakeReply::json(page(zone_json("z1") + "," + zone_json("z2"), 1, 3));
    if (r.query == "per_page=50&page=2") return FakeReply::json(page(zone_json("z3"), 2, 3));
    return FakeReply::json(page(zone_json("z4"), 3, 3));
  });
  auto zones = test::run(list_zones(client));
  ASSERT_TRUE(zones) << zones.error();
  std::vector<std::string> ids;
  for (const auto& z : *zones) ids.push_back(z.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z1", "z2", "z3", "z4"}));
  auto sent = cf.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) EXPECT_EQ(r.header("authorization"), "Bearer tok-123");
  EXPECT_EQ(sent[2].query, "per_page=50&page=3");
}

TEST_F(CloudflareClientTest, ZoneListingStopsWithoutPagingInformationAndFailsWhole) {
  // total_pages 0 or a missing result_info: one request only.
  for (const char* body : {R"({"success":true,"errors":[],"result":[],"result_info":{"page":1,"total_pages":0}})",
                           R"({"success":true,"errors":[]})"}) {
    FakeHttpServer one;
    one.on("GET", "/client/v4/zones", FakeReply::json(body));
    auto zones = test::run(list_zones(new_cloudflare_client("t", one.base_url() + "/client/v4")));
    ASSERT_TRUE(zones) << zones.error();
    EXPECT_TRUE(zones->empty());
    EXPECT_EQ(one.requests().size(), 1u);
  }
  cf.on("GET", "/client/v4/zones", [](const test::RecordedRequest& r) {
    if (r.query == "per_page=50&page=1") return FakeReply::json(page(zone_json("z1"), 1, 2));
    return FakeReply::json(R"({"success":false,"errors":[]})", 403);
  });
  auto failed = test::run(list_zones(client));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cloudflare API error: ");
}

TEST_F(CloudflareClientTest, DnsRecordsAreReadFromTheFirstPageOnly) {
  cf.on("GET", "/client/v4/zones/z1/dns_records", [](const test::RecordedRequest& r) {
    std::string items;
    // "per_page" is no page key: only "&page=N" asks for a later page.
    const bool first = r.query.find("&page=") == std::string::npos || r.query.find("&page=1") != std::string::npos;
    for (int i = first ? 0 : 100; i < (first ? 100 : 150); ++i) items += (items.empty() ? "" : ",") + record_json(i);
    return FakeReply::json(page(items, first ? 1 : 2, 2));
  });
  auto records = test::run(list_dns_records(client, "z1"));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 100u);
  EXPECT_EQ(records->back().id, "r99");
  ASSERT_EQ(cf.requests().size(), 1u);
  EXPECT_EQ(cf.requests()[0].query, "per_page=100");

  auto typed = test::run(list_dns_records(client, "z1", std::string("A")));
  ASSERT_TRUE(typed);
  EXPECT_EQ(cf.requests().size(), 2u);
  EXPECT_EQ(cf.requests().back().query, "per_page=100&type=A");
}

TEST_F(CloudflareClientTest, FailuresCarryTheOperationsOwnMessages) {
  struct Case {
    FakeReply reply;
    const char* expected;
  } cases[] = {
      {FakeReply::json(R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})", 403),
       "Cloudflare DNS API error: Authentication error"},
      {FakeReply::json(R"({"success":false,"errors":[{"code":1,"message":"a"},{"code":2,"message":"b"}]})"),
       "Cloudflare DNS API error: a, b"},
      {FakeReply::text("<html>bad gateway</html>", 502), "Failed to parse DNS response: "},
      {FakeReply::json(R"({"success":true,"result":[]})"), "Failed to parse DNS response: "},
  };
  for (const auto& c : cases) {
    cf.on("GET", "/client/v4/zones/z1/dns_records", c.reply);
    auto r = test::run(list_dns_records(client, "z1"));
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
  }
  // success true with errors listed is still a success; a 500 status does not matter either.
  cf.on("GET", "/client/v4/zones/z1/dns_records",
        FakeReply::json(R"({"success":true,"errors":[{"code":1,"message":"ignored"}],"result":null})", 500));
  auto ok = test::run(list_dns_records(client, "z1"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->empty());

  auto nobody = new_cloudflare_client("t", "http://127.0.0.1:1/client/v4");
  auto refused = test::run(list_dns_records(nobody, "z1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Cloudflare DNS request failed: ", 0), 0u) << refused.error();
}

TEST_F(CloudflareClientTest, DnsRecordWritesSendTheirBodiesToEncodedPaths) {
  cf.on("POST", "/client/v4/zones/a%2Fb%3Fc%23d/dns_records", FakeReply::json(R"({"success":true,"errors":[]})"));
  cf.on("PATCH", "/client/v4/zones/z1/dns_records/r%2F1",
        FakeReply::json(R"({"success":false,"errors":[{"code":9,"message":"locked"}]})", 400));
  auto created = test::run(create_dns_record(client, "a/b?c#d", NewDnsRecord{"AAAA", "api.staging.a.test", "::2", true}));
  ASSERT_TRUE(created) << created.error();
  auto sent = cf.requests().back();
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(boost::json::parse(sent.body),
            boost::json::parse(R"({"type":"AAAA","name":"api.staging.a.test","content":"::2","proxied":true,"ttl":1})"));

  auto updated = test::run(update_dns_record(client, "z1", "r/1", "10.0.0.9", false));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "Cloudflare DNS update error: locked");
  EXPECT_EQ(boost::json::parse(cf.requests().back().body), boost::json::parse(R"({"content":"10.0.0.9","proxied":false})"));

  cf.on("POST", "/client/v4/zones/z1/dns_records", FakeReply::text("oops"));
  auto unreadable = test::run(create_dns_record(client, "z1", NewDnsRecord{"A", "a", "1.1.1.1", false}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().rfind("Failed to parse DNS create response: ", 0), 0u);
  auto nobody = new_cloudflare_client("t", "http://127.0.0.1:1/client/v4");
  auto refused = test::run(update_dns_record(nobody, "z1", "r1", "x", false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Cloudflare DNS update failed: ", 0), 0u);
}

}  // namespace
}  // namespace quorindale::cloudflare
