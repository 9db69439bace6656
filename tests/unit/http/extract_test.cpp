/*
 * Checks how the parts of a request become typed values, and the exact status and text of the
 * Rejection when they do not. The structs in et stand for request types; Boost.Describe gives the
 * readers their field names and order. The tests pass raw text to json_body, the path readers and
 * query, then compare the value read or the whole Rejection. A body is refused with 415 for its
 * content type, 413 for its size, 400 when malformed and 422 when it does not fit the type, while
 * a route that lacks the asked parameters is a 500.
 */
#include "http/extract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>
#include <optional>

#include <boost/describe.hpp>

using namespace quorindale;

namespace et {

struct CreateTag {
  std::string name;
  std::string color;
  std::optional<Uuid> group_id;
};
// The order of the members is part of the format: a body may also be an array, whose elements fill
// name, color and group_id in this order. The struct's name shows in the error texts as well.
BOOST_DESCRIBE_STRUCT(CreateTag, (), (name, color, group_id))

struct ScopePayload {
  std::string scope_type;
  Uuid scope_id;
};
BOOST_DESCRIBE_STRUCT(ScopePayload, (), (scope_type, scope_id))

struct SetScopesPayload {
  std::vector<ScopePayload> scopes;
};
BOOST_DESCRIBE_STRUCT(SetScopesPayload, (), (scopes))

struct UpdateMembershipPayload {
  std::string role;
};
BOOST_DESCRIBE_STRUCT(UpdateMembershipPayload, (), (role))

enum class Severity { info, warning, critical };
// The enumerators' own names are the accepted texts, and they are listed in this order when an
// unknown one is refused.
BOOST_DESCRIBE_ENUM(Severity, info, warning, critical)

struct ListQuery {
  // An optional field may be missing from the query. The fields active and page are not optional;
  // they may be missing because the defaults macro after the struct names them, and they then keep
  // their initial values.
  std::optional<std::uint32_t> limit;
  std::optional<std::string> search;
  std::optional<Severity> severity;
  std::optional<Timestamp> since;
  bool active = true;
  std::uint32_t page = 1;
};
BOOST_DESCRIBE_STRUCT(ListQuery, (), (limit, search, severity, since, active, page))
QUORINDALE_JSON_DEFAULTS(ListQuery, active, page)

struct RangeQuery {
  // Neither optional nor given a default, so a query without it is refused.
  std::string range;
  std::optional<std::int32_t> offset;
};
BOOST_DESCRIBE_STRUCT(RangeQuery, (), (range, offset))

struct ServerAndUser {
  Uuid id;
  // The initial value does not make the field optional: with no defaults macro for this struct, a
  // missing n is still refused.
  std::uint32_t n = 0;
};
BOOST_DESCRIBE_STRUCT(ServerAndUser, (), (id, n))

}  // namespace et

namespace quorindale::http {
// Stands in Rejection's own namespace because GoogleTest finds PrintTo by argument-dependent
// lookup. A failed comparison then shows the status and text, not raw bytes.
void PrintTo(const Rejection& r, std::ostream* os) { *os << r.status << " " << r.text; }
}  // namespace quorindale::http

namespace {

using http::Rejection;
using Params = std::vector<std::pair<std::string, std::string>>;

const char* const kJson = "application/json";

TEST(JsonBody, ContentTypeRule) {
  // The body is valid for CreateTag, so only the content type can decide the outcome.
  const std::string body = R"({"name":"a","color":"red"})";
  // Case and parameters do not matter, and a subtype ending in +json counts as JSON.
  for (const char* ok : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                         "Application/Json;charset=UTF-8", "application/vnd.api+json", "application/problem+JSON"}) {
    EXPECT_TRUE(http::json_body<et::CreateTag>(std::string_view(ok), body)) << ok;
  }
  const Rejection media{415, "Expected request with `Content-Type: application/json`"};
  // The subtype must be json or have something before +json, so "application/+json" is refused, as
  // are a longer word such as jsonp and a stray control character.
  for (const char* bad : {"text/json", "application/x-www-form-urlencoded", "application/jsonp", "application/+json",
                          "json", "application/json\x01", "", "multipart/form-data; boundary=x"}) {
    auto r = http::json_body<et::CreateTag>(std::string_view(bad), body);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), media) << bad;
  }
  // No header at all gets the same answer as a wrong one.
  EXPECT_EQ(http::json_body<et::CreateTag>(std::nullopt, body).error(), media);
}

