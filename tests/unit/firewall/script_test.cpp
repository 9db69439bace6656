// A plan as an nftables script: the exact text of the worked example, the edge cases of each line,
// the refusal of values outside their forms, and a table of plans loaded by the real nft inside a
// private network namespace.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "firewall/address.hpp"
#include "firewall/script.hpp"
#include "support/netns.hpp"

namespace quorindale::firewall {
namespace {

using entity::FirewallPlan;
using entity::FirewallRule;
using Opt = std::optional<std::string>;
using Texts = std::vector<std::string>;

FirewallPlan plan(std::string policy = "drop", bool block_ping = false) {
  FirewallPlan p{};
  p.id = Uuid::random();
  p.name = "p";
  p.default_policy = std::move(policy);
  p.block_ping = block_ping;
  return p;
}

FirewallRule rule(std::string direction, Opt protocol, Opt port, Opt source, std::string action = "accept") {
  FirewallRule r{};
  r.id = Uuid::random();
  r.direction = std::move(direction);
  r.protocol = std::move(protocol);
  r.port = std::move(port);
  r.source = std::move(source);
  r.action = std::move(action);
  return r;
}

std::string script(const FirewallPlan& p, const std::vector<FirewallRule>& rules, const Texts& servers = {},
                   const Texts& whitelist = {}) {
  auto s = build_nftables_script(p, rules, servers, whitelist);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s.value_or("");
}

// The lines between "iif lo accept" and the line that closes the input chain.
std::string input_body(const std::string& s) {
  auto from = s.find("    iif lo accept\n") + std::string("    iif lo accept\n").size();
  auto to = s.find("  }\n", from);
  return s.substr(from, to - from);
}

std::string output_body(const std::string& s) {
  const std::string head = "    type filter hook output priority 0; policy accept;\n\n";
  auto from = s.find(head) + head.size();
  auto to = s.find("  }\n", from);
  return s.substr(from, to - from);
}

constexpr const char* kIcmp = "    ip protocol icmp accept\n    ip6 nexthdr icmpv6 accept\n\n";

TEST(FirewallScript, WorkedExampleIsExact) {
  std::vector<FirewallRule> rules{rule("in", "tcp", "22", "203.0.113.0/24"), rule("in", std::nullopt, "53", std::nullopt)};
  const std::string expected =
      "#!/usr/sbin/nft -f\n"
      "table inet quorindale { }\n"
      "delete table inet quorindale\n"
      "\n"
      "table inet quorindale {\n"
      "  chain input {\n"
      "    type filter hook input priority 0; policy drop;\n"
      "\n"
      "    ct state established,related accept\n"
      "    ct state invalid drop\n"
      "    iif lo accept\n"
      "\n"
      "    ip protocol icmp accept\n"
      "    ip6 nexthdr icmpv6 accept\n"
      "\n"
      "    ip saddr 198.51.100.7 accept\n"
      "\n"
      "    ip saddr 203.0.113.0/24 tcp dport 22 accept\n"
      "    tcp dport 53 accept\n"
      "    udp dport 53 accept\n"
      "  }\n"
      "\n"
      "  chain output {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(script(plan(), rules, {}, {"198.51.100.7"}), expected);

  // The server's own addresses come first; link-local ones are left out.
  auto with_servers = script(plan(), rules, {"192.0.2.10", "2001:db8::10", "fe80::1"}, {"198.51.100.7"});
  EXPECT_EQ(input_body(with_servers),
            std::string("\n") + kIcmp +
                "    ip saddr 192.0.2.10 accept\n    ip6 saddr 2001:db8::10 accept\n    ip saddr 198.51.100.7 accept\n\n"
                "    ip saddr 203.0.113.0/24 tcp dport 22 accept\n    tcp dport 53 accept\n    udp dport 53 accept\n");
}

TEST(FirewallScript, InputChainCases) {
  struct Case {
    const char* name;
    bool block_ping;
    Texts servers, whitelist;
    std::vector<FirewallRule> rules;
    std::string body;  // between "iif lo accept" and the closing of the input chain
  };
  const std::vector<Case> cases = {
      {"empty plan", false, {}, {}, {}, std::string("\n") + kIcmp},
      {"ping blocked, no lists", true, {}, {}, {rule("in", "tcp", "22", std::nullopt)}, "\n    tcp dport 22 accept\n"},
      {"ping blocked, whitelist", true, {}, {"198.51.100.7"}, {}, "\n    ip saddr 198.51.100.7 accept\n\n"},
      {"only link-local", false, {"fe80::1"}, {}, {}, std::string("\n") + kIcmp + "\n"},
      {"upper-case FE80 is no link-local", false, {}, {"FE80::1"}, {}, std::string("\n") + kIcmp + "    ip6 saddr FE80::1 accept\n\n"},
      {"sets of each family", false, {}, {"10.0.0.1", "2001:db8::1", "10.0.0.0/8"}, {},
       std::string("\n") + kIcmp + "    ip saddr { 10.0.0.1, 10.0.0.0/8 } accept\n    ip6 saddr 2001:db8::1 accept\n\n"},
      {"same address in both lists", false, {"10.0.0.1"}, {"10.0.0.1"}, {},
       std::string("\n") + kIcmp + "    ip saddr 10.0.0.1 accept\n    ip saddr 10.0.0.1 accept\n\n"},
      {"host names, empty texts and too wide prefixes are left out", false, {"example.com"}, {"", "10.0.0.0/7", "2001:db8::/31", "10.1.2.3"}, {},
       std::string("\n") + kIcmp + "    ip saddr 10.1.2.3 accept\n\n"},
      {"udp without a port keeps its protocol", false, {}, {}, {rule("in", "udp", std::nullopt, "10.0.0.0/8")},
       std::string("\n") + kIcmp + "    ip saddr 10.0.0.0/8 meta l4proto udp accept\n"},
      {"tcp without a port never opens everything", false, {}, {}, {rule("in", "tcp", "*", std::nullopt)},
       std::string("\n") + kIcmp + "    meta l4proto tcp accept\n"},
      {"any protocol, no port", false, {}, {}, {rule("in", "*", std::nullopt, "192.0.2.1", "drop")},
       std::string("\n") + kIcmp + "    ip saddr 192.0.2.1 drop\n"},
      {"ipv6 source", false, {}, {}, {rule("in", "tcp", "22", "2001:db8::/32", "drop")},
       std::string("\n") + kIcmp + "    ip6 saddr 2001:db8::/32 tcp dport 22 drop\n"},
      {"port range and other protocol", false, {}, {}, {rule("in", "sctp", "8000-8100", std::nullopt)},
       std::string("\n") + kIcmp + "    sctp dport 8000-8100 accept\n"},
      {"other directions are nowhere", false, {}, {}, {rule("OUT", "tcp", "1", std::nullopt), rule("both", "tcp", "2", std::nullopt), rule("", "tcp", "3", std::nullopt)},
       std::string("\n") + kIcmp},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input_body(script(plan("drop", c.block_ping), c.rules, c.servers, c.whitelist)), c.body) << c.name;
  }
}

TEST(FirewallScript, DirectionsChooseTheChains) {
  auto s = script(plan(), {rule("*", std::nullopt, "443", std::nullopt), rule("out", "udp", "53", std::nullopt, "drop")});
  EXPECT_EQ(input_body(s), std::string("\n") + kIcmp + "    tcp dport 443 accept\n    udp dport 443 accept\n");
  EXPECT_EQ(output_body(s), "    tcp dport 443 accept\n    udp dport 443 accept\n    udp dport 53 drop\n");
  EXPECT_EQ(output_body(script(plan(), {})), "");
}

TEST(FirewallScript, ValuesOutsideTheirFormFailTheWholeScript) {
  struct Case {
    FirewallPlan p;
    FirewallRule r;
    std::string needle;  // part of the error text
  };
  auto bad = rule("in", "tcp", "22", std::nullopt);
  const std::vector<Case> cases = {
      {plan("drop; flush ruleset"), bad, "default_policy"},
      {plan(""), bad, "default_policy"},
      {plan(), rule("in", "tcp", "22 accept", std::nullopt), "port"},
      {plan(), rule("in", "tcp", "22\n}", std::nullopt), "port"},
      {plan(), rule("in", "tcp;", "22", std::nullopt), "protocol"},
      {plan(), rule("in", "tcp", "22", "example.com"), "source"},
      {plan(), rule("in", "tcp", "22", "10.0.0.0/33"), "source"},
      {plan(), rule("in", "tcp", "22", "10.0.0.0/08"), "source"},
      {plan(), rule("in", "tcp", "22", "fe80::1%eth0"), "source"},
      {plan(), rule("in", "tcp", "22", std::nullopt, "accept }"), "action"},
      {plan(), rule("in", "tcp", "22", std::nullopt, "*"), "action"},
      {plan(), rule("nowhere", "tcp", "{", std::nullopt), "port"},  // checked even when written nowhere
  };
  for (const auto& c : cases) {
    auto s = build_nftables_script(c.p, std::vector<FirewallRule>{rule("in", "tcp", "80", std::nullopt), c.r}, {}, {});
    ASSERT_FALSE(s.has_value()) << c.needle;
    EXPECT_NE(s.error().message.find(c.needle), std::string::npos) << s.error().message;
    if (c.needle != "default_policy") {
      EXPECT_NE(s.error().message.find(c.r.id.to_string()), std::string::npos);
    }
  }
}

TEST(FirewallAddress, Forms) {
  for (const char* ok : {"10.0.0.1", "10.0.0.1/32", "0.0.0.0/0", "2001:db8::/32", "::", "::1", "fe80::1",
                         "::ffff:192.0.2.1", "2001:0db8:0000:0000:0000:0000:0000:0001/128", "FE80::1"})
    EXPECT_TRUE(parse_address_entry(ok)) << ok;
  for (const char* bad : {"", "10.0.0.1 ", " 10.0.0.1", "10.0.0.300", "10.0.0", "10.0.0.0/33", "fe80::1/129",
                          "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/+8", "10.0.0.0/08", "10.0.0.1/8/8", "example.com",
                          "fe80::1%eth0", "1::2::3", "010.0.0.1"})
    EXPECT_FALSE(parse_address_entry(bad)) << bad;
  EXPECT_FALSE(parse_address_entry(std::string("10.0.0.1\0x", 10)));
  EXPECT_TRUE(is_narrow_enough(*parse_address_entry("10.0.0.0/8")));
  EXPECT_FALSE(is_narrow_enough(*parse_address_entry("10.0.0.0/7")));
  EXPECT_TRUE(is_narrow_enough(*parse_address_entry("2001:db8::/32")));
  EXPECT_FALSE(is_narrow_enough(*parse_address_entry("::/0")));
  for (const char* ok : {"22", "1000-2000", "ssh", "a_b", "*x"}) EXPECT_EQ(is_script_word(ok), std::string(ok) != "*x") << ok;
}

// Every plan of the table becomes a script that nft checks and loads on an empty ruleset.
TEST(FirewallScript, RealNftLoadsATableOfPlans) {
  struct Case {
    const char* name;
    FirewallPlan p;
    std::vector<FirewallRule> rules;
    Texts servers, whitelist;
  };
  const std::vector<Case> cases = {
      {"empty plan", plan(), {}, {}, {}},
      {"accept policy, ping blocked", plan("accept", true), {rule("in", "tcp", "22", std::nullopt, "drop")}, {}, {}},
      {"single ports, tcp/udp/both", plan(),
       {rule("in", "tcp", "22", std::nullopt), rule("in", "udp", "53", std::nullopt), rule("in", std::nullopt, "443", std::nullopt),
        rule("*", "*", "8080", std::nullopt), rule("out", "tcp", "25", std::nullopt, "drop")},
       {}, {}},
      {"ranges and service names", plan(),
       {rule("in", "tcp", "1000-2000", std::nullopt), rule("in", "tcp", "ssh", std::nullopt), rule("in", std::nullopt, "60000-61000", std::nullopt)},
       {}, {}},
      {"icmp and protocols without ports", plan(),
       {rule("in", "icmp", std::nullopt, std::nullopt), rule("in", "tcp", std::nullopt, "10.0.0.0/8"),
        rule("in", "udp", "*", "2001:db8::/32"), rule("in", std::nullopt, std::nullopt, "192.0.2.1", "drop")},
       {}, {}},
      {"sources v4 and v6", plan(),
       {rule("in", "tcp", "22", "203.0.113.0/24"), rule("in", "tcp", "22", "2001:db8::/32"), rule("in", "tcp", "22", "192.0.2.7"),
        rule("in", "tcp", "22", "::ffff:192.0.2.1"), rule("in", "tcp", "22", "0.0.0.0/0", "reject")},
       {}, {}},
      {"only whitelisted addresses", plan("drop", true), {},
       {"192.0.2.10", "2001:db8::10", "fe80::1"},
       {"198.51.100.7", "198.51.100.0/24", "198.51.100.7", "10.0.0.0/8", "10.1.0.0/16", "2001:db8:1::/48", "2001:db8:1::5",
        "not-an-address"}},
      {"one whitelisted address of each family", plan(), {}, {}, {"198.51.100.7", "2001:db8::7"}},
  };
  std::string driver;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto s = build_nftables_script(cases[i].p, cases[i].rules, cases[i].servers, cases[i].whitelist);
    ASSERT_TRUE(s.has_value()) << cases[i].name << ": " << s.error().message;
    const std::string file = "\"$work/plan" + std::to_string(i) + ".nft\"";
    driver += "cat > " + file + " <<'PLAN_END'\n" + *s + "PLAN_END\n";
    driver += "if nft -c -f " + file + " && nft -f " + file + " && nft -f " + file +
              "; then echo 'loaded " + cases[i].name + "'; else echo 'refused " + cases[i].name + "'; fi\n";
  }
  // Loading twice shows the script replaces its table in place.
  auto run = test::run_in_netns("work=$(mktemp -d)\n" + driver + "nft list table inet quorindale >/dev/null && echo table-present\nrm -rf \"$work\"\n");
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& c : cases) EXPECT_NE(run.out.find(std::string("loaded ") + c.name + "\n"), std::string::npos) << c.name << "\n" << run.out << run.err;
  EXPECT_NE(run.out.find("table-present"), std::string::npos);
}

// A script built from values nft does not take in their place fails to load and changes nothing.
TEST(FirewallScript, RealNftRefusesAnUnknownPolicyAsAWhole) {
  auto s = build_nftables_script(plan("bogus"), std::vector<FirewallRule>{rule("in", "tcp", "22", std::nullopt)}, {}, {});
  ASSERT_TRUE(s.has_value());
  auto run = test::run_in_netns("f=$(mktemp)\ncat > \"$f\" <<'PLAN_END'\n" + *s +
                                "PLAN_END\nnft -f \"$f\" 2>/dev/null && echo loaded || echo refused\nnft list ruleset\nrm -f \"$f\"\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "refused\n");
}

}  // namespace
}  // namespace quorindale::firewall
