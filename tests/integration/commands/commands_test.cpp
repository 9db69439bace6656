// The command queue over HTTP on a real database: signatures checked the agent's way, the poll's
// order and expiry, acknowledgement and status reports with their refusals, races that only one
// request may win, the pending limit, the audit trail with its actors, access by membership, and
// bulk creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "commands/signing.hpp"
#include "core/json.hpp"
#include "support/agent_signature.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace commands_commands_test {

namespace bj = boost::json;

// The ids are fixed texts, so the same constant can be spliced into SQL, into JSON bodies and
// URLs, and into the expected answers.
constexpr const char* kOrgA = "0a000000-0000-4000-8000-0000000000aa";
constexpr const char* kOrgB = "0b000000-0000-4000-8000-0000000000bb";
constexpr const char* kGroup = "9a000000-0000-4000-8000-0000000000aa";
// s1: organisation A in the group, tagged "web"; s2: A, no group, tagged "web"; s3: organisation B.
constexpr const char* kS1 = "5a000000-0000-4000-8000-000000000001";
// s2 lies outside the group, so a user scoped to the group reaches s1 but not s2, though both
// belong to organisation A.
constexpr const char* kS2 = "5a000000-0000-4000-8000-000000000002";
constexpr const char* kS3 = "5b000000-0000-4000-8000-000000000003";

// Goes into the configuration as the administrative key. It travels in the same X-API-Key header
// that agents use for their own keys, but on the admin routes.
constexpr const char* kLegacyKey = "legacy-admin-key";

// Quotes without escaping, so the text must hold no single quote. The ids, names and roles passed
// here hold none.
std::string q(const std::string& s) { return "'" + s + "'"; }

// A running server on a database seeded with two organisations and three servers, with helpers to
// call it as a user or as an agent. The constructor inserts rows under fixed ids, so it needs a
// database that does not hold them yet; a test builds its own Queue before anything else touches
// the API.
class Queue {
 public:
  explicit Queue(std::int32_t max_pending = 10) {
    auto cfg = test_config();
    cfg.remote_actions.max_pending_per_server = max_pending;
    // Differs from the 60 minutes that a single creation gets by default. The bulk test expects 45
    // * 60 = 2700 seconds, which shows that bulk creation takes its lifetime from this setting,
    // while a single creation is expected to give 3600.
    cfg.remote_actions.default_expiration_minutes = 45;
    cfg.server.admin_api_key = kLegacyKey;
    server = TestServer::start(std::move(cfg));
    url = server->database_url();
    SqlSession db(url);
    // One string carries several statements, with referenced rows ahead of the rows that name
    // them: organisations, group, servers, tag, then the tag's links. The keys key-1, key-2 and
    // key-3 belong to s1, s2 and s3 in that order, which is what the agent() calls rely on.
    auto error = db.try_exec(std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'a'), ('" +
                             kOrgB + "', 'b');"
                             "INSERT INTO server_groups (id, name, color, organization_id) VALUES ('" + kGroup +
                             "', 'g', '#000', '" + kOrgA + "');"
                             "INSERT INTO servers (id, hostname, api_key, organization_id, group_id) VALUES "
                             "('" + kS1 + "', 'host-1', 'key-1', '" + kOrgA + "', '" + kGroup + "'), "
                             "('" + kS2 + "', 'host-2', 'key-2', '" + kOrgA + "', NULL), "
                             "('" + kS3 + "', 'host-3', 'key-3', '" + kOrgB + "', NULL);"
                             "INSERT INTO tags (id, name, color, organization_id) VALUES "
                             "('7a000000-0000-4000-8000-0000000000aa', 'web', '#111', '" + kOrgA + "');"
                             "INSERT INTO server_tags (server_id, tag_id) SELECT id, "
                             "'7a000000-0000-4000-8000-0000000000aa' FROM servers WHERE id IN ('" + kS1 + "', '" +
                             kS2 + "')");
    // Throwing here stops the test at its setup; going on with missing rows would make later
    // checks fail for unrelated reasons.
    if (!error.empty()) throw std::runtime_error(error);
    admin = server->admin_token();
  }

  // A user with one membership (role, optionally scoped to the group) per organisation given.
  std::string user(const std::string& name, const std::vector<std::pair<const char*, const char*>>& roles,
                   bool group_scope = false) {
    // The password hash is a mere filler, since the token comes from token_for() and not from a
    // login with a password. RETURNING hands back the generated id for the memberships below.
    auto id = column("INSERT INTO users (id, username, password_hash) VALUES (gen_random_uuid(), " + q(name) +
                     ", 'x') RETURNING id");
    for (const auto& [org, role] : roles) {
      auto m = column("INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES "
                      "(gen_random_uuid(), " + q(id) + ", " + q(org) + ", " + q(role) + ") RETURNING id");
      // The scope is attached to each membership in the list and names organisation A's group, so
      // group_scope is meant for users of that organisation.
      if (group_scope)
        sql(url, "INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) VALUES "
                 "(gen_random_uuid(), " + q(m) + ", 'server_group', " + q(kGroup) + ")");
    }
    return server->token_for(name);
  }

  HttpReply as(const std::string& token, const std::string& method, const std::string& target,
               const std::string& body = {}) {
    // A call as a user: the token goes into the Authorization header, and a JSON content type is
    // added when there is a body.
    HttpCall c{method, target, {{"Authorization", "Bearer " + token}}, body};
    if (!body.empty()) c.headers.emplace_back("Content-Type", "application/json");
    return http_request(server->port(), c);
  }
  HttpReply agent(const std::string& key, const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    // No content type is sent even with a body, so the agent routes are exercised with bodies that
    // do not declare themselves as JSON.
    HttpCall c{method, target, {{"X-API-Key", key}}, body};
    return http_request(server->port(), c);
  }

  // Creates a command as `token`; returns its id, failing the test on any other answer.
  std::string create(const char* server_id, const std::string& rest, const std::string& token = {}) {
    // `rest` is the tail of the JSON object without braces, such as
    // "command_type":"restart","payload":{}, and is pasted in unchanged. Tests can therefore
    // choose the exact spelling of a number or an escape. An empty token means the administrator.
    auto r = as(token.empty() ? admin : token, "POST", "/api/v1/admin/commands",
                std::string(R"({"server_id":")") + server_id + "\"," + rest + "}");
    // EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
    // value. After a failure the caller goes on with an empty id.
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return std::string(bj::parse(r.body).at("command").at("id").as_string());
  }

  // The first value of the result as text, with NULL spelled out as a word. Tests fold what they
  // want to know into one column, and booleans arrive as PostgreSQL prints them, "t" for true.
  std::string column(const std::string& statement) { return sql(url, statement).at(0).value_or("NULL"); }
  std::string status_of(const std::string& id) { return column("SELECT status FROM commands WHERE id = " + q(id)); }

  // The members are public because tests use the url to change rows behind the running server, for
  // instance to age a command, and then look at what the next request makes of them.
  std::unique_ptr<TestServer> server;
  std::string url;
  std::string admin;
};

// Keeps the order of the reply, so comparing the result with a list checks the sorting too. A
// refusal in plain text is not JSON and makes the parse throw, which ends the test.
std::vector<std::string> ids_of(const HttpReply& r) {
  std::vector<std::string> out;
  // The parsed document needs a name: a range-for over a part of a temporary would walk an array
  // that is already destroyed.
  const auto doc = bj::parse(r.body);
  for (const auto& c : doc.at("commands").as_array()) out.emplace_back(c.at("id").as_string());
  return out;
}

