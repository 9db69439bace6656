// The nft script writer and canonical addresses: nft -c takes every script written for a plan of valid values; canonical(parse(x)) is stable.
// The input's first part is an address text, checked for a canonical form that parses back to
// itself. The rest builds a plan: policy, ping switch, rules of nft's own words (ports, ranges,
// service names, protocols, verdicts) with sources, server addresses and whitelist entries of
// any text the address parser takes; its script is checked by the real nft (in a network namespace
// of its own), which must accept it.
#include <fuzzer/FuzzedDataProvider.h>

#include "firewall/address.hpp"
#include "firewall/script.hpp"
#include "fuzz.hpp"

using namespace quorindale;

namespace {

void check_canonical(std::string_view text) {
  const auto entry = firewall::parse_address_entry(text);
  if (!entry) return;
  const auto again = firewall::parse_address_entry(entry->canonical);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->canonical == entry->canonical);
  FUZZ_CHECK(again->family == entry->family && again->prefix == entry->prefix);
}

template <class T>
T pick(FuzzedDataProvider& in, std::initializer_list<T> list) {
  return *(list.begin() + in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1));
}

// An address the parser takes: the input's text when it is one, else one of a few.
std::string address(FuzzedDataProvider& in) {
  std::string text = in.ConsumeRandomLengthString(48);
  if (firewall::parse_address_entry(text)) return text;
  return pick<std::string>(in, {"192.0.2.1", "198.51.100.0/24", "2001:db8::/32", "::ffff:192.0.2.1", "10.0.0.0/8", "0.0.0.0/0"});
}

std::optional<std::string> port(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return std::nullopt;
    case 1: return "*";
    case 2: return std::to_string(in.ConsumeIntegralInRange(1, 65535));
    case 3: {
      const int low = in.ConsumeIntegralInRange(1, 65534);
      return std::to_string(low) + "-" + std::to_string(in.ConsumeIntegralInRange(low + 1, 65535));
    }
    default: return pick<std::string>(in, {"ssh", "http", "https", "domain", "smtp"});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  check_canonical(in.ConsumeRandomLengthString(64));

  entity::FirewallPlan plan;
  plan.default_policy = pick<std::string>(in, {"drop", "accept"});
  plan.block_ping = in.ConsumeBool();
  std::vector<entity::FirewallRule> rules(in.ConsumeIntegralInRange(0, 4));
  for (auto& r : rules) {
    r.direction = pick<std::string>(in, {"in", "out", "*"});
    r.action = pick<std::string>(in, {"accept", "drop", "reject"});
    r.port = port(in);
    // A protocol with a port must be one that has ports.
    if (r.port && *r.port != "*") {
      r.protocol = pick<std::optional<std::string>>(in, {std::nullopt, "*", "tcp", "udp"});
    } else {
      r.protocol = pick<std::optional<std::string>>(in, {std::nullopt, "*", "tcp", "udp", "icmp", "icmpv6", "sctp"});
    }
    if (in.ConsumeBool()) r.source = in.ConsumeBool() ? std::string("*") : address(in);
  }
  std::vector<std::string> servers, whitelist;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) servers.push_back(address(in));
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) whitelist.push_back(in.ConsumeBool() ? address(in) : in.ConsumeRandomLengthString(48));
  for (const auto& r : rules)
    if (r.source) check_canonical(*r.source);

  const auto script = firewall::build_nftables_script(plan, rules, servers, whitelist);
  if (!script) std::fprintf(stderr, "refused: %s\n", script.error().message.c_str());
  FUZZ_CHECK(script.has_value());
  const auto checked = fuzz::run({"unshare", "-rn", "nft", "-c", "-f", "/dev/stdin"}, *script);
  if (checked.status != 0) std::fprintf(stderr, "%s\nnft: %s\n", script->c_str(), checked.err.c_str());
  FUZZ_CHECK(checked.status == 0);
  return 0;
}
