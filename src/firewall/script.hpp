#pragma once
// A firewall plan as an nftables script: the plan's policy and ping switch, its rules in the order
// given, the server's own addresses and the whitelisted addresses. The script replaces the one
// table `inet quorindale` in a single nftables transaction and leaves every other table alone.
// Pure: no database, no input or output.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "entity/firewall_plan.hpp"
#include "entity/firewall_rule.hpp"

namespace quorindale::firewall {

// The whole script, or an error naming the plan field, or the rule (by id) and its field, whose
// value is not of its form. Every value is checked before the first line is written.
Result<std::string> build_nftables_script(const entity::FirewallPlan& plan, std::span<const entity::FirewallRule> rules,
                                          std::span<const std::string> server_addresses,
                                          std::span<const std::string> whitelist);

// The accept lines of one address list: one line for its IPv4 entries, then one for its IPv6
// entries (a set when there are several), each in its canonical form (AddressEntry::canonical).
// Link-local entries, entries of neither form and prefixes wider than a whitelist may admit are
// left out.
void write_whitelist_lines(std::string& script, std::span<const std::string> addresses);

// The line or lines of one rule in one chain (the rule must have passed the checks); a source is
// written in its canonical form.
void write_rule_lines(std::string& script, const entity::FirewallRule& rule);

// The error text (naming the member) for the first of `port`, `protocol`, `source` and `action`
// that is present and outside its form, or nothing. Shared by the rule routes and the generation.
std::optional<std::string> rule_values_error(const std::optional<std::string>& port,
                                             const std::optional<std::string>& protocol,
                                             const std::optional<std::string>& source,
                                             const std::optional<std::string>& action);

}  // namespace quorindale::firewall