TEST(JsonBody, SizeLimit) {
  std::string body = R"({"name":"a","color":"red"})";
  // Blanks fill the body to exactly the limit. They come after the object, so the JSON stays valid
  // and the size is the only thing tested: the limit itself passes and one byte more does not.
  body.resize(http::kJsonBodyLimit, ' ');
  EXPECT_TRUE(http::json_body<et::CreateTag>(kJson, body));
  body.push_back(' ');
  EXPECT_EQ(http::json_body<et::CreateTag>(kJson, body).error(),
            (Rejection{413, "Failed to buffer the request body: length limit exceeded"}));
  EXPECT_EQ(http::body_read_failed("connection reset"),
            (Rejection{400, "Failed to buffer the request body: connection reset"}));
}

TEST(JsonBody, RejectionsSplitMalformedFromMisfitting) {
  struct Case {
    const char* body;
    Rejection expected;
  };
  // The two prefixes go with two statuses: 400 when the text is not JSON, 422 when it is JSON but
  // does not fit the struct.
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  // Columns count the characters read when the error is noticed: {"name":"a" is 11 long, and the
  // repeated key in the duplicate case ends at 18. An array that is too short is a misfit with
  // 422, but one that is too long is a 400, because the reader has all its fields and meets
  // something where the array should close. An error inside a field starts with the field's name,
  // while one about the struct itself has no path.
  for (const Case& c : {
           Case{"", {400, syntax + "EOF while parsing a value at line 1 column 0"}},
           Case{R"({"name":"a")", {400, syntax + "EOF while parsing an object at line 1 column 11"}},
           Case{"null", {422, data + "invalid type: null, expected struct CreateTag at line 1 column 4"}},
           Case{"12", {422, data + "invalid type: integer `12`, expected struct CreateTag at line 1 column 2"}},
           Case{R"("x")", {422, data + "invalid type: string \"x\", expected struct CreateTag at line 1 column 3"}},
           Case{R"({"name":"a"})", {422, data + "missing field `color` at line 1 column 12"}},
           Case{R"({"name":"a","name":"b","color":"c"})", {422, data + "duplicate field `name` at line 1 column 18"}},
           Case{R"(["a"])",
                {422, data + "invalid length 1, expected struct CreateTag with 3 elements at line 1 column 5"}},
           Case{R"(["a","b",null,1])", {400, syntax + "trailing characters at line 1 column 15"}},
           Case{R"({"name":"a","color":"c","group_id":"nope"})",
                {422, data + "group_id: UUID parsing failed: invalid character: expected an optional prefix of "
                             "`urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1 at line 1 column 41"}},
           Case{R"({"role":1})", {422, data + "role: invalid type: integer `1`, expected a string at line 1 column 9"}},
       }) {
    // The target type follows from the body: one that mentions "role" is read as
    // UpdateMembershipPayload, the others as CreateTag. A body accepted by mistake becomes a 200
    // rejection, so it fails the comparison instead of reading an error that is not there.
    Rejection got = [&] {
      if (std::string_view(c.body).find("role") != std::string_view::npos) {
        auto r = http::json_body<et::UpdateMembershipPayload>(kJson, c.body);
        return r ? Rejection{200, ""} : r.error();
      }
      auto r = http::json_body<et::CreateTag>(kJson, c.body);
      return r ? Rejection{200, ""} : r.error();
    }();
    EXPECT_EQ(got, c.expected) << c.body;
  }
  // A struct with one field takes the singular, "1 element", where CreateTag's message has "3
  // elements".
  auto one = http::json_body<et::UpdateMembershipPayload>(kJson, "[]");
  EXPECT_EQ(one.error().text, data + "invalid length 0, expected struct UpdateMembershipPayload with 1 element at line "
                                     "1 column 2");
}