// The pointer leads into `poll`, so the document must outlive it. It is null when the id was not
// delivered, and callers assert on that before they use it.
const bj::value* find_item(const bj::value& poll, const std::string& id) {
  for (const auto& c : poll.at("commands").as_array())
    if (c.at("id").as_string() == id) return &c;
  return nullptr;
}

// ---- signatures -----------------------------------------------------------------------------------

TEST(CommandSignatures, AgentsVerifyPolledCommandsWithTheirOwnKey) {
  // Commands are created through the admin API, fetched by one poll, and their signatures
  // recomputed from what the poll delivered, with the agent's key as the secret.
  Queue w;
  // The payload as sent, and its signing text as an agent rebuilds it from what the poll delivers:
  // the payload in the form the database keeps (whole numbers such as 1e16 and 1e2 become integers
  // there, however they were written).
  struct Case {
    // Pasted raw into the request, so the spelling of numbers and escapes reaches the server as
    // written here.
    const char* payload;
    // Object keys are sorted at every depth while arrays keep their order, so {"b":1,"a":"x"}
    // signs as {"a":"x","b":1}. Numbers take one spelling: 0.000001 becomes 1e-6 and 2.5e100
    // becomes 2.5e+100. In the second case a line break stands as a raw character, which JSON does
    // not allow inside a string, so that case gives its delivered value separately.
    const char* signing_text;
    const char* delivered = nullptr;  // the JSON value the poll carries, when the signing text is not JSON
  } cases[] = {
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"({"s":"say \"hi\" \\ bye\nnext","u":"é☃😀"})", "{\"s\":\"say \\\"hi\\\" \\\\ bye\nnext\",\"u\":\"é☃😀\"}",
       R"({"s":"say \"hi\" \\ bye\nnext","u":"é☃😀"})"},
      {R"({"n":[1e16,10000000000000000.0,1e2,0.000001,-7,1.5,18446744073709551615,2.5e100,-0.25]})",
       R"({"n":[10000000000000000,10000000000000000,100,1e-6,-7,1.5,18446744073709551615,2.5e+100,-0.25]})"},
      {R"({"outer":{"z":[{"b":2,"a":1}],"a":{},"aa":[]}})", R"({"outer":{"a":{},"aa":[],"z":[{"a":1,"b":2}]}})"},
      {R"([1,"two",[3,{"k":null}]])", R"([1,"two",[3,{"k":null}]])"},
      {R"("just: text")", R"("just: text")"},
      {"null", "null"},
  };
  // ids[i] belongs to cases[i]; the loop below relies on that pairing. The seven commands stay
  // under the default limit of ten pending ones, so a single poll can deliver them together.
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(w.create(kS1, std::string(R"("command_type":"configure_nginx","payload":)") + c.payload));
  auto poll = w.agent("key-1", "GET", "/api/v1/commands");
  ASSERT_EQ(poll.status, 200) << poll.body;
  auto doc = bj::parse(poll.body);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto* item = find_item(doc, ids[i]);
    // Fatal, because the item is dereferenced right below.
    ASSERT_NE(item, nullptr) << cases[i].payload;
    // What arrives is the value the signing text describes, and the signature verifies over it.
    EXPECT_EQ(item->at("payload"), bj::parse(cases[i].delivered ? cases[i].delivered : cases[i].signing_text))
        << cases[i].payload;
    // Both times go in as the very text the poll delivered. A time formatted differently from the
    // one that was signed would break the match even if it meant the same instant.
    auto expected = agent_signature("key-1", ids[i], kS1, "configure_nginx", cases[i].signing_text,
                                    std::string(item->at("issued_at").as_string()),
                                    std::string(item->at("expires_at").as_string()));
    EXPECT_EQ(item->at("signature").as_string(), expected) << cases[i].payload;
    // The row holds the same signature as the delivery, so the stored value and the delivered one
    // cannot drift apart unnoticed.
    EXPECT_EQ(w.column("SELECT signature FROM commands WHERE id = " + q(ids[i])), expected);
  }
  // Another server's key does not verify it; that server's own command verifies with its key.
  const auto* first = find_item(doc, ids[0]);
  // Every input except the key equals that of the first case, so a difference can only come from
  // the key.
  EXPECT_NE(agent_signature("key-2", ids[0], kS1, "configure_nginx", cases[0].signing_text,
                            std::string(first->at("issued_at").as_string()),
                            std::string(first->at("expires_at").as_string())),
            first->at("signature").as_string());
  // The payload is that of the first case, but server, key and command type differ, so the two
  // signatures must differ as well.
  auto other = w.create(kS2, R"("command_type":"restart","payload":{"b":1,"a":"x"})");
  auto poll2 = bj::parse(w.agent("key-2", "GET", "/api/v1/commands").body);
  const auto* item = find_item(poll2, other);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->at("signature").as_string(),
            agent_signature("key-2", other, kS2, "restart", R"({"a":"x","b":1})",
                            std::string(item->at("issued_at").as_string()),
                            std::string(item->at("expires_at").as_string())));
  EXPECT_NE(item->at("signature"), first->at("signature"));
}

// A payload's numbers come back as the doubles that were sent, from the creation's answer and from
// the poll alike, and the poll's signature verifies over them. The replies are read with a correctly
// rounding reader, as an agent's is.
TEST(CommandSignatures, PayloadDoublesAreStoredExactly) {
  // Sends about three thousand doubles in one payload and compares them bit for value in both
  // replies, then checks the signature over the same numbers.
  Queue w;
  // Starts with two ordinary fractions, the largest finite double with both signs, the smallest
  // subnormal, a whole number written as a double, and 0.1, which has no exact binary form.
  std::vector<double> sent = {15.749409514016243, 55.977238608049596, 1.7976931348623157e308,
                              -1.7976931348623157e308, 5e-324, 1e16, 0.1};
  // The seed is fixed, so a run with the same standard library draws the same values again and a
  // failure can be repeated.
  std::mt19937_64 gen(2026);
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uniform_real_distribution<double> uniform(-1000.0, 1000.0);
  // The parity of the size picks the source. Seven fixed values make the first draw a uniform one,
  // which brings the size to eight; the next is then made from random bits, and so on in turn.
  while (sent.size() < 3000) {
    if (sent.size() % 2) {
      sent.push_back(uniform(gen));
      continue;
    }
    // Random bits read as a double reach exponents that a uniform range would hardly touch. memcpy
    // reinterprets the bits without breaking the aliasing rules.
    const std::uint64_t b = bits(gen);
    double d;
    std::memcpy(&d, &b, sizeof d);
    // Infinities and NaN have no form in JSON and are dropped. The size then stays even, so the
    // loop simply draws bits again.
    if (std::isfinite(d)) sent.push_back(d);
  }
  std::string payload = R"({"n":[)";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
    // 32 are enough.
    char buf[32];
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double, so a later difference cannot stem from this step. It writes no terminating NUL,
    // hence the append by range below.
    const auto end = std::to_chars(buf, buf + sizeof buf, sent[i]).ptr;
    if (i) payload += ',';
    payload.append(buf, end);
  }
  payload += "]}";
  // Calls the route directly and not through create(), because the payload in the creation's
  // answer is needed too and create() returns just the id.
  auto made = w.as(w.admin, "POST", "/api/v1/admin/commands",
                   std::string(R"({"server_id":")") + kS1 + R"(","command_type":"configure_nginx","payload":)" +
                       payload + "}");
  // The body holds thousands of numbers, so a failure prints its first 300 characters.
  ASSERT_EQ(made.status, 200) << made.body.substr(0, 300);
  auto poll = w.agent("key-1", "GET", "/api/v1/commands");
  ASSERT_EQ(poll.status, 200) << poll.body.substr(0, 300);

  // The other tests use bj::parse, whose default number parsing trades the last digit for speed.
  // Here that could report a difference the server did not cause.
  auto created = json::read<bj::value>(made.body);
  auto polled = json::read<bj::value>(poll.body);
  ASSERT_TRUE(created && polled);
  // The database started without commands, so the one just created is the first and sole item of
  // the poll.
  const auto& item = polled->at("commands").at(0);
  const bj::value& created_payload = created->at("command").at("payload");
  for (const bj::value* answer : {&created_payload, &item.at("payload")}) {
    const auto& numbers = answer->at("n").as_array();
    ASSERT_EQ(numbers.size(), sent.size());
    std::size_t altered = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // to_number accepts integers as well as doubles. That matters because a whole number such as
      // 1e16 may come back in integer form, on which as_double would throw.
      if (numbers[i].to_number<double>() != sent[i]) {
        // Prints the first five differences and counts the rest, so a broad failure does not flood
        // the output.
        if (altered++ < 5) ADD_FAILURE() << sent[i] << " came back as " << bj::serialize(numbers[i]);
      }
    }
    EXPECT_EQ(altered, 0u);
  }
  // The signing text is built here by the server's own canonical_payload_text from the payload as
  // polled, since no text for this many numbers is written out. The expected texts of the test
  // above pin that form independently.
  EXPECT_EQ(item.at("signature").as_string(),
            agent_signature("key-1", std::string(item.at("id").as_string()), kS1, "configure_nginx",
                            commands::canonical_payload_text(item.at("payload")),
                            std::string(item.at("issued_at").as_string()),
                            std::string(item.at("expires_at").as_string())));
}

