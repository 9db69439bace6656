// Reading and writing the CrowdSec records: optional fields, null versus missing, strict types,
// duplicates, camelCase alternatives of cscli output, positional arrays, and stored alert rows.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "crowdsec/records.hpp"

using namespace quorindale;
using namespace quorindale::crowdsec;

namespace {

// Turns a read error into its message, so that the tests can search it or print it with a failed
// check.
tl::expected<Alert, std::string> alert(std::string_view text) {
  auto a = json::read<Alert>(text);
  if (!a) return tl::unexpected(a.error().message());
  return std::move(*a);
}

}  // namespace

TEST(CrowdSecRecords, EmptyAlertReadsAbsentAndWritesEveryKey) {
  auto a = alert("{}");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, Alert{});
  // All twelve keys are written in the order of the record's fields, absent ones as null; only the
  // decisions become an empty list instead.
  EXPECT_EQ(json::write(*a),
            "{\"id\":null,\"machine_id\":null,\"scenario\":null,\"scenario_hash\":null,\"scenario_version\":null,"
            "\"message\":null,\"events_count\":null,\"start_at\":null,\"stop_at\":null,\"created_at\":null,"
            "\"source\":null,\"decisions\":[]}");
  // null and missing decisions both give the empty list; a null source stays absent.
  auto nulls = alert(R"({"decisions":null,"source":null,"id":-1})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_TRUE(nulls->decisions.empty());
  EXPECT_FALSE(nulls->source);
  EXPECT_EQ(nulls->id, -1);
}

TEST(CrowdSecRecords, RefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* fragment;  // part of the message, or "" when it must read
  };
  // Numbers are strict: 1.0 and 1e3 are refused as ids although both are whole, and so is a quoted
  // 1. 9223372036854775808 is one more than a signed 64-bit integer holds. In the array form an
  // alert has twelve places and a decision nine, so a thirteenth element is left over.
  const Case cases[] = {
      {R"({"id":1.0})", "expected"},
      {R"({"id":1e3})", "expected"},
      {R"({"id":"1"})", "expected"},
      {R"({"id":9223372036854775808})", ""},  // out of range
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"({"decisions":[null]})", "struct Decision"},
      {R"({"source":{"as_number":64500}})", "expected"},
      {R"({"decisions":[{"simulated":"true"}]})", "expected"},
      {R"([1])", "struct Alert with 12 elements"},
      {R"({"decisions":[[1]]})", "struct Decision with 9 elements"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,[],null])", "trailing characters"},
  };
  // Every case must fail to read; an empty fragment only leaves the wording of the message
  // unchecked.
  for (const auto& c : cases) {
    auto a = alert(c.text);
    EXPECT_FALSE(a) << c.text;
    if (!a && *c.fragment) EXPECT_NE(a.error().find(c.fragment), std::string::npos) << c.text << ": " << a.error();
  }
  // An alert array may stop after its source; unknown keys are skipped whatever they hold.
  auto eleven = alert(R"([5,null,null,null,null,null,null,null,null,null,{"ip":"1.2.3.4"}])");
  // These eleven elements end at the source, the eleventh field, so the twelfth, the decisions,
  // falls back to the empty list.
  ASSERT_TRUE(eleven) << eleven.error();
  EXPECT_EQ(eleven->id, 5);
  EXPECT_TRUE(eleven->decisions.empty());
  auto unknown = alert(R"({"events":[{"a":[1,2]}],"x":{"y":null},"id":3})");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->id, 3);
}

