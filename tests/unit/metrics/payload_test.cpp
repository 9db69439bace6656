/*
 * Feeds report bodies as JSON text to parse_metrics_report and checks the single normalized report
 * that comes out of two accepted forms: the nested current one and the flat legacy one. A body
 * that neither form can read must come back with the legacy reading's error text. The `plugins`
 * map of a parsed report then goes to read_report_sections, which fills one optional per known
 * section and leaves it empty when that section's value breaks its rules. The last stage turns
 * report inputs into metric rows and an address list. Nearly all cases are small text edits of
 * shared constants made through with(), so the exact spelling of those constants matters as much
 * as their values.
 */
#include "metrics/payload.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <chrono>
#include <limits>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "metrics/rows.hpp"
#include "servers/detected_services.hpp"
#include "support/agent_reports.hpp"

using namespace quorindale;
using namespace quorindale::api;

namespace {

// Replaces the one occurrence of `from` (which must be there) with `to`.
std::string with(std::string text, const std::string& from, const std::string& to) {
  // find gives the first match and only that one is replaced. The mixed-form legacy case depends
  // on this: its `from` is a lone "{" that occurs many times in the body, and it is the root's
  // opening brace that has to change.
  auto pos = text.find(from);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so needs a void
  // function. If a constant is reworded and `from` no longer occurs, the test fails here and
  // prints the searched text, instead of quietly checking an unedited body.
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Spliced in unbroken so that tests can swap the whole agent object for an array.
// `"kernel_version":"6.1.0"` occurs once in a current report, and DetectedServicesReading uses
// that spot to add a key. No `detected_services` key is present by default.
const std::string kAgent =
    R"({"hostname":"web-1","agent_version":"1.4.2","os_name":"Debian","kernel_version":"6.1.0"})";
// The numbers are chosen to be addressable by text: `"total":100` matches here and not in the
// memory object, whose total is 8000 and whose other key is spelled `"swap_total"`. In the same
// way 40.5 is the disk's usage and 37.5 the memory's.
const std::string kDisk =
    R"({"mount_point":"/","device":"/dev/sda1","fs_type":"ext4","total":100,"used":40,"available":60,)"
    R"("usage_percent":40.5,"read_bytes":7,"write_bytes":8,"read_ops":9,"write_ops":10})";
const std::string kNet =
    R"({"interface":"eth0","mac_address":"aa:bb","ip_addresses":["10.0.0.5","127.0.0.1"],"rx_bytes":1,)"
    R"("tx_bytes":2,"rx_packets":3,"tx_packets":4,"rx_errors":5,"tx_errors":6,"is_up":true})";
const std::string kSystem =
    R"({"cpu":{"percent":12.5,"per_core":[10,15],"load_avg":{"one":0.5,"five":0.25,"fifteen":0.125}},)"
    R"("memory":{"total":8000,"used":3000,"available":5000,"usage_percent":37.5,"swap_total":100,"swap_used":1},)"
    R"("disks":[)" + kDisk + R"(],"networks":[)" + kNet + R"(],)"
    R"("system":{"uptime_seconds":3600,"processes_count":120,"os_name":"Other OS","kernel_version":"0.0"},)"
    R"("processes":[{"name":"nginx","running":true,"check_method":"pgrep","pid":42}]})";

// Pastes `plugins` in unparsed, so a caller can pass repeated keys or very deep nesting that a
// JSON library object could not hold. The result is a single line without blanks, which is why
// tests can use the body's length as the column of its closing brace.
std::string current_report(const std::string& plugins = "{}") {
  return R"({"agent":)" + kAgent + R"(,"timestamp":"2025-03-01T12:00:00Z","system":)" + kSystem +
         R"(,"plugins":)" + plugins + "}";
}

// The two counters sit at the top of their ranges: 18446744073709551615 is 2^64-1 and 4294967295
// is 2^32-1. The timestamp has an offset so that conversion to UTC is exercised, and `cpu_percent`
// is written as an integer although it is read as a float.
const std::string kLegacy =
    R"({"hostname":"old-1","timestamp":"2025-03-01T12:00:00+02:00","cpu_percent":12,"cpu_per_core":[1,2],)"
    R"("load_avg":{"one":1,"five":2,"fifteen":3},)"
    R"("memory":{"total":8000,"used":3000,"available":5000,"usage_percent":37.5,"swap_total":0,"swap_used":0},)"
    R"("disks":[)" + kDisk + R"(],"networks":[)" + kNet + R"(],"uptime_seconds":18446744073709551615,)"
    R"("processes_count":4294967295,"os_name":"Debian","kernel_version":"5.10","agent_version":"0.9"})";

// Builds the expected instant from UTC calendar parts: sys_days counts days from the epoch and the
// time of day is added on top. The parts are not range-checked, so callers have to give a real
// date.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return Timestamp(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

// Reads the error only when there is one. If the body parses after all, the test is marked failed
// and an empty string is returned, so a caller's comparison with a message or a search for a
// fragment fails as well.
std::string error_of(const std::string& body) {
  auto r = parse_metrics_report(body);
  EXPECT_FALSE(r) << body;
  return r ? std::string() : r.error().message;
}

// Runs both stages, and expects the first to succeed whatever the section holds: a section that
// cannot be read must not cost the sender the rest of the report. On a failed parse it returns
// empty sections, so that a caller's checks can still run.
ReportSections sections_of(const std::string& plugins) {
  auto r = parse_metrics_report(current_report(plugins));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? read_report_sections(r->plugins) : ReportSections{};
}

}  // namespace

TEST(MetricsPayload, CurrentFormIsNormalizedFieldByField) {
  auto r = parse_metrics_report(current_report(R"({"docker":{"x":1},"apache":null})"));
  // ASSERT leaves the test at once, so `*r` on the next line is not reached without a report. The
  // other tests follow the same pattern: ASSERT before dereferencing or indexing, EXPECT for
  // independent field checks.
  ASSERT_TRUE(r) << r.error().message;
  const auto& m = *r;
  EXPECT_EQ(m.hostname, "web-1");
  EXPECT_EQ(m.agent_version, "1.4.2");
  // The server row takes the OS identity from `agent`, never from the second copy under system.
  EXPECT_EQ(m.os_name, "Debian");
  EXPECT_EQ(m.kernel_version, "6.1.0");
  // The optional keeps two cases apart: an agent that sent no `detected_services` gives an empty
  // one, while an agent that sent `{}` gives a present value with its flags false.
  EXPECT_FALSE(m.detected_services);
  EXPECT_EQ(m.timestamp, at(2025, 3, 1, 12, 0, 0));
  EXPECT_FLOAT_EQ(m.cpu_percent, 12.5f);
  EXPECT_FLOAT_EQ(m.load_avg.fifteen, 0.125f);
  EXPECT_EQ(m.memory.total, 8000u);
  EXPECT_EQ(m.memory.swap_used, 1u);
  EXPECT_EQ(m.uptime_seconds, 3600u);
  EXPECT_EQ(m.processes_count, 120u);
  ASSERT_EQ(m.disks.size(), 1u);
  EXPECT_EQ(m.disks[0].write_ops, 10u);
  ASSERT_EQ(m.networks.size(), 1u);
  EXPECT_TRUE(m.networks[0].is_up);
  ASSERT_EQ(m.processes.size(), 1u);
  EXPECT_EQ(m.processes[0].pid, 42u);
  // Parsing does not judge plugin values. `apache` holds null and still counts as an entry, and
  // `docker` holds an object with none of that section's fields. Whether a section is usable is
  // decided later, in read_report_sections.
  EXPECT_EQ(m.plugins.size(), 2u);
  EXPECT_TRUE(m.plugins.at("apache").is_null());
}

TEST(MetricsPayload, LegacyFormIsNormalizedWithoutProcessesOrSections) {
  auto r = parse_metrics_report(kLegacy);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->hostname, "old-1");
  EXPECT_EQ(r->agent_version, "0.9");
  EXPECT_EQ(r->os_name, "Debian");
  EXPECT_EQ(r->timestamp, at(2025, 3, 1, 10, 0, 0));  // +02:00 is two hours ahead of UTC
  EXPECT_FLOAT_EQ(r->cpu_percent, 12.0f);
  EXPECT_FLOAT_EQ(r->load_avg.fifteen, 3.0f);
  EXPECT_EQ(r->memory.available, 5000u);
  // 2^64-1 fits neither a signed 64-bit integer nor a double exactly, so this fails if the value
  // passes through either on its way into the field.
  EXPECT_EQ(r->uptime_seconds, 18446744073709551615u);
  EXPECT_EQ(r->processes_count, 4294967295u);
  EXPECT_EQ(r->disks.size(), 1u);
  EXPECT_TRUE(r->processes.empty());
  EXPECT_TRUE(r->plugins.empty());
  EXPECT_FALSE(r->detected_services);

