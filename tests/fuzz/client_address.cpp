// The forwarded-header chain and the client address: always the peer or an address that stands in a header.
// The input is the peer on its first line and header lines after it ("Name: value", the value
// taken as it is, NUL bytes included).
#include <arpa/inet.h>

#include "fuzz.hpp"
#include "http/client_address.hpp"
#include "http/message.hpp"

using namespace quorindale;

namespace {

bool is_address(const std::string& text) {
  in6_addr any{};
  if (text.find('\0') != std::string::npos) return false;
  return ::inet_pton(AF_INET, text.c_str(), &any) == 1 || ::inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto trusted = http::parse_trusted_proxies({"127.0.0.1", "10.0.0.0/8", "::1", "2001:db8::/32"}).value();
  std::string_view text = fuzz::as_text(data, size);
  const auto first = text.find('\n');
  const std::string peer(text.substr(0, first));
  http::Request req;
  while (first != std::string_view::npos && !text.empty()) {
    text = text.substr(text.find('\n') == std::string_view::npos ? text.size() : text.find('\n') + 1);
    const std::string_view line = text.substr(0, text.find('\n'));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  const std::string client = http::client_address(peer, req, trusted);
  if (client != peer) {
    // Only a trusted peer's headers are read, and then only an address that one of them holds.
    FUZZ_CHECK(trusted.contains(peer));
    FUZZ_CHECK(is_address(client));
    bool stands = false;
    for (const auto& h : req.headers) stands = stands || h.value.find(client) != std::string::npos;
    FUZZ_CHECK(stands);
  }
  // The key limits count under: an address's own, or for text that is no address the text itself.
  const std::string key = http::address_key(client);
  FUZZ_CHECK(is_address(client) == (key != client || is_address(key)));
  return 0;
}