TEST(CrowdSecRecords, SourceCoordinatesAreSinglePrecision) {
  // The latitude is written as an integer and still reads as a coordinate, while as_number has to
  // be text; the table above refuses it as a number.
  auto a = alert(R"({"source":{"latitude":48,"longitude":48.8566,"as_number":"64500"},"decisions":[{"id":7}]})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->source->latitude, 48.0f);
  // The `f` matters: 48.8566 has no exact binary form, so a value held in single precision would
  // not equal the double literal.
  EXPECT_EQ(a->source->longitude, 48.8566f);
  EXPECT_EQ(a->source->as_number, "64500");
  auto written = json::write(*a->source);
  EXPECT_NE(written.find("\"longitude\":48.8566"), std::string::npos) << written;
  // A simulated flag that was not sent is written as null, never as false.
  EXPECT_NE(json::write(a->decisions[0]).find("\"simulated\":null"), std::string::npos);
}

TEST(CrowdSecRecords, MachinesAcceptCamelCaseAndWriteSnakeCase) {
  // Both spellings have to fill the same fields, which comparing the two lists checks in one step.
  // The second text also has blanks around the array, which must not disturb the read.
  auto camel = read_machine_list(R"([{"machineId":"m1","createdAt":"c","updatedAt":"u","lastHeartbeat":"h",
                                     "ipAddress":"10.0.0.1","authType":"password","isValidated":true}])");
  auto snake = read_machine_list(R"( [{"machine_id":"m1","created_at":"c","updated_at":"u","last_heartbeat":"h",
                                     "ip_address":"10.0.0.1","auth_type":"password","is_validated":true}] )");
  ASSERT_TRUE(camel) << camel.error();
  ASSERT_TRUE(snake) << snake.error();
  EXPECT_EQ(*camel, *snake);
  auto written = json::write((*camel)[0]);
  EXPECT_NE(written.find("\"machine_id\":\"m1\""), std::string::npos);
  EXPECT_EQ(written.find("machineId"), std::string::npos);

  // Both spellings lead to one field, so using the two together is a duplicate, reported under the
  // snake case name even though the camelCase key came second.
  auto both = read_machine_list(R"([{"machine_id":"a","machineId":"b"}])");
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().find("duplicate field `machine_id`"), std::string::npos) << both.error();
  // Missing flags are absent, not false: the row stores NULL.
  auto bare = read_bouncer_list(R"([{"name":"fw","ipAddress":"1.1.1.1","lastPull":"p"}])");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE((*bare)[0].revoked);
  EXPECT_EQ((*bare)[0].ip_address, "1.1.1.1");
  EXPECT_EQ((*bare)[0].last_pull, "p");
}

// An error makes value() throw, which fails the test, so the calls below check both that the text
// reads and that the list is empty.
TEST(CrowdSecRecords, CscliOutputMustBeOneArrayOrNull) {
  EXPECT_TRUE(read_machine_list("[]").value().empty());
  // cscli prints null for an empty list.
  EXPECT_TRUE(read_machine_list(" null\n").value().empty());
  EXPECT_TRUE(read_bouncer_list("null").value().empty());
  // The whole output has to be one JSON value: a warning line before or after the array makes it
  // unreadable, and so does a second null. One flag of the wrong type refuses the whole list
  // instead of dropping that machine.
  for (const char* bad : {"", "  ", "nul", "null null", "warning\n[]", "[]\nwarning", R"([{"is_validated":"true"}])"}) {
    EXPECT_FALSE(read_machine_list(bad)) << bad;
  }
}

TEST(CrowdSecRecords, StoredDecisionListsReadWholeOrNotAtAll) {
  using boost::json::value;
  // A missing column, an empty array, an object and null all give the same empty list, and none of
  // them raises an error.
  EXPECT_TRUE(deserialize_lapi_decision_list(std::nullopt).empty());
  EXPECT_TRUE(deserialize_lapi_decision_list(boost::json::parse("[]")).empty());
  EXPECT_TRUE(deserialize_lapi_decision_list(boost::json::parse("{}")).empty());
  EXPECT_TRUE(deserialize_lapi_decision_list(boost::json::parse("null")).empty());
  // The first decision is sound, but the second has a text id, so neither is returned.
  EXPECT_TRUE(deserialize_lapi_decision_list(boost::json::parse(R"([{"id":1},{"id":"2"}])")).empty());
  auto one = deserialize_lapi_decision_list(boost::json::parse(R"([{"id":7}])"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, 7);
  EXPECT_FALSE(one[0].type);
}

TEST(CrowdSecRecords, AlertFromRowWritesUtcOffsetTimesAndAlwaysASource) {
  using namespace std::chrono;
  entity::CrowdsecAlert row;
  row.lapi_id = 42;
  // The three times share one base and differ only in their fraction, to show how it is written:
  // none for a whole second, three digits for 500 ms and six for 123,456 microseconds. The offset
  // is spelled +00:00, not Z.
  row.start_at = Timestamp(sys_days(2026y / 5 / 10) + 10h + 11min + 12s);
  row.stop_at = *row.start_at + 500ms;
  row.created_at_remote = *row.start_at + microseconds(123456);
  row.decisions_json = boost::json::parse(R"([{"id":9,"type":"ban"}])");
  auto a = alert_from_row(row);
  EXPECT_EQ(a.id, 42);
  EXPECT_EQ(a.start_at, "2026-05-10T10:11:12+00:00");
  EXPECT_EQ(a.stop_at, "2026-05-10T10:11:12.500+00:00");
  EXPECT_EQ(a.created_at, "2026-05-10T10:11:12.123456+00:00");
  ASSERT_TRUE(a.source);
  // Nothing about a source was set in the row, yet the alert carries one with every field absent,
  // unlike an alert read from "{}", which has none.
  EXPECT_EQ(*a.source, AlertSource{});
  ASSERT_EQ(a.decisions.size(), 1u);
  // The stored JSON goes through the record reader, so the decision comes back typed, with its
  // fields filled in.
  EXPECT_EQ(a.decisions[0].type, "ban");
}