  // `agent_version` is optional in the legacy form, and a missing key and an explicit null give
  // the same empty result.
  auto without_version = parse_metrics_report(with(kLegacy, R"(,"agent_version":"0.9")", ""));
  ASSERT_TRUE(without_version);
  EXPECT_FALSE(without_version->agent_version);
  auto null_version = parse_metrics_report(with(kLegacy, R"("0.9")", "null"));
  ASSERT_TRUE(null_version);
  EXPECT_FALSE(null_version->agent_version);
  // Keys of the current form beside the legacy ones are skipped.
  auto mixed = parse_metrics_report(with(kLegacy, "{", R"({"agent":{"x":1},"system":[],"plugins":{"mysql":{}},)"));
  ASSERT_TRUE(mixed) << mixed.error().message;
  // The body carries a `plugins` object with a `mysql` entry, yet a report read in the legacy form
  // ends up with no sections at all.
  EXPECT_TRUE(mixed->plugins.empty());
}

TEST(MetricsPayload, LegacyArrayForm) {
  // Twelve values in field order, from hostname to kernel version. The fifth is `load_avg` as an
  // object and the sixth is `memory` as an array of six, so objects and arrays may be mixed at
  // inner levels. A thirteenth value, when present, is the agent version.
  std::string values = R"("h","2025-03-01T12:00:00Z",1,[],{"one":1,"five":1,"fifteen":1},[1,1,1,1,1,1],[],[],5,6,"os","k")";
  auto thirteen = parse_metrics_report("[" + values + R"(,"v"])");
  ASSERT_TRUE(thirteen) << thirteen.error().message;
  EXPECT_EQ(thirteen->agent_version, "v");
  auto twelve = parse_metrics_report("[" + values + "]");
  ASSERT_TRUE(twelve) << twelve.error().message;
  EXPECT_FALSE(twelve->agent_version);
  EXPECT_EQ(twelve->memory.swap_used, 1u);
  // Cutting at the last comma drops `,"k"` and leaves eleven values, one short of the twelve that
  // are required.
  std::string eleven = "[" + values.substr(0, values.rfind(',')) + "]";
  // rfind with position 0 can match only at the start, so this is a prefix test: the position that
  // follows the message is left unchecked. The text names 13 elements although 12 are accepted,
  // because the count includes the optional last one.
  EXPECT_EQ(error_of(eleven).rfind("Invalid JSON: invalid length 11, expected struct IncomingMetrics with 13 elements", 0),
            0u)
      << error_of(eleven);
}

TEST(MetricsPayload, ErrorsAreTheLegacyReadersText) {
  EXPECT_EQ(error_of("hello"), "Invalid JSON: expected value at line 1 column 1");
  // Column 0 because no character was consumed. Compare the line above, where the first character
  // is already wrong and the column is 1.
  EXPECT_EQ(error_of(""), "Invalid JSON: EOF while parsing a value at line 1 column 0");
  // A current-form report with one bad value is answered with the legacy reading's error, which
  // stops at the closing brace of a one-line report.
  std::string bad = with(current_report(), R"("percent":12.5)", R"("percent":"12.5")");
  // The bad percent value is not what gets reported. The current form is refused, the legacy
  // reading then passes over `agent`, `system` and the others as unknown keys, and it notices the
  // absent `hostname` at the closing brace. Columns count from 1, so the last character of a
  // one-line body has column bad.size().
  EXPECT_EQ(error_of(bad), "Invalid JSON: missing field `hostname` at line 1 column " + std::to_string(bad.size()));
  // Whatever follows the document must be blanks.
  EXPECT_TRUE(parse_metrics_report(current_report() + " \r\n\t"));
  // The first copy is a complete legacy report, so the fault is the text after it. In the next
  // check the body is a current report followed by "x": there the legacy reading fails on
  // `hostname` at the closing brace, before it looks at what follows.
  EXPECT_NE(error_of(kLegacy + kLegacy).find("trailing characters"), std::string::npos);
  EXPECT_NE(error_of(current_report() + "x").find("missing field `hostname`"), std::string::npos);
  EXPECT_NE(error_of(with(kLegacy, R"("processes_count":4294967295,)", "")).find("missing field `processes_count`"),
            std::string::npos);
}