TEST(JsonBody, AcceptsExtraKeysNullOptionalsArraysAndTrailingText) {
  // Unknown keys are skipped with whatever is nested in them, null leaves an optional empty, and
  // reading stops once the object is complete, so the text after it is not looked at.
  auto r = http::json_body<et::CreateTag>(
      kJson, R"({"extra":{"x":[1,2,{"y":null}]},"name":"a","color":"red","group_id":null} trailing junk)");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->name, "a");
  EXPECT_FALSE(r->group_id);
  // The array form needs no keys; the third element lands in group_id by its position.
  auto a = http::json_body<et::CreateTag>(kJson, R"(["a","b","67e55044-10b1-426f-9247-bb680e5fe0c8"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->group_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(JsonBody, NestedFailureNamesItsPath) {
  // The two literals join into one line, so the column runs on: the first scope ends at 84 and the
  // wrong 7 is character 100. Reading stops there, which is why the bad scope_id after it goes
  // unmentioned.
  auto r = http::json_body<et::SetScopesPayload>(
      kJson, R"({"scopes":[{"scope_type":"server","scope_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"},)"
             R"({"scope_type":7,"scope_id":"x"}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Rejection{422, "Failed to deserialize the JSON body into the target type: scopes[1].scope_type: "
                                       "invalid type: integer `7`, expected a string at line 1 column 100"}));
}

