// The pieces of the CrowdSec engine that need no peer: the response cache, request URLs and cache
// keys, answer excerpts, delete counts, error texts and replies, remote times, row building and
// the cscli path rule.
#include <gtest/gtest.h>

#include "crowdsec/crowdsec.hpp"
#include "crowdsec/tables.hpp"

using namespace quorindale;
using namespace quorindale::crowdsec;
using namespace std::chrono;

// The cache takes its time from the callback, which captures `now` by reference, so moving that
// variable ages the entries without any sleeping.
TEST(CrowdSecCache, FreshnessIsStrictAndPerRead) {
  auto now = steady_clock::time_point{} + hours(1);
  LapiResponseCache cache([&] { return now; });
  cache.put("GET:/v1/alerts/17", "a");
  // 299,900 ms is 100 ms short of the 300 s asked for below, so the entry is still fresh there.
  // The later step of 100 ms brings its age to exactly 300 s.
  now += milliseconds(299900);
  EXPECT_EQ(cache.get("GET:/v1/alerts/17", seconds(300)), "a");
  EXPECT_FALSE(cache.get("GET:/v1/alerts/17", seconds(60)));  // stale for a shorter time-to-live
  now += milliseconds(100);
  EXPECT_FALSE(cache.get("GET:/v1/alerts/17", seconds(300)));  // exactly as old: stale, and kept
  EXPECT_EQ(cache.size(), 1u);
  // No age is less than zero, so a time-to-live of zero misses even where an entry is held.
  EXPECT_FALSE(cache.get("GET:/v1/alerts/17", seconds(0)));
  cache.put("GET:/v1/alerts/17", "a");  // a put resets the age
  EXPECT_EQ(cache.get("GET:/v1/alerts/17", seconds(300)), "a");
  // Values are plain bytes to the cache: these two are not valid UTF-8 and must come back
  // unchanged.
  std::string bytes("\xff\xfe", 2);
  cache.put("bin", bytes);
  EXPECT_EQ(cache.get("bin", seconds(1)), bytes);
}

TEST(CrowdSecCache, InvalidatesByPrefix) {
  LapiResponseCache cache;
  cache.put("GET:/v1/alerts/17", "1");
  cache.put("GET:/v1/alerts?limit=5000&since=60m", "2");
  cache.put("GET:/v1/other", "3");
  // A prefix that matches no key leaves all three entries in place.
  cache.invalidate("GET:/v2");
  EXPECT_EQ(cache.size(), 3u);
  // The prefix is compared with the key's text, not by path segment, so it takes both
  // "/v1/alerts/17" and "/v1/alerts?limit=..." in one call.
  cache.invalidate("GET:/v1/alerts");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get("GET:/v1/other", seconds(10)));
  // Every key starts with the empty string, so an empty prefix clears the cache.
  cache.invalidate("");
  EXPECT_EQ(cache.size(), 0u);
  // Bridge views of two CrowdSec servers never share an entry.
  EXPECT_NE(bridge_cache_key("hub", Uuid::random()), bridge_cache_key("hub", Uuid::random()));
}

TEST(CrowdSecClientParts, UrlsKeysAndExcerpts) {
  // All trailing slashes of the base are dropped, not just one, so the joined URL has a single
  // slash before the path.
  EXPECT_EQ(join_lapi_url("http://h:8080///", "/v1/watchers/login"), "http://h:8080/v1/watchers/login");
  EXPECT_EQ(join_lapi_url("http://h:8080", "/v1/alerts"), "http://h:8080/v1/alerts");
  EXPECT_EQ(lapi_cache_key("GET", "/v1/alerts/42", {}), "GET:/v1/alerts/42");
  // Parameters are put in order of name, so this call and the next, which list them in opposite
  // order, share one entry.
  EXPECT_EQ(lapi_cache_key("GET", "/v1/alerts", {{"since", "60m"}, {"limit", "5000"}}),
            "GET:/v1/alerts?limit=5000&since=60m");
  EXPECT_EQ(lapi_cache_key("GET", "/v1/alerts", {{"limit", "5000"}, {"since", "60m"}}),
            "GET:/v1/alerts?limit=5000&since=60m");
  // The value stands in the key unescaped, space included: the key is only compared, never sent as
  // a URL here.
  EXPECT_EQ(lapi_cache_key("GET", "/p", {{"a", "x y"}}), "GET:/p?a=x y");

  // The expected sizes fit a window of 120 bytes on each side of the offset, clamped to the body.
  // Offset 150 gives bytes 30 to 270, so 240; offset 0 has nothing before it; and 1000 is taken as
  // the end, 300, which leaves bytes 180 to 300.
  std::string body(300, 'x');
  EXPECT_EQ(lapi_body_excerpt(body, 0).size(), 120u);
  EXPECT_EQ(lapi_body_excerpt(body, 1000).size(), 120u);
  EXPECT_EQ(lapi_body_excerpt(body, 150).size(), 240u);
  EXPECT_EQ(lapi_body_excerpt("0123456789", 5), "0123456789");
  EXPECT_EQ(lapi_body_excerpt("ab\xc3", 1), "ab\xef\xbf\xbd");  // a cut character is replaced
}