TEST(MetricsPayload, CurrentFormRejections) {
  // Each change makes the current form unreadable; the body then fails in the legacy form too.
  const std::pair<std::string, std::string> cases[] = {
      {R"("plugins":{})", R"("plugins":null)"},
      {R"("total":8000)", R"("total":8.0)"},
      {R"("total":8000)", R"("total":8e9)"},
      {R"("total":8000)", R"("total":-1)"},
      {R"("processes_count":120)", R"("processes_count":4294967296)"},
      {R"("processes_count":120)", R"("processes_count":-1)"},
      {R"("per_core":[10,15],)", ""},
      {R"("processes":[{"name")", R"("processes":null,"x":[{"name")"},
      {R"("hostname":"web-1")", R"("hostname":"web-1","hostname":"web-2")"},
      {R"("2025-03-01T12:00:00Z")", R"("2025-03-01T12:00:00")"},
      {R"("2025-03-01T12:00:00Z")", "1740830400"},
      {R"("2025-03-01T12:00:00Z")", R"("2025-02-30T12:00:00Z")"},
      {R"("is_up":true)", R"("is_up":1)"},
      {R"(,"is_up":true)", ""},
      {R"("mac_address":"aa:bb",)", ""},
      {R"("pid":42)", R"("pid":-1)"},
      {R"("pid":42)", R"("pid":4294967296)"},
      {R"("total":100)", R"("total":1.0)"},
      {R"("total":100)", R"("total":1e3)"},
  };
  // Several pairs test how a number is written, not its value: 8.0 and 8e9 are whole, but an
  // integer field refuses a fraction or an exponent. 4294967296 is 2^32, one more than the largest
  // accepted count. 2025-02-30 has the right shape but is no calendar date. In the `processes`
  // pair the old array moves to an unknown key `x`, which is skipped, so the null is the only
  // reason for refusal.
  for (const auto& [from, to] : cases) {
    // Each pair edits a fresh report, so one case cannot hide or cause the result of another. Only
    // the refusal is checked here; the wording of errors is covered by the tests above and below.
    auto body = with(current_report(), from, to);
    EXPECT_FALSE(parse_metrics_report(body)) << body;
  }
}

TEST(MetricsPayload, CurrentFormAcceptedVariants) {
  // processes and plugins may be left out; unknown keys at any level are skipped.
  auto r = parse_metrics_report(with(with(current_report(), R"(,"plugins":{})", ""),
                                     R"(,"processes":[{"name":"nginx","running":true,"check_method":"pgrep","pid":42}])",
                                     R"(,"gpu":{"cores":[1,2,{"deep":null}]})"));
  ASSERT_TRUE(r) << r.error().message;
  // A key that is left out gives an empty list, while `"processes":null` is refused in
  // CurrentFormRejections: absent and null are not interchangeable here.
  EXPECT_TRUE(r->processes.empty());
  EXPECT_TRUE(r->plugins.empty());

  auto edges = parse_metrics_report(with(with(with(current_report(), R"("percent":12.5)", R"("percent":12)"),
                                               R"("processes_count":120)", R"("processes_count":4294967295)"),
                                          R"("per_core":[10,15])", R"("per_core":[])"));
  // Three edges in one body: a float field written as the integer 12, the count at 2^32-1, and an
  // empty `per_core`. The last is accepted although a report without the key is refused.
  ASSERT_TRUE(edges) << edges.error().message;
  EXPECT_FLOAT_EQ(edges->cpu_percent, 12.0f);
  EXPECT_EQ(edges->processes_count, 4294967295u);

  // A disk of only its seven required values, as an array, has no counters.
  auto disk = parse_metrics_report(with(current_report(), kDisk, R"(["/","d","xfs",1,2,3,50])"));
  // In the array form values are matched by place, so 50 in seventh position is `usage_percent`.
  // The four I/O counters come after it and may be left off the end, which gives empty optionals
  // and not zeros.
  ASSERT_TRUE(disk) << disk.error().message;
  EXPECT_FLOAT_EQ(disk->disks[0].usage_percent, 50.0f);
  EXPECT_FALSE(disk->disks[0].read_bytes);
  EXPECT_FALSE(disk->disks[0].write_ops);

  // agent as an array of four texts; a duplicated plugin name keeps its later value.
  auto arr = parse_metrics_report(with(current_report(R"({"mysql":1,"mysql":2})"), kAgent, R"(["h","v","os","k"])"));
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->hostname, "h");
  EXPECT_EQ(arr->kernel_version, "k");
  EXPECT_FALSE(arr->detected_services);
  // Repeated plugin names are tolerated and the later value wins, unlike a repeated `hostname` in
  // the agent object, which refuses the report.
  EXPECT_EQ(arr->plugins.at("mysql").as_int64(), 2);
  // Three texts leave `kernel_version` without a value. The agent array has no default for it, and
  // the legacy reading finds no `hostname` of its own to fall back on.
  EXPECT_FALSE(parse_metrics_report(with(current_report(), kAgent, R"(["h","v","os"])")));
}

// A 32-bit float beyond its range narrows to an infinity of its sign, in both forms, instead of
// losing the report; a 64-bit float beyond its own range is still malformed.
TEST(MetricsPayload, FloatsBeyondThe32BitRangeBecomeInfinite) {
  const float inf = std::numeric_limits<float>::infinity();
  auto current = parse_metrics_report(with(with(current_report(), R"("percent":12.5)", R"("percent":3.5e38)"),
                                           R"("usage_percent":40.5)", R"("usage_percent":-1e39)"));
  // 3.5e38 lies just above the largest 32-bit float, about 3.4028235e38, and -1e39 lies well below
  // its negative. The second edit targets the disk by its value 40.5, and the memory check further
  // down shows that the neighbouring 37.5 is untouched.
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->cpu_percent, inf);
  EXPECT_EQ(current->disks[0].usage_percent, -inf);
  EXPECT_FLOAT_EQ(current->memory.usage_percent, 37.5f);
  // The largest float and a text that rounds down to it stay finite.
  auto largest = parse_metrics_report(with(current_report(), R"("percent":12.5)", R"("percent":3.4028235e38)"));
  ASSERT_TRUE(largest) << largest.error().message;
  // Exact equality on purpose: EXPECT_FLOAT_EQ allows a few units in the last place, which would
  // accept a value next to the maximum.
  EXPECT_EQ(largest->cpu_percent, std::numeric_limits<float>::max());

  auto legacy = parse_metrics_report(with(kLegacy, R"("cpu_percent":12)", R"("cpu_percent":1e300)"));
  ASSERT_TRUE(legacy) << legacy.error().message;
  EXPECT_EQ(legacy->cpu_percent, inf);
  // The limit is that of a 64-bit float, about 1.8e308. 1e300 is below it, so it parses and then
  // narrows to infinity; 1e309 is above it and is an error.
  EXPECT_NE(error_of(with(kLegacy, R"("cpu_percent":12)", R"("cpu_percent":1e309)")).find("number out of range"),
            std::string::npos);
}

