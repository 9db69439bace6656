// The command record's text forms: the payload's signing text, the signature against the agent's
// own computation, the time texts, the type and status readers and the two JSON forms.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "commands/handlers.hpp"
#include "commands/records.hpp"
#include "commands/signing.hpp"
#include "core/json.hpp"
#include "support/agent_signature.hpp"

using namespace quorindale;
using namespace quorindale::commands;

namespace {

// The result is dereferenced without a check, so the text must be a valid RFC 3339 time.
Timestamp at(const char* text) { return *parse_rfc3339(text); }

}  // namespace

// Both sides of a signature must build the same bytes from one payload, so object keys are sorted
// at every depth while array elements keep their order.
TEST(CommandSigning, PayloadSigningTextFollowsTheCanonicalRules) {
  struct Case {
    const char* json;  // as Boost.JSON reads it: integers stay integers, others are doubles
    const char* text;
  } cases[] = {
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"({"z":{"d":[3,{"y":1,"x":2}],"c":null},"ab":true,"a":false})",
       R"({"a":false,"ab":true,"z":{"c":null,"d":[3,{"x":2,"y":1}]}})"},
      {"[3,1,2]", "[3,1,2]"},
      {"null", "null"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"1e2", "100.0"},
      {"10000000000000000.0", "1e+16"},
      {"1000000000000000.0", "1000000000000000.0"},
      {"0.000001", "1e-6"},
      {"0.00001", "0.00001"},
      {"0.5", "0.5"},
      {"1.5e-7", "1.5e-7"},
      {"2.5e100", "2.5e+100"},
      {"-0.0", "-0.0"},
      {"0.0", "0.0"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {R"("say \"hi\"")", R"("say \"hi\"")"},
      {R"("a\\b")", R"("a\\b")"},
      {R"("line\nnext\ttab")", "\"line\nnext\ttab\""},
      {R"("é☃😀")", "\"é☃😀\""},
      {R"({"k\"ey":1})", "{\"k\"ey\":1}"},  // keys are not escaped
      {R"("a:b")", R"("a:b")"},
  };
  // Doubles stay distinct from integers: 1e2 becomes 100.0. The exponent form starts at 1e+16
  // upwards and at 1e-6 downwards, so 0.00001 is still plain. In string values quotes and
  // backslashes are escaped but a newline or tab stays raw, so the result need not be valid JSON.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_payload_text(boost::json::parse(c.json)), c.text) << c.json;
  }
  // Keys compare byte by byte: a prefix first, upper case before lower case, ASCII before UTF-8.
  EXPECT_EQ(canonical_payload_text(boost::json::parse(R"({"é":1,"b":2,"B":3,"ba":4})")),
            "{\"B\":3,\"b\":2,\"ba\":4,\"é\":1}");
}

TEST(CommandSigning, SignatureIsTheAgentsHmacOverTheJoinedTexts) {
  entity::Command c{};
  c.id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  c.server_id = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  c.command_type = "restart";
  // The keys are given out of order, so the signature matches only if the payload is first put
  // into its canonical text, which the expected call below spells out with a before b.
  c.payload = boost::json::parse(R"({"b":[1,2.5,"ü"],"a":{"n":null}})");
  c.issued_at = at("2025-01-02T03:04:05Z");
  c.expires_at = at("2025-01-02T04:04:05Z");
  // Computed from literal texts rather than from the record, so a mistake in how command_signature
  // formats the payload or the times shows up as a mismatch.
  const std::string expected =
      test::agent_signature("agent-key-1", "0f8fad5b-d9cb-469f-a165-70867728950e",
                            "7c9e6679-7425-40de-944b-e07fc1f90ae7", "restart", R"({"a":{"n":null},"b":[1,2.5,"ü"]})",
                            "2025-01-02T03:04:05+00:00", "2025-01-02T04:04:05+00:00");
  EXPECT_EQ(command_signature(c, "agent-key-1"), expected);
  EXPECT_EQ(expected.size(), 64u);
  // Another server's key gives another signature; so does any signed field.
  EXPECT_NE(command_signature(c, "agent-key-2"), expected);
  c.priority = 9;  // not signed
  EXPECT_EQ(command_signature(c, "agent-key-1"), expected);
  c.command_type = "update";
  EXPECT_NE(command_signature(c, "agent-key-1"), expected);
}