TEST(CrowdSecClientParts, DeletedCountReadsOnlyUsableNumbers) {
  // Whatever cannot be used counts as 0, so a caller cannot tell an unreadable answer from one
  // that deleted nothing. Digits in a string are accepted, with a leading plus too, but no
  // fraction or exponent. The largest 64-bit value is kept, and one more gives 0 instead of
  // wrapping or saturating. An array is read by position and must hold exactly one element.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"({"nbDeleted":3})", 3},     {R"({"nbDeleted":"3"})", 3},   {R"({"nbDeleted":"+12"})", 12},
      {R"({"nbDeleted":-1})", 0},    {R"({"nbDeleted":1.5})", 0},   {R"({"nbDeleted":"1e3"})", 0},
      {R"({"nbDeleted":true})", 0},  {R"({"nbDeleted":null})", 0},  {R"({"other":4})", 0},
      {"", 0},                       {"not json", 0},               {R"({"nbDeleted":18446744073709551615})", UINT64_MAX},
      {R"({"nbDeleted":"18446744073709551616"})", 0}, {R"([5])", 5},
      // A repeated count makes the answer unreadable; other keys are skipped, repeated or not.
      {R"({"nbDeleted":3,"nbDeleted":4})", 0}, {R"({"nbDeleted":3,"x":[1,{"y":2}],"x":"z"})", 3},
      {R"([5,6])", 0}, {R"([])", 0}, {R"({"nbDeleted":3} x)", 0},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(deleted_count(text), count) << text;
}

TEST(CrowdSecClientParts, ErrorTextsAndReplies) {
  EXPECT_EQ(LapiError::status_error(401, "no").display(), "LAPI returned 401 Unauthorized: no");
  EXPECT_EQ(LapiError::status_error(599, "x").display(), "LAPI returned 599 <unknown status code>: x");
  EXPECT_EQ(LapiError::decode("login: missing token").display(), "Invalid LAPI response: login: missing token");
  struct Case {
    LapiError error;
    int status;
    std::string message;
  };
  // A 404 from the local API is passed on as it is, while its 500 becomes 502, as do transport and
  // decoding errors. The message still names the status that was received.
  const Case cases[] = {
      {LapiError::disabled(), 503, "CrowdSec disabled"},
      {LapiError::http("refused"), 502, "LAPI HTTP error: refused"},
      {LapiError::status_error(404, "gone"), 404, "LAPI 404: gone"},
      {LapiError::status_error(500, "boom"), 502, "LAPI 500: boom"},
      {LapiError::decode("bad"), 502, "LAPI decode error: bad"},
  };
  for (const auto& c : cases) {
    auto reply = lapi_error_into_response(c.error);
    EXPECT_EQ(reply.status, c.status) << c.message;
    EXPECT_EQ(reply.message, c.message);
  }
  using K = CrowdSecRegistryError::Kind;
  // The braces give the kind, the cause text and the local API's error, in that order; only the
  // part that belongs to the kind is filled in.
  EXPECT_EQ(registry_error_into_response({K::NotConfigured, {}, {}}).status, 503);
  // The cause is logged, not answered.
  EXPECT_EQ(registry_error_into_response({K::Database, "down", {}}).message, "Database error");
  // The same 404 that lapi_error_into_response passes on becomes 502 when it arrives through the
  // registry, although the message is unchanged.
  auto status404 = registry_error_into_response({K::Lapi, {}, LapiError::status_error(404, "body")});
  EXPECT_EQ(status404.status, 502);
  EXPECT_EQ(status404.message, "LAPI 404: body");

  // The fields are kind, text, exit code and time limit. Each kind prints only its own, so the
  // timeout text ignores the empty text and the zero code.
  EXPECT_EQ((CscliError{CscliError::Kind::Timeout, {}, 0, seconds(30)}).display(), "cscli timed out after 30s");
  EXPECT_EQ((CscliError{CscliError::Kind::Exit, "", 1, {}}).display(), "cscli exited 1: ");
  // A wrapped cscli error keeps its full text behind the prefix "cscli: ", hence the repeated
  // word.
  EXPECT_EQ((SyncError{SyncError::Kind::Cscli, {}, {}, {CscliError::Kind::NotFound, "x", 0, {}}}).display(),
            "cscli: cscli not found or not executable: x");
  EXPECT_EQ((SshBridgeError{SshBridgeError::Kind::RemoteFailed, "err", 2}).display(),
            "Remote command failed (exit 2): err");
}