// A newer agent's key holding any depth of nesting is passed over in either form; a value that is
// kept (a plugin section) keeps the depth limit.
TEST(MetricsPayload, UnknownKeysArePassedOverWhateverTheirDepth) {
  // One million characters, half opening and half closing. A skipper that called itself once per
  // level would need 500000 nested calls, so this passes only if skipping does not use the call
  // stack in that way.
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  // The deep value is put in front of `timestamp`, a required key, so the report reads only if the
  // reader resumes at exactly the right character after skipping.
  auto current = parse_metrics_report(with(current_report(), R"("timestamp":)", R"("future":)" + deep + R"(,"timestamp":)"));
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->hostname, "web-1");
  auto legacy = parse_metrics_report(with(kLegacy, R"("timestamp":)", R"("future":)" + deep + R"(,"timestamp":)"));
  ASSERT_TRUE(legacy) << legacy.error().message;
  EXPECT_EQ(legacy->hostname, "old-1");

  // The report is the first level and `plugins` the second: a section may hold 125 more. One level
  // more refuses the current form; the legacy reading passes over the whole `plugins` value and
  // misses its own fields, which is the answer.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Report and `plugins` take two levels, so 125 more make 127, the deepest that is accepted.
  EXPECT_TRUE(parse_metrics_report(current_report(R"({"x":)" + nested(125) + "}")));
  const std::string too_deep = current_report(R"({"x":)" + nested(126) + "}");
  // Reads the current form directly. parse_metrics_report tries the legacy form afterwards and
  // reports that reading's error, so it alone could not show that the current form was the one
  // that refused the 128th level.
  EXPECT_FALSE(json::read<MetricsPayload>(too_deep, kReportReading));
  EXPECT_EQ(error_of(too_deep), "Invalid JSON: missing field `hostname` at line 1 column " +
                                    std::to_string(too_deep.size()));
}

// A text fault inside a string is answered as the legacy reading gives it, whichever form the
// report has: the reason and where it stopped, without a field path.
TEST(MetricsPayload, TextFaultsAreTheLegacyReadingsError) {
  std::string body = with(current_report(), R"(["10.0.0.5","127.0.0.1"])", R"(["10.0.0.5","\ud800"])");
  // find gives the 0-based index of the backslash. The escape is six characters long, so the quote
  // after it is at index + 6, which is column + 7 counted from 1. A high surrogate needs a second
  // escape right after it, so the fault shows only at that next character.
  std::string column = std::to_string(body.find(R"(\ud800)") + 7);
  EXPECT_EQ(error_of(body), "Invalid JSON: unexpected end of hex escape at line 1 column " + column);
  body = with(kLegacy, R"("os_name":"Debian")", R"("os_name":"Deb\udc00")");
  // Here the offset is 6, the last hex digit of the escape: a low surrogate with nothing before it
  // is already wrong once its own digits are read, without looking at the next character.
  column = std::to_string(body.find(R"(\udc00)") + 6);
  EXPECT_EQ(error_of(body), "Invalid JSON: lone leading surrogate in hex escape at line 1 column " + column);
  // A fault of the form that is not in a string stays the legacy reading's error.
  body = with(current_report(), R"("percent":12.5)", R"("percent":"12.5")");
  EXPECT_EQ(error_of(body), "Invalid JSON: missing field `hostname` at line 1 column " + std::to_string(body.size()));
}

TEST(MetricsPayload, TimestampForms) {
  // Offsets are subtracted to reach UTC: 12:00:00.5 at +02:00 is 10:00:00.5, and 12:00 at -0130 is
  // 13:30. The other rows show that lower-case `t` and `z`, a blank as separator, a trailing "
  // UTC" and an offset without a colon are accepted.
  const std::pair<std::string, Timestamp> cases[] = {
      {"2025-03-01T12:00:00Z", at(2025, 3, 1, 12, 0, 0)},
      {"2025-03-01t12:00:00z", at(2025, 3, 1, 12, 0, 0)},
      {"2025-03-01 12:00:00 UTC", at(2025, 3, 1, 12, 0, 0)},
      {"2025-03-01T12:00:00.5+02:00", at(2025, 3, 1, 10, 0, 0) + std::chrono::milliseconds(500)},
      {"2025-03-01T12:00:00-0130", at(2025, 3, 1, 13, 30, 0)},
  };
  for (const auto& [text, expected] : cases) {
    // The searched text has no quotes around it, so the replacement stays inside the JSON string.
    // CurrentFormRejections includes the quotes because one of its cases puts a bare number there.
    auto r = parse_metrics_report(with(current_report(), "2025-03-01T12:00:00Z", text));
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(r->timestamp, expected) << text;
  }
}