TEST(CommandSigning, IssueTimeDropsTheSubSecondPart) {
  // The fraction is cut off, not rounded: 12:00:00.750 gives 12:00:00 rather than 12:00:01.
  EXPECT_EQ(command_time_text(command_issue_time(at("2025-01-02T12:00:00.750Z"))), "2025-01-02T12:00:00+00:00");
  EXPECT_EQ(command_time_text(command_issue_time(at("2025-01-02T12:00:00Z"))), "2025-01-02T12:00:00+00:00");
}

// A fraction takes three digits when they suffice, so .120 keeps its zero, and six when
// microseconds are needed; a whole second has none.
TEST(CommandRecords, TimeTextsUseTheZeroOffsetAndTheShortestFraction) {
  struct Case {
    Timestamp t;
    const char* text;
  } cases[] = {
      {at("2025-01-02T03:04:05.123456Z"), "2025-01-02T03:04:05.123456+00:00"},
      {at("2025-01-02T03:04:05.120Z"), "2025-01-02T03:04:05.120+00:00"},
      {at("2025-01-02T03:04:05Z"), "2025-01-02T03:04:05+00:00"},
      {at("0001-01-01T00:00:00Z"), "0001-01-01T00:00:00+00:00"},
      {at("9999-12-31T23:59:59Z"), "9999-12-31T23:59:59+00:00"},
      {at("9999-12-31T23:59:59Z") + std::chrono::hours(24), "+10000-01-01T23:59:59+00:00"},
      {at("0000-01-01T00:00:00Z") - std::chrono::hours(24 * 365), "-0001-01-01T00:00:00+00:00"},
  };
  // Years outside 0 to 9999 carry a sign. The rows reach them by arithmetic: a day past the end of
  // 9999 falls in +10000, and 365 days before year 0 is the start of -0001, which is not a leap
  // year.
  for (const auto& c : cases) EXPECT_EQ(command_time_text(c.t), c.text);
}

