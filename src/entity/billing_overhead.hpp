#pragma once
// One overhead cost item of the billing figures.
// JSON form: written directly, every column as a key in column order; `amount_ttc` is a number.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct BillingOverhead {
  static constexpr std::string_view kTable = "billing_overhead";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::string name;
  double amount_ttc{};
  std::optional<std::string> notes;
  Timestamp created_at;
  Timestamp updated_at;
};

BOOST_DESCRIBE_STRUCT(BillingOverhead, (), (id, name, amount_ttc, notes, created_at, updated_at))

}  // namespace quorindale::entity
