/*
 * Turns a plan, its rules and two address lists into the text of an nftables script.
 * build_nftables_script first checks the values that go into the script unquoted and returns an
 * error before any text is built. It then writes the input chain from fixed lines, whitelist lines
 * and rules, and the output chain from rules alone. The order of the lines matters, since the
 * first accept or drop that matches a packet ends the chain.
 */
#include "firewall/script.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/text.hpp"
#include "firewall/address.hpp"

namespace quorindale::firewall {

namespace {

// An absent value and "*" mean the same: no restriction.
bool is_any(const std::optional<std::string>& value) { return !value || *value == "*"; }

// A rule with direction "*" passes both this test and the next, so its lines appear in both
// chains.
bool in_input(const entity::FirewallRule& r) { return r.direction == "in" || r.direction == "*"; }
bool in_output(const entity::FirewallRule& r) { return r.direction == "out" || r.direction == "*"; }

// Values go into error texts quoted and on one line, whatever they hold.
std::string shown(std::string_view value) { return "'" + text::escape_controls(value) + "'"; }

// One member's form: "*" stands for any value except for the action.
std::optional<std::string> value_error(std::string_view member, std::string_view value) {
  // A source has its own check because addresses contain characters that a script word does not
  // allow.
  if (member == "source") {
    if (value == "*" || parse_address_entry(value)) return std::nullopt;
    return fmt::format("source must be \"*\" or an IPv4 or IPv6 address or prefix, got {}", shown(value));
  }
  // The action is excluded because it has to be an actual nftables verdict; there is no "any" to
  // leave out of the line.
  if (member != "action" && value == "*") return std::nullopt;
  if (is_script_word(value)) return std::nullopt;
  if (member == "action")
    return fmt::format("action must be letters, digits, \"-\" or \"_\", got {}", shown(value));
  return fmt::format("{} must be \"*\" or letters, digits, \"-\" or \"_\", got {}", member, shown(value));
}

}  // namespace

std::optional<std::string> rule_values_error(const std::optional<std::string>& port,
                                             const std::optional<std::string>& protocol,
                                             const std::optional<std::string>& source,
                                             const std::optional<std::string>& action) {
  const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
      {"port", &port}, {"protocol", &protocol}, {"source", &source}, {"action", &action}};
  // Absent members are skipped and the first bad one is reported, in the order of the array: with
  // both port and action wrong, the error names the port.
  for (const auto& [name, value] : members) {
    if (!*value) continue;
    if (auto e = value_error(name, **value)) return e;
  }
  return std::nullopt;
}

void write_whitelist_lines(std::string& script, std::span<const std::string> addresses) {
  std::vector<std::string> v4, v6;
  for (const auto& address : addresses) {
    if (is_link_local(address)) continue;
    auto entry = parse_address_entry(address);
    // Entries that do not parse or cover too wide a range are dropped without an error, as
    // link-local ones are above.
    if (!entry || !is_narrow_enough(*entry)) continue;
    (entry->family == Family::v4 ? v4 : v6).push_back(std::move(entry->canonical));
  }
  // One address is written bare, several as a set in braces, and an empty group writes no line.
  auto group = [&](std::string_view keyword, const std::vector<std::string>& entries) {
    if (entries.empty()) return;
    if (entries.size() == 1) {
      script += fmt::format("    {} saddr {} accept\n", keyword, entries[0]);
    } else {
      // Doubled braces are fmt's escape for a literal one, so entries A and B give "ip saddr { A,
      // B } accept".
      script += fmt::format("    {} saddr {{ {} }} accept\n", keyword, fmt::join(entries, ", "));
    }
  };
  group("ip", v4);
  group("ip6", v6);
}

