// The clone job's texts, its options in stored form, the job object and the manifest's two forms.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "clone/job.hpp"
#include "clone/manifest.hpp"
#include "core/crypto.hpp"
#include "core/secret_crypto.hpp"
#include "core/time.hpp"

namespace quorindale::clone {
namespace {

namespace bj = boost::json;

std::shared_ptr<const crypto::Key> test_key() {
  return std::make_shared<const crypto::Key>(crypto::derive_credential_key_material("a test secret"));
}

TEST(CloneJobStatus, TextsReadBackAndUnknownTextsArePending) {
  for (int i = 0; i <= static_cast<int>(CloneJobStatus::Cancelled); ++i) {
    auto s = static_cast<CloneJobStatus>(i);
    EXPECT_EQ(clone_job_status_from_text(clone_job_status_to_string(s)), s);
  }
  EXPECT_EQ(clone_job_status_from_text("verifying"), CloneJobStatus::Verifying);
  for (const char* text : {"", "pending", "Cancelled", "done"}) {
    EXPECT_EQ(clone_job_status_from_text(text), CloneJobStatus::Pending) << text;
  }
  EXPECT_TRUE(is_finished(CloneJobStatus::Cancelled));
  EXPECT_FALSE(is_finished(CloneJobStatus::AwaitingApproval));
}

TEST(CloneOptions, RequestFormTakesDefaultsAndRefusesWrongTypes) {
  auto empty = json::read<CloneOptions>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files && empty->databases && empty->nginx_vhosts && empty->phpfpm_pools);
  EXPECT_FALSE(empty->ssl_certs || empty->crons || empty->dry_run || empty->mysql_password);
  auto ssl = json::read<CloneOptions>(R"({"ssl_certs":true})");
  ASSERT_TRUE(ssl);
  EXPECT_TRUE(ssl->ssl_certs && ssl->files);
  EXPECT_FALSE(json::read<CloneOptions>(R"({"files":"yes"})"));
  EXPECT_FALSE(json::read<CloneOptions>(R"({"files":true,"files":false})"));
  auto blank = json::read<CloneOptions>(R"({"mysql_password":""})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->mysql_password, std::optional<std::string>(""));
}

TEST(CloneOptions, StoredFormEncryptsThePasswordAndReadsBack) {
  auto key = test_key();
  CloneOptions plain;
  auto stored = clone_options_to_json(plain, key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->as_object().size(), 11u);

  CloneOptions secret;
  secret.crons = true;
  secret.mysql_password = "s3cret";
  auto sealed = clone_options_to_json(secret, key);
  ASSERT_TRUE(sealed);
  std::string text(sealed->at("mysql_password").as_string());
  EXPECT_TRUE(text.starts_with("enc:v1:"));
  auto back = clone_options_from_json(*sealed, key);
  EXPECT_TRUE(back.crons);
  EXPECT_EQ(back.mysql_password, std::optional<std::string>("s3cret"));

  EXPECT_FALSE(clone_options_to_json(secret, nullptr)) << "no password is stored without a key";
  // Sealed under another key: dropped rather than handed on as cipher text.
  auto other = std::make_shared<const crypto::Key>(crypto::derive_credential_key_material("another"));
  EXPECT_FALSE(clone_options_from_json(*sealed, other).mysql_password);
}

TEST(CloneOptions, UnreadableStoredValuesGiveTheDefaults) {
  auto key = test_key();
  struct Case {
    const char* stored;
    bool files;
    bool crons;
    std::optional<std::string> password;
  } cases[] = {
      {R"({})", true, false, std::nullopt},
      {R"({"files":"yes","crons":true})", true, false, std::nullopt},
      {R"([true])", true, false, std::nullopt},
      {R"({"files":false,"crons":true,"mysql_password":null})", false, true, std::nullopt},
      {R"({"mysql_password":"legacy"})", true, false, "legacy"},
      {R"({"crons":true,"mysql_password":5})", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = clone_options_from_json(bj::parse(c.stored), key);
    EXPECT_EQ(o.files, c.files) << c.stored;
    EXPECT_EQ(o.crons, c.crons) << c.stored;
    EXPECT_EQ(o.mysql_password, c.password) << c.stored;
  }
}

entity::CloneJob sample_job() {
  entity::CloneJob job{};
  job.id = Uuid::random();
  job.organization_id = Uuid::random();
  job.source_server_id = Uuid::random();
  job.mode = "server_to_server";
  job.status = "analyzing";
  job.options = bj::parse(R"({"files":true,"mysql_password":"enc:v1:00:00","alert_rules":false})");
  job.steps = bj::array();
  job.created_by = "ann";
  job.created_at = *parse_rfc3339("2026-08-23T10:15:30.120Z");
  job.updated_at = *parse_rfc3339("2026-08-23T10:15:30Z");
  return job;
}

TEST(JobResponse, KeysInOrderNullsShownAndPasswordLeftOut) {
  auto job = sample_job();
  auto text = job_response_text(job, ManifestView::Whole);
  auto expected = "{\"id\":\"" + job.id.to_string() + "\",\"source_server_id\":\"" + job.source_server_id.to_string() +
                  "\",\"target_server_id\":null,\"mode\":\"server_to_server\",\"source_hostname\":null,"
                  "\"target_hostname\":null,\"status\":\"analyzing\",\"options\":{\"alert_rules\":false,\"files\":true},"
                  "\"manifest\":null,\"plan\":null,\"steps\":[],\"current_step\":null,\"error_message\":null,"
                  "\"created_by\":\"ann\",\"created_at\":\"2026-08-23T10:15:30.120+00:00\","
                  "\"updated_at\":\"2026-08-23T10:15:30+00:00\",\"completed_at\":null}";
  EXPECT_EQ(text, expected);
}

TEST(JobResponse, ViewersSeeTheManifestWithSecretsMasked) {
  auto job = sample_job();
  CloneManifest m;
  m.nginx_vhosts.push_back(NginxVhost{"shop", {"shop.example"}, "/var/www/shop", "8.2", false,
                                      "fastcgi_param DB_PASSWORD hunter2;\nroot /var/www/shop;\n"});
  m.crons.push_back(CronEntry{"root", "0 3 * * *", "mysqldump -u backup -phunter2 shop > /tmp/x"});
  job.manifest = clone_manifest_to_json(m);
  auto whole = job_response_text(job, ManifestView::Whole);
  auto masked = job_response_text(job, ManifestView::Redacted);
  EXPECT_NE(whole.find("hunter2"), std::string::npos);
  EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
  EXPECT_NE(masked.find("root /var/www/shop;"), std::string::npos);
}

CloneManifest full_manifest() {
  CloneManifest m;
  m.os = OsInfo{"debian", "12", "Debian GNU/Linux 12 (bookworm)"};
  m.packages = {"nginx", "php8.2-fpm"};
  m.nginx_vhosts = {NginxVhost{"a", {"a.example", "www.a.example"}, "", std::nullopt, true, "server {}"}};
  m.phpfpm_pools = {PhpFpmPool{"8.2", "www.conf", "www", "[www]"}};
  m.php_versions = {"8.2"};
  m.databases = {DatabaseInfo{"shop", "mysql"}};
  m.db_users = {DbUser{"shop", "localhost"}};
  m.mysql_auth = MysqlAuth{"socket", std::nullopt};
  m.crons = {CronEntry{"root", "* * * * *", "true"}};
  m.services = {"nginx"};
  m.ssl_certs = {SslCert{"a.example", "/etc/letsencrypt/live/a.example"}};
  m.firewall_rules = {"Status: active"};
  m.site_sizes = {SiteSize{"/var/www/a/", "1.2G"}};
  return m;
}

TEST(Manifest, BothFormsHoldEveryKeyAndReadBack) {
  CloneManifest bare;
  auto text = clone_manifest_to_json_text(bare);
  EXPECT_TRUE(text.starts_with(R"({"os":{"id":"","version":"","pretty_name":""},"packages":[],)")) << text;
  EXPECT_NE(text.find(R"("php_versions":[],"mysql_version":null,"databases":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("db_users":[],"mysql_auth":null,"crons":[])"), std::string::npos);

  auto value = clone_manifest_to_json(full_manifest());
  auto stored = bj::serialize(value);
  EXPECT_TRUE(stored.starts_with(R"({"crons":[{"command":"true","schedule")")) << stored;
  EXPECT_NE(stored.find(R"("root":"")"), std::string::npos) << "an empty root stays a string";
  auto back = clone_manifest_from_json(value);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full_manifest());
}

TEST(Manifest, ReaderRules) {
  auto full = bj::serialize(clone_manifest_to_json(full_manifest()));
  auto with = [&](const std::string& from, const std::string& to) {
    auto s = full;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return clone_manifest_from_json(bj::parse(s));
  };
  auto no_mysql = with(R"("mysql_auth":{"defaults_file":null,"method":"socket"},"mysql_version":null,)", "");
  ASSERT_TRUE(no_mysql) << no_mysql.error().message;
  EXPECT_FALSE(no_mysql->mysql_auth);
  EXPECT_FALSE(no_mysql->mysql_version);

  struct Case {
    std::string from, to, error;
  } cases[] = {
      {R"("packages":["nginx","php8.2-fpm"],)", "", "missing field `packages`"},
      {R"({"defaults_file":null,"method":"socket"})", R"({"defaults_file":null})", "missing field `method`"},
      {R"("ssl":true)", R"("ssl":"true")", "invalid type"},
      {R"("size":"1.2G")", R"("size":12)", "a string"},
      {R"({"path":"/var/www/a/","size":"1.2G"})", R"(["/var/www/a/"])", "invalid length 1, expected struct SiteSize with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = with(c.from, c.to);
    ASSERT_FALSE(r) << c.from;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  auto extra = with(R"("size":"1.2G")", R"("size":"1.2G","inode":7)");
  EXPECT_TRUE(extra) << "unknown keys are skipped";
  EXPECT_FALSE(clone_manifest_from_json(bj::parse("7")));
}

}  // namespace
}  // namespace quorindale::clone
