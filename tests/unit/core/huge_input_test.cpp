// Every function that reads outside text takes a 1 MiB input of each hostile shape (one word, one
// line, many lines, deep nesting) without recursing per character or level: it returns (a result
// or a refusal) and the process stays.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "actions/mysql_analysis.hpp"
#include "app/logging.hpp"
#include "auth/webauthn.hpp"
#include "clone/analysis.hpp"
#include "clone/redact.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/shell.hpp"
#include "state/config.hpp"

namespace quorindale::huge_input_test {

constexpr std::size_t kMiB = 1 << 20;

// Appends whole copies of unit, so the text is never cut inside one and may pass bytes by up to
// one unit less a byte. The extra reserve covers that overshoot.
std::string repeated(std::string_view unit, std::size_t bytes = kMiB) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

struct Shape {
  const char* name;
  std::string text;
};

// The quoted value, the braces and the brackets are left open to the end of the text, so a reader
// looking for the closing mark has to go through all of it.
std::vector<Shape> shapes() {
  return {
      {"one word", std::string(kMiB, 'b')},
      {"one secret word", "password=" + std::string(kMiB, 'b')},
      {"one quoted value", "DB_PASSWORD=\"" + std::string(kMiB, 'q')},
      {"one line of assignments", repeated("api_key=v; ")},
      {"many lines", repeated("server_name a.example;\nfastcgi_param DB_PASS x;\n")},
      {"many mysql lines", repeated("mysql -u root -phunter2\n")},
      {"url credentials", repeated("mysql://u:p@")},
      {"deep braces", repeated("{")},
      {"deep brackets", repeated("[")},
      {"quotes", repeated("'\"")},
      {"tabs and separators", repeated("\t=\t:")},
  };
}

// The loop drops its results and reads no clock: it passes by returning, and slower than linear
// work would show as a run that drags. The last check shows that the whole run of b is taken as
// one value and replaced by one marker.
TEST(HugeInput, SecretMaskingIsLinear) {
  for (const auto& s : shapes()) (void)clone::redact_secrets(s.text);
  EXPECT_EQ(clone::redact_secrets("password=" + std::string(kMiB, 'b')), "password=[REDACTED]");
}

TEST(HugeInput, RemoteOutputReadersAndShellQuoting) {
  for (const auto& s : shapes()) {
    SCOPED_TRACE(s.name);
    (void)clone::parse_server_names(s.text);
    (void)clone::parse_root(s.text);
    (void)clone::parse_php_version(s.text);
    (void)clone::parse_crontab(s.text);
    // Holds for the shapes without a newline too: such a text counts as one line.
    EXPECT_FALSE(clone::output_lines(s.text).empty());
    // Neither marker occurs in any shape, so this takes the path where no section is found.
    auto sections = actions::parse_script_sections(s.text, {"=== A ===", "=== B ==="});
    (void)actions::parse_processlist_section(s.text);
    (void)actions::parse_key_value_section(s.text);
    (void)actions::parse_top_tables_section(s.text);
    const std::string quoted = shell::quote(s.text);
    EXPECT_GE(quoted.size(), s.text.size());
    const std::string line = logging::format_line({}, logging::Level::info, "t", s.text, false);
    // The limit is on the whole formatted line, prefix included, so a 1 MiB message has to be cut.
    EXPECT_LE(line.size(), logging::kMaxLogLineBytes);
  }
}

TEST(HugeInput, JsonAndTomlReadersRefuseDeepNestingAndReadLongTexts) {
  const std::string deep_array = repeated("[");
  // Five bytes open one level, so 1 MiB gives about 210,000 nested objects. None is closed, so the
  // text is malformed as well as deep.
  const std::string deep_object = repeated(R"({"a":)");
  for (const std::string* deep : {&deep_array, &deep_object}) {
    EXPECT_FALSE(json::read<boost::json::value>(*deep).has_value());
    EXPECT_FALSE(json::read_stored_value(*deep).has_value());
  }
  const std::string long_string = "\"" + std::string(kMiB, 's') + "\"";
  auto read = json::read<std::string>(long_string);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), kMiB);

  // The texts nest by array, by inline table and by dotted key in a header, a key and an inline
  // table. The last two do not nest: an unclosed string, and a text of comments alone, which is
  // refused as well.
  for (const std::string& toml : {"a = " + repeated("["), "a = " + repeated("{b = "), "[" + repeated("a.") + "b]", repeated("a.") + "b = 1", "t = {" + repeated("a.") + "b = 1}",
                                  "a = \"" + std::string(kMiB, 'x'), repeated("# comment\n")}) {
    EXPECT_FALSE(config::read_config_str(toml).has_value());
  }
  // Both tables and the url come before the deep value, so the refusal can be pinned to the
  // nesting message. The failure print is cut to 300 characters in case the error quotes its
  // input.
  auto deep = config::read_config_str("[server]\n[database]\nurl = \"x\"\na = " + repeated("["));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().text.find("nested deeper than 64 levels"), std::string::npos) << deep.error().text.substr(0, 300);
  // Brackets inside strings and comments are no nesting.
  EXPECT_TRUE(config::read_config_str("[server]\n[database]\nurl = \"" + std::string(200, '[') + "\" # " +
                                      std::string(200, '{') + "\n").has_value());
}

TEST(HugeInput, PasskeyCborOfDeepNestingIsRefused) {
  auto rp = webauthn::build_relying_party("example.com", "https://example.com").value();
  webauthn::RegistrationState state;
  state.challenge = crypto::Bytes(32, 7);
  state.user_handle = crypto::Bytes(16, 1);
  // Type, challenge and origin agree with the state and the relying party, which leaves the
  // attestation object as the part to refuse. The challenge must be set in the state before this
  // text is built from it.
  const std::string client_data = R"({"type":"webauthn.create","challenge":")" + crypto::base64url_encode(state.challenge) +
                                  R"(","origin":"https://example.com","crossOrigin":false})";
  // Each byte opens another CBOR level inside the one before, so a run of it nests once per byte
  // and never reaches a leaf.
  for (std::uint8_t container : {std::uint8_t{0x81}, std::uint8_t{0x9F}, std::uint8_t{0xA1}, std::uint8_t{0xC1}}) {
    crypto::Bytes nested(kMiB, container);
    webauthn::RegisterPublicKeyCredential credential;
    credential.id = credential.raw_id = crypto::base64url_encode(crypto::Bytes{1, 2, 3});
    credential.type_ = "public-key";
    credential.response.client_data_json = crypto::base64url_encode(crypto::as_bytes(client_data));
    credential.response.attestation_object = crypto::base64url_encode(nested);
    auto finished = webauthn::finish_registration(rp, credential, state);
    ASSERT_FALSE(finished.has_value());
    // The exact message shows that the refusal came from decoding the attestation object and not
    // from an earlier check. The cast prints the byte as a number instead of a character.
    EXPECT_EQ(finished.error().message, "attestationObject is not valid CBOR") << int(container);
  }
}

}  // namespace quorindale::huge_input_test
