#pragma once
// Who the client of a request is. Without configuration it is the connection's peer: no header a
// client writes is believed. A reverse proxy listed in `trusted_proxies` forwards its clients'
// addresses in X-Forwarded-For (or in the `for=` pairs of Forwarded); for a request from such a
// proxy the client is the right-most forwarded address that is not itself a trusted proxy, so a
// client cannot choose its address by writing the header itself.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorindale::http {

struct Request;

// One address or CIDR range, IPv4 or IPv6 (an IPv4 address mapped into IPv6 counts as IPv4).
struct AddressRange {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
  unsigned prefix = 0;  // bits that must match
};

struct TrustedProxies {
  std::vector<AddressRange> ranges;
  bool contains(std::string_view address) const;
  bool empty() const { return ranges.empty(); }
};

// "10.0.0.1", "10.0.0.0/8", "::1", "2001:db8::/32"; an entry that is none of these fails, naming it.
Result<TrustedProxies> parse_trusted_proxies(const std::vector<std::string>& entries);

// The client's address for a request whose peer is `peer` (an address without a port).
std::string client_address(std::string_view peer, const Request& req, const TrustedProxies& trusted);

// The key that per-address limits count under: an IPv4 address as it is, an IPv6 address by its
// /64 (one customer's whole network), as "2001:db8:1:2::/64"; text that is no address as it is.
std::string address_key(std::string_view address);

}  // namespace quorindale::http
