#pragma once
// One settings document under a text key (the billing settings live under "billing").
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include "core/time.hpp"

namespace quorindale::entity {

struct AppSettings {
  static constexpr std::string_view kTable = "app_settings";
  static constexpr std::string_view kPrimaryKey[] = {"key"};
  static constexpr std::string_view kBillingKey = "billing";

  std::string key;
  boost::json::value value;
  Timestamp updated_at;
};

BOOST_DESCRIBE_STRUCT(AppSettings, (), (key, value, updated_at))

}  // namespace quorindale::entity
