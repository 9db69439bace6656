// The DNS step of a clone run against a loopback fake of the Cloudflare API: which records it
// repoints or copies, and where it stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "clone/dns_switch.hpp"
#include "clone/executor.hpp"
#include "integration/clone/plan_world.hpp"
#include "support/database.hpp"

namespace quorindale::test::clone_run {
namespace clone_execute_dns_test {

namespace bj = boost::json;
namespace qc = ::quorindale::clone;

const std::string kOld = "192.0.2.1";
const std::string kNew = "192.0.2.2";

struct DnsWorld : CloneWorld {
  std::string src;
  explicit DnsWorld(bool configured = true) : CloneWorld(configured), src(w.add_server("src")) {}

  void link(const std::string& zone) {
    sql(w.url, "INSERT INTO cloudflare_zone_servers (id, zone_id, server_id, created_at) VALUES (gen_random_uuid(), '" +
                   zone + "', '" + src + "', now())");
  }
  void records(const std::string& zone, const std::string& list) {
    cloudflare->on("GET", "/client/v4/zones/" + zone + "/dns_records",
                   FakeReply::json(R"({"success":true,"errors":[],"result_info":{"page":1,"total_pages":1},"result":)" +
                                   list + "}"));
  }
  qc::StepOutcome run(std::optional<std::string> source_host, std::optional<std::string> target_host,
                      bool dry_run = false, bool with_target = true) {
    qc::CloneExecutionContext ctx;
    ctx.source_ssh.host = kOld;
    if (with_target) ctx.target_ssh = ssh::Target{kNew, 22, "root", ""};
    ctx.source_hostname = std::move(source_host);
    ctx.target_hostname = std::move(target_host);
    ctx.source_server_id = Uuid::parse(src).value();
    ctx.dry_run = dry_run;
    const Uuid job = Uuid::random();
    auto tx = qc::register_clone_progress(job);
    auto rx = qc::subscribe_clone_progress(job);
    auto& st = w.server->state();
    auto outcome = w.server->run(qc::switch_cloudflare_dns(st, ctx, tx));
    auto first = rx->try_next();
    EXPECT_TRUE(first && first->event.line == "Updating Cloudflare DNS records\u2026");
    qc::unregister_clone_progress(job);
    return outcome;
  }
  std::vector<bj::value> sent(const std::string& method) {
    std::vector<bj::value> out;
    for (const auto& r : cloudflare->requests()) {
      if (r.method != method) continue;
      auto body = bj::parse(r.body).as_object();
      body["path"] = r.path;
      out.emplace_back(std::move(body));
    }
    return out;
  }
};

const std::string kOk = R"({"success":true,"errors":[],"result":{}})";

TEST(CloneDnsSwitch, AddressModeRepointsTheSourcesAddressRecords) {
  DnsWorld d;
  d.link("z1");
  d.records("z1", R"([{"id":"a","type":"A","name":"a.test","content":")" + kOld + R"(","proxied":true},
      {"id":"b","type":"AAAA","name":"b.test","content":")" + kOld + R"("},
      {"id":"c","type":"CNAME","name":"c.test","content":")" + kOld + R"("},
      {"id":"d","type":"a","name":"d.test","content":")" + kOld + R"("},
      {"id":"e","type":"A","name":"e.test","content":"198.51.100.7"}])");
  d.cloudflare->on("PATCH", "/client/v4/zones/z1/dns_records/a", FakeReply::json(kOk));
  d.cloudflare->on("PATCH", "/client/v4/zones/z1/dns_records/b", FakeReply::json(kOk));
  ScopedLogCapture log(qc::kExecutorLogTarget);
  auto outcome = d.run("a.test", std::nullopt);  // one host name only: address mode
  ASSERT_TRUE(outcome) << outcome.error();
  auto patches = d.sent("PATCH");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0], bj::parse(R"({"content":")" + kNew + R"(","proxied":true,"path":"/client/v4/zones/z1/dns_records/a"})"));
  EXPECT_EQ(patches[1], bj::parse(R"({"content":")" + kNew + R"(","proxied":false,"path":"/client/v4/zones/z1/dns_records/b"})"));
  EXPECT_TRUE(logged(log, "CF DNS: 2 records updated, 0 records created"));
  const auto auth = d.cloudflare->requests().at(0).header("authorization");
  EXPECT_EQ(auth, "Bearer test-cf-token");

  // Without a separate target the records are patched to the same address, and still counted.
  ASSERT_TRUE(d.run(std::nullopt, std::nullopt, false, false));
  EXPECT_EQ(d.sent("PATCH").size(), 4u);
  EXPECT_EQ(d.sent("PATCH")[2].at("content"), bj::value(kOld));
}

