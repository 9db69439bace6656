// Reading and writing Kopia's records, the source-ownership rule and the client's small pieces.
#include <gtest/gtest.h>

#include "core/url.hpp"
#include "kopia/client.hpp"
#include "kopia/handlers.hpp"
#include "kopia/records.hpp"

namespace quorindale::kopia {
namespace {

TEST(KopiaRecords, StatusIsWrittenBackWithEveryKeyAndNullForWhatKopiaLeftOut) {
  auto empty = json::read<KopiaStatusResponse>(" {\"error\":{\"deep\":[1,{\"x\":null}]}}\n");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(json::write(*empty), R"({"connected":null,"storage":null,"hash":null,"encryption":null,"maxPackSize":null})");
  auto some = json::read<KopiaStatusResponse>(R"({"maxPackSize":-20,"connected":null,"storage":"s3"})");
  ASSERT_TRUE(some);
  EXPECT_EQ(json::write(*some), R"({"connected":null,"storage":"s3","hash":null,"encryption":null,"maxPackSize":-20})");
}

TEST(KopiaRecords, ReadingIsStrictWhereTheRecordsSaySo) {
  struct Case {
    const char* text;
    const char* reason;  // empty: reads
  } cases[] = {
      {R"({"connected":"true"})", "invalid type"},
      {R"({"maxPackSize":1.5})", "invalid type"},
      {R"({"maxPackSize":1e3})", "invalid type"},
      {R"({"maxPackSize":9223372036854775808})", "invalid value"},
      {R"({"storage":"a"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = json::read<KopiaStatusResponse>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().reason.find(c.reason), std::string::npos) << c.text << ": " << r.error().reason;
  }
  auto twice = json::read<KopiaTaskListResponse>(R"({"tasks":[{"id":"a","id":"a"}]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().reason, "duplicate field `id`");
  auto spelled = json::read<KopiaSourcesResponse>(R"({"sources":[{"source":{"host":"h","username":"u","path":"/"}}]})");
  ASSERT_FALSE(spelled);
  EXPECT_EQ(spelled.error().reason, "missing field `userName`");
  EXPECT_FALSE(json::read<KopiaSnapshot>(R"({"id":"s","startTime":"t","retentionReasons":["a",null]})"));
  auto sources = json::read<KopiaSourcesResponse>(R"({"sources":[{"source":["h","u","/p"],"lastSnapshot":null}]})");
  ASSERT_TRUE(sources);
  EXPECT_EQ((*sources->sources)[0].source.user_name, "u");
}

TEST(KopiaRecords, OpaqueValuesKeepTheirContentWithKeysInByteOrder) {
  auto policy = json::read<KopiaSchedulingPolicy>(R"({"timesOfDay":[null,{"min":0,"hour":1,"hour":2}],"manual":false})");
  ASSERT_TRUE(policy);
  EXPECT_EQ(json::write(*policy), R"({"intervalSeconds":null,"timesOfDay":[null,{"hour":2,"min":0}],"manual":false})");
  auto sources = json::read<KopiaSourcesResponse>(R"({"sources":[]})");
  EXPECT_EQ(json::write(*sources), R"({"sources":[]})");
  EXPECT_EQ(json::write(*json::read<KopiaSourcesResponse>("{}")), R"({"sources":null})");
}

TEST(KopiaSources, BelongToAServerOnlyUnderItsWholeName) {
  struct Case {
    const char* host;
    const char* name;
    bool matches;
  } cases[] = {
      {"web1-db", "web1-db", true}, {"WEB1-DB", "web1-db", true}, {"web1", "web1-db", false},
      {"web1-db-old", "web1-db", false}, {"web10", "web1", false}, {"", "web1", false},
      {"web1", "", false}, {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kopia_host_matches(c.host, c.name), c.matches) << c.host << " / " << c.name;

  entity::Server s;
  s.hostname = "web1";
  EXPECT_EQ(kopia_match_name(s), "web1");
  s.kopia_hostname = "";
  EXPECT_EQ(kopia_match_name(s), "");
}

TEST(KopiaClientParts, BaseUrlCredentialsAndUrlsWithoutThem) {
  EXPECT_EQ(new_kopia_client("http://k:51515//", "u", "p").base_url, "http://k:51515");
  EXPECT_EQ(new_kopia_client("https://k/kopia/", "u", "p").base_url, "https://k/kopia");
  EXPECT_EQ(new_kopia_client("//", "u", "p").base_url, "");
  EXPECT_EQ(basic_authorization("", ""), "Basic Og==");
  EXPECT_EQ(basic_authorization("kopia", "pw"), "Basic a29waWE6cHc=");

  EXPECT_EQ(url::without_userinfo("https://u:p@k.example:1/x?y=@"), "https://k.example:1/x?y=@");
  EXPECT_EQ(url::without_userinfo("http://a@b@k/"), "http://k/");
  EXPECT_EQ(url::without_userinfo("https://k.example/a@b"), "https://k.example/a@b");
  EXPECT_EQ(url::without_userinfo("k.example"), "k.example");
}

TEST(KopiaClientParts, StoredPasswordsAreDecryptedWhenAKeyExists) {
  entity::KopiaServer row;
  row.url = "http://k/";
  row.username = "u";
  row.password = "plain";
  auto key = std::make_shared<const crypto::Key>(crypto::Key{});
  EXPECT_EQ(kopia_client_for_server(row, nullptr)->password, "plain");
  EXPECT_EQ(kopia_client_for_server(row, key)->password, "plain");
  row.password = "enc:v1:00:00";
  auto broken = kopia_client_for_server(row, key);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("decrypt: ")) << broken.error();
}

}  // namespace
}  // namespace quorindale::kopia