TEST(CrowdSecTables, RemoteTimesAndRows) {
  EXPECT_EQ(parse_remote_time("2026-05-10T12:00:00+02:00"), parse_remote_time("2026-05-10T10:00:00Z"));
  EXPECT_EQ(parse_remote_time("2026-05-10 10:00:00z"), parse_remote_time("2026-05-10t10:00:00Z"));
  EXPECT_TRUE(parse_remote_time("2026-05-10T10:00:00.5Z"));
  // The form the local API gives back for an alert's times.
  EXPECT_EQ(parse_remote_time("2026-12-15 22:57:22 +0000 UTC"), parse_remote_time("2026-12-15T22:57:22Z"));
  // The numeric offset decides the instant, so 23:57:22.25 at +0100 is 22:57:22.25 UTC.
  EXPECT_EQ(parse_remote_time("2026-12-15 23:57:22.25 +0100 CET"), parse_remote_time("2026-12-15T22:57:22.25Z"));
  // Two empty results would also compare equal above, so this proves that the reference text
  // parses at all.
  EXPECT_TRUE(parse_remote_time("2026-12-15T22:57:22Z"));
  // A time without an offset is refused, not taken as UTC. The form with a zone name needs both a
  // colon-free offset and an upper-case name, and nothing may follow either form.
  for (const char* bad : {"", "4h", "2026-05-10", "2026-05-10T10:00:00+02:00 x", "2026-05-10T10:00:00",
                          "2026-12-15 22:57:22 +0000 utc", "2026-12-15 22:57:22 +00:00 UTC",
                          "2026-12-15 22:57:22 UTC", "2026-12-15 22:57:22 +0000 UTC x"}) {
    EXPECT_FALSE(parse_remote_time(std::string(bad))) << bad;
  }
  EXPECT_FALSE(parse_remote_time(std::nullopt));

  const auto server = Uuid::random();
  const auto at = now_utc();
  // The middle decision has no id and gives no row, so three decisions make two rows, and rows[1]
  // comes from decisions[2].
  std::vector<Decision> decisions(3);
  decisions[0].id = 1;
  decisions[0].until = "2026-05-10T12:00:00+02:00";
  decisions[2].id = 3;
  decisions[2].simulated = true;
  auto rows = collect_decision_rows(decisions, server, at);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].simulated);  // not sent: stored as false
  EXPECT_EQ(rows[0].until, parse_remote_time("2026-05-10T10:00:00Z"));
  EXPECT_TRUE(rows[1].simulated);
  EXPECT_EQ(rows[1].server_id, server);
  EXPECT_EQ(rows[1].fetched_at, at);

  Alert a;
  a.id = 5;
  EXPECT_FALSE(alert_row_from_lapi(a, server, at)->decisions_json);  // no decisions: NULL, not []
  // Even blank decisions are stored with all nine keys. Their `until` stays the text that was
  // sent, readable as a time or not, whereas a decision row holds it parsed.
  a.decisions.resize(2);
  a.decisions[0].until = "text as sent";
  auto stored = alert_row_from_lapi(a, server, at)->decisions_json;
  ASSERT_TRUE(stored && stored->is_array());
  ASSERT_EQ(stored->as_array().size(), 2u);
  EXPECT_EQ(stored->as_array()[0].as_object().size(), 9u);
  EXPECT_EQ(stored->as_array()[0].at("until"), "text as sent");
  // Without an id there is nothing to key the row by, so none is made.
  EXPECT_FALSE(alert_row_from_lapi(Alert{}, server, at));

  // A machine with nothing set gives no row, while a bouncer needs only its name; its other fields
  // stay empty.
  EXPECT_FALSE(machine_row_from_cscli(Machine{}, server, at));
  Bouncer b;
  b.name = "fw";
  auto bouncer = bouncer_row_from_cscli(b, server, at);
  ASSERT_TRUE(bouncer);
  EXPECT_FALSE(bouncer->revoked);
  EXPECT_FALSE(bouncer->lapi_id);
}

