// A plan as an nftables script: the exact text of the worked example, the edge cases of each line,
// the refusal of values outside their forms, and a table of plans loaded by the real nft inside a
// private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <rapidcheck/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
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

// Takes the policy as free text, so a test can hand the builder one that is no nftables policy at
// all.
FirewallPlan plan(std::string policy = "drop", bool block_ping = false) {
  FirewallPlan p{};
  p.id = Uuid::random();
  p.name = "p";
  p.default_policy = std::move(policy);
  p.block_ping = block_ping;
  return p;
}

// Leaving protocol, port or source as nullopt means the rule does not restrict it. The random id
// matters for the refusal tests, which look for it in the error text.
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

// For plans that must build. The check here does not stop the test: a refused plan is recorded as
// a failure with the builder's message and an empty text is returned. Tests that expect a refusal
// call build_nftables_script themselves.
std::string script(const FirewallPlan& p, const std::vector<FirewallRule>& rules, const Texts& servers = {},
                   const Texts& whitelist = {}) {
  auto s = build_nftables_script(p, rules, servers, whitelist);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s.value_or("");
}

// The lines between "iif lo accept" and the line that closes the input chain.
std::string input_body(const std::string& s) {
  // Skipping the length of the marker makes the result start with the blank line that follows it,
  // which is why the expected bodies begin with "\n".
  auto from = s.find("    iif lo accept\n") + std::string("    iif lo accept\n").size();
  auto to = s.find("  }\n", from);
  return s.substr(from, to - from);
}

std::string output_body(const std::string& s) {
  // The blank line after the hook line belongs to this head, so a chain without rules gives an
  // empty body.
  const std::string head = "    type filter hook output priority 0; policy accept;\n\n";
  auto from = s.find(head) + head.size();
  auto to = s.find("  }\n", from);
  return s.substr(from, to - from);
}

// The blank line closes the group and goes away with it: when ping is blocked neither the two
// lines nor that separator is written.
constexpr const char* kIcmp = "    ip protocol icmp accept\n    ip6 nexthdr icmpv6 accept\n\n";

TEST(FirewallScript, WorkedExampleIsExact) {
  // The second rule has a port but no protocol. A port match in nftables needs a protocol, so the
  // rule becomes a tcp line and a udp line.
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
  // The header declares the table before deleting it, because deleting a table that does not exist
  // is an error in nft. With both lines the script loads the first time as well as over an earlier
  // copy.
  EXPECT_EQ(script(plan(), rules, {}, {"198.51.100.7"}), expected);

  // The server's own addresses come first; link-local ones are left out.
  auto with_servers = script(plan(), rules, {"192.0.2.10", "2001:db8::10", "fe80::1"}, {"198.51.100.7"});
  // Whitelist lines stand above the rules, and nftables decides on the first accept or drop it
  // meets, so no drop rule of the plan can shut out a listed address.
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
  // A list group ends with a blank line if an entry was given, even when no entry is written:
  // "only link-local" has one more "\n" than "empty plan". Two or more entries of one family share
  // a set in their given order, while a single one stands without braces. Servers and whitelist
  // are grouped apart, so an address in both appears twice. The port "*" counts as no port, and
  // then the protocol must still be matched by meta l4proto, or a tcp rule would let everything
  // through. Directions are compared exactly, so "OUT" is not "out".
  const std::vector<Case> cases = {
      {"empty plan", false, {}, {}, {}, std::string("\n") + kIcmp},
      {"ping blocked, no lists", true, {}, {}, {rule("in", "tcp", "22", std::nullopt)}, "\n    tcp dport 22 accept\n"},
      {"ping blocked, whitelist", true, {}, {"198.51.100.7"}, {}, "\n    ip saddr 198.51.100.7 accept\n\n"},
      {"only link-local", false, {"fe80::1"}, {}, {}, std::string("\n") + kIcmp + "\n"},
      {"upper-case FE80 is no link-local", false, {}, {"FE80::1"}, {}, std::string("\n") + kIcmp + "    ip6 saddr fe80::1 accept\n\n"},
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
    // Comparing the whole body, not searching for lines, also catches surplus lines, a changed
    // order and stray blank lines.
    EXPECT_EQ(input_body(script(plan("drop", c.block_ping), c.rules, c.servers, c.whitelist)), c.body) << c.name;
  }
}