// The request may be an object or an array of its fields in order, and the status a plain string
// or an object with that one key and null. The object may omit the message, but the array needs
// both elements.
TEST(CommandRecords, TypesAndStatusesReadTheirExactTexts) {
  struct Case {
    const char* json;
    const char* result;  // the text read, or the reader's error
  } cases[] = {
      {R"({"status":"completed"})", "completed"},
      {R"({"status":{"expired":null}})", "expired"},
      {R"(["failed","boom"])", "failed"},
      {R"({"status":"Completed"})",
       "status: unknown variant `Completed`, expected one of `pending`, `acknowledged`, `executing`, `completed`, `failed`, "
       "`cancelled`, `expired` at line 1 column 21"},
      {R"({"status":5})", "status: invalid type: integer `5`, expected variant identifier at line 1 column 11"},
      {R"({"message":"x"})", "missing field `status` at line 1 column 15"},
      {R"({"status":{"failed":1}})", "status.failed: invalid type: value, expected unit variant at line 1 column 21"},
      {R"(["failed"])", "invalid length 1, expected struct UpdateCommandStatus with 2 elements at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = json::read<UpdateCommandStatus>(c.json);
    // Success and failure share one expected column. A wrong value is reported at its last
    // character: "Completed" with its quotes fills columns 11 to 21, hence column 21. A missing
    // field is reported at the closing brace.
    std::string got = r ? std::string(command_status_as_str(r->status)) : r.error().message_with_path();
    EXPECT_EQ(got, c.result) << c.json;
  }
  auto type = json::read<CreateCommand>(R"({"server_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","command_type":"Restart","payload":{}})");
  ASSERT_FALSE(type);
  EXPECT_TRUE(type.error().is_data());
  EXPECT_NE(type.error().reason.find("unknown variant `Restart`, expected one of `update`, `restart`, `health_check`, "
                                     "`configure_nginx`, `configure_mysql`, `configure_phpfpm`"),
            std::string::npos);
}

TEST(CommandRecords, BothJsonFormsWriteEveryKeyInOrder) {
  entity::Command c{};
  c.id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  c.server_id = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  c.command_type = "restart";
  // Both forms sort these keys and write 1e16 as 1e+16, as the signing text does, but here the
  // newline is escaped, so the output stays valid JSON.
  c.payload = boost::json::parse(R"({"z":"line\nend","a":1e16})");
  c.priority = 3;
  c.signature = "abc";
  c.issued_at = at("2025-01-02T03:04:05Z");
  c.expires_at = at("2025-01-02T04:04:05Z");
  c.status = "pending";
  c.created_by = "alice";
  c.created_at = at("2025-01-02T03:04:05.5Z");
  std::string full, agent;
  json::Writer fw(full), aw(agent);
  write_command_response(fw, c);
  write_agent_command(aw, c);
  // The two forms agree up to priority. After it the full one puts the signature before the times,
  // while the agent's puts it last and leaves out everything from status on.
  const std::string head = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","server_id":"7c9e6679-7425-40de-944b-)"
                           R"(e07fc1f90ae7","command_type":"restart","payload":{"a":1e+16,"z":"line\nend"},"priority":3,)";
  // Unset optional members are written as null rather than left out.
  EXPECT_EQ(full, head + R"("signature":"abc","issued_at":"2025-01-02T03:04:05+00:00","expires_at":)"
                         R"("2025-01-02T04:04:05+00:00","status":"pending","acknowledged_at":null,"completed_at":null,)"
                         R"("result_message":null,"created_by":"alice","created_at":"2025-01-02T03:04:05.500+00:00"})");
  EXPECT_EQ(agent, head + R"("issued_at":"2025-01-02T03:04:05+00:00","expires_at":"2025-01-02T04:04:05+00:00",)"
                          R"("signature":"abc"})");
}

// The type picks which member is read; the others are ignored even when malformed, like the number
// in ids beside a tag or the organization_id "x" beside all. The type itself is case-sensitive.
TEST(CommandRecords, BulkTargetsNeedTheirVariantsMember) {
  struct Case {
    const char* target;
    const char* result;
  } cases[] = {
      {R"({"type":"servers","ids":["7c9e6679-7425-40de-944b-e07fc1f90ae7"]})", "servers 1"},
      {R"({"type":"tag","tag":"web","ids":5})", "tag web"},
      {R"({"type":"all","organization_id":"x"})", "all"},
      {R"({"type":"organization","organization_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})", "organization"},
      {R"({"type":"servers"})", "missing field `ids`"},
      {R"({"type":"Servers","ids":[]})", "unknown variant `Servers`"},
      {R"({"ids":[]})", "missing field `type`"},
      {R"({"type":"tag","tag":1})", "invalid type: integer `1`, expected a string"},
      {R"("all")", "invalid type"},
  };
  for (const auto& c : cases) {
    // The body has no priority or payload, so the checks at the end see their defaults, 5 and
    // null.
    std::string body = std::string(R"({"command_type":"restart","target":)") + c.target + "}";
    auto r = json::read<BulkCommandRequest>(body);
    std::string got;
    if (!r) {
      got = r.error().message_with_path();
      EXPECT_TRUE(r.error().is_data()) << c.target;
    } else if (r->target.type == BulkTargetType::servers) {
      got = "servers " + std::to_string(r->target.ids.size());
    } else if (r->target.type == BulkTargetType::tag) {
      got = "tag " + r->target.tag;
    } else {
      got = r->target.type == BulkTargetType::all ? "all" : "organization";
    }
    // A substring is enough, since the table holds only part of each error message.
    EXPECT_NE(got.find(c.result), std::string::npos) << c.target << " -> " << got;
    if (r) {
      EXPECT_EQ(r->priority, 5);
      EXPECT_TRUE(r->payload.is_null());
    }
  }
}