// Text PostgreSQL cannot hold is refused before anything is stored; an agent's status report keeps
// its outcome with the NUL left out.
TEST(CommandAdmin, NulTextIsRefusedAndAnAgentsReportDropsIt) {
  Queue w;
  // Ends exactly where the payload value begins, so its length gives the offset for the columns in
  // the expected messages.
  const std::string prefix = std::string(R"({"server_id":")") + kS1 + R"(","command_type":"restart","payload":)";
  struct Case {
    std::string body;
    std::string text;
  };
  for (const Case& c : {
           Case{prefix + R"({"path":"/tmp/a\u0000b"}})",
                "Invalid text in the JSON body: payload.path: NUL character (\\u0000) in a string at line 1 column " +
                    std::to_string(prefix.size() + 21)},
           Case{prefix + R"({"k\u0000":1}})",
                "Invalid text in the JSON body: payload: NUL character (\\u0000) in a key at line 1 column " +
                    std::to_string(prefix.size() + 9)},
       }) {
    auto r = w.as(w.admin, "POST", "/api/v1/admin/commands", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // The bulk route gives the same kind of refusal, with the path of the nested field. The position
  // at the end of the message is not compared here.
  auto bulk = w.as(w.admin, "POST", "/api/v1/admin/commands/bulk",
                   R"({"command_type":"restart","target":{"type":"tag","tag":"we\u0000b"}})");
  EXPECT_EQ(bulk.status, 400) << bulk.body;
  EXPECT_TRUE(bulk.body.starts_with("Invalid text in the JSON body: target.tag: NUL character")) << bulk.body;
  // Has to run before the creation below: it shows that none of the three refused requests left a
  // row.
  EXPECT_EQ(w.column("SELECT count(*) FROM commands"), "0");

  auto id = w.create(kS1, R"("command_type":"restart","payload":{})");
  // The opposite rule to the admin routes: the outcome of a command that already ran is worth
  // keeping, so the NUL is taken out of the message and the report goes through.
  auto report = w.agent("key-1", "POST", "/api/v1/commands/" + id + "/status",
                        R"({"status":"completed","message":"ok\u0000 done"})");
  ASSERT_EQ(report.status, 200) << report.body;
  // Joining with || gives NULL if either side is NULL, so a missing message would show up here as
  // well.
  EXPECT_EQ(w.column("SELECT status || '|' || result_message FROM commands WHERE id = " + q(id)), "completed|ok done");
}

// ---- the poll -------------------------------------------------------------------------------------

TEST(CommandPoll, DeliversByPriorityThenAgeAndExpiresEveryServersOverdueCommands) {
  Queue w;
  auto low = w.create(kS1, R"("command_type":"restart","payload":{},"priority":1)");
  auto high = w.create(kS1, R"("command_type":"restart","payload":{},"priority":10)");
  auto mid_new = w.create(kS1, R"("command_type":"restart","payload":{},"priority":5)");
  auto mid_old = w.create(kS1, R"("command_type":"restart","payload":{},"priority":5)");
  // The row is made older than mid_new although it was created after it, so creation order alone
  // cannot produce the expected result. A whole minute is well clear of issued_at having no
  // fraction, by which two creations in the same second could tie.
  sql(w.url, "UPDATE commands SET issued_at = issued_at - interval '1 minute' WHERE id = " + q(mid_old));
  // Has the highest priority of the set, so it would come first if acknowledged commands were
  // still delivered.
  auto acked = w.create(kS1, R"("command_type":"restart","payload":{},"priority":99)");
  ASSERT_EQ(w.agent("key-1", "POST", "/api/v1/commands/" + acked + "/ack").status, 200);
  // Another server's overdue commands; s1's poll expires them too.
  auto past = w.create(kS2, R"("command_type":"restart","payload":{},"expiration_minutes":-5)");
  // A lifetime of 0 makes expires_at equal to issued_at, and the sweep must count that as overdue
  // already.
  auto now = w.create(kS2, R"("command_type":"restart","payload":{},"expiration_minutes":0)");
  // Takes the default lifetime and shows that the sweep leaves commands alone whose time has not
  // come, even on the server whose other commands it expires.
  auto later = w.create(kS2, R"("command_type":"restart","payload":{})");

  auto poll = w.agent("key-1", "GET", "/api/v1/commands");
  ASSERT_EQ(poll.status, 200) << poll.body;
  EXPECT_EQ(poll.header("content-type"), "application/json");
  // Priorities 10, 5, 5, 1; within the tie the older issued_at goes first.
  EXPECT_EQ(ids_of(poll), (std::vector<std::string>{high, mid_old, mid_new, low}));
  EXPECT_EQ(w.status_of(past), "expired");
  EXPECT_EQ(w.status_of(now), "expired");
  EXPECT_EQ(w.status_of(later), "pending");
  // Expiry by the sweep changes the status without an audit entry, so the creation stays the sole
  // record for these two.
  EXPECT_EQ(w.column("SELECT count(*) FROM command_audit_log WHERE action <> 'created' AND command_id IN (" + q(past) + ", " +
                         q(now) + ")"),
            "0");
  // Delivery changes nothing: the commands stay pending and come again.
  EXPECT_EQ(w.status_of(high), "pending");
  // A second poll returns the same four, so an agent that lost the first answer misses nothing.
  EXPECT_EQ(ids_of(w.agent("key-1", "GET", "/api/v1/commands")).size(), 4u);
  // The agent item holds exactly its keys, in order.
  auto item = bj::parse(poll.body).at("commands").at(0).as_object();
  // Boost.JSON objects iterate in the order in which their keys were parsed, so comparing the list
  // checks the order on the wire and also that nothing such as the status or the creator slips in.
  std::vector<std::string> keys;
  for (const auto& kv : item) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "server_id", "command_type", "payload", "priority", "issued_at",
                                            "expires_at", "signature"}));

  // A server without commands gets an empty list and not an error.
  auto empty = w.agent("key-3", "GET", "/api/v1/commands");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"commands":[]})");
}

