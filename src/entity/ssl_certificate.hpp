#pragma once
// Outcome of the last certificate check of one host name that a server reported.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct SslCertificate {
  static constexpr std::string_view kTable = "ssl_certificates";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid server_id;
  std::string hostname;
  std::optional<Timestamp> expires_at;  // reads back at offset +00:00: held as the UTC instant
  std::optional<std::string> issuer;
  std::optional<std::string> subject;
  std::optional<std::int32_t> days_remaining;
  bool is_valid{};
  std::optional<std::string> error;  // set when the last check failed
  Timestamp last_checked;  // reads back at offset +00:00: held as the UTC instant
};

BOOST_DESCRIBE_STRUCT(SslCertificate, (), (id, server_id, hostname, expires_at, issuer, subject,
    days_remaining, is_valid, error, last_checked))

}  // namespace quorindale::entity