TEST(CrowdSecCscli, PathRuleAndQuotingAndInterval) {
  // A path is either a bare command name or an absolute path made of plain characters.
  for (const char* ok : {"cscli", "/usr/bin/cscli", "/opt/crowd-sec/bin/cscli.v1"}) EXPECT_TRUE(valid_cscli_path(ok)) << ok;
  // Relative paths, a leading dash, blanks, quotes and shell characters are all refused, as is a
  // line break at the very end.
  for (const char* bad : {"", "bin/cscli", "cscli; rm -rf /", "/usr/bin/cscli -c x", "$(id)", "/a`b`", "-x",
                          "/usr/bin/cs'cli", "cscli\n"}) {
    EXPECT_FALSE(valid_cscli_path(bad)) << bad;
  }
  // An inner quote closes the word, adds an escaped quote and opens it again; `;` and `$` stay
  // literal inside the quotes.
  EXPECT_EQ(shell_quote_args({"O'Brien", "a;b", "$x"}),
            (std::vector<std::string>{"'O'\\''Brien'", "'a;b'", "'$x'"}));
  // The interval has a floor of 30 s, so a configured 0 gives 30 s as well, and 31 is the first
  // value used as given.
  for (std::uint64_t v : {0, 1, 29, 30}) EXPECT_EQ(sync_interval(v), seconds(30)) << v;
  EXPECT_EQ(sync_interval(31), seconds(31));

  // The mode is compared with case: "SSH" gives a local target, and only the lower-case form goes
  // on to need a host.
  entity::CrowdsecServer row;
  row.cscli_mode = "SSH";
  row.cscli_path = "cscli";
  EXPECT_EQ(cscli_target_from_server(row, {}, nullptr)->kind, CscliMode::Kind::Local);
  row.cscli_mode = "ssh";
  // An empty host counts as none, so the row is refused here and not when a connection is tried.
  row.ssh_host = "";
  auto no_host = cscli_target_from_server(row, {}, nullptr);
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().display(),
            "cscli not found or not executable: cscli_mode=ssh but the server row has no ssh_host");
  row.ssh_host = "cs.example";
  // The target's port keeps the low 16 bits of the stored number: 65558 gives 22.
  row.ssh_port = 65536 + 22;
  auto ssh = cscli_target_from_server(row, {}, nullptr);
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->target->port, 22);
  EXPECT_FALSE(ssh->target->username);
}

TEST(CrowdSecCscli, ArgumentsThatCscliWouldMisreadAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string arg;
    bool names_object;
    bool refused;
  };
  // The `s` suffix keeps a NUL inside the string, where a plain literal would end at it. The flag
  // separates names of objects, which may be neither empty nor start with a dash, from the options
  // the runner adds itself, which must start with one. Shell characters pass, since quoting deals
  // with those.
  for (const auto& [arg, names_object, refused] : std::vector<Case>{
           {"victim2\0-other"s, true, true},  // would be cut to "victim2"
           {"victim2\0"s, true, true},
           {"\0"s, false, true},  // any argument, object or not
           {"-1", true, true},    // would be an option
           {"--all", true, true},
           {"", true, true},
           {"-o", false, false},  // the runner's own options
           {"fw-1", true, false},
           {"it's; $(x) \"y\"", true, false},
       }) {
    EXPECT_EQ(cscli_argument_problem(arg, names_object).has_value(), refused) << arg;
  }
  EXPECT_EQ((CscliError{CscliError::Kind::Argument, "x", 0, {}}).display(), "cscli argument refused: x");
}