TEST(CommandPoll, AgentKeysAreCheckedOnEveryRoute) {
  Queue w;
  // Created first because its id is part of several targets below.
  auto id = w.create(kS1, R"("command_type":"restart","payload":{})");
  struct Case {
    // Headers are given per case, since a missing key, an invalid one and a differently cased
    // header name are what is being told apart.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method, target, body;
    int status;
    // The beginning of the expected body; an empty text leaves the body unchecked.
    std::string text;
  } cases[] = {
      {{}, "GET", "/api/v1/commands", "", 401, "Missing API key"},
      {{{"X-API-Key", "nope"}}, "GET", "/api/v1/commands", "", 401, "Invalid API key"},
      {{{"x-api-key", "key-1"}}, "GET", "/api/v1/commands", "", 200, ""},
      {{}, "POST", "/api/v1/commands/" + id + "/ack", "", 401, "Missing API key"},
      {{{"X-API-Key", "nope"}}, "POST", "/api/v1/commands/" + id + "/ack", "", 401, "Invalid API key"},
      {{{"X-API-Key", "key-1"}}, "POST", "/api/v1/commands/not-a-uuid/ack", "", 400, "Invalid URL"},
      {{}, "POST", "/api/v1/commands/" + id + "/status", R"({"status":"failed"})", 401, "Missing API key"},
      // A key with a byte outside tab and visible ASCII is no key.
      {{{"X-API-Key", "k\xc3\xa9y-1"}}, "GET", "/api/v1/commands", "", 401, "Missing API key"},
      // The path is checked before the key, and both before the body.
      {{}, "POST", "/api/v1/commands/not-a-uuid/status", R"({"status":"failed"})", 400, "Invalid URL"},
      // The body is read before the key is looked up.
      {{{"X-API-Key", "nope"}}, "POST", "/api/v1/commands/" + id + "/status", "{", 400, "Invalid JSON: "},
      {{{"X-API-Key", "nope"}}, "POST", "/api/v1/commands/" + id + "/status", R"({"status":"failed"})", 401,
       "Invalid API key"},
  };
  for (const auto& c : cases) {
    // Sent directly, because agent() would add a key header to every call.
    auto r = http_request(w.server->port(), HttpCall{c.method, c.target, c.headers, c.body});
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.text.empty()) {
      // rfind with position 0 looks for a match at the very start and nowhere else, which makes it
      // a prefix test.
      EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << c.target << " " << r.body;
    }
  }
  // Neither the refused calls nor the one successful poll moved the command.
  EXPECT_EQ(w.status_of(id), "pending");
}

// ---- acknowledgement and status reports -----------------------------------------------------------

TEST(CommandAgent, AcknowledgementMovesOnlyAPendingCommandOfItsOwnServer) {
  Queue w;
  auto id = w.create(kS1, R"("command_type":"restart","payload":{})");
  // key-2 is a valid key, so the call gets past authentication and is refused for the command's
  // owner: 403, where an unknown key would give 401.
  auto wrong = w.agent("key-2", "POST", "/api/v1/commands/" + id + "/ack");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "Command does not belong to this server");
  EXPECT_EQ(w.status_of(id), "pending");
  // A well-formed id that names no command gives 404; a malformed one gives 400, as the route test
  // above shows.
  auto unknown = w.agent("key-1", "POST", "/api/v1/commands/5f000000-0000-4000-8000-0000000000ff/ack");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Command not found");

  auto ack = w.agent("key-1", "POST", "/api/v1/commands/" + id + "/ack");
  ASSERT_EQ(ack.status, 200) << ack.body;
  auto answer = bj::parse(ack.body);
  EXPECT_EQ(answer.at("status"), "acknowledged");
  EXPECT_TRUE(answer.at("acknowledged_at").is_string());
  EXPECT_TRUE(answer.at("completed_at").is_null());
  // The refusal names the status found, so an agent repeating a lost acknowledgement can tell that
  // the first one arrived.
  auto again = w.agent("key-1", "POST", "/api/v1/commands/" + id + "/ack");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "Cannot acknowledge command with status: acknowledged");

  // A pending command past its expiry that no poll has swept is still acknowledged.
  auto overdue = w.create(kS1, R"("command_type":"restart","payload":{},"expiration_minutes":-1)");
  // There must be no poll between creation and acknowledgement, as it would expire the command.
  // The acknowledgement goes by the stored status and not by expires_at.
  EXPECT_EQ(w.agent("key-1", "POST", "/api/v1/commands/" + overdue + "/ack").status, 200);
}

