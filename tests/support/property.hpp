#pragma once
// A RapidCheck property run with parameters of its test's own (fewer cases where each takes
// seconds, no shrinking), failing the GoogleTest test with RapidCheck's report.
//
//   auto params = rc::detail::configuration().testParams;
//   params.maxSuccess = 8;
//   test::check_property("Suite/Name", params, [&] { ... RC_ASSERT(...); });
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <sstream>
#include <string>

namespace quorindale::test {

template <class Property>
void check_property(const std::string& id, const rc::detail::TestParams& params, Property property) {
  rc::detail::TestMetadata metadata;
  metadata.id = id;
  const auto result = rc::detail::checkTestable(property, metadata, params);
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream out;
    rc::detail::printResultMessage(result, out);
    ADD_FAILURE() << out.str();
  }
}

}  // namespace quorindale::test