// Text that PostgreSQL cannot hold is refused with 400, naming where it stands, whatever part of
// the request carries it.
TEST(NulText, RefusedInBodyPathAndQuery) {
  const std::string body = "Invalid text in the JSON body: ";
  struct Case {
    Rejection got;
    Rejection expected;
  };
  auto tag = [](const char* text) {
    auto r = http::json_body<et::CreateTag>(kJson, text);
    return r ? Rejection{200, ""} : r.error();
  };
  auto scopes = http::json_body<et::SetScopesPayload>(
      kJson, R"({"scopes":[{"scope_type":"s\u0000","scope_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}]})");
  const auto id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The length is given because the literal alone would be cut at the NUL.
  const std::string nul("a\0b", 3);
  for (const Case& c : {
           Case{tag(R"({"name":"a\u0000b","color":"red"})"),
                {400, body + "name: NUL character (\\u0000) in a string at line 1 column 16"}},
           Case{tag(R"({"name":"a","color":"red","na\u0000me":1})"),
                {400, body + "NUL character (\\u0000) in a key at line 1 column 35"}},
           Case{scopes ? Rejection{200, ""} : scopes.error(),
                {400, body + "scopes[0].scope_type: NUL character (\\u0000) in a string at line 1 column 33"}},
           Case{http::path_value<std::string>(Params{{"name", nul}}).error(),
                {400, "Invalid URL: NUL character (%00) in `name`"}},
           Case{http::path_param<Uuid>(Params{{"id", id}, {"label", nul}}, "id").error(),
                {400, "Invalid URL: NUL character (%00) in `label`"}},
           Case{http::path_record<et::ServerAndUser>(Params{{"id", nul}, {"n", "1"}}).error(),
                {400, "Invalid URL: NUL character (%00) in `id`"}},
           Case{http::query<et::ListQuery>("limit=1&search=a%00b").error(),
                {400, "Failed to deserialize query string: NUL character (%00) in `search`"}},
           Case{http::query<et::ListQuery>("se%00arch=1").error(),
                {400, "Failed to deserialize query string: NUL character (%00) in a parameter name"}},
       }) {
    EXPECT_EQ(c.got, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(PathParams, SingleValues) {
  const auto id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // path_param looks a parameter up by name; path_value takes the only one there is, whatever it
  // is called.
  EXPECT_EQ(http::path_param<Uuid>(Params{{"id", id}}, "id").value().to_string(), id);
  EXPECT_EQ(http::path_value<Uuid>(Params{{"id", id}}).value().to_string(), id);

  struct Case {
    Params params;
    Rejection expected;
  };
  // An unreadable value is the client's fault and gives 400. A route without parameters is a
  // mistake in the program, hence the 500. The trailing hyphen opens a sixth, empty group in the
  // UUID, and bytes that are not UTF-8 are refused before the UUID is parsed.
  for (const Case& c : {
           Case{{{"id", "abc"}},
                {400, "Invalid URL: UUID parsing failed: invalid length: expected length 32 for simple format, found 3"}},
           Case{{{"id", "67e55044-10b1-426f-9247-bb680e5fe0c8-"}},
                {400, "Invalid URL: UUID parsing failed: invalid group count: expected 5, found 6"}},
           Case{{{"id", "a\xff"}}, {400, "Invalid URL: Invalid UTF-8 in `id`"}},
           Case{{}, {500, "No paths parameters found for matched route"}},
       }) {
    auto r = http::path_param<Uuid>(c.params, "id");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  // A lone parameter is reported without its position, unlike the cases with several parameters
  // below.
  EXPECT_EQ(http::path_value<std::uint32_t>(Params{{"n", "x"}}).error(),
            (Rejection{400, "Invalid URL: Cannot parse `x` to a `u32`"}));
  EXPECT_EQ(http::path_value<std::int64_t>(Params{{"n", "-42"}}).value(), -42);
  // With two parameters there is no telling which one is meant, so path_value refuses although
  // both would parse.
  EXPECT_EQ(http::path_value<Uuid>(Params{{"a", id}, {"b", id}}).error(),
            (Rejection{500, "Wrong number of path arguments for `Path`. Expected 1 but got 2"}));
}

TEST(PathParams, SeveralValuesByPositionNameAndRecord) {
  const auto id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Types are matched to parameters by position here; the names play no part.
  auto both = http::path_values<Uuid, std::uint32_t>(Params{{"id", id}, {"n", "7"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(std::get<1>(*both), 7u);
  // Positions count from 0, so the second parameter is index 1.
  EXPECT_EQ((http::path_values<Uuid, std::uint32_t>(Params{{"id", id}, {"n", "-7"}}).error()),
            (Rejection{400, "Invalid URL: Cannot parse value at index 1 with value `-7` to a `u32`"}));
  // Both values are bad, and the first one is reported. A UUID error keeps its own wording and has
  // no index.
  EXPECT_EQ((http::path_values<Uuid, std::uint32_t>(Params{{"id", "x"}, {"n", "-7"}}).error().text),
            "Invalid URL: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed "
            "by [0-9a-fA-F-], found `x` at 1");
  // 300 is past 255, the largest u8. Although the parameter is asked for by name, the message
  // gives its position, as the route has more than one.
  EXPECT_EQ(http::path_param<std::uint8_t>(Params{{"id", id}, {"n", "300"}}, "n").error(),
            (Rejection{400, "Invalid URL: Cannot parse value at index 1 with value `300` to a `u8`"}));
  // The value arrives already decoded, so a blank or slash in it is plain text and is left alone.
  EXPECT_EQ(http::path_param<std::string>(Params{{"id", id}, {"name", "a b/c"}}, "name").value(), "a b/c");

  // Here the fields are matched by name, so errors name the field instead of an index.
  auto rec = http::path_record<et::ServerAndUser>(Params{{"id", id}, {"n", "3"}});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->n, 3u);
  EXPECT_EQ(http::path_record<et::ServerAndUser>(Params{{"id", id}, {"n", "three"}}).error(),
            (Rejection{400, "Invalid URL: Cannot parse `n` with value `three` to a `u32`"}));
  EXPECT_EQ(http::path_record<et::ServerAndUser>(Params{{"id", id}}).error(),
            (Rejection{400, "Invalid URL: missing field `n`"}));
}

// ---------------------------------------------------------------------------------------------

TEST(QueryString, ReadsDecodedValuesAndDefaults) {
  // A plus becomes a blank and %2F a slash. The plus of the time offset must therefore be sent as
  // %2B. The unknown key and the empty pair between the two ampersands are ignored.
  auto q = http::query<et::ListQuery>("search=web+01%2Fa&limit=20&severity=critical&unknown=1&&since=2025-03-01T12:00:00%2B02:00");
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->search, "web 01/a");
  EXPECT_EQ(q->limit, 20u);
  EXPECT_EQ(q->severity, et::Severity::critical);
  // Noon at +02:00 is 10:00 in UTC, the form in which times are written back.
  EXPECT_EQ(format_rfc3339(*q->since), "2025-03-01T10:00:00Z");
  EXPECT_TRUE(q->active);
  EXPECT_EQ(q->page, 1u);

  auto empty = http::query<et::ListQuery>("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->limit);
  // A key with nothing after the equals sign is present and empty: search is "" and not nullopt.
  auto blank = http::query<et::ListQuery>("search=&active=false");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->search, "");
  EXPECT_FALSE(blank->active);
}

TEST(QueryString, Rejections) {
  const std::string prefix = "Failed to deserialize query string: ";
  struct Case {
    const char* query;
    const char* reason;
  };
  // Each reason stands without the field's name, except where a field is repeated. 4294967296 is
  // one more than a u32 holds. An empty number is an error even for an optional field, since the
  // key is there. Only the exact words true and false make a bool, and a repeated key is refused
  // rather than letting one value win.
  for (const Case& c : {
           Case{"limit=abc", "invalid digit found in string"},
           Case{"limit=", "cannot parse integer from empty string"},
           Case{"limit=-1", "invalid digit found in string"},
           Case{"limit=4294967296", "number too large to fit in target type"},
           Case{"active=yes", "provided string was not `true` or `false`"},
           Case{"severity=high", "unknown variant `high`, expected one of `info`, `warning`, `critical`"},
           Case{"since=2025-03-01T12:00:00+02:00", "input contains invalid characters"},  // '+' is a blank
           Case{"since=yesterday", "input contains invalid characters"},
           // A bound PostgreSQL would read as another time (or not at all) is refused, not wrapped.
           Case{"since=%2B262143-01-01T00:00:00Z", "input is out of range"},
           Case{"since=-99999-01-01T00:00:00Z", "input is out of range"},
           Case{"since=%2B50000-01-01T00:00:00Z", "input is out of range"},
           Case{"since=-4713-01-01T00:00:00Z", "input is out of range"},
           Case{"since=10000-01-01T00:00:00Z", "input contains invalid characters"},
           Case{"limit=1&limit=2", "duplicate field `limit`"},
       }) {
    auto r = http::query<et::ListQuery>(c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error(), (Rejection{400, prefix + c.reason})) << c.query;
  }
  EXPECT_EQ(http::query<et::RangeQuery>("offset=1").error(), (Rejection{400, prefix + "missing field `range`"}));
  // One below the smallest i32; the smallest itself, -2147483648, is accepted in the next check.
  EXPECT_EQ(http::query<et::RangeQuery>("range=1h&offset=-2147483649").error(),
            (Rejection{400, prefix + "number too small to fit in target type"}));
  EXPECT_EQ(http::query<et::RangeQuery>("range=1h&offset=-2147483648").value().offset, -2147483648);
}

TEST(QueryString, PairDecoding) {
  // Decoding never fails, it only substitutes. An incomplete escape such as %2 stays as written, a
  // key without an equals sign gets an empty value, and an empty key is kept. The byte ff is not
  // UTF-8 and turns into the replacement character U+FFFD. Only the first equals sign splits, so
  // e=1=2 has the value 1=2.
  auto pairs = http::parse_query_pairs("a=1%2&b&=x&c=%e2%82%ac&d=%ff&e=1=2");
  // Must stop the test on failure, because the lines below index into the list.
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1%2"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"", "x"}));
  EXPECT_EQ(pairs[3].second, "\xe2\x82\xac");
  EXPECT_EQ(pairs[4].second, "\xEF\xBF\xBD");
  EXPECT_EQ(pairs[5].second, "1=2");
}

}  // namespace
