// The readers of the source analysis and the target probe, fed through a scripted command runner:
// what each probe output becomes, and which commands run at all.
#include <gtest/gtest.h>

#include <map>

#include "clone/analysis.hpp"
#include "clone/probe.hpp"

namespace quorindale::clone {
namespace {

// Answers listed commands with their output (exit 0); any other command exits 1.
struct Script {
  // The transparent comparator lets find take the string_view the runner receives, without
  // building a std::string for each lookup.
  std::map<std::string, std::string, std::less<>> outputs;
  std::vector<std::string> sent;
  // The returned runner captures this, so the Script must stay alive and in place for as long as
  // the runner is used.
  CommandRunner runner() {
    return [this](std::string_view command, std::uint32_t) -> ssh::CommandResult {
      // Recorded before the lookup, so sent also lists the commands that then exit 1.
      sent.emplace_back(command);
      auto it = outputs.find(command);
      if (it == outputs.end()) return ssh::CommandOutput{"", "not found", 1, std::nullopt};
      return ssh::CommandOutput{it->second, "", 0, std::nullopt};
    };
  }
};

TEST(AnalysisReaders, SiteDirectives) {
  // Names from repeated directives are joined in source order, and a longer directive that merely
  // starts with server_name adds nothing.
  EXPECT_EQ(parse_server_names("server {\n  server_name a.example www.a.example;\n  server_name b.example;\n"
                               "  server_names_hash_bucket_size 64;\n}"),
            (std::vector<std::string>{"a.example", "www.a.example", "b.example"}));
  EXPECT_TRUE(parse_server_names("listen 80;").empty());
  // The first root directive wins.
  EXPECT_EQ(parse_root("  root /var/www/html;\n  root /other;"), std::optional<std::string>("/var/www/html"));
  // A directive without a value gives a present but empty string, unlike a missing directive,
  // which gives no value.
  EXPECT_EQ(parse_root("root;"), std::optional<std::string>(""));
  EXPECT_FALSE(parse_root("listen 80;"));
  EXPECT_FALSE(parse_php_version("fastcgi_pass unix:/run/php/php8.2-fpm.sock;"));
  EXPECT_EQ(parse_php_version("fastcgi_pass unix:/run/php8.2-fpm.sock;"), std::optional<std::string>("8.2"));
}

TEST(AnalysisReaders, CrontabLines) {
  // The assignment, comment and blank lines give no entry. In the backup line the first five
  // fields form the schedule, and the carriage return is dropped from the command.
  auto crons = parse_crontab("MAILTO=admin\n# nightly\n0 3 * * * /usr/bin/backup --all\r\n    \n*/5 * * * *\tx\n");
  ASSERT_EQ(crons.size(), 1u);
  // The input has no user column; the parser fills in root.
  EXPECT_EQ(crons[0].user, "root");
  EXPECT_EQ(crons[0].schedule, "0 3 * * *");
  EXPECT_EQ(crons[0].command, "/usr/bin/backup --all");
}

TEST(Analysis, OsReleaseIsRequiredAndEndsTheAnalysisFirst) {
  Script s;
  // With no outputs scripted every command exits 1, so the single entry in sent shows that
  // analysis stops at the first failure.
  auto r = analyze_server(s.runner());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not read /etc/os-release");
  EXPECT_EQ(s.sent, (std::vector<std::string>{"cat /etc/os-release"}));
}

TEST(Analysis, ProbeOutputsBecomeTheManifest) {
  Script s;
  // Keys must match the sent commands exactly. The site "empty" and the pool app.conf are listed
  // without a matching cat entry, so reading them fails.
  s.outputs = {
      {"cat /etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n"},
      {"ls /etc/nginx/sites-enabled/ 2>/dev/null", "shop\nempty\n"},
      {"cat '/etc/nginx/sites-enabled/shop'", "listen 443 ssl;\nserver_name shop.example;\n"},
      {"ls -d /etc/php/*/fpm/pool.d/ 2>/dev/null", "/etc/php/8.1/fpm/pool.d/\n"},
      {"ls '/etc/php/8.1/fpm/pool.d/'", "app.conf\nshop.conf\nREADME\n"},
      {"cat '/etc/php/8.1/fpm/pool.d/shop.conf'", "; pool\n[shop]\nuser = www-data\n"},
      {"systemctl list-units --type=service --state=running --no-pager --no-legend 2>/dev/null | awk '{print $1}'",
       "nginx.service\r\nssh.service\n"},
      {"ls /etc/letsencrypt/live/ 2>/dev/null", "README\nshop.example\n"},
      {"du -sh /var/www/*/ 2>/dev/null", "1.2G\t/var/www/shop/\nodd\n"},
  };
  auto m = analyze_server(s.runner());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->os, (OsInfo{"debian", "", "Debian GNU/Linux 12"}));
  ASSERT_EQ(m->nginx_vhosts.size(), 1u) << "an unreadable site file gives no entry";
  EXPECT_TRUE(m->nginx_vhosts[0].ssl);
  EXPECT_FALSE(m->nginx_vhosts[0].root);
  ASSERT_EQ(m->phpfpm_pools.size(), 2u) << "an unreadable pool file still gives an entry";
  // With no readable section header, the pool name falls back to the file name without .conf.
  // README has no such suffix and is skipped.
  EXPECT_EQ(m->phpfpm_pools[0], (PhpFpmPool{"8.1", "app.conf", "app", ""}));
  EXPECT_EQ(m->phpfpm_pools[1].pool_name, "shop");
  // Both the .service suffix and the carriage return are stripped.
  EXPECT_EQ(m->services, (std::vector<std::string>{"nginx", "ssh"}));
  EXPECT_EQ(m->ssl_certs, (std::vector<SslCert>{{"shop.example", "/etc/letsencrypt/live/shop.example"}}));
  // The line "odd" has no tab between size and path, so it is dropped.
  EXPECT_EQ(m->site_sizes, (std::vector<SiteSize>{{"/var/www/shop/", "1.2G"}}));
  EXPECT_FALSE(m->mysql_auth);
  for (const auto& c : s.sent) EXPECT_EQ(c.find("test -f"), std::string::npos) << "no mysql: no access tests";
}

TEST(TargetProbe, NumbersAndFallbacks) {
  // Surrounding blanks and trailing text are tolerated, so "12GG" reads as 12. Empty, negative or
  // overflowing core counts become 1, while unreadable disk sizes become 0: 18446744073709551616
  // is 2^64, one more than a uint64_t holds.
  struct Case {
    std::string nproc, df;
    std::uint32_t cores;
    std::uint64_t disk;
  } cases[] = {
      {"8\n", "  45G\n", 8, 45}, {"", "12GG", 1, 12}, {"-2", "Avail", 1, 0}, {"+4", "", 4, 0},
      {"99999999999", "18446744073709551616G", 1, 0},
  };
  for (const auto& c : cases) {
    Script s;
    s.outputs = {{"cat /etc/os-release", "ID=ubuntu\n"},
                 {"nproc 2>/dev/null", c.nproc},
                 {"df -BG --output=avail / 2>/dev/null | tail -1", c.df},
                 {"which nginx 2>/dev/null", "/usr/sbin/nginx\n"}};
    auto caps = measure_target(s.runner());
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->cpu_cores, c.cores) << c.nproc;
    EXPECT_EQ(caps->disk_free_gb, c.disk) << c.df;
    // No memory command is scripted, so the failed reading is reported as 0 and the probe as a
    // whole still succeeds.
    EXPECT_EQ(caps->ram_mb, 0u);
    EXPECT_TRUE(caps->nginx_installed);
    EXPECT_FALSE(caps->mysql_installed);
    // The version query is skipped when mysql was not found.
    for (const auto& sent : s.sent) EXPECT_NE(sent, "mysql --version 2>/dev/null");
  }
}

}  // namespace
}  // namespace quorindale::clone
