#pragma once
// The forms of the values a firewall script is built from: script words (policies, ports,
// protocols, verdicts) and IPv4 or IPv6 addresses with an optional prefix length. The rule and
// whitelist routes check them at input and the script generation checks them again, so that no
// stored text can ever add a statement of its own to a script.
#include <optional>
#include <string>
#include <string_view>

namespace quorindale::firewall {

enum class Family { v4, v6 };

struct AddressEntry {
  Family family = Family::v4;
  std::optional<int> prefix;  // absent: a single address
  // The entry as a script writes it: the address as inet_ntop writes it, which nft always reads
  // (it does not read every form that RFC 4291 allows, such as "1:2:3:4:5:6:1.2.3.4"), then the
  // prefix as given.
  std::string canonical;
};

// One or more ASCII letters, digits, "-" and "_".
bool is_script_word(std::string_view text);

// An IPv4 address in dotted decimal (four parts) or an IPv6 address in a textual form of RFC 4291
// section 2.2, optionally followed by "/" and a decimal prefix length (0 to 32, or 0 to 128), with
// nothing before or after it. A zone index ("%eth0") is no part of any form.
std::optional<AddressEntry> parse_address_entry(std::string_view text);

// IPv6 link-local as the script generation tells it: the text begins with "fe80:" (exact case).
bool is_link_local(std::string_view text);

// The shortest prefixes a whitelist may admit: /8 for IPv4, /32 for IPv6. A wider one would let a
// single entry open a server to a large part of the internet.
inline constexpr int kMinWhitelistPrefixV4 = 8;
inline constexpr int kMinWhitelistPrefixV6 = 32;
bool is_narrow_enough(const AddressEntry& entry);

}  // namespace quorindale::firewall
