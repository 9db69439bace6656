#pragma once
// A tenant: owns servers, groups, tags, rules and channels.
// Rows come from the schema set-up; no code path inserts one through this record.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct Organization {
  static constexpr std::string_view kTable = "organizations";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::string name;
  std::optional<std::string> webhook_url;  // default webhook of the alert notifier
  std::int32_t retention_days{};
  bool require2fa{};
  Timestamp created_at;  // registration attaches new servers to the oldest organisation
};

BOOST_DESCRIBE_STRUCT(Organization, (), (id, name, webhook_url, retention_days, require2fa,
    created_at))

}  // namespace quorindale::entity
