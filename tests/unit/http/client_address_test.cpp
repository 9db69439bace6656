// Who a request's client is: the peer, unless a trusted proxy names it; and the key that
// per-address limits count under.
#include "http/client_address.hpp"

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include "http/message.hpp"

namespace quorindale::client_address_test {

// Adds the headers in order and keeps repeated names, which the case with two X-Forwarded-For
// lines depends on.
http::Request with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  http::Request req;
  for (auto& [n, v] : headers) req.headers.add(n, v);
  return req;
}

TEST(ClientAddress, OnlyATrustedPeerIsBelievedAndOnlyForHopsNotTrusted) {
  auto trusted = http::parse_trusted_proxies({"127.0.0.1", "10.0.0.0/8", "2001:db8::/32"}).value();
  struct Case {
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* client;
  };
  const Case cases[] = {
      {"198.51.100.7", {{"X-Forwarded-For", "203.0.113.5"}}, "198.51.100.7"},  // not a proxy of ours
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},
      // A client that writes the header itself cannot choose: the right-most untrusted hop counts.
      {"127.0.0.1", {{"X-Forwarded-For", "1.2.3.4, 203.0.113.5, 10.1.2.3"}}, "203.0.113.5"},
      {"127.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}, {"x-forwarded-for", "203.0.113.9"}}, "203.0.113.9"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "garbage, 10.0.0.2"}}, "10.0.0.2"},
      {"127.0.0.1", {{"Forwarded", R"(for=192.0.2.60;proto=http, for="[2001:db9::1]:4711")"}}, "2001:db9::1"},
      {"127.0.0.1", {{"Forwarded", "For=192.0.2.61:80;by=10.0.0.1"}}, "192.0.2.61"},
      {"127.0.0.1", {{"Forwarded", "for=unknown"}}, "127.0.0.1"},
      // X-Forwarded-For wins over Forwarded when both are present.
      {"127.0.0.1", {{"Forwarded", "for=192.0.2.1"}, {"X-Forwarded-For", "192.0.2.2"}}, "192.0.2.2"},
      {"2001:db8::5", {{"X-Forwarded-For", "2001:db9::7"}}, "2001:db9::7"},
      {"::ffff:127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::client_address(c.peer, with_headers(c.headers), trusted), c.client) << c.peer;
  }
  // With no proxy configured even a loopback peer is not believed.
  const http::TrustedProxies none;
  EXPECT_EQ(http::client_address("127.0.0.1", with_headers({{"X-Forwarded-For", "203.0.113.5"}}), none), "127.0.0.1");
}

// An address holding a NUL is no address: what follows the NUL never becomes the client, nor does
// a proxy entry holding one count.
TEST(ClientAddress, ANulEndsNoAddress) {
  auto trusted = http::parse_trusted_proxies({"127.0.0.1"}).value();
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL in the string. The three values try it in a bare
  // address, in a quoted one and inside brackets with a port, since each form is taken apart
  // differently.
  for (const std::string value : {"1.2.3.4\0zz"s, "\"1.2.3.4\0zz\""s, "[::1\0zz]:80"s}) {
    EXPECT_EQ(http::client_address("127.0.0.1", with_headers({{"Forwarded", "for=" + value}}), trusted), "127.0.0.1");
    EXPECT_EQ(http::client_address("127.0.0.1", with_headers({{"X-Forwarded-For", value}}), trusted), "127.0.0.1");
  }
  EXPECT_FALSE(http::parse_trusted_proxies({"127.0.0.1\0x"s}).has_value());
  EXPECT_FALSE(trusted.contains("127.0.0.1\0x"s));
}

// Whatever the headers, the client is the peer or an address that stands in one of them.
TEST(ClientAddress, ClientIsThePeerOrAnAddressOfTheHeaders) {
  auto trusted = http::parse_trusted_proxies({"127.0.0.1", "10.0.0.0/8"}).value();
  // Mixes well-formed hops with random strings of the characters that steer the parser, so that
  // quotes, brackets and NULs turn up in odd places.
  const auto hop = rc::gen::oneOf(rc::gen::element<std::string>("10.0.0.1", "192.0.2.7", "2001:db8::1", "unknown", "\"[::1]:80\""),
                                  rc::gen::container<std::string>(rc::gen::element('1', '.', ':', '\0', '"', '[', ']', ' ', 'a')));
  const bool ok = rc::check([&] {
    const auto hops = *rc::gen::container<std::vector<std::string>>(hop);
    const bool forwarded = *rc::gen::arbitrary<bool>();
    std::string value;
    for (const auto& h : hops) value += (value.empty() ? "" : ", ") + (forwarded ? "for=" + h : h);
    const auto client = http::client_address("127.0.0.1", with_headers({{forwarded ? "Forwarded" : "X-Forwarded-For", value}}), trusted);
    RC_ASSERT(client.find('\0') == std::string::npos);
    // Looking for the client as a substring works because it is handed back as it was spelled,
    // with only quotes, brackets and port taken off.
    RC_ASSERT(client == "127.0.0.1" || value.find(client) != std::string::npos);
  });
  EXPECT_TRUE(ok);
}

TEST(ClientAddress, ProxyListEntries) {
  for (const char* good : {"127.0.0.1", "10.0.0.0/8", "0.0.0.0/0", "::1", "2001:db8::/32", "::ffff:10.0.0.0/104"}) {
    EXPECT_TRUE(http::parse_trusted_proxies({good}).has_value()) << good;
  }
  // Host names are refused, not resolved, and a slash must be followed by a number within the
  // family's range.
  for (const char* bad : {"", "localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "1.2.3.4.5"}) {
    auto r = http::parse_trusted_proxies({bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message.find("Invalid trusted proxy"), std::string::npos);
  }
  auto v4 = http::parse_trusted_proxies({"::ffff:10.0.0.0/104"}).value();
  EXPECT_TRUE(v4.contains("10.200.0.1"));
  EXPECT_FALSE(v4.contains("11.0.0.1"));
}

TEST(ClientAddress, IPv6CountsByItsSlash64) {
  // Only the first four words make the key, so a client cannot escape a limit by changing address
  // within its own /64. A mapped address counts as its IPv4 address, and a text that is no address
  // is its own key.
  EXPECT_EQ(http::address_key("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(http::address_key("2001:db8:1:2::ffff"), "2001:db8:1:2::/64");
  EXPECT_NE(http::address_key("2001:db8:1:3::1"), http::address_key("2001:db8:1:2::1"));
  EXPECT_EQ(http::address_key("203.0.113.5"), "203.0.113.5");
  EXPECT_EQ(http::address_key("::ffff:203.0.113.5"), "203.0.113.5");
  EXPECT_EQ(http::address_key("not an address"), "not an address");
}

}  // namespace quorindale::client_address_test
