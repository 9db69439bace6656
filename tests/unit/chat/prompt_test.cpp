// The system prompt of a chat: the server's status, sizes, and the sections written only when the
// database knows something.
#include "chat/prompt.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

using namespace quorindale;
using namespace quorindale::chat;
using namespace std::chrono_literals;

// Everything of this file in its own namespace: the unity build compiles it with other test files.
namespace prompt_test {

const Timestamp kNow = Timestamp(std::chrono::seconds(1'800'000'000));

entity::Server bare_server() {
  entity::Server s{};
  s.hostname = "web-1";
  return s;
}

// The prompt after the fixed instructions.
std::string server_part(const std::string& prompt) { return prompt.substr(prompt.find("## Server\n") + 10); }


TEST(ChatPrompt, StatusByAgeOfTheLastReport) {
  EXPECT_EQ(server_status_text(std::nullopt, kNow), "Unknown");
  const std::pair<std::chrono::seconds, const char*> cases[] = {
      {-30s, "Online"},          {119s, "Online"},          {120s, "Offline (2m ago)"}, {3599s, "Offline (59m ago)"},
      {3600s, "Offline (1h ago)"}, {86399s, "Offline (23h ago)"}, {86400s, "Offline (1d ago)"},
  };
  for (const auto& [age, text] : cases) EXPECT_EQ(server_status_text(kNow - age, kNow), text) << age.count();
}

TEST(ChatPrompt, ByteSizes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 KB"}, {1048575, "1023 KB"}, {1048576, "1 MB"}, {1073741823, "1024 MB"}, {1073741824, "1.0 GB"},
      {3 * 1073741824LL / 2, "1.5 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(ChatPrompt, ServerThatNeverReported) {
  auto prompt = build_system_prompt(bare_server(), {}, kNow);
  EXPECT_TRUE(prompt.starts_with(
      "You are Quorindale AI, a server diagnostics and operations assistant. Be concise and actionable.\n\n## Tools\n"));
  EXPECT_EQ(server_part(prompt),
            "- Hostname: web-1\n- Status: Unknown\n\nAnswer in the same language as the user's message.\n");
}

TEST(ChatPrompt, EverySectionInOrder) {
  auto server = bare_server();
  server.os_name = "Debian 12";
  server.kernel_version = "6.1.0";
  server.agent_version = "1.4.2";
  server.ip_addresses = boost::json::parse(R"(["10.0.0.5","fe80::1"])");
  server.detected_services =
      boost::json::parse(R"({"nginx":true,"mysql":false,"postgresql":false,"redis":true,"docker":false,"php_fpm":false,)"
                         R"("bacula":true,"proxmox":false,"kopia":true,"crowdsec":true,"k3s":true})");
  server.last_seen = kNow - 10s;
  ServerContext context;
  entity::Metric m{};
  m.cpu_percent = 12.34F;
  m.load_avg1 = 0.5F;
  m.load_avg5 = 0.25F;
  m.load_avg15 = 1.0F;
  m.memory_total = 8LL * 1073741824;
  m.memory_used = 2LL * 1073741824;
  m.swap_total = 0;
  m.swap_used = 0;
  m.uptime_seconds = 3 * 86400 + 5 * 3600 + 59;
  m.processes_count = 214;
  context.metric = m;
  entity::DiskMetric root{};
  root.mount_point = "/";
  entity::DiskMetric data{};
  data.mount_point = "/data";
  data.device = "/dev/sdb1";
  data.used = 512LL * 1048576;
  data.total = 2LL * 1073741824;
  data.usage_percent = 25.0F;
  context.disks = {root, data};
  entity::ServerInsight insight{};
  insight.severity = "warning";
  insight.title = "Disk filling";
  insight.description = "/data grows 2% a day";
  context.insights = {insight};

  EXPECT_EQ(server_part(build_system_prompt(server, context, kNow)),
            "- Hostname: web-1\n"
            "- OS: Debian 12\n"
            "- Kernel: 6.1.0\n"
            "- Agent: 1.4.2\n"
            "- IPs: 10.0.0.5, fe80::1\n"
            "- Services: Nginx, Redis, K3s, CrowdSec\n"
            "- Status: Online\n"
            "\n## Metrics\n"
            "- CPU: 12.3%\n"
            "- Load: 0.50 / 0.25 / 1.00\n"
            "- Memory: 2.0 GB / 8.0 GB (0.0%)\n"
            "- Uptime: 3d 5h\n"
            "- Processes: 214\n"
            "\n## Disks\n"
            "- / (?):  /  (0.0%)\n"
            "- /data (/dev/sdb1): 512 MB / 2.0 GB (25.0%)\n"
            "\n## Insights\n"
            "- [warning] Disk filling: /data grows 2% a day\n"
            "\nAnswer in the same language as the user's message.\n");
}

TEST(ChatPrompt, LinesLeftOutForUnreadableValues) {
  auto server = bare_server();
  server.ip_addresses = boost::json::parse(R"({"a":1})");
  server.detected_services = boost::json::parse(R"({"bacula":true,"kopia":true})");
  ServerContext context;
  entity::Metric m{};
  m.memory_used = 1024;  // no total: no Memory line
  m.swap_total = 1073741824;
  m.swap_used = 1048576;
  context.metric = m;
  auto part = server_part(build_system_prompt(server, context, kNow));
  EXPECT_EQ(part.find("- IPs"), std::string::npos);
  EXPECT_EQ(part.find("- Services"), std::string::npos);
  EXPECT_EQ(part.find("- Memory"), std::string::npos);
  EXPECT_NE(part.find("## Metrics\n- Swap: 1 MB / 1.0 GB\n"), std::string::npos) << part;

  server.ip_addresses = boost::json::parse("[]");
  EXPECT_NE(build_system_prompt(server, {}, kNow).find("- IPs: \n"), std::string::npos);
}

}  // namespace prompt_test