TEST(MetricsPayload, DetectedServicesReading) {
  // Adds the key to the agent object, right after its kernel version, and returns the whole parse
  // result. A bad `detected_services` value therefore shows as a refused report, not as an empty
  // optional.
  auto read = [](const std::string& value) {
    return parse_metrics_report(with(current_report(), R"("kernel_version":"6.1.0")",
                                     R"("kernel_version":"6.1.0","detected_services":)" + value));
  };
  auto null = read("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->detected_services);
  auto empty = read("{}");
  ASSERT_TRUE(empty && empty->detected_services);
  EXPECT_FALSE(empty->detected_services->nginx || empty->detected_services->k3s);
  // `apache` is not a known flag and is skipped, and flags that are not named come out false.
  auto docker = read(R"({"docker":true,"apache":true})");
  ASSERT_TRUE(docker && docker->detected_services);
  EXPECT_TRUE(docker->detected_services->docker);
  EXPECT_FALSE(docker->detected_services->redis);
  // In the array form the third place is `postgresql`, and places left off the end are false. The
  // eleven-value case below shows that the last place is `k3s`.
  auto three = read("[true,true,true]");
  ASSERT_TRUE(three && three->detected_services);
  EXPECT_TRUE(three->detected_services->postgresql);
  EXPECT_FALSE(three->detected_services->redis);
  auto eleven = read("[false,false,false,false,false,false,false,false,false,false,true]");
  ASSERT_TRUE(eleven && eleven->detected_services);
  EXPECT_TRUE(eleven->detected_services->k3s);
  // A null for the whole value is accepted, but a null for one flag is not. The long array has
  // twelve entries, one more than there are flags, and a flag given twice is refused even though
  // the rest is well formed.
  for (const char* bad : {R"({"nginx":null})", R"({"nginx":1})", R"({"nginx":"true"})", R"({"nginx":true,"nginx":false})",
                          "[true,true,true,true,true,true,true,true,true,true,true,true]", "true", "1"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
}

TEST(MetricsPayload, DetectedServicesStoredForm) {
  DetectedServicesInput in;
  in.docker = true;
  in.php_fpm = true;
  // Compared as text, so key order counts: the keys are in alphabetical order, which differs from
  // the places of the array form. False flags are written out too.
  EXPECT_EQ(boost::json::serialize(detected_services_to_json(in)),
            R"({"bacula":false,"crowdsec":false,"docker":true,"k3s":false,"kopia":false,"mysql":false,)"
            R"("nginx":false,"php_fpm":true,"postgresql":false,"proxmox":false,"redis":false})");
  auto back = detected_services_from_json(detected_services_to_json(in));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->docker && back->php_fpm && !back->nginx);

  // When the stored form is read back, a flag that is not there is false, so a stored object need
  // not name them all. A flag that is present must be a boolean: a null makes the whole value
  // unreadable.
  auto no_kopia = detected_services_from_json(boost::json::parse(R"({"redis":true})"));
  ASSERT_TRUE(no_kopia);
  EXPECT_TRUE(no_kopia->redis);
  EXPECT_FALSE(no_kopia->kopia);
  EXPECT_FALSE(detected_services_from_json(boost::json::parse(R"({"redis":null})")));
  EXPECT_FALSE(detected_services_from_json(boost::json::parse("12")));
}

TEST(MetricsPayload, AddressListSkipsOnlyLoopback) {
  std::vector<NetworkMetricsInput> nets(2);
  nets[0].ip_addresses = {"127.0.0.1", "10.0.0.5", "::1", "fe80::1"};
  // The filter works on the text and does not interpret addresses. Anything starting with "127."
  // is dropped, even "127." alone, while "127" without the dot stays. Only the exact text "::1" is
  // dropped, so "::1/128", the long spelling and the mapped IPv4 address stay.
  nets[1].ip_addresses = {"10.0.0.5", "127.0.1.1", "127.0.0.1/8", "127.", "::1/128", "::ffff:127.0.0.1",
                          "0:0:0:0:0:0:0:1", "127"};
  nets[1].is_up = false;  // a down interface still contributes
  EXPECT_EQ(collect_report_strings(nets),
            (std::vector<std::string>{"10.0.0.5", "fe80::1", "10.0.0.5", "::1/128", "::ffff:127.0.0.1",
                                      "0:0:0:0:0:0:0:1", "127"}));
  EXPECT_TRUE(collect_report_strings({}).empty());
}

TEST(MetricsPayload, RowsKeepBitsAndGetFreshIds) {
  Uuid server = Uuid::random();
  Timestamp t = at(2025, 1, 2, 3, 4, 5);
  std::vector<DiskMetricsInput> disks(2);
  disks[0].mount_point = disks[1].mount_point = "/";
  // Row columns are signed, so values keep their bits and not their magnitude: 2^64-1 becomes -1,
  // and 2^63 in the next line becomes the smallest 64-bit integer. Clamping or a range error would
  // break the checks below.
  disks[0].total = 18446744073709551615u;
  disks[1].read_bytes = 9223372036854775808u;
  auto d = build_disk_metric_rows(disks, t, server);
  ASSERT_EQ(d.size(), 2u);
  // Both disks share mount point, time and server, yet they give two rows with different ids; rows
  // are not merged by content.
  EXPECT_NE(d[0].id, d[1].id);
  EXPECT_EQ(d[0].time, t);
  EXPECT_EQ(d[1].server_id, server);
  EXPECT_EQ(d[0].total, -1);
  // A counter that was not reported stays empty in the row, so it can be told apart from a
  // reported zero.
  EXPECT_FALSE(d[0].read_bytes);
  EXPECT_EQ(d[1].read_bytes, std::numeric_limits<std::int64_t>::min());

  std::vector<ProcessStatusInput> procs(2);
  procs[0].name = "a";
  procs[0].pid = 4294967295u;
  procs[1].name = "b";
  procs[1].running = true;
  auto p = build_process_metric_rows(procs, t, server);
  ASSERT_EQ(p.size(), 2u);
  // The same rule at 32 bits: 2^32-1 becomes -1. The second process was given no pid and its row
  // has none.
  EXPECT_EQ(p[0].pid, -1);
  EXPECT_FALSE(p[1].pid);
  EXPECT_FALSE(p[1].check_method);
  EXPECT_TRUE(p[1].running);

  std::vector<NetworkMetricsInput> nets(1);
  nets[0].interface = "eth0";
  nets[0].tx_errors = 18446744073709551615u;
  auto n = build_network_metric_rows(nets, t, server);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].tx_errors, -1);
  EXPECT_EQ(n[0].is_up, false);
  EXPECT_TRUE(build_network_metric_rows({}, t, server).empty());
}

// ---------------------------------------------------------------------------------------------
// Sections

namespace {

// Kept without braces so that tests can append optional keys or repeat one before closing the
// object. The counters run from 1 to 20 without repeats, so a value that landed in the wrong field
// would be recognisable.
const std::string kMysqlRequired =
    R"("connections":1,"threads_connected":2,"threads_running":3,"max_connections":4,"queries":5,"questions":6,)"
    R"("slow_queries":7,"com_select":8,"com_insert":9,"com_update":10,"com_delete":11,)"
    R"("innodb_buffer_pool_pages_total":12,"innodb_buffer_pool_pages_free":13,)"
    R"("innodb_buffer_pool_read_requests":14,"innodb_buffer_pool_reads":15,"innodb_row_lock_waits":16,)"
    R"("innodb_row_lock_time_ms":17,"is_replica":false,"bytes_received":18,"bytes_sent":19,"uptime":20)";
const std::string kMysql = "{" + kMysqlRequired + "}";

const std::string kPostgres =
    R"({"numbackends":1,"max_connections":2,"xact_commit":3,"xact_rollback":4,"blks_read":5,"blks_hit":6,)"
    R"("tup_returned":7,"tup_fetched":8,"tup_inserted":9,"tup_updated":10,"tup_deleted":11,"cache_hit_ratio":1,)"
    R"("deadlocks":12,"conflicts":13,"temp_files":14,"temp_bytes":15,"is_replica":true,"database_size_bytes":16,)"
    R"("uptime_seconds":17})";

const std::string kPhpFpm =
    R"({"pool":"www","process_manager":"dynamic","start_time":1700000000,"start_since":10,"accepted_conn":11,)"
    R"("listen_queue":-1,"max_listen_queue":0,"listen_queue_len":128,"idle_processes":2,"active_processes":1,)"
    R"("total_processes":3,"max_active_processes":4,"max_children_reached":0,"slow_requests":5})";

// The Redis section that the ingestion tests send too.
using test::reports::kRedis;

// Leaves out `status` and `pids`, which have defaults, and puts the memory limit at 2^64-1 to
// reach the top of the unsigned range. `cpu_percent` is an integer literal for a floating-point
// field.
const std::string kContainer =
    R"({"id":"abc","name":"web","image":"nginx:1","state":"running","cpu_percent":3,"memory_used":1,)"
    R"("memory_limit":18446744073709551615,"memory_percent":0.5,"network_rx":1,"network_tx":2,"block_read":3,)"
    R"("block_write":4})";
const std::string kDocker =
    R"({"container_count":1,"running_count":1,"total_memory_used":1,"total_cpu_percent":3,"containers":[)" +
    kContainer + "]}";

const std::string kNginx =
    R"({"active_connections":1,"accepts":2,"handled":3,"requests":4,"reading":5,"writing":6,"waiting":7,)"
    R"("hostnames":["a.example","A.example"]})";

const std::string kVm =
    R"({"vmid":100,"name":"vm","status":"running","cpus":4294967295,"cpu_percent":12,"memory_max":1,)"
    R"("memory_used":2,"memory_percent":3.5,"disk_max":4,"disk_used":5,"net_in":6,"net_out":7,"uptime":8})";
// The counts say nine while the list holds one VM, and the section still reads: totals are taken
// as sent and are not compared with the list.
const std::string kProxmox =
    R"({"vm_count":9,"running_count":9,"total_memory_used":1,"total_cpu_percent":2,"node":"pve","vms":[)" + kVm +
    "]}";

// The fifteen required totals, again without braces so that lists can be added. The array form
// needs them in this same order ahead of the four lists. -1 for allocatable memory shows that the
// field is signed.
const std::string kK3sTotals =
    R"("nodes_total":5,"nodes_ready":1,"pods_total":2,"pods_running":3,"pods_pending":4,"pods_failed":5,)"
    R"("deployments_total":6,"deployments_available":7,"cpu_allocatable_millicores":8,"cpu_requests_millicores":9,)"
    R"("cpu_limits_millicores":10,"memory_allocatable_bytes":-1,"memory_requests_bytes":12,)"
    R"("memory_limits_bytes":13,"pod_restarts_total":14)";
// Entries carry only the keys they cannot do without, so the checks can look at defaults. An event
// needs none, hence the empty object.
const std::string kK3s = "{" + kK3sTotals +
                         R"(,"nodes":[{"name":"n1","status":"Ready"}],"pods":[{"name":"p","namespace":"ns","status":"Running"}],)"
                         R"("deployments":[{"name":"d","namespace":"ns"}],"events":[{}]})";

}  // namespace

