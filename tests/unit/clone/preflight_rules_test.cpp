// The pure rules of the clone preparation: the secret masking, the one-key-line check before a key
// enters authorized_keys, the deploy command's quoting, the reachability test and the disk rule.
#include <gtest/gtest.h>

#include "clone/preflight.hpp"
#include "clone/redact.hpp"
#include "clone/trust.hpp"

namespace quorindale::clone {
namespace {

TEST(Redact, MasksSecretsAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"DB_PASSWORD=hunter2", "DB_PASSWORD=[REDACTED]"},
      {"api_key: abc123", "api_key: [REDACTED]"},
      {"env[APP_SECRET] = \"x y\"", "env[APP_SECRET] = \"[REDACTED]\""},
      {"php_admin_value[mysql.default_password] = pw", "php_admin_value[mysql.default_password] = [REDACTED]"},
      {"fastcgi_param DB_PASS hunter2;", "fastcgi_param DB_PASS [REDACTED];"},
      {"proxy_pass http://admin:pw@backend:8080/;", "proxy_pass http://admin:[REDACTED]@backend:8080/;"},
      {"mysqldump -u root -phunter2 shop", "mysqldump -u root -p[REDACTED] shop"},
      {"curl -H token=abc https://x/?a=1", "curl -H token=[REDACTED] https://x/?a=1"},
      // Not secrets: left as they are.
      {"ssl_certificate_key /etc/ssl/a.key;", "ssl_certificate_key /etc/ssl/a.key;"},
      {"root /var/www/html;\nlisten 443 ssl;", "root /var/www/html;\nlisten 443 ssl;"},
      {"keyboard=us", "keyboard=us"},
      {"tar -p -czf x.tgz /var/www", "tar -p -czf x.tgz /var/www"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(PublicKeyLine, OnlyOnePlainKeyLinePasses) {
  const std::string blob = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"ssh-ed25519 " + blob, true},
      {"ssh-ed25519 " + blob + " root@source", true},
      {"ssh-rsa " + blob + " a comment with spaces", true},
      {"ecdsa-sha2-nistp256 " + blob, true},
      {"command=\"rm -rf /\" ssh-ed25519 " + blob, false},
      {"ssh-ed25519 " + blob + "\nssh-ed25519 " + blob, false},
      {"ssh-dss " + blob, false},
      {"ssh-ed25519 not*base64", false},
      {"ssh-ed25519", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_single_public_key_line(c.key), c.ok) << c.key;
}

TEST(DeployCommand, TheKeyIsOneQuotedWordInBothPlaces) {
  auto cmd = deploy_key_command("ssh-rsa AAAA it's me");
  EXPECT_NE(cmd.find("grep -qF -- 'ssh-rsa AAAA it'\\''s me'"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("printf '%s\\n' 'ssh-rsa AAAA it'\\''s me' >>"), std::string::npos) << cmd;
}

TEST(Reachability, OnlyPlainHostsAreTested) {
  EXPECT_EQ(reachability_test("10.0.0.5", 2222).command,
            std::optional<std::string>("timeout 5 bash -c 'echo >/dev/tcp/10.0.0.5/2222' 2>/dev/null"));
  EXPECT_TRUE(reachability_test("fe80::1", 22).command);
  auto empty = reachability_test("", 22);
  EXPECT_FALSE(empty.command);
  EXPECT_TRUE(empty.reachable_untested);
  for (const char* bad : {"a b", "x'y", "a/b", "$(id)", "host;id"}) {
    auto r = reachability_test(bad, 22);
    EXPECT_FALSE(r.command) << bad;
    EXPECT_FALSE(r.reachable_untested) << bad;
  }
}

TEST(TargetDisk, NeedsMoreThanATwentyPercentMargin) {
  auto fails = target_disk_check(120, 100);
  EXPECT_FALSE(fails.passed);
  EXPECT_EQ(fails.message, "Insufficient disk: 120 MB free, need ~100 MB");
  auto passes = target_disk_check(121, 100);
  EXPECT_TRUE(passes.passed);
  EXPECT_EQ(passes.message, "Target disk: 121 MB free (need ~100 MB)");
  EXPECT_FALSE(target_disk_check(UINT64_MAX, UINT64_MAX).passed) << "no overflow of the need";
}

}  // namespace
}  // namespace quorindale::clone