TEST(CloneDnsSwitch, HostNameModeCopiesRecordsUnderTheTargetName) {
  DnsWorld d;
  d.link("z1");
  d.records("z1", R"([{"id":"1","type":"A","name":"a.test","content":")" + kOld + R"(","proxied":true},
      {"id":"2","type":"A","name":"api.a.test","content":"198.51.100.7"},
      {"id":"3","type":"A","name":"xa.test","content":")" + kOld + R"("},
      {"id":"4","type":"A","name":"other.test","content":")" + kOld + R"("},
      {"id":"5","type":"AAAA","name":"v6.a.test","content":"2001:db8::1"}])");
  d.cloudflare->on("POST", "/client/v4/zones/z1/dns_records", [](const RecordedRequest& r) {
    // The second record cannot be created: the step stops there.
    if (bj::parse(r.body).at("name") == "api.staging.a.test") {
      return FakeReply::json(R"({"success":false,"errors":[{"code":81057,"message":"record exists"}],"result":null})");
    }
    return FakeReply::json(kOk);
  });
  auto outcome = d.run("a.test", "staging.a.test");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to create DNS record api.staging.a.test: Cloudflare DNS create error: record exists");
  auto posts = d.sent("POST");
  ASSERT_EQ(posts.size(), 2u);  // v6.a.test is never tried
  EXPECT_EQ(posts[0], bj::parse(R"({"type":"A","name":"staging.a.test","content":")" + kNew +
                                R"(","proxied":true,"ttl":1,"path":"/client/v4/zones/z1/dns_records"})"));
  EXPECT_TRUE(d.sent("PATCH").empty());

  d.cloudflare->on("POST", "/client/v4/zones/z1/dns_records", FakeReply::json(kOk));
  ScopedLogCapture log(qc::kExecutorLogTarget);
  ASSERT_TRUE(d.run("a.test", "staging.a.test"));
  EXPECT_TRUE(logged(log, "CF DNS: 0 records updated, 3 records created"));
  // An empty source host name names no record.
  ASSERT_TRUE(d.run("", "staging.a.test"));
  EXPECT_TRUE(logged(log, "CF DNS: 0 records updated, 0 records created"));
}

TEST(CloneDnsSwitch, StopsAtTheFirstProblem) {
  {
    DnsWorld bare(false);
    bare.link("z1");
    auto outcome = bare.run(std::nullopt, std::nullopt);
    EXPECT_EQ(outcome.error(), "Cloudflare not configured. Add [cloudflare] section to config.toml");
    EXPECT_TRUE(bare.run(std::nullopt, std::nullopt, true));  // a dry run needs no configuration
    EXPECT_TRUE(bare.cloudflare->requests().empty());
  }
  DnsWorld d;
  EXPECT_EQ(d.run(std::nullopt, std::nullopt).error(), "No Cloudflare zones linked to this server");
  d.link("z1");
  d.link("z2");
  d.cloudflare->on("GET", "/client/v4/zones/z1/dns_records",
                   FakeReply::json(R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})", 403));
  auto outcome = d.run(std::nullopt, std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Failed to list DNS records for zone z1: ")) << outcome.error();
  EXPECT_NE(outcome.error().find("Authentication error"), std::string::npos);
  for (const auto& r : d.cloudflare->requests()) EXPECT_EQ(r.path.find("z2"), std::string::npos);
}

}  // namespace clone_execute_dns_test
}  // namespace quorindale::test::clone_run