TEST(MetricsSections, EachValidSectionReads) {
  // All eight known sections travel in one report, with `apache` as a ninth name that has no
  // reader and must not disturb the others.
  auto s = sections_of(R"({"docker":)" + kDocker + R"(,"mysql":)" + kMysql + R"(,"nginx":)" + kNginx +
                       R"(,"phpfpm":)" + kPhpFpm + R"(,"postgres":)" + kPostgres + R"(,"redis":)" + kRedis +
                       R"(,"proxmox":)" + kProxmox + R"(,"kubernetes":)" + kK3s + R"(,"apache":{"x":1}})");
  ASSERT_TRUE(s.docker);
  ASSERT_EQ(s.docker->containers.size(), 1u);
  EXPECT_EQ(s.docker->containers[0].status, "");  // missing status and pids take their defaults
  EXPECT_EQ(s.docker->containers[0].pids, 0u);
  EXPECT_EQ(s.docker->containers[0].cpu_percent, 3.0);
  EXPECT_EQ(same_bits(s.docker->containers[0].memory_limit), -1);

  ASSERT_TRUE(s.mysql);
  EXPECT_EQ(s.mysql->uptime, 20u);
  EXPECT_FALSE(s.mysql->seconds_behind_master);
  EXPECT_FALSE(s.mysql->slave_io_running);

  ASSERT_TRUE(s.nginx && s.nginx->hostnames);
  EXPECT_EQ(*s.nginx->hostnames, (std::vector<std::string>{"a.example", "A.example"}));

  ASSERT_TRUE(s.phpfpm);
  EXPECT_EQ(s.phpfpm->listen_queue, -1);
  EXPECT_EQ(s.phpfpm->pool, "www");

  ASSERT_TRUE(s.postgres);
  EXPECT_EQ(s.postgres->cache_hit_ratio, 1.0);
  EXPECT_FALSE(s.postgres->replay_lag_bytes);
  EXPECT_FALSE(s.postgres->replay_lag_seconds);

  ASSERT_TRUE(s.redis);
  EXPECT_EQ(s.redis->mem_fragmentation_ratio, 2.0);
  EXPECT_FALSE(s.redis->memory_used_pct);
  EXPECT_FALSE(s.redis->master_link_status);
  ASSERT_EQ(s.redis->keyspace.size(), 2u);
  // The second keyspace entry is sent as the array [1,5,0], that is db, keys and expires by place,
  // next to a first entry in object form. One list may mix both.
  EXPECT_EQ(s.redis->keyspace[1].db, 1u);
  EXPECT_EQ(s.redis->keyspace[1].keys, 5);
  // The keyspace entries hold 12 and 5 keys, which add up to 17, so 99 shows that the total is the
  // one sent and not a sum.
  EXPECT_EQ(s.redis->total_keys, 99);

  ASSERT_TRUE(s.proxmox);
  ASSERT_EQ(s.proxmox->vms.size(), 1u);
  EXPECT_EQ(same_bits(s.proxmox->vms[0].cpus), -1);
  EXPECT_EQ(s.proxmox->vms[0].cpu_percent, 12.0);
  EXPECT_FALSE(s.proxmox->vms[0].tags);

  ASSERT_TRUE(s.kubernetes);
  EXPECT_EQ(s.kubernetes->nodes_total, 5);
  EXPECT_EQ(s.kubernetes->memory_allocatable_bytes, -1);
  ASSERT_EQ(s.kubernetes->nodes.size(), 1u);
  EXPECT_TRUE(s.kubernetes->nodes[0].roles.empty());
  // `conditions` is kept as a raw JSON value, so its default is JSON null, whereas `roles`
  // defaults to an empty list.
  EXPECT_TRUE(s.kubernetes->nodes[0].conditions.is_null());
  EXPECT_EQ(s.kubernetes->pods[0].node, "");
  EXPECT_EQ(s.kubernetes->deployments[0].replicas_ready, 0);
  ASSERT_EQ(s.kubernetes->events.size(), 1u);
  EXPECT_EQ(s.kubernetes->events[0].count, 0);
  EXPECT_FALSE(s.kubernetes->events[0].last_timestamp);
}

TEST(MetricsSections, AbsentAndCaseSensitiveNames) {
  auto s = sections_of(R"({"Docker":)" + kDocker + R"(,"Redis":)" + kRedis + R"(,"mysql":null,"postgres":{}})");
  // Four ways to end up without a section: a name in the wrong case (twice), a null value, and an
  // object without its required fields. The report itself still parses in each.
  EXPECT_FALSE(s.docker);
  EXPECT_FALSE(s.redis);
  EXPECT_FALSE(s.mysql);
  EXPECT_FALSE(s.postgres);
  auto none = sections_of("{}");
  EXPECT_FALSE(none.docker || none.mysql || none.nginx || none.phpfpm || none.postgres || none.redis || none.proxmox ||
               none.kubernetes);
}