TEST(CommandAgent, StatusReportsWriteStatusTimesAndMessageButNeverLeaveAFinalState) {
  Queue w;
  auto id = w.create(kS1, R"("command_type":"update","payload":{"version":"1.2"})");
  // Reports as s1's agent, so the commands passed in must belong to s1.
  auto report = [&](const std::string& command, const std::string& body) {
    return w.agent("key-1", "POST", "/api/v1/commands/" + command + "/status", body);
  };
  // A report may take a pending command straight to acknowledged, without a call to the ack route.
  ASSERT_EQ(report(id, R"({"status":"acknowledged","message":"got it"})").status, 200);
  // The body may also be an array, read by position as status and message. A null message counts
  // as none.
  auto executing = report(id, R"(["executing",null])");
  ASSERT_EQ(executing.status, 200) << executing.body;
  EXPECT_EQ(bj::parse(executing.body).at("result_message"), "got it");  // no message keeps the stored one
  auto done = report(id, R"({"status":"completed","message":"done","extra":1})");
  // The unknown member "extra" is ignored and does not cause a refusal.
  ASSERT_EQ(done.status, 200) << done.body;
  auto answer = bj::parse(done.body);
  EXPECT_EQ(answer.at("status"), "completed");
  EXPECT_EQ(answer.at("result_message"), "done");
  EXPECT_TRUE(answer.at("completed_at").is_string());
  // Both times are set by now although the ack route was not used, so the reports alone fill them.
  EXPECT_TRUE(answer.at("acknowledged_at").is_string());

  // Completed, failed, cancelled and expired are final.
  auto late = report(id, R"({"status":"failed","message":"late"})");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "Cannot update command with status: completed");
  // The refused report left no trace: neither its status nor its message "late" replaced what was
  // stored.
  EXPECT_EQ(w.column("SELECT status || '|' || result_message FROM commands WHERE id = " + q(id)), "completed|done");
  auto cancelled = w.create(kS1, R"("command_type":"restart","payload":{})");
  ASSERT_EQ(w.as(w.admin, "DELETE", "/api/v1/admin/commands/" + cancelled).status, 200);
  auto revived = report(cancelled, R"({"status":"completed"})");
  EXPECT_EQ(revived.status, 409);
  EXPECT_EQ(revived.body, "Cannot update command with status: cancelled");
  // The refused report must not have set the completion time either; "t" is how PostgreSQL prints
  // true.
  EXPECT_EQ(w.column("SELECT completed_at IS NULL FROM commands WHERE id = " + q(cancelled)), "t");
  // Completed and cancelled were reached by requests above. These two are written straight into
  // the row, so the refusal is tested apart from the way that leads there.
  for (const char* final_status : {"failed", "expired"}) {
    auto ended = w.create(kS1, R"("command_type":"restart","payload":{})");
    sql(w.url, std::string("UPDATE commands SET status = '") + final_status + "' WHERE id = " + q(ended));
    auto refused = report(ended, R"({"status":"executing"})");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, std::string("Cannot update command with status: ") + final_status);
    EXPECT_EQ(w.status_of(ended), final_status);
  }

  // A command reported back to pending is delivered again.
  auto again = w.create(kS1, R"("command_type":"restart","payload":{})");
  ASSERT_EQ(w.agent("key-1", "POST", "/api/v1/commands/" + again + "/ack").status, 200);
  // Acknowledged commands are left out of the poll, so the list is empty until the report below
  // puts the command back to pending. The earlier commands of this test are in final states and do
  // not show up.
  EXPECT_TRUE(ids_of(w.agent("key-1", "GET", "/api/v1/commands")).empty());
  ASSERT_EQ(report(again, R"({"status":"pending"})").status, 200);
  EXPECT_EQ(ids_of(w.agent("key-1", "GET", "/api/v1/commands")), std::vector<std::string>{again});

  // The expected text is a prefix, since the parser's message goes on with details that are not
  // compared.
  struct Bad {
    std::string body;
    std::string start;
  } bad[] = {
      {R"({"message":"x"})", "Invalid JSON: missing field `status`"},
      {R"({"status":"Done"})", "Invalid JSON: status: unknown variant `Done`"},
      // A status is one of its texts exactly: a NUL is not dropped from it as from the message.
      {R"({"status":"exec\u0000uting"})", "Invalid JSON: status: unknown variant `exec"},
      {R"({"status":{"exec\u0000uting":null}})", "Invalid JSON: status.exec"},
      {R"(["exec\u0000uting","m"])", "Invalid JSON: [0]: unknown variant `exec"},
      {R"({"status":"failed","status":"completed"})", "Invalid JSON: duplicate field `status`"},
      {std::string(65'537, ' '), "Invalid body: "},
  };
  for (const auto& b : bad) {
    auto r = report(again, b.body);
    EXPECT_EQ(r.status, 400) << b.start;
    EXPECT_EQ(r.body.rfind(b.start, 0), 0u) << r.body;
  }
  // Seven refused bodies later the command is still where the last accepted report put it.
  EXPECT_EQ(w.status_of(again), "pending");
  // The limit itself is accepted.
  std::string largest = R"({"status":"executing"})";
  // Padded with spaces to exactly 65,536 bytes, one fewer than the refused body above. White space
  // after the object is valid JSON, so only the length is at stake.
  largest.resize(65'536, ' ');
  EXPECT_EQ(report(again, largest).status, 200);
}

// ---- races --------------------------------------------------------------------------------------

// Runs `n` calls at once and counts the answers by status.
template <class F>
std::map<int, int> at_once(int n, F call) {
  // Each thread waits for a common start, makes one call and stores its status in its own slot.
  // `call` runs on several threads at a time, so it must not change shared state without
  // protection, and it must not throw: an exception leaving a thread ends the process.
  std::vector<std::thread> threads;
  // Sized up front so that the vector does not move while threads write. Each thread has an
  // element of its own, so no lock is needed.
  std::vector<int> statuses(static_cast<std::size_t>(n));
  std::atomic<bool> go{false};
  for (int i = 0; i < n; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      statuses[static_cast<std::size_t>(i)] = call(i).status;
    });
  }
  // Released once the last thread exists, so the early ones do not finish before the late ones
  // start.
  go = true;
  // Joining comes before the count: it makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  std::map<int, int> out;
  for (int s : statuses) ++out[s];
  return out;
}

TEST(CommandRaces, ConcurrentAcknowledgementsAndCancelsHaveOneWinner) {
  Queue w;
  auto acked = w.create(kS1, R"("command_type":"restart","payload":{})");
  // One of eight wins and seven are told the command is no longer pending. That holds only if
  // testing the status and changing it is a single step; with a read followed by a write, several
  // calls could see pending.
  auto acks = at_once(8, [&](int) { return w.agent("key-1", "POST", "/api/v1/commands/" + acked + "/ack"); });
  EXPECT_EQ(acks, (std::map<int, int>{{200, 1}, {409, 7}}));

  auto contested = w.create(kS1, R"("command_type":"restart","payload":{})");
  // Odd numbers acknowledge and even ones cancel, four of each. Either kind may win, so the checks
  // count winners without asking which it was.
  auto mixed = at_once(8, [&](int i) {
    return i % 2 ? w.agent("key-1", "POST", "/api/v1/commands/" + contested + "/ack")
                 : w.as(w.admin, "DELETE", "/api/v1/admin/commands/" + contested);
  });
  EXPECT_EQ(mixed[200], 1);
  EXPECT_EQ(mixed[409], 7);
  // The losers must not write to the trail: besides the creation there is one entry, the winner's.
  EXPECT_EQ(w.column("SELECT count(*) FROM command_audit_log WHERE command_id = " + q(contested) +
                     " AND action <> 'created'"),
            "1");
}

