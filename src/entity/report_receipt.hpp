#pragma once
// The receipt of a stored agent report, written in the report's own transaction: its id is named
// by the server for that transaction, and the server's id with the SHA-256 digest of the report's
// body recognises the same report sent again.
#include <boost/describe.hpp>
#include <cstdint>
#include <string_view>
#include <vector>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct ReportReceipt {
  static constexpr std::string_view kTable = "report_receipts";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid server_id;
  std::vector<std::uint8_t> body_digest;
  Timestamp stored_at;  // reads back at offset +00:00: held as the UTC instant
};

BOOST_DESCRIBE_STRUCT(ReportReceipt, (), (id, server_id, body_digest, stored_at))

}  // namespace quorindale::entity
