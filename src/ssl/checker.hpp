#pragma once
// The certificate check of one host name: a TLS handshake with port 443 of the name that accepts
// any certificate and keeps the server's end-entity certificate, then the certificate's expiry,
// issuer and subject. Expired, self-signed, wrongly named and untrusted certificates are reported,
// not refused; the only judgement is whether at least one whole day remains before notAfter.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/time.hpp"

namespace quorindale::ssl {

inline constexpr std::string_view kSkippedHostname = "Skipped: invalid hostname for SSL check";

struct SslCheckResult {
  std::optional<Timestamp> expires_at;  // notAfter, whole seconds
  std::optional<std::string> issuer;    // first common name of the issuer
  std::optional<std::string> subject;   // first common name of the subject
  std::optional<std::int32_t> days_remaining;
  bool is_valid = false;
  std::optional<std::string> error;  // why no (usable) certificate was had; none on success
};

// Where a check connects. The real target is port 443 of the name as the system resolver gives it;
// tests point the checks at a TLS server of their own on loopback. The server name sent in the
// handshake is always the host name itself.
struct CheckTarget {
  std::uint16_t port = 443;
  // The name handed to the resolver in place of the host name; none: the host name.
  std::function<std::string(const std::string& hostname)> resolve_as;
};

// True for names that are never checked: a leading underscore, "localhost", an IP address, or a
// name without a dot.
bool hostname_refused(std::string_view hostname);

// Why the name cannot be sent as a TLS server name (DNS name syntax), or none.
std::optional<std::string> server_name_error(std::string_view hostname);

// Whole days from `now` until `expires_at`, rounded toward zero (0 during the first day after it).
std::int32_t days_until(Timestamp expires_at, Timestamp now);

// Reads one DER certificate; a certificate that does not parse gives "Failed to parse certificate: {}".
SslCheckResult parse_certificate(const std::vector<unsigned char>& der);

// Never fails: every problem becomes a result with `error` set. The time-out bounds the TCP
// connection (with the name's resolution) and, separately, the handshake.
boost::asio::awaitable<SslCheckResult> check_ssl_certificate(std::string hostname, std::uint64_t timeout_seconds,
                                                             CheckTarget target = {});

}  // namespace quorindale::ssl