TEST(CommandRaces, ConcurrentCreationsCannotPassThePendingLimit) {
  // With a limit of 3, twelve creations at once must end in 3 accepted and 9 refused. Counting the
  // pending commands and inserting have to exclude each other per server, or several requests
  // could count 2 and all insert.
  Queue w(3);
  auto body = std::string(R"({"server_id":")") + kS1 + R"(","command_type":"restart","payload":{}})";
  auto created = at_once(12, [&](int) { return w.as(w.admin, "POST", "/api/v1/admin/commands", body); });
  EXPECT_EQ(created, (std::map<int, int>{{200, 3}, {429, 9}}));
  // Checks the rows as well as the answers, so a refused request that still stored its command
  // would be noticed.
  EXPECT_EQ(w.column("SELECT count(*) FROM commands WHERE server_id = " + q(kS1)), "3");
  auto refused = w.as(w.admin, "POST", "/api/v1/admin/commands", body);
  EXPECT_EQ(refused.body, "Too many pending commands (max: 3)");
}

TEST(CommandRaces, ALimitOfZeroRefusesEveryCreationAndANegativeOneNone) {
  const auto body = std::string(R"({"server_id":")") + kS1 + R"(","command_type":"restart","payload":{}})";
  // With a limit of 0 the limit is reached before the first command exists.
  Queue closed(0);
  auto refused = closed.as(closed.admin, "POST", "/api/v1/admin/commands", body);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many pending commands (max: 0)");
  // A bulk request over the limit is not refused as a whole with 429; the server is counted as
  // skipped in an ordinary answer.
  auto bulk = closed.as(closed.admin, "POST", "/api/v1/admin/commands/bulk",
                        std::string(R"({"command_type":"restart","target":{"type":"servers","ids":[")") + kS1 + "\"]}}");
  EXPECT_EQ(bj::parse(bulk.body).at("skipped"), 1) << bulk.body;
  // Twelve creations go past the ten that Queue allows by default, so their success shows that a
  // negative limit means none.
  Queue open(-1);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(open.as(open.admin, "POST", "/api/v1/admin/commands", body).status, 200);
}

// ---- creation, reading and cancelling -------------------------------------------------------------

TEST(CommandAdmin, CreationStoresTheDefaultsAndTheCaller) {
  Queue w;
  auto erin = w.user("erin", {{kOrgA, "editor"}});
  // The payload must be present but may be null, and the unknown member "x" is ignored. Leaving
  // the payload out is refused further down.
  auto r = w.as(erin, "POST", "/api/v1/admin/commands",
                std::string(R"({"server_id":")") + kS1 + R"(","command_type":"health_check","payload":null,"x":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto c = bj::parse(r.body).at("command");
  // The default priority of a single creation is 0, whereas bulk creation uses 5.
  EXPECT_EQ(c.at("priority"), 0);
  EXPECT_TRUE(c.at("payload").is_null());
  EXPECT_EQ(c.at("status"), "pending");
  EXPECT_EQ(c.at("created_by"), "erin");
  EXPECT_TRUE(c.at("acknowledged_at").is_null());
  std::string issued(c.at("issued_at").as_string());
  // 19 characters of date and time plus the 6 of "+00:00" make 25; a fraction would make it
  // longer.
  EXPECT_EQ(issued.size(), 25u) << issued;  // no fraction
  EXPECT_EQ(issued.substr(19), "+00:00");
  auto id = std::string(c.at("id").as_string());
  // One hour, although the configuration in Queue says 45 minutes: that setting does not apply to
  // a single creation.
  EXPECT_EQ(w.column("SELECT extract(epoch FROM expires_at - issued_at)::int FROM commands WHERE id = " + q(id)), "3600");
  // extract(microseconds) includes the full seconds, so the remainder by one million is the
  // fraction alone. It must be zero in the row, as the signed text of the time carries none.
  EXPECT_EQ(w.column("SELECT extract(microseconds FROM issued_at)::bigint % 1000000 FROM commands WHERE id = " + q(id)),
            "0");
  // Every 32-bit lifetime gives a time the database stores, back to before year 1.
  for (const char* minutes : {"2147483647", "-2147483648", "0"}) {
    // The lower end, -2147483648 minutes, lies about 4,083 years back. The text of the number is
    // used both in the request and as the expected value.
    auto made = w.create(kS1, std::string(R"("command_type":"restart","payload":{},"expiration_minutes":)") + minutes);
    EXPECT_EQ(w.column("SELECT (extract(epoch FROM expires_at - issued_at) / 60)::bigint FROM commands WHERE id = " +
                       q(made)),
              minutes);
  }
  // Removes the three commands of the loop so that the count at the end of the test can be
  // compared with 1.
  sql(w.url, "DELETE FROM commands WHERE id <> " + q(id));

  // The status tells the kinds of refusal apart: 400 for text that is not JSON, 422 for JSON that
  // does not fit the request, and 404 for a fitting request that names an unknown server.
  // 2147483648 is one above the 32-bit range.
  struct Bad {
    std::string body;
    int status;
    std::string start;
  } bad[] = {
      {std::string(R"({"server_id":")") + kS1 + R"(","command_type":"restart"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `payload`"},
      {std::string(R"({"server_id":")") + kS1 + R"(","command_type":"Restart","payload":{}})", 422,
       "Failed to deserialize the JSON body into the target type: command_type: unknown variant `Restart`"},
      {std::string(R"({"server_id":")") + kS1 + R"(","command_type":"restart","payload":{},"priority":2147483648})",
       422, "Failed to deserialize"},
      {"{", 400, "Failed to parse the request body as JSON"},
      {R"({"server_id":"5f000000-0000-4000-8000-0000000000ff","command_type":"restart","payload":{}})", 404,
       "Server not found"},
  };
  for (const auto& b : bad) {
    auto reply = w.as(erin, "POST", "/api/v1/admin/commands", b.body);
    EXPECT_EQ(reply.status, b.status) << b.body;
    EXPECT_EQ(reply.body.rfind(b.start, 0), 0u) << reply.body;
  }
  // What is left is the first command of this test, so no refused body created anything.
  EXPECT_EQ(w.column("SELECT count(*) FROM commands"), "1");
}

TEST(CommandAdmin, TheTenthPendingCommandIsTheLast) {
  Queue w;
  // Nine rows are written directly with an expiry one hour ago. The status is not listed, so they
  // take the column's default, and the limit counts them as pending.
  sql(w.url, std::string("INSERT INTO commands (id, server_id, command_type, signature, created_by, issued_at, "
                         "expires_at, created_at) SELECT gen_random_uuid(), '") +
                 kS1 + "', 'restart', 's', 'x', now(), now() - interval '1 hour', now() FROM generate_series(1, 9)");
  w.create(kS1, R"("command_type":"restart","payload":{})");  // overdue ones count until swept
  auto refused = w.as(w.admin, "POST", "/api/v1/admin/commands",
                      std::string(R"({"server_id":")") + kS1 + R"(","command_type":"restart","payload":{}})");
  // 9 inserted and 1 created make 10, so the eleventh is refused.
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many pending commands (max: 10)");
}

TEST(CommandAdmin, AccessFollowsMembershipScopeAndRole) {
  Queue w;
  // One command per server, created by the administrator, so that the users below meet commands
  // they did not create themselves.
  const auto on_s1 = w.create(kS1, R"("command_type":"restart","payload":{})");
  const auto on_s2 = w.create(kS2, R"("command_type":"restart","payload":{})");
  const auto on_s3 = w.create(kS3, R"("command_type":"restart","payload":{})");
  // Keyed by the part the user plays in the table below and not by user name. "editor" and
  // "scoped" have the same role and differ only in the limit to the group.
  std::map<std::string, std::string> tokens{
      {"viewer", w.user("vic", {{kOrgA, "viewer"}})},
      {"editor", w.user("ed", {{kOrgA, "editor"}})},
      {"org-admin", w.user("oda", {{kOrgA, "admin"}})},
      {"outsider", w.user("out", {{kOrgB, "editor"}})},
      {"scoped", w.user("sco", {{kOrgA, "editor"}}, true)},
  };
  const std::string create_s1 = std::string(R"({"server_id":")") + kS1 + R"(","command_type":"restart","payload":{}})";
  const std::string create_s2 = std::string(R"({"server_id":")") + kS2 + R"(","command_type":"restart","payload":{}})";
  // A caller who cannot see a server or command gets 404, as if it did not exist; one who can see
  // it but not edit it gets 403. An outsider thus learns nothing about which ids are in use.
  struct Case {
    const char* who;
    std::string method, target, body;
    int status;
    const char* text;  // exact body of a refusal
  } cases[] = {
      {"viewer", "POST", "/api/v1/admin/commands", create_s1, 403, "Edit not allowed"},
      {"editor", "POST", "/api/v1/admin/commands", create_s1, 200, ""},
      {"org-admin", "POST", "/api/v1/admin/commands", create_s1, 200, ""},
      {"outsider", "POST", "/api/v1/admin/commands", create_s1, 404, "Server not found"},
      {"scoped", "POST", "/api/v1/admin/commands", create_s1, 200, ""},
      {"scoped", "POST", "/api/v1/admin/commands", create_s2, 404, "Server not found"},
      {"viewer", "GET", "/api/v1/admin/commands/" + on_s2, "", 200, ""},
      {"outsider", "GET", "/api/v1/admin/commands/" + on_s2, "", 404, "Command not found"},
      {"scoped", "GET", "/api/v1/admin/commands/" + on_s2, "", 404, "Command not found"},
      {"scoped", "GET", "/api/v1/admin/commands/" + on_s1, "", 200, ""},
      {"viewer", "GET", "/api/v1/admin/commands/" + on_s2 + "/audit", "", 200, ""},
      {"outsider", "GET", "/api/v1/admin/commands/" + on_s2 + "/audit", "", 404, "Command not found"},
      {"viewer", "GET", std::string("/api/v1/servers/") + kS2 + "/commands", "", 200, ""},
      {"scoped", "GET", std::string("/api/v1/servers/") + kS2 + "/commands", "", 404, "Server not found"},
      {"viewer", "DELETE", "/api/v1/admin/commands/" + on_s2, "", 403, "Edit not allowed"},
      {"outsider", "DELETE", "/api/v1/admin/commands/" + on_s2, "", 404, "Command not found"},
      {"scoped", "DELETE", "/api/v1/admin/commands/" + on_s2, "", 404, "Command not found"},
      {"editor", "DELETE", "/api/v1/admin/commands/" + on_s2, "", 200, ""},
      {"outsider", "DELETE", "/api/v1/admin/commands/" + on_s3, "", 200, ""},
      {"editor", "GET", "/api/v1/admin/commands/not-a-uuid", "", 400, nullptr},
  };
  // The cases share one database and run in order. The command on s2 has to stay pending through
  // three refused deletions, or the editor's deletion after them would answer 409 and not 200.
  for (const auto& c : cases) {
    auto r = w.as(tokens.at(c.who), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.target << ": " << r.body;
    // Both an empty text and a null pointer mean that the body is not compared.
    if (c.text && *c.text) {
      EXPECT_EQ(r.body, c.text) << c.who << " " << c.target;
    }
  }
  // The list of all commands holds only what the caller may see.
  auto listed = [&](const char* who) {
    auto ids = ids_of(w.as(tokens.at(who), "GET", "/api/v1/admin/commands"));
    std::vector<std::string> servers;
    // Turns command ids into host names, so the expectation can name servers however many commands
    // they have by now.
    for (const auto& id : ids) servers.push_back(w.column("SELECT hostname FROM servers s JOIN commands c ON c.server_id = s.id WHERE c.id = " + q(id)));
    // unique drops only neighbouring repetitions, so the names have to be sorted first.
    std::sort(servers.begin(), servers.end());
    servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
    return servers;
  };
  EXPECT_EQ(listed("scoped"), std::vector<std::string>{"host-1"});
  EXPECT_EQ(listed("viewer"), (std::vector<std::string>{"host-1", "host-2"}));
  EXPECT_EQ(listed("outsider"), std::vector<std::string>{"host-3"});
  auto newest_first = ids_of(w.as(w.admin, "GET", std::string("/api/v1/servers/") + kS1 + "/commands"));
  // The command from the start of the test plus the three creations that the table accepted for
  // s1: by the editor, the organisation's administrator and the scoped user.
  ASSERT_EQ(newest_first.size(), 4u);
  EXPECT_EQ(newest_first.back(), on_s1);
}

TEST(CommandAdmin, CancelWritesItsMessageAndRefusesWhatIsNoLongerPending) {
  Queue w;
  auto id = w.create(kS1, R"("command_type":"restart","payload":{})");
  auto cancelled = w.as(w.admin, "DELETE", "/api/v1/admin/commands/" + id);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  auto c = bj::parse(cancelled.body);
  EXPECT_EQ(c.at("status"), "cancelled");
  EXPECT_EQ(c.at("result_message"), "Cancelled by admin");
  // Cancelling is not completing, so the completion time stays empty even though the command is
  // final.
  EXPECT_TRUE(c.at("completed_at").is_null());
  auto twice = w.as(w.admin, "DELETE", "/api/v1/admin/commands/" + id);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, "Cannot cancel command with status: cancelled");
  // An acknowledged command is already in the agent's hands and can no longer be cancelled; the
  // refusal names the status that stood in the way.
  auto acked = w.create(kS1, R"("command_type":"restart","payload":{})");
  ASSERT_EQ(w.agent("key-1", "POST", "/api/v1/commands/" + acked + "/ack").status, 200);
  auto late = w.as(w.admin, "DELETE", "/api/v1/admin/commands/" + acked);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "Cannot cancel command with status: acknowledged");
  // A viewer is refused the edit before the status is looked at.
  auto viewer = w.user("vic", {{kOrgA, "viewer"}});
  EXPECT_EQ(w.as(viewer, "DELETE", "/api/v1/admin/commands/" + acked).status, 403);
}

// ---- the audit trail ----------------------------------------------------------------------------

TEST(CommandAudit, EveryStepIsRecordedWithItsActor) {
  Queue w;
  auto erin = w.user("erin", {{kOrgA, "editor"}});
  // Created with erin's token, so the creation entry must name her and not the administrator that
  // create() uses by default.
  auto id = w.create(kS1, R"("command_type":"update","payload":{})", erin);
  ASSERT_EQ(w.agent("key-1", "POST", "/api/v1/commands/" + id + "/ack").status, 200);
  ASSERT_EQ(w.agent("key-1", "POST", "/api/v1/commands/" + id + "/status", R"({"status":"executing"})").status, 200);
  ASSERT_EQ(w.agent("key-1", "POST", "/api/v1/commands/" + id + "/status", R"(["completed","done"])").status, 200);
  // A second command for the cancellation, because the first has reached its final state.
  auto withdrawn = w.create(kS1, R"("command_type":"restart","payload":{})", erin);
  ASSERT_EQ(w.as(erin, "DELETE", "/api/v1/admin/commands/" + withdrawn).status, 200);

  // Folds an entry into one line: action, old and new status, actor type and id, details.
  // bj::serialize keeps the quotes around texts and prints null, so a missing old status can be
  // told from a text: created null->"pending" admin:erin null.
  auto summary = [&](const std::string& command) {
    auto r = w.as(w.admin, "GET", "/api/v1/admin/commands/" + command + "/audit");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const auto doc = bj::parse(r.body);
    for (const auto& e : doc.at("entries").as_array()) {
      // The last six characters are the UTC offset, however many digits stand before it.
      std::string ts(e.at("timestamp").as_string());
      EXPECT_EQ(ts.substr(ts.size() - 6), "+00:00");
      EXPECT_EQ(e.at("command_id").as_string(), command);
      EXPECT_EQ(e.at("server_id"), kS1);
      EXPECT_EQ(e.at("hostname"), "host-1");
      out.push_back(std::string(e.at("action").as_string()) + " " + bj::serialize(e.at("old_status")) + "->" +
                    bj::serialize(e.at("new_status")) + " " + std::string(e.at("actor_type").as_string()) + ":" +
                    std::string(e.at("actor_id").as_string()) + " " + bj::serialize(e.at("details")));
    }
    return out;
  };
  // The trail names an agent by the id of its server and not by its key.
  const std::string agent = std::string("agent:") + kS1;
  // Entries come oldest first. A report with a message keeps it in the details, and one without
  // leaves them null.
  EXPECT_EQ(summary(id), (std::vector<std::string>{
                             R"(created null->"pending" admin:erin null)",
                             R"(acknowledged "pending"->"acknowledged" )" + agent + " null",
                             R"(status_update "acknowledged"->"executing" )" + agent + " null",
                             R"(status_update "executing"->"completed" )" + agent + R"( {"message":"done"})",
                         }));
  EXPECT_EQ(summary(withdrawn), (std::vector<std::string>{R"(created null->"pending" admin:erin null)",
                                                          R"(cancelled "pending"->"cancelled" admin:erin null)"}));
  // The legacy administrative key acts as its own pseudo-user.
  auto legacy = http_request(w.server->port(),
                             HttpCall{"POST", "/api/v1/admin/commands",
                                      {{"X-API-Key", kLegacyKey}, {"Content-Type", "application/json"}},
                                      std::string(R"({"server_id":")") + kS1 + R"(","command_type":"restart","payload":{}})"});
  // This request carries no bearer token, so the key alone gave it access.
  ASSERT_EQ(legacy.status, 200) << legacy.body;
  const auto legacy_command = bj::parse(legacy.body).at("command");
  EXPECT_EQ(legacy_command.at("created_by"), "__legacy_api_key__");
  EXPECT_EQ(summary(std::string(legacy_command.at("id").as_string())),
            std::vector<std::string>{R"(created null->"pending" admin:__legacy_api_key__ null)"});
  // A command without entries has an empty trail.
  sql(w.url, "DELETE FROM command_audit_log WHERE command_id = " + q(withdrawn));
  // The command itself still exists, so the answer is an empty list and not the 404 of an unknown
  // command.
  EXPECT_EQ(w.as(w.admin, "GET", "/api/v1/admin/commands/" + withdrawn + "/audit").body, R"({"entries":[]})");
}

// ---- bulk creation --------------------------------------------------------------------------------

TEST(CommandBulk, QueuesOneSignedCommandPerServerTheCallerMayEdit) {
  Queue w;
  // host-2 is at its limit.
  sql(w.url, std::string("INSERT INTO commands (id, server_id, command_type, signature, created_by, issued_at, "
                         "expires_at, created_at) SELECT gen_random_uuid(), '") +
                 kS2 + "', 'restart', 's', 'x', now(), now() + interval '1 hour', now() FROM generate_series(1, 10)");
  // May edit in organisation A and only view in B, so a target that spans both shows which right
  // decides.
  auto erin = w.user("erin", {{kOrgA, "editor"}, {kOrgB, "viewer"}});
  // `rest` follows the target inside the same object and must therefore begin with a comma. The
  // status is 200 even when servers were skipped.
  auto bulk = [&](const std::string& token, const std::string& target, const std::string& rest = {}) {
    auto r = w.as(token, "POST", "/api/v1/admin/commands/bulk",
                  R"({"command_type":"restart","target":)" + target + rest + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return bj::parse(r.body);
  };
  // Maps the created commands to host names in the order of the answer, so comparisons check the
  // order too.
  auto hosts = [&](const bj::value& answer) {
    std::vector<std::string> out;
    for (const auto& c : answer.at("commands").as_array())
      out.push_back(w.column("SELECT hostname FROM servers WHERE id = " + q(std::string(c.at("server_id").as_string()))));
    return out;
  };

  // Ids keep their order and repetitions; unknown ids and servers the caller may only view vanish.
  auto listed = bulk(erin, std::string(R"({"type":"servers","ids":[")") + kS1 +
                               R"(","5f000000-0000-4000-8000-0000000000ff",")" + kS3 + R"(",")" + kS1 + R"("]})");
  // s1 was named twice and gets two commands. The unknown id and s3 drop out without an entry in
  // the errors, so the caller is not told that they were left out.
  EXPECT_EQ(hosts(listed), (std::vector<std::string>{"host-1", "host-1"}));
  EXPECT_EQ(listed.at("created"), 2);
  EXPECT_EQ(listed.at("errors").as_array().size(), 0u);
  const auto& first = listed.at("commands").at(0);
  // Bulk creation defaults to priority 5 and fills in a null payload, which a single creation
  // insists on being given.
  EXPECT_EQ(first.at("priority"), 5);
  EXPECT_TRUE(first.at("payload").is_null());
  EXPECT_EQ(first.at("created_by"), "erin");
  // A payload that was left out is signed as the text null, the same as one sent as null.
  EXPECT_EQ(first.at("signature").as_string(), agent_signature("key-1", std::string(first.at("id").as_string()), kS1, "restart",
                                                   "null", std::string(first.at("issued_at").as_string()),
                                                   std::string(first.at("expires_at").as_string())));
  auto first_id = std::string(first.at("id").as_string());
  // The configured 45 minutes in seconds.
  EXPECT_EQ(w.column("SELECT extract(epoch FROM expires_at - issued_at)::int FROM commands WHERE id = " + q(first_id)),
            "2700");
  // concat_ws skips NULL values, so the line holds what is set. The space in {"bulk": true} comes
  // from the way PostgreSQL prints the stored JSON.
  EXPECT_EQ(w.column("SELECT concat_ws(' ', action, new_status, actor_type, actor_id, details::text) FROM "
                     "command_audit_log WHERE command_id = " + q(first_id)),
            R"(created pending admin erin {"bulk": true})");

  // The tag reaches both tagged servers by host name; the full one is skipped with its count.
  auto tagged = bulk(erin, R"({"type":"tag","tag":"web"})", R"(,"priority":2,"payload":{"b":1,"a":2})");
  EXPECT_EQ(hosts(tagged), std::vector<std::string>{"host-1"});
  // Skipping the full server does not stop the others: host-1 got its command in the same request.
  EXPECT_EQ(tagged.at("skipped"), 1);
  // The expected JSON contains a closing bracket directly before a quote, which would end a plain
  // raw string, hence the delimiter x. The number in the message is the count of pending commands
  // on that server.
  EXPECT_EQ(tagged.at("errors"), bj::parse(std::string(R"([{"server_id":")") + kS2 +
                                           R"x(","hostname":"host-2","error":"Too many pending commands (10)"}])x"));
  EXPECT_EQ(tagged.at("commands").at(0).at("priority"), 2);

  auto organisation = bulk(w.admin, std::string(R"({"type":"organization","organization_id":")") + kOrgB + "\"}");
  EXPECT_EQ(hosts(organisation), std::vector<std::string>{"host-3"});
  auto everything = bulk(w.admin, R"({"type":"all"})");
  // Results are ordered by host name, and host-2 is still full, so it is missing here and counted
  // as skipped below.
  EXPECT_EQ(hosts(everything), (std::vector<std::string>{"host-1", "host-3"}));
  EXPECT_EQ(everything.at("skipped"), 1);
  EXPECT_EQ(everything.at("commands").at(0).at("created_by"), "admin");

  // A target that matches nothing is an ordinary answer with zero counts and not an error.
  for (const char* target : {R"({"type":"servers","ids":[]})", R"({"type":"tag","tag":"none"})"}) {
    auto r = w.as(w.admin, "POST", "/api/v1/admin/commands/bulk",
                  std::string(R"({"command_type":"restart","target":)") + target + "}");
    EXPECT_EQ(r.body, R"({"created":0,"skipped":0,"commands":[],"errors":[]})") << target;
  }
  // An explicit null is not the same as leaving the priority out: the first is refused, the second
  // gives 5.
  auto refused = w.as(w.admin, "POST", "/api/v1/admin/commands/bulk",
                      R"({"command_type":"restart","priority":null,"target":{"type":"all"}})");
  EXPECT_EQ(refused.status, 422);
  // The path answers as the bulk route with a wrong method. Were "bulk" read as a command id, it
  // would be refused as malformed with 400.
  EXPECT_EQ(w.as(w.admin, "GET", "/api/v1/admin/commands/bulk").status, 405);
}

}  // namespace commands_commands_test
}  // namespace quorindale::test
