// The update check's version rules, the host and scheme of the update URL, and the download names
// that may be served.
#include <gtest/gtest.h>

#include "core/url.hpp"
#include "desktop/handlers.hpp"

namespace quorindale::desktop {
namespace {

using V = std::vector<std::uint64_t>;

// A field that is not wholly a number is dropped instead of failing the parse: "0-beta" goes, so
// "1.3.0-beta.1" gives 1, 3, 1. A leading plus is accepted, a minus is not. The largest 64-bit
// value is kept, and one more drops the field instead of wrapping.
TEST(DesktopVersion, ParsesNumericFieldsAndSkipsTheRest) {
  struct Case {
    const char* text;
    V fields;
  } cases[] = {
      {"1.2.10", {1, 2, 10}},
      {"1.3.0-beta.1", {1, 3, 1}},
      {"abc", {}},
      {"", {}},
      {"1..2", {1, 2}},
      {"+4.-5.+.6", {4, 6}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull}},
      {"000000000000000000007", {7}},
      {" 1.2", {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.fields) << c.text;
}

// The first differing field decides. When one list is a prefix of the other, the longer wins, even
// if its extra field is 0. Equal lists give false, so the comparison is strict.
TEST(DesktopVersion, GreaterComparesFieldByFieldThenLength) {
  struct Case {
    V a, b;
    bool greater;
  } cases[] = {
      {{1, 2, 10}, {1, 2, 9}, true},   {{1, 2, 0}, {1, 2}, true}, {{1, 2}, {1, 2, 0}, false},
      {{1, 4, 0}, {1, 4, 0}, false},   {{1, 3, 1}, {1, 3, 0}, true}, {{1, 3, 0}, {1, 3, 1}, false},
      {{1}, {}, true},                 {{}, {}, false},             {{}, {0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_greater(c.a, c.b), c.greater);
}

TEST(DesktopVersion, FileNamesCarryTheWholeVersionOnly) {
  struct Case {
    const char* name;
    const char* version;
    bool carried;
  } cases[] = {
      {"App_1.4.0_aarch64.dmg", "1.4.0", true},
      {"App_1.4.0.dmg", "1.4.0", true},
      {"App-1.4.0-beta.dmg", "1.4.0", true},
      {"App_11.4.0.dmg", "1.4.0", false},
      {"App_1.4.0.1.dmg", "1.4.0", false},
      {"App_1.4.01.dmg", "1.4.0", false},
      {"App_2.1.4.0.dmg", "1.4.0", false},
      {"App_11.4.0_App_1.4.0.dmg", "1.4.0", true},  // a later occurrence counts
      {"App_1.4.dmg", "1.4.0", false},
      {"App_1.4.0.dmg", "v1.4.0", false},
      {"App_v1.4.0.dmg", "v1.4.0", true},
      {"anything.dmg", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(name_has_version(c.name, c.version), c.carried) << c.name << " " << c.version;
}

TEST(DesktopUpdateUrl, PlainHttpWhenTheHostTextNamesLocalhostOr127001) {
  struct Case {
    const char* host;
    const char* scheme;
  } cases[] = {
      {"localhost", "http"},             {"localhost:8080", "http"},        {"127.0.0.1", "http"},
      {"localhost.example.com", "http"}, {"mylocalhost.example", "http"},   {"127.0.0.1.nip.io", "http"},
      {"10.127.0.0.1:9", "http"},        {"127.0.0.2", "https"},            {"[::1]:8080", "https"},
      {"[::1]", "https"},                {"10.127.0.1", "https"},           {"example.com:80", "https"},
      {"LOCALHOST", "https"},            {"127.0.0.10", "http"},
  };
  for (const auto& c : cases) EXPECT_EQ(scheme_for_host(c.host), c.scheme) << c.host;
}

TEST(DesktopUpdateUrl, HostComesFromForwardedThenXForwardedHostThenHostThenTarget) {
  // The default target "/x" carries no host, so a case without headers ends in nullopt.
  auto host_of = [](std::vector<std::pair<std::string, std::string>> headers, std::string target = "/x") {
    http::Request req;
    req.target = std::move(target);
    for (auto& [n, v] : headers) req.headers.add(n, v);
    return request_host(req);
  };
  EXPECT_EQ(host_of({{"Host", "h:1"}, {"X-Forwarded-Host", "x:2"}, {"Forwarded", R"(for=a;Host="f:3", host=g)"}}), "f:3");
  // Only the first comma-separated element of Forwarded is read, so host=g in the second is passed
  // over for the next header.
  EXPECT_EQ(host_of({{"Forwarded", "for=a, host=g"}, {"X-Forwarded-Host", "x:2"}}), "x:2");
  EXPECT_EQ(host_of({{"Forwarded", "proto=https; host = f ;host=second"}}), "f");
  // A value holding a control byte is skipped, and the search goes on to Host.
  EXPECT_EQ(host_of({{"X-Forwarded-Host", "bad\x01"}, {"Host", "h:1"}}), "h:1");
  // From an absolute target, the user part is cut and the port kept.
  EXPECT_EQ(host_of({}, "http://user@t.example:81/api?x"), "t.example:81");
  EXPECT_EQ(host_of({}), std::nullopt);
}

// Two dots in a row are refused even inside a name, while single dots, a leading dot and spaces
// pass.
TEST(DesktopDownload, RefusesNamesThatCouldLeaveTheFolderOrBreakTheHeader) {
  for (const char* ok : {"latest.json", "App 1.4.dmg", "linux-x86_64.sig", ".hidden", "a.b.c"})
    EXPECT_TRUE(safe_download_name(ok)) << ok;
  for (const char* bad : {"..", "a..b.dmg", "../other", "sub/file", "sub\\file", "a\"b", "line\nbreak", "tab\tx"})
    EXPECT_FALSE(safe_download_name(bad)) << bad;
}

// Encoding works byte by byte with uppercase hex, so a two-byte UTF-8 character becomes two
// escapes. The slash is escaped too.
TEST(PercentEncode, KeepsUnreservedBytesOnly) {
  EXPECT_EQ(url::percent_encode("App 1.4.0.dmg"), "App%201.4.0.dmg");
  EXPECT_EQ(url::percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(url::percent_encode("/home/a b"), "%2Fhome%2Fa%20b");
  EXPECT_EQ(url::percent_encode("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace quorindale::desktop