// Each case: the section name, its text, and whether it reads.
struct SectionCase {
  std::string name;
  std::string text;
  // False means that the section's optional stays empty; sections_of still expects the surrounding
  // report to parse.
  bool reads;
};

// The last return answers for any name not listed above it, so a new section needs its own line
// here or its cases would be judged by `kubernetes`.
bool section_present(const ReportSections& s, const std::string& name) {
  if (name == "docker") return s.docker.has_value();
  if (name == "mysql") return s.mysql.has_value();
  if (name == "nginx") return s.nginx.has_value();
  if (name == "phpfpm") return s.phpfpm.has_value();
  if (name == "postgres") return s.postgres.has_value();
  if (name == "redis") return s.redis.has_value();
  if (name == "proxmox") return s.proxmox.has_value();
  return s.kubernetes.has_value();
}

TEST(MetricsSections, ReadingRules) {
  // Twenty-four places. The three nulls are optional fields in the middle, and by place they
  // cannot be left out: the 21-value variant in the table is refused because 18, 19 and 20 would
  // land in their places.
  std::string mysql_array = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,true,null,null,null,18,19,20]";
  std::string redis_array = R"(["7",1,"m",1,1,1,1,1,1,1,1,1.5,"p",null,1,1,1,1,1,1,1,1,1,0.5,1,1,"ok",true,1,"r",0,)"
                            R"(null,null,1,1,1,1,[]])";
  // Thirteen values, with `pids` left off the end and so defaulted. `status` is in fifth place and
  // has to be given here, although the object form may omit it. The table also drops the final 8,
  // which leaves a required field empty and refuses the section.
  std::string container13 = R"(["i","n","im","st","status",1,2,3,4,5,6,7,8])";
  // Limits are approached from both sides: 2^64-1 is accepted for an unsigned field and 2^64
  // refused, while signed fields refuse 2^63 or 2^31 and accept negatives. 1500.0 and 1.5e3 are
  // refused for integers although whole. In arrays only trailing fields with a default may be
  // dropped: a node may be ["n","s"], but an event needs its seventh value even when that is null.
  // Extra values are refused too.
  const SectionCase cases[] = {
      // MySQL
      {"mysql", "{" + kMysqlRequired + R"(,"seconds_behind_master":-1,"slave_io_running":null})", true},
      {"mysql", with(kMysql, R"("connections":1)", R"("connections":-1)"), false},
      {"mysql", with(kMysql, R"("threads_running":3)", R"("threads_running":3.0)"), false},
      {"mysql", with(kMysql, R"("is_replica":false)", R"("is_replica":1)"), false},
      {"mysql", with(kMysql, R"("is_replica":false,)", ""), false},
      {"mysql", with(kMysql, R"("bytes_sent":19)", R"("bytes_sent":18446744073709551616)"), false},
      {"mysql", with(kMysql, R"("bytes_sent":19)", R"("bytes_sent":18446744073709551615,"x":[1])"), true},
      {"mysql", mysql_array, true},
      {"mysql", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,true,18,19,20]", false},
      {"mysql", "{}", false},
      // PostgreSQL
      {"postgres", with(kPostgres, R"("cache_hit_ratio":1)", R"("cache_hit_ratio":null)"), false},
      {"postgres", with(kPostgres, R"("cache_hit_ratio":1)", R"("cache_hit_ratio":"1")"), false},
      {"postgres", with(kPostgres, R"("is_replica":true)", R"("is_replica":0)"), false},
      {"postgres", with(kPostgres, R"("numbackends":1)", R"("numbackends":-1,"replay_lag_seconds":3)"), true},
      {"postgres", with(kPostgres, R"("numbackends":1)", R"("numbackends":1,"replay_lag_bytes":1.5)"), false},
      {"postgres", with(kPostgres, R"("xact_commit":3)", R"("xact_commit":9223372036854775808)"), false},
      {"postgres", "[1,2,3,4,5,6,7,8,9,10,11,0.9,12,13,14,15,false,null,null,16,17]", true},
      {"postgres", "[1,2,3,4,5,6,7,8,9,10,11,0.9,12,13,14,15,false,16,17]", false},
      // PHP-FPM
      {"phpfpm", with(kPhpFpm, R"(,"slow_requests":5)", ""), false},
      {"phpfpm", with(kPhpFpm, R"("slow_requests":5)", R"("slow_requests":null)"), false},
      {"phpfpm", with(kPhpFpm, R"("pool":"www")", R"("pool":1)"), false},
      {"phpfpm", with(kPhpFpm, R"("start_time":1700000000)", R"("start_time":1700000000.0)"), false},
      {"phpfpm", with(kPhpFpm, R"("start_time":1700000000)", R"("start_time":"1700000000")"), false},
      {"phpfpm", with(kPhpFpm, R"("slow_requests":5)", R"("slow requests":5)"), false},
      {"phpfpm", R"(["",  "static",1,2,3,4,5,6,7,8,9,10,11,12])", true},
      // Redis
      {"redis", with(kRedis, R"("mem_fragmentation_ratio":2)", R"("mem_fragmentation_ratio":null)"), false},
      {"redis", with(kRedis, R"("uptime_in_seconds":3600)", R"("uptime_in_seconds":3600.0)"), false},
      {"redis", with(kRedis, R"("aof_enabled":false)", R"("aof_enabled":1)"), false},
      {"redis", with(kRedis, R"("used_memory":1)", R"("used_memory":9223372036854775808)"), false},
      {"redis", with(kRedis, R"("used_memory":1)", R"("used_memory":-5,"memory_used_pct":null)"), true},
      {"redis", with(kRedis, R"({"db":0,"keys":12,"expires":3})", R"({"db":-1,"keys":12,"expires":3})"), false},
      {"redis", with(kRedis, R"({"db":0,"keys":12,"expires":3})", R"({"db":0,"expires":3})"), false},
      {"redis", with(kRedis, R"([{"db":0,"keys":12,"expires":3},[1,5,0]])", R"({"db0":{"keys":1}})"), false},
      {"redis", with(kRedis, R"([{"db":0,"keys":12,"expires":3},[1,5,0]])", "[]"), true},
      {"redis", redis_array, true},
      {"redis", with(redis_array, "null,null,1,1,1,1,[]", "null,1,1,1,1,[]"), false},
      // Docker
      {"docker", with(kDocker, R"("block_write":4)", R"("block_write":4,"pids":null)"), false},
      {"docker", with(kDocker, R"("memory_used":1)", R"("memory_used":-1)"), false},
      {"docker", with(kDocker, R"("memory_used":1)", R"("memory_used":1048576.0)"), false},
      {"docker", with(kDocker, R"("container_count":1,)", ""), false},
      {"docker", with(kDocker, "[" + kContainer + "]", R"({"web":)" + kContainer + "}"), false},
      {"docker", with(kDocker, "[" + kContainer + "]", "[" + container13 + "]"), true},
      {"docker", with(kDocker, "[" + kContainer + "]", "[" + with(container13, ",8]", "]") + "]"), false},
      {"docker", with(kDocker, "[" + kContainer + "]", "[]"), true},
      {"docker", "[1,1,1,1.5,[]]", true},
      {"docker", R"("docker")", false},
      // nginx
      {"nginx", with(kNginx, R"("hostnames":["a.example","A.example"])", R"("hostnames":null)"), true},
      {"nginx", with(kNginx, R"("hostnames":["a.example","A.example"])", R"("hostnames":["a",1])"), false},
      {"nginx", with(kNginx, R"("accepts":2)", R"("accepts":2.0)"), false},
      {"nginx", with(kNginx, R"("accepts":2)", R"("accepts":"2")"), false},
      {"nginx", "[1,2,3,4,5,6,7]", true},
      {"nginx", "null", false},
      // Proxmox
      {"proxmox", with(kProxmox, R"(,"node":"pve")", ""), false},
      {"proxmox", with(kProxmox, R"("cpus":4294967295)", R"("cpus":2.0)"), false},
      {"proxmox", with(kProxmox, R"("cpus":4294967295)", R"("cpus":4294967296)"), false},
      {"proxmox", with(kProxmox, R"("uptime":8)", R"("uptime":8,"tags":null)"), true},
      {"proxmox", with(kProxmox, R"("uptime":8)", R"("uptime":8,"tags":["a"])"), false},
      {"proxmox", with(kProxmox, "[" + kVm + "]", "[]"), true},
      // Kubernetes
      {"kubernetes", "{}", false},
      {"kubernetes", "null", false},
      {"kubernetes", "{" + kK3sTotals + "}", true},
      {"kubernetes", "{" + kK3sTotals + R"(,"nodes":null})", false},
      {"kubernetes", "{" + kK3sTotals + R"(,"nodes":[{"name":"n","status":"s","roles":null}]})", false},
      {"kubernetes", "{" + kK3sTotals + R"(,"pods":[{"name":"p","namespace":"n","status":"s","node":null}]})", false},
      {"kubernetes", with("{" + kK3sTotals + "}", R"("nodes_total":5)", R"("nodes_total":2147483648)"), false},
      {"kubernetes", with("{" + kK3sTotals + "}", R"("memory_requests_bytes":12)", R"("memory_requests_bytes":9223372036854775808)"), false},
      {"kubernetes", with("{" + kK3sTotals + "}", R"("cpu_requests_millicores":9)", R"("cpu_requests_millicores":1500.0)"), false},
      {"kubernetes", with("{" + kK3sTotals + "}", R"("cpu_requests_millicores":9)", R"("cpu_requests_millicores":1.5e3)"), false},
      {"kubernetes", "{" + kK3sTotals + R"(,"deployments":[{"name":"d"}]})", false},
      {"kubernetes", "{" + kK3sTotals + R"(,"deployments":[{"name":"d","namespace":"n","replicas_ready":null}]})", false},
      {"kubernetes", "{" + kK3sTotals + R"(,"deployments":[["d","n",-1]]})", true},
      {"kubernetes", "{" + kK3sTotals + R"(,"events":[{"count":3.0}]})", false},
      {"kubernetes", "{" + kK3sTotals + R"(,"events":[{"count":2147483648}]})", false},
      {"kubernetes", "{" + kK3sTotals + R"(,"events":[{"count":-1,"last_timestamp":"not a time"}]})", true},
      {"kubernetes", "{" + kK3sTotals + R"(,"events":[{"last_timestamp":5}]})", false},
      {"kubernetes", "{" + kK3sTotals + R"(,"events":[["t","r","m","n","o",1,null]]})", true},
      {"kubernetes", "{" + kK3sTotals + R"(,"events":[["t","r","m","n","o",1]]})", false},
      {"kubernetes", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", true},
      {"kubernetes", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14]", false},
      {"kubernetes", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,[],[],[],[],1]", false},
      {"kubernetes", R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,[],[],[],[["t","r"]]])", false},
      {"kubernetes", "{" + kK3sTotals + R"(,"nodes":[["n","s"]]})", true},
      {"kubernetes", "{" + kK3sTotals + R"(,"nodes":[["n"]]})", false},
      {"kubernetes", "{" + kK3sTotals + R"(,"nodes":[["n","s",[],1,2,3,4,5,6,7,8,null,1]]})", false},
  };
  for (const auto& c : cases) {
    // One section per report, so the outcome depends on this text alone. sections_of also checks
    // that the report parses, which covers the refused cases as well.
    auto s = sections_of("{\"" + c.name + "\":" + c.text + "}");
    EXPECT_EQ(section_present(s, c.name), c.reads) << c.name << ": " << c.text;
  }
}