TEST(FirewallScript, DirectionsChooseTheChains) {
  // The direction "*" puts the rule in both chains, and "out" in the output chain alone. Within a
  // chain the rules keep the plan's order, which decides which of two overlapping rules takes
  // effect.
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
  // Despite its name this rule is valid. It goes with the broken policies, so that the policy is
  // the only thing left to refuse.
  auto bad = rule("in", "tcp", "22", std::nullopt);
  // The values are pasted into a script that nft runs as a whole, so a blank, semicolon, brace or
  // newline in one could end its line and start another statement. A star is allowed for port and
  // protocol but not as an action, and an empty policy is refused too.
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
    // A valid rule stands before the broken one, to show that the builder gives no partial script:
    // dropping only the bad rule would silently load a different firewall.
    auto s = build_nftables_script(c.p, std::vector<FirewallRule>{rule("in", "tcp", "80", std::nullopt), c.r}, {}, {});
    ASSERT_FALSE(s.has_value()) << c.needle;
    EXPECT_NE(s.error().message.find(c.needle), std::string::npos) << s.error().message;
    // A bad policy belongs to the plan, so there is no rule to name. The other errors must carry
    // the id of the rule at fault, here the second one.
    if (c.needle != "default_policy") {
      EXPECT_NE(s.error().message.find(c.r.id.to_string()), std::string::npos);
    }
  }
}

TEST(FirewallAddress, Forms) {
  // The widest prefix, /0, has a valid form. Whether an entry is narrow enough for a list is a
  // separate question, asked by is_narrow_enough.
  for (const char* ok : {"10.0.0.1", "10.0.0.1/32", "0.0.0.0/0", "2001:db8::/32", "::", "::1", "fe80::1",
                         "::ffff:192.0.2.1", "2001:0db8:0000:0000:0000:0000:0000:0001/128", "FE80::1"})
    EXPECT_TRUE(parse_address_entry(ok)) << ok;
  // The whole text must be the entry: blanks around it, a sign or leading zero in the prefix, a
  // second slash and a zone such as %eth0 are each refused. Prefixes end at 32 for IPv4 and 128
  // for IPv6.
  for (const char* bad : {"", "10.0.0.1 ", " 10.0.0.1", "10.0.0.300", "10.0.0", "10.0.0.0/33", "fe80::1/129",
                          "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/+8", "10.0.0.0/08", "10.0.0.1/8/8", "example.com",
                          "fe80::1%eth0", "1::2::3", "010.0.0.1"})
    EXPECT_FALSE(parse_address_entry(bad)) << bad;
  // The explicit length of 10 keeps the NUL and the "x" after it. Built from the bare literal, the
  // string would end at the NUL and be the valid 10.0.0.1.
  EXPECT_FALSE(parse_address_entry(std::string("10.0.0.1\0x", 10)));
  EXPECT_TRUE(is_narrow_enough(*parse_address_entry("10.0.0.0/8")));
  EXPECT_FALSE(is_narrow_enough(*parse_address_entry("10.0.0.0/7")));
  EXPECT_TRUE(is_narrow_enough(*parse_address_entry("2001:db8::/32")));
  EXPECT_FALSE(is_narrow_enough(*parse_address_entry("::/0")));
  // Digits, a port range, a service name and an underscore make a word, but a star does not, so
  // "*" has to be recognised before this check is asked.
  for (const char* ok : {"22", "1000-2000", "ssh", "a_b", "*x"}) EXPECT_EQ(is_script_word(ok), std::string(ok) != "*x") << ok;
}

