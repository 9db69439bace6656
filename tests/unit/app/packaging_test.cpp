// The installed files an operator relies on: the systemd unit keeps its hardening, the example
// configuration documents every default, systemd finds nothing wrong with the unit, and the Debian
// package carries the server's version. (tests/package builds, installs and purges the package.)
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/version.hpp"
#include "state/config.hpp"

using namespace quorindale;

// Everything of this file in its own namespace: the unity build compiles it with other test files.
namespace packaging_test {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  EXPECT_TRUE(f) << path;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string source(const std::string& relative) { return read_file(std::string(QUORINDALE_SOURCE_DIR) + "/" + relative); }

// The unit's [Service] keys (a key given twice keeps its last value, as systemd reads it).
std::map<std::string, std::string> service_keys(const std::string& unit) {
  std::map<std::string, std::string> keys;
  std::istringstream in(unit);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    auto eq = line.find('=');
    if (section == "[Service]" && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// The example with every commented key and section header ("# key = value", "# [section]")
// uncommented; prose comments stay.
std::string uncommented(const std::string& example) {
  std::istringstream in(example);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("# [")) {
      line = line.substr(2);
    } else if (line.starts_with("# ")) {
      auto eq = line.find(" = ");
      auto key = line.substr(2, eq == std::string::npos ? 0 : eq - 2);
      bool is_key = !key.empty() && key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
      if (is_key) line = line.substr(2);
    }
    out += line + "\n";
  }
  return out;
}


TEST(Packaging, UnitRunsUnprivilegedAndHardened) {
  const auto keys = service_keys(source("packaging/quorindale.service"));
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {"User", "quorindale"},
      {"ExecStart", "/usr/bin/quorindale-server /etc/quorindale/config.toml"},
      {"Environment", "NO_COLOR=1"},
      {"Restart", "on-failure"},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},
      {"CapabilityBoundingSet", ""},
      {"AmbientCapabilities", ""},
      {"SystemCallFilter", "@system-service"},
      {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK"},
      {"StateDirectory", "quorindale"},
      {"LogsDirectory", "quorindale"},
  };
  for (const auto& [key, value] : wanted) {
    auto it = keys.find(key);
    ASSERT_NE(it, keys.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
  // Nothing but the unit's own folders is writable.
  EXPECT_FALSE(keys.contains("ReadWritePaths"));
  // Longer than the server's 20 s drain, so systemd never kills a draining server.
  ASSERT_TRUE(keys.contains("TimeoutStopSec"));
  EXPECT_GT(std::stoi(keys.at("TimeoutStopSec")), 20);
  ASSERT_TRUE(keys.contains("LimitNOFILE"));
  EXPECT_GE(std::stoi(keys.at("LimitNOFILE")), 65536);
}

TEST(Packaging, SystemdFindsNothingToReport) {
  // The unit as installed, but for the binary's path (verify checks that ExecStart exists).
  std::string unit = source("packaging/quorindale.service");
  const std::string installed = "/usr/bin/quorindale-server";
  unit.replace(unit.find(installed), installed.size(), QUORINDALE_SERVER_BINARY);
  char dir_template[] = "/tmp/quorindale-unit.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/quorindale.service";
  std::ofstream(path) << unit;
  // The manual page that Documentation= names comes with the package (the install test verifies the
  // installed unit with it).
  const std::string command = "systemd-analyze verify --man=no " + path + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  const int status = ::pclose(p);
  std::remove(path.c_str());
  ::rmdir(dir_template);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

TEST(Packaging, ChangelogIsAtTheServersVersion) {
  // The first line of debian/changelog names the package's version: "quorindale-server (V) ...".
  const std::string changelog = source("debian/changelog");
  const std::string head = "quorindale-server (";
  ASSERT_TRUE(changelog.starts_with(head)) << changelog.substr(0, 80);
  const auto end = changelog.find(')');
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(changelog.substr(head.size(), end - head.size()), kVersion);
}

TEST(Packaging, ExampleConfigurationHasEveryDefault) {
  const std::string example = source("packaging/config.toml");

  // As installed it names no database, so the server refuses to start on it.
  auto installed = config::read_config_str(example);
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().text.find("missing field `url`"), std::string::npos) << installed.error().text;

  // Every key uncommented reads as the defaults; sections that are off by default parse whole.
  auto all = config::read_config_str(uncommented(example));
  ASSERT_TRUE(all.has_value()) << all.error().text;
  config::Config c = *all;
  for (bool on : {c.auth.has_value(), c.alerting.notifications.email.has_value(),
                  c.alerting.notifications.pushover.has_value(), c.alerting.notifications.browser_push.has_value(),
                  c.alerting.notifications.apns.has_value(), c.cloudflare.has_value(), c.ai.has_value(),
                  c.desktop.has_value()}) {
    EXPECT_TRUE(on);
  }
  EXPECT_EQ(c.alerting.notifications.apns->bundle_id, config::ApnsConfig{}.bundle_id);
  EXPECT_EQ(c.alerting.notifications.apns->environment, config::ApnsConfig{}.environment);
  EXPECT_EQ(c.alerting.notifications.email->port, config::SmtpConfig{}.port);
  EXPECT_EQ(c.ai->model, config::AiConfig{}.model);
  EXPECT_EQ(c.auth->jwt_expiration_hours, config::AuthConfig{}.jwt_expiration_hours);
  // Optional sections and the keys that are unset by default show an example value instead.
  c.auth.reset();
  c.alerting.notifications = {};
  c.cloudflare.reset();
  c.ai.reset();
  c.desktop.reset();
  EXPECT_EQ(c.server.admin_api_key, "");
  c.server.admin_api_key.reset();
  EXPECT_TRUE(c.logging.file.has_value());
  c.logging.file.reset();
  EXPECT_TRUE(c.ssh.private_key_path.has_value());
  c.ssh.private_key_path.reset();

  auto minimal = config::read_config_str("[server]\n[database]\nurl = \"" + c.database.url + "\"\n");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_TRUE(c == *minimal);
}

}  // namespace packaging_test