TEST(MetricsSections, RepeatedKeyInsideASectionCountsOnce) {
  // The section is kept as a parsed value, which holds the later of two equal keys.
  auto s = sections_of(R"({"mysql":{)" + kMysqlRequired + R"(,"uptime":99},"kubernetes":{)" + kK3sTotals +
                       R"(,"pods_failed":1,"pods_failed":2}})");
  ASSERT_TRUE(s.mysql);
  // `uptime` is 20 in the shared text and 99 in the appended key. Likewise `pods_failed` is sent
  // as 5, then 1, then 2, and the last one stands.
  EXPECT_EQ(s.mysql->uptime, 99u);
  ASSERT_TRUE(s.kubernetes);
  EXPECT_EQ(s.kubernetes->pods_failed, 2);
}

TEST(MetricsSections, KubernetesConditionsAreKeptAsSent) {
  for (const char* conditions : {R"({"Ready":"True"})", R"([1,{"a":[]}])", R"("text")", "null"}) {
    auto s = sections_of(R"({"kubernetes":{)" + kK3sTotals + R"(,"nodes":[{"name":"n","status":"s","conditions":)" +
                         conditions + "}]}}");
    ASSERT_TRUE(s.kubernetes) << conditions;
    // Compares parsed values, one for each kind sent: object, array, string and null. No shape is
    // imposed on `conditions`, unlike `roles`, where a null refuses the section.
    EXPECT_EQ(s.kubernetes->nodes[0].conditions, boost::json::parse(conditions)) << conditions;
  }
}