// Addresses reach the script as inet_ntop writes them, whatever form the entry was stored in: nft
// does not read every form of RFC 4291 (an IPv4 tail after anything but "::" or "::ffff:"), and
// a plan holding one would fail every apply.
TEST(FirewallScript, AddressesAreWrittenInCanonicalForm) {
  struct Case {
    const char* given;
    const char* written;
  };
  const std::vector<Case> cases = {
      {"::10:ffff:10.0.0.1", "::10:ffff:a00:1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:1.2.3.4/96", "1:2:3:4:5:6:102:304/96"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001/128", "2001:db8::1/128"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"FE80::1", "fe80::1"},
      {"192.0.2.1/32", "192.0.2.1/32"},
  };
  for (const auto& c : cases) {
    // A colon is enough to tell the families apart, since each IPv6 text holds one and no IPv4
    // text does.
    const bool v6 = std::string(c.given).find(':') != std::string::npos;
    const std::string keyword = v6 ? "ip6" : "ip";
    // The same entry goes in as a rule's source and as a whitelist entry, because both places
    // write addresses and both must use the canonical form.
    const auto s = script(plan(), {rule("in", "tcp", "22", std::string(c.given))}, {}, {c.given});
    EXPECT_EQ(input_body(s), "\n" + std::string(kIcmp) + "    " + keyword + " saddr " + c.written + " accept\n\n    " +
                                 keyword + " saddr " + c.written + " tcp dport 22 accept\n")
        << c.given;
  }
}

// An IPv6 address as eight 16-bit words, and one of the many ways RFC 4291 lets it be written.
struct Spelling {
  // The numeric value of each word, the first word being the leftmost in the text. This is the
  // reference that the written address is checked against.
  std::array<std::uint16_t, 8> words{};
  std::string text;
};

// Words that are often 0 or 0xffff, so that runs of zeros and mapped forms come up; spelled with
// or without leading zeros, in either case, with "::" in place of any run of zero words (not only
// the longest), and with the last two words as a dotted IPv4 tail or not.
rc::Gen<Spelling> spelling() {
  // The three choices are equally likely. Purely random words would almost never hold two zeros in
  // a row, and the "::" cases would go untested.
  const auto word = rc::gen::oneOf(rc::gen::just<std::uint16_t>(0), rc::gen::just<std::uint16_t>(0xffff),
                                   rc::gen::arbitrary<std::uint16_t>());
  // The generator is returned and runs later, so it takes word by value. Inside, each star on a
  // generator draws a value that RapidCheck can shrink when the property fails.
  return rc::gen::exec([word] {
    Spelling sp;
    for (auto& w : sp.words) w = *word;
    const bool padded = *rc::gen::arbitrary<bool>();
    const bool upper = *rc::gen::arbitrary<bool>();
    const bool dotted = *rc::gen::arbitrary<bool>();
    // With a dotted tail the last two words are written as IPv4, so only the first six are spelled
    // in hexadecimal and may be hidden behind "::".
    const int hex_words = dotted ? 6 : 8;
    std::vector<std::string> parts;
    const char* form = padded ? (upper ? "{:04X}" : "{:04x}") : (upper ? "{:X}" : "{:x}");
    for (int i = 0; i < hex_words; ++i) parts.push_back(fmt::format(fmt::runtime(form), sp.words[i]));
    // The runs of zero words among the hexadecimal ones; "::" may stand for any one of them.
    std::vector<std::pair<int, int>> runs;
    // Collects runs as half-open ranges: the words 0 0 5 0 give (0,2) and (3,4). A run starts at a
    // zero word, so j ends up past i and the loop always advances.
    for (int i = 0; i < hex_words;) {
      if (sp.words[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < hex_words && sp.words[j] == 0) ++j;
      runs.emplace_back(i, j);
      i = j;
    }
    std::string text;
    // An empty range gives an empty text, which the "::" branch relies on when the run touches
    // either end.
    auto join = [&](int from, int to) {
      std::string out;
      for (int i = from; i < to; ++i) out += (i > from ? ":" : "") + parts[i];
      return out;
    };
    std::string tail;
    // Each word supplies two decimal bytes, high byte first: 0x0102 and 0x0304 give 1.2.3.4.
    if (dotted) tail = fmt::format("{}.{}.{}.{}", sp.words[6] >> 8, sp.words[6] & 0xff, sp.words[7] >> 8, sp.words[7] & 0xff);
    // The test for runs comes first because a run is picked by index below, and there is nothing
    // to pick from in an empty list.
    if (!runs.empty() && *rc::gen::arbitrary<bool>()) {
      const auto [from, to] = runs[*rc::gen::inRange<std::size_t>(0, runs.size())];
      const std::string after = join(to, hex_words);
      // Replacing the run from 2 to 5 in 1:2:0:0:0:6:7:8 gives "1:2" + "::" + "6:7:8". If all
      // eight words are zero, both joins are empty and only "::" is left.
      text = join(0, from) + "::" + after;
      // When nothing follows the run, "::" already ends in the colon the tail needs, as in
      // ::1.2.3.4. Otherwise one more is added, as in ::5:1.2.3.4.
      if (dotted) text += (after.empty() ? "" : ":") + tail;
    } else {
      text = join(0, hex_words);
      if (dotted) text += ":" + tail;
    }
    sp.text = text;
    return sp;
  });
}

std::string inet_ntop_of(const std::array<std::uint16_t, 8>& words) {
  unsigned char bytes[16];
  // inet_ntop reads network byte order, so each word is split by hand with its high byte first:
  // 0x2001 becomes 20 01. Copying the words' memory would swap the bytes on a little-endian
  // machine.
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(words[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(words[i] & 0xff);
  }
  char out[INET6_ADDRSTRLEN];
  // The returned pointer refers to the local buffer; it is turned into a std::string before the
  // buffer goes away.
  return inet_ntop(AF_INET6, bytes, out, sizeof out);
}

// Every spelling of an address is an IPv6 entry, and the script writes the same text for all of
// them: the one inet_ntop writes for the address's bytes.
RC_GTEST_PROP(FirewallAddressProperty, EverySpellingIsWrittenAsInetNtopWritesTheAddress, ()) {
  const auto sp = *spelling();
  RC_LOG() << sp.text << "\n";
  const auto entry = parse_address_entry(sp.text);
  RC_ASSERT(entry.has_value());
  RC_ASSERT(entry->family == Family::v6);
  // Link-local texts get no whitelist line, so the comparison below would fail for them. The
  // discard comes after the parsing checks, which therefore cover those spellings too.
  RC_PRE(!is_link_local(sp.text));
  std::string lines;
  const std::vector<std::string> list{sp.text};
  // A list with one entry gives a line without braces, and since the entry has no prefix none is
  // written, so the expected line is the bare address.
  write_whitelist_lines(lines, list);
  RC_ASSERT(lines == "    ip6 saddr " + inet_ntop_of(sp.words) + " accept\n");
}

// What inet_ntop writes is what nft reads: a plan whose rules' sources are addresses of every
// shape (mapped, compatible, with runs of zeros anywhere) loads, with a pinned seed so that a
// refusal shows again.
TEST(FirewallScript, RealNftReadsEveryCanonicalForm) {
  // The engine's sequence is fixed by the C++ standard but the distributions' mapping is not, so
  // the same addresses come back on the same standard library, not necessarily on another.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> any(0, 0xffff);
  std::vector<FirewallRule> rules;
  for (const char* fixed : {"::10:ffff:10.0.0.1", "1:2:3:4:5:6:1.2.3.4", "::ffff:1.2.3.4", "::1.2.3.4", "::", "::1",
                            "1::", "0:1:0:0:1:0:0:1"})
    rules.push_back(rule("in", "tcp", "22", std::string(fixed)));
  for (int n = 0; n < 300; ++n) {
    std::array<std::uint16_t, 8> words{};
    for (auto& w : words) {
      const int k = kind(random);
      // Two of the four kinds give zero, so about half the words are 0, a quarter 0xffff and a
      // quarter arbitrary. That makes zero runs of many lengths and places.
      w = static_cast<std::uint16_t>(k == 0 || k == 1 ? 0 : k == 2 ? 0xffff : any(random));
    }
    rules.push_back(rule("in", "tcp", "22", inet_ntop_of(words)));
  }
  // All 308 rules go into one script, so a single nft run covers them, and one address that nft
  // cannot read makes the whole load fail.
  const auto s = script(plan("accept"), rules);
  // The quoted PLAN_END stops the shell from expanding anything in the script. The script must end
  // in a newline, or the delimiter would not stand on a line of its own and the here-document
  // would not close.
  auto run = test::run_in_netns("f=$(mktemp)\ncat > \"$f\" <<'PLAN_END'\n" + s +
                                "PLAN_END\nnft -f \"$f\" && echo loaded\nrm -f \"$f\"\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // The shell text ends with rm, so a refused load need not show in the status; the missing
  // "loaded" tells it.
  EXPECT_EQ(run.out, "loaded\n") << run.err;
}

// Every plan of the table becomes a script that nft checks and loads on an empty ruleset.
TEST(FirewallScript, RealNftLoadsATableOfPlans) {
  struct Case {
    const char* name;
    FirewallPlan p;
    std::vector<FirewallRule> rules;
    Texts servers, whitelist;
  };
  // The names are echoed inside single quotes in the shell driver below, so a name must not hold a
  // single quote, and they must differ for the results to be told apart. The long whitelist puts a
  // duplicate, networks that contain other entries and a text that is no address side by side,
  // since overlapping elements are what nft is likeliest to object to in a set.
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
  // Gathers the commands for all plans, so the namespace is set up once and not for each case.
  std::string driver;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto s = build_nftables_script(cases[i].p, cases[i].rules, cases[i].servers, cases[i].whitelist);
    ASSERT_TRUE(s.has_value()) << cases[i].name << ": " << s.error().message;
    // The double quotes are part of the shell text: $work is expanded by the shell to the
    // temporary directory, while the index keeps the files apart.
    const std::string file = "\"$work/plan" + std::to_string(i) + ".nft\"";
    driver += "cat > " + file + " <<'PLAN_END'\n" + *s + "PLAN_END\n";
    // The first call with -c only checks; the next two load. The chain stops at the first failure,
    // and the if turns it into a "refused" line so that the remaining plans are still tried.
    driver += "if nft -c -f " + file + " && nft -f " + file + " && nft -f " + file +
              "; then echo 'loaded " + cases[i].name + "'; else echo 'refused " + cases[i].name + "'; fi\n";
  }
  // Loading twice shows the script replaces its table in place.
  auto run = test::run_in_netns("work=$(mktemp -d)\n" + driver + "nft list table inet quorindale >/dev/null && echo table-present\nrm -rf \"$work\"\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // The newline in the search text keeps a name from matching a longer one that starts with it. On
  // failure nft's own message comes along from stderr.
  for (const auto& c : cases) EXPECT_NE(run.out.find(std::string("loaded ") + c.name + "\n"), std::string::npos) << c.name << "\n" << run.out << run.err;
  EXPECT_NE(run.out.find("table-present"), std::string::npos);
}

// A script built from values nft does not take in their place fails to load and changes nothing.
TEST(FirewallScript, RealNftRefusesAnUnknownPolicyAsAWhole) {
  // "bogus" has the form of a word, so the builder lets it pass; it checks the form of a policy
  // and leaves its meaning to nft.
  auto s = build_nftables_script(plan("bogus"), std::vector<FirewallRule>{rule("in", "tcp", "22", std::nullopt)}, {}, {});
  ASSERT_TRUE(s.has_value());
  auto run = test::run_in_netns("f=$(mktemp)\ncat > \"$f\" <<'PLAN_END'\n" + *s +
                                "PLAN_END\nnft -f \"$f\" 2>/dev/null && echo loaded || echo refused\nnft list ruleset\nrm -f \"$f\"\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // An exact match also proves that the ruleset listing printed nothing. nft applies a file as one
  // transaction, so the bad chain leaves not even an empty table behind.
  EXPECT_EQ(run.out, "refused\n");
}

}  // namespace
}  // namespace quorindale::firewall
