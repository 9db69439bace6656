/*
 * Checks text bound for firewall scripts and rewrites addresses into one spelling.
 * parse_address_entry splits off the prefix, lets inet_pton settle the family, then bounds the
 * prefix by that family; is_narrow_enough judges the parsed entry. No state is kept, and refused
 * input yields false or nullopt.
 */
#include "firewall/address.hpp"

#include <arpa/inet.h>

#include <string>

namespace quorindale::firewall {

bool is_script_word(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// A decimal prefix length without sign or leading zeros, at most `max`.
std::optional<int> parse_prefix(std::string_view text, int max) {
  // Three digits cover 128, and the cap keeps value at 999 or less, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<AddressEntry> parse_address_entry(std::string_view text) {
  std::string_view address = text;
  std::optional<std::string_view> prefix_text;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    prefix_text = text.substr(slash + 1);
  }
  // inet_pton reads a NUL-terminated text: an embedded NUL would cut the address short.
  if (address.empty() || address.find('\0') != std::string_view::npos || address.size() > 64) return std::nullopt;
  const std::string c_text(address);
  unsigned char buffer[16];
  AddressEntry entry;
  if (inet_pton(AF_INET, c_text.c_str(), buffer) == 1) {
    entry.family = Family::v4;
  } else if (inet_pton(AF_INET6, c_text.c_str(), buffer) == 1) {
    entry.family = Family::v6;
  } else {
    return std::nullopt;
  }
  if (prefix_text) {
    entry.prefix = parse_prefix(*prefix_text, entry.family == Family::v4 ? 32 : 128);
    if (!entry.prefix) return std::nullopt;
  }
  char written[INET6_ADDRSTRLEN];
  if (!inet_ntop(entry.family == Family::v4 ? AF_INET : AF_INET6, buffer, written, sizeof written)) return std::nullopt;
  entry.canonical = written;
  if (entry.prefix) entry.canonical += "/" + std::to_string(*entry.prefix);
  return entry;
}

bool is_link_local(std::string_view text) { return text.starts_with("fe80:"); }

bool is_narrow_enough(const AddressEntry& entry) {
  if (!entry.prefix) return true;
  // A larger number is a narrower range: an IPv4 /7 fails, /8 passes.
  return *entry.prefix >= (entry.family == Family::v4 ? kMinWhitelistPrefixV4 : kMinWhitelistPrefixV6);
}

}  // namespace quorindale::firewall