void write_rule_lines(std::string& script, const entity::FirewallRule& rule) {
  std::string source;
  if (!is_any(rule.source)) {
    // A checked rule's source parses; one that did not pass the checks is written as it stands.
    auto entry = parse_address_entry(*rule.source);
    // The keyword has to match the address family: nftables reads IPv4 sources with ip and IPv6
    // sources with ip6.
    source = entry ? fmt::format("{} saddr {} ", entry->family == Family::v6 ? "ip6" : "ip", entry->canonical)
                   : fmt::format("ip saddr {} ", *rule.source);
  }
  if (is_any(rule.port)) {
    // A named protocol still limits the rule: "tcp, no port, accept" admits TCP, not everything.
    if (is_any(rule.protocol)) {
      script += fmt::format("    {}{}\n", source, rule.action);
    } else {
      script += fmt::format("    {}meta l4proto {} {}\n", source, *rule.protocol, rule.action);
    }
    return;
  }
  std::vector<std::string_view> protocols;
  if (is_any(rule.protocol)) {
    // A port match needs a transport protocol, so a rule without one becomes two lines: port 443
    // with accept gives "tcp dport 443 accept" and "udp dport 443 accept".
    protocols = {"tcp", "udp"};
  } else {
    protocols = {*rule.protocol};
  }
  for (auto protocol : protocols) script += fmt::format("    {}{} dport {} {}\n", source, protocol, *rule.port, rule.action);
}

Result<std::string> build_nftables_script(const entity::FirewallPlan& plan, std::span<const entity::FirewallRule> rules,
                                          std::span<const std::string> server_addresses,
                                          std::span<const std::string> whitelist) {
  if (!is_script_word(plan.default_policy))
    return fail(fmt::format("Invalid plan default_policy: {}", shown(plan.default_policy)));
  // All rules are checked, whatever their direction, so one bad rule yields an error and no
  // partial script.
  for (const auto& rule : rules) {
    const std::optional<std::string> action(rule.action);
    if (auto e = rule_values_error(rule.port, rule.protocol, rule.source, action))
      return fail(fmt::format("Invalid rule {}: {}", rule.id.to_string(), *e));
  }

  std::string s;
  s.reserve(2048);
  s += "#!/usr/sbin/nft -f\n";
  // Deleting a table that does not exist is an error, so the empty declaration creates it first if
  // needed. nft applies a file as one transaction, so the old rules stay in force until the new
  // table replaces them.
  s += "table inet quorindale { }\n";
  s += "delete table inet quorindale\n";
  s += "\n";
  s += "table inet quorindale {\n";
  s += "  chain input {\n";
  s += fmt::format("    type filter hook input priority 0; policy {};\n", plan.default_policy);
  s += "\n";
  // This comes before the rules, so replies to the server's own connections get in even under a
  // drop policy.
  s += "    ct state established,related accept\n";
  s += "    ct state invalid drop\n";
  s += "    iif lo accept\n";
  s += "\n";
  // With block_ping set no drop line is written; the accept lines are just missing, and the later
  // rules and the policy decide.
  if (!plan.block_ping) {
    s += "    ip protocol icmp accept\n";
    s += "    ip6 nexthdr icmpv6 accept\n";
    s += "\n";
  }
  // Both lists come before the plan's rules, so a later drop rule does not shut these addresses
  // out.
  write_whitelist_lines(s, server_addresses);
  write_whitelist_lines(s, whitelist);
  if (!server_addresses.empty() || !whitelist.empty()) s += "\n";
  // Rules keep the order they were passed in, which decides between two that match the same
  // packet.
  for (const auto& rule : rules) {
    if (in_input(rule)) write_rule_lines(s, rule);
  }
  s += "  }\n";
  s += "\n";
  s += "  chain output {\n";
  // The plan's default policy applies to the input chain only; outgoing traffic is accepted unless
  // a rule says otherwise.
  s += "    type filter hook output priority 0; policy accept;\n";
  s += "\n";
  for (const auto& rule : rules) {
    if (in_output(rule)) write_rule_lines(s, rule);
  }
  s += "  }\n";
  s += "}\n";
  return s;
}

}  // namespace quorindale::firewall
