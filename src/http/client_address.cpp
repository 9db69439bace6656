#include "http/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"
#include "http/message.hpp"

namespace quorindale::http {

namespace {

// An address as 16 bytes; IPv4 (also when written as an IPv4-mapped IPv6 address) in the last four.
// Invariant: the text is accepted only when all of it is the address. inet_pton reads up to a NUL,
// so a text holding one ("1.2.3.4\0zz") is no address, or a forwarded hop would hand on the bytes
// after it as the client.
std::optional<AddressRange> parse_address(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  AddressRange r;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    r.v4 = true;
    std::memcpy(r.bytes.data() + 12, &v4, 4);
    r.prefix = 32;
    return r;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(r.bytes.data(), &v6, 16);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    r.v4 = std::equal(std::begin(kMapped), std::end(kMapped), r.bytes.begin());
    r.prefix = r.v4 ? 32 : 128;
    return r;
  }
  return std::nullopt;
}

bool within(const AddressRange& range, const AddressRange& a) {
  if (range.v4 != a.v4) return false;
  const std::size_t first = range.v4 ? 12 : 0;
  unsigned bits = range.prefix;
  for (std::size_t i = first; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((range.bytes[i] & mask) != (a.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::string_view blanks_trimmed(std::string_view s) { return text::trim(s, " \t"); }

// One forwarded node as an address: X-Forwarded-For holds bare addresses; Forwarded quotes them
// and may add a port ("192.0.2.1:4711", "[2001:db8::1]:4711").
std::optional<std::string> node_address(std::string_view node) {
  node = blanks_trimmed(node);
  if (node.size() >= 2 && node.front() == '"' && node.back() == '"') node = node.substr(1, node.size() - 2);
  if (!node.empty() && node.front() == '[') {
    const auto close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    node = node.substr(1, close - 1);
  } else if (std::count(node.begin(), node.end(), ':') == 1) {
    node = node.substr(0, node.find(':'));
  }
  if (!parse_address(node)) return std::nullopt;
  return std::string(node);
}

// The forwarded chain, nearest hop last; an entry that is no address is nullopt.
std::vector<std::optional<std::string>> forwarded_chain(const Request& req) {
  std::vector<std::optional<std::string>> chain;
  bool any_xff = false;
  for (const auto& h : req.headers) {
    if (!text::ascii_iequals(h.name, "x-forwarded-for")) continue;
    any_xff = true;
    std::string_view v = h.value;
    for (;;) {
      const auto comma = v.find(',');
      const auto item = blanks_trimmed(v.substr(0, comma));
      if (!item.empty()) chain.push_back(node_address(item));
      if (comma == std::string_view::npos) break;
      v = v.substr(comma + 1);
    }
  }
  if (any_xff) return chain;
  for (const auto& h : req.headers) {
    if (!text::ascii_iequals(h.name, "forwarded")) continue;
    std::string_view v = h.value;
    for (;;) {
      const auto comma = v.find(',');
      std::string_view element = v.substr(0, comma);
      for (;;) {
        const auto semi = element.find(';');
        const auto pair = blanks_trimmed(element.substr(0, semi));
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && text::ascii_iequals(blanks_trimmed(pair.substr(0, eq)), "for")) {
          chain.push_back(node_address(pair.substr(eq + 1)));
        }
        if (semi == std::string_view::npos) break;
        element = element.substr(semi + 1);
      }
      if (comma == std::string_view::npos) break;
      v = v.substr(comma + 1);
    }
  }
  return chain;
}

}  // namespace

bool TrustedProxies::contains(std::string_view address) const {
  auto a = parse_address(address);
  if (!a) return false;
  return std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& r) { return within(r, *a); });
}

Result<TrustedProxies> parse_trusted_proxies(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& entry : entries) {
    std::string_view e = blanks_trimmed(entry);
    const auto slash = e.find('/');
    auto range = parse_address(e.substr(0, slash));
    if (!range) return fail(Error::Kind::Config, fmt::format("Invalid trusted proxy `{}`: not an address or CIDR range", text::log_safe(entry)));
    if (slash != std::string_view::npos) {
      const std::string_view bits = e.substr(slash + 1);
      unsigned prefix = 0;
      bool digits = !bits.empty() && bits.size() <= 3 && std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) prefix = static_cast<unsigned>(std::stoul(std::string(bits)));
      const unsigned most = range->v4 && e.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
      if (!digits || prefix > most) {
        return fail(Error::Kind::Config, fmt::format("Invalid trusted proxy `{}`: not an address or CIDR range", text::log_safe(entry)));
      }
      // A mapped IPv4 range written in IPv6 form counts its prefix in IPv4 bits.
      range->prefix = most == 128 && range->v4 ? (prefix >= 96 ? prefix - 96 : 0) : prefix;
    }
    out.ranges.push_back(*range);
  }
  return out;
}

std::string client_address(std::string_view peer, const Request& req, const TrustedProxies& trusted) {
  if (trusted.empty() || !trusted.contains(peer)) return std::string(peer);
  const auto chain = forwarded_chain(req);
  std::string client(peer);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // A hop that names no address ends what can be believed: the last trusted hop is the client.
    if (!*it) break;
    client = **it;
    if (!trusted.contains(client)) break;
  }
  return client;
}

std::string address_key(std::string_view address) {
  auto a = parse_address(address);
  if (!a) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (a->v4) {
    ::inet_ntop(AF_INET, a->bytes.data() + 12, text, sizeof text);
    return text;
  }
  in6_addr net{};
  std::memcpy(&net, a->bytes.data(), 8);
  ::inet_ntop(AF_INET6, &net, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace quorindale::http
