// The masking every text bound for the model vendor passes: each supported form of secret, inside
// other text and inside other assignments, never survives, and masking a masked text changes nothing.
#include <ostream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "llm/client.hpp"
#include "llm/mask.hpp"

namespace quorindale::llm::mask_test {

TEST(MaskSecrets, TableOfForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Assignments, also inside the value of another one, and a value holding `,` or `;`.
      {"DB_PASSWORD=s3cr,3tVal", "DB_PASSWORD=[REDACTED]"},
      {"DB_PASSWORD=s3cr;3tVal next", "DB_PASSWORD=[REDACTED] next"},
      {"MYSQL_OPTS=--password=hunter2", "MYSQL_OPTS=--password=[REDACTED]"},
      {"env: DB_PASSWORD=hunter2", "env: DB_PASSWORD=[REDACTED]"},
      {"args=api_key=hunter2", "args=api_key=[REDACTED]"},
      {"0 2 * * * BACKUP_ARGS=--password=hunter2 /opt/backup.sh",
       "0 2 * * * BACKUP_ARGS=--password=[REDACTED] /opt/backup.sh"},
      {"{\"password\":\"x y\",\"user\":\"bob\"}", "{\"password\":\"[REDACTED]\",\"user\":\"bob\"}"},
      {"'db_pass' => 'hunter2',", "'db_pass' => '[REDACTED]',"},
      // Directives, `name value` lines and options.
      {"fastcgi_param DB_PASSWORD \"SECRET\";", "fastcgi_param DB_PASSWORD \"[REDACTED]\";"},
      {"set $db_pass hunter2;", "set $db_pass [REDACTED];"},
      {"requirepass foobared", "requirepass [REDACTED]"},
      {"redis-cli -a hunter2 ping", "redis-cli -a [REDACTED] ping"},
      {"vault login --token hunter2", "vault login --token [REDACTED]"},
      {"mysqldump -u root -pSECRET shop", "mysqldump -u root -p[REDACTED] shop"},
      {"OPTS=-phunter2 mysql", "OPTS=-p[REDACTED] mysql"},
      {"curl -u user:pw https://x/", "curl -u user:[REDACTED] https://x/"},
      {"curl --user=user:pw https://x/", "curl --user=user:[REDACTED] https://x/"},
      // Headers and tokens.
      {"Authorization: Basic dXNlcjpwdw==", "Authorization: Basic [REDACTED]"},
      {"curl -H 'Authorization: Bearer abc.def' https://x", "curl -H 'Authorization: Bearer [REDACTED]' https://x"},
      {"curl -H \"X-Token: Bearer abc\" x", "curl -H \"X-Token: Bearer [REDACTED]\" x"},
      {"proxy_set_header Authorization \"Basic abc\";", "proxy_set_header Authorization \"[REDACTED]\";"},
      {"token is Bearer eyJhbGciOi.x.y", "token is Bearer [REDACTED]"},
      // URLs: the password up to the last `@`, with its unencoded `@`, `/` and `;`.
      {"deb https://user:SECRET@repo.example.com/debian stable main",
       "deb https://user:[REDACTED]@repo.example.com/debian stable main"},
      {"postgres://user:s3cr@3tVal@db/app", "postgres://user:[REDACTED]@db/app"},
      {"redis://:pa/ss;w@cache:6379", "redis://:[REDACTED]@cache:6379"},
      // Hashes, whatever the file's name.
      {"admin:$apr1$Xy7b.Zq1$JH8vbf7bZsPpcH0e9Q3R9/", "admin:$apr1$[REDACTED]"},
      {"root:$6$rounds=5000$salt$abcdefghijklmnop:19000:0:99999:7:::", "root:$6$[REDACTED]:19000:0:99999:7:::"},
      {"u:$2y$10$abcdefghijklmnopqrstuv", "u:$2y$[REDACTED]"},
      {"u:$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", "u:$argon2id$[REDACTED]"},
      {"bob:{SSHA}K4d9YxQ2Lm0=", "bob:{SSHA}[REDACTED]"},
      {"bob:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", "bob:{SHA}[REDACTED]"},
      // Inside a JSON text, as a manifest stands in a prompt: escaped quotes and line breaks.
      {R"({"config":"server {\n fastcgi_param DB_PASSWORD \"s1\";\n root /x;\n}","p":["DB_PASSWORD=s2,x","next"]})",
       R"({"config":"server {\n fastcgi_param DB_PASSWORD \"[REDACTED]\";\n root /x;\n}","p":["DB_PASSWORD=[REDACTED]","next"]})"},
      {R"({"c":"{\"password\":\"s3\",\"user\":\"bob\"}"})", R"({"c":"{\"password\":\"[REDACTED]\",\"user\":\"bob\"}"})"},
      {R"(["requirepass s4\nport 6379"])", R"(["requirepass [REDACTED]\nport 6379"])"},
      // Not secrets: left as they are.
      {"ssl_certificate_key /etc/ssl/a.key;", "ssl_certificate_key /etc/ssl/a.key;"},
      {"PasswordAuthentication no", "PasswordAuthentication no"},
      {"keyboard=us author=ann", "keyboard=us author=ann"},
      {"ssh -p2222 host; tar -p -czf x.tgz /var/www", "ssh -p2222 host; tar -p -czf x.tgz /var/www"},
      {"echo \"$1$2\"", "echo \"$1$2\""},
      {"https://example.com/a@b:c", "https://example.com/a@b:c"},
      {"The password was changed yesterday by the admin.", "The password was changed yesterday by the admin."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
    EXPECT_EQ(mask_secrets(c.out), c.out) << c.out;
  }
}

TEST(MaskSecrets, PrivateKeyBlocksWhateverTheirKind) {
  for (std::string kind : {"RSA PRIVATE KEY", "PRIVATE KEY", "OPENSSH PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
                           "PGP PRIVATE KEY BLOCK", "EC PRIVATE KEY"}) {
    const std::string block = "-----BEGIN " + kind + "-----\nMIIEpAIBAAKCAQEA1\nQkFTRTY0\n-----END " + kind + "-----";
    const std::string masked = mask_secrets("key:\n" + block + "\ntail");
    EXPECT_EQ(masked, "key:\n-----BEGIN " + kind + "-----\n[REDACTED]\n-----END " + kind + "-----\ntail");
    EXPECT_EQ(mask_secrets(masked), masked);
    // An output cut inside the block: masked to its end.
    const std::string cut = mask_secrets("-----BEGIN " + kind + "-----\nMIIEpAIBAAKCAQEA1\nQkFT");
    EXPECT_EQ(cut, "-----BEGIN " + kind + "-----\n[REDACTED]");
  }
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
  EXPECT_EQ(mask_secrets(cert), cert);
}

TEST(MaskSecrets, EveryStringOfARequestBodyIsMaskedAndNothingElse) {
  auto body = boost::json::parse(R"({"model":"m","messages":[{"role":"user","content":[
      {"type":"tool_result","tool_use_id":"t1","content":"DB_PASSWORD=hunter2\nok"}]}],
      "system":"You are a helpful assistant.","max_tokens":4096})");
  auto request = messages_request("http://127.0.0.1:1", "vendor-key", body, std::chrono::seconds(5));
  EXPECT_EQ(request.url, "http://127.0.0.1:1/v1/messages");
  EXPECT_EQ(request.body.find("hunter2"), std::string::npos);
  auto sent = boost::json::parse(request.body);
  EXPECT_EQ(sent.at("messages").at(0).at("content").at(0).at("content"), "DB_PASSWORD=[REDACTED]\nok");
  EXPECT_EQ(sent.at("system"), "You are a helpful assistant.");
  EXPECT_EQ(sent.at("max_tokens"), 4096);
}

// ---- properties ----------------------------------------------------------------------------------

// A secret as a shell word can hold it, in one of three spellings; `raw` is what must not survive.
struct Spelled {
  std::string raw;       // the secret's own bytes
  std::string written;   // as it stands in the text
};

rc::Gen<char> chars_of(std::string alphabet) {
  return rc::gen::elementOf(std::vector<char>(alphabet.begin(), alphabet.end()));
}

// Printable ASCII and high bytes, without blanks and quotes: an unquoted shell word's bytes.
const std::string kWordChars = [] {
  std::string s;
  for (int c = 33; c < 127; ++c) {
    if (c != '"' && c != '\'' && c != '\\' && c != '`') s += static_cast<char>(c);
  }
  s += "\xc3\xa9\xff";
  return s;
}();

rc::Gen<std::string> secret_of(const std::string& alphabet) {
  return rc::gen::suchThat(rc::gen::container<std::string>(chars_of(alphabet)), [](const std::string& s) {
    return s.size() >= 8 && s.size() <= 40 && s.find("REDACTED") == std::string::npos;
  });
}

rc::Gen<Spelled> shell_word(bool semicolon_ends) {
  std::string unquoted = kWordChars;
  if (semicolon_ends) unquoted.erase(unquoted.find(';'), 1);
  return rc::gen::oneOf(
      rc::gen::map(secret_of(unquoted), [](std::string s) { return Spelled{s, s}; }),
      rc::gen::map(secret_of(kWordChars + " \"\\"), [](std::string s) { return Spelled{s, "'" + s + "'"}; }),
      rc::gen::map(secret_of(kWordChars + " '"), [](std::string s) { return Spelled{s, "\"" + s + "\""}; }));
}

rc::Gen<std::string> secret_name() {
  return rc::gen::map(
      rc::gen::tuple(rc::gen::elementOf(std::vector<std::string>{"", "DB_", "MYSQL_", "app.", "x-", "REDIS_", "my"}),
                     rc::gen::elementOf(std::vector<std::string>{"PASSWORD", "password", "passwd", "pass", "SECRET",
                                                                 "token", "api_key", "ApiKey", "auth", "credentials",
                                                                 "pwd", "secret_key"}),
                     rc::gen::elementOf(std::vector<std::string>{"", "_1", "_VALUE", "s"})),
      [](const auto& t) { return std::get<0>(t) + std::get<1>(t) + std::get<2>(t); });
}

// One secret in one supported form: the text of the form and the secret's bytes.
struct Form {
  std::string text;
  std::string secret;
};
void showValue(const Form& f, std::ostream& os) { os << "text: " << f.text << "\nsecret: " << f.secret; }

rc::Gen<Form> assignment_form() {
  return rc::gen::map(
      rc::gen::tuple(secret_name(), rc::gen::elementOf(std::vector<std::string>{"=", ": ", " = ", " => ", ":"}),
                     shell_word(false)),
      [](const auto& t) { return Form{std::get<0>(t) + std::get<1>(t) + std::get<2>(t).written, std::get<2>(t).raw}; });
}

rc::Gen<Form> any_form() {
  const std::string url_chars = [] {
    std::string s;
    for (char c : kWordChars) {
      if (c != '<' && c != '>') s += c;
    }
    return s;
  }();
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  const std::string crypt_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
  auto with = [](auto gen, auto make) { return rc::gen::map(gen, make); };
  return rc::gen::oneOf(
      assignment_form(),
      // Inside the value of another assignment, also a quoted one.
      with(rc::gen::tuple(rc::gen::elementOf(std::vector<std::string>{"OPTS=", "env: ", "args=", "X=--"}),
                          assignment_form()),
           [](const auto& t) { return Form{std::get<0>(t) + std::get<1>(t).text, std::get<1>(t).secret}; }),
      with(rc::gen::tuple(rc::gen::elementOf(std::vector<std::string>{"'", "\""}), secret_name(), secret_of(kWordChars)),
           [](const auto& t) {
             const auto& [q, name, s] = t;
             return Form{"Y=" + q + name + "=" + s + q, s};
           }),
      with(rc::gen::tuple(rc::gen::elementOf(std::vector<std::string>{"fastcgi_param", "set", "SetEnv", "env",
                                                                       "proxy_set_header", "uwsgi_param"}),
                          secret_name(), shell_word(true)),
           [](const auto& t) {
             return Form{std::get<0>(t) + " " + std::get<1>(t) + " " + std::get<2>(t).written + ";", std::get<2>(t).raw};
           }),
      with(rc::gen::tuple(rc::gen::elementOf(std::vector<std::string>{"--password", "--token", "--passwd", "--secret",
                                                                       "--api-key", "--auth-token"}),
                          shell_word(false)),
           [](const auto& t) {
             if (std::get<1>(t).written.front() == '-') return Form{std::get<0>(t) + "=" + std::get<1>(t).written, std::get<1>(t).raw};
             return Form{"tool " + std::get<0>(t) + " " + std::get<1>(t).written, std::get<1>(t).raw};
           }),
      with(shell_word(false), [](const Spelled& s) { return Form{"mysqldump -u root -p" + s.written + " db", s.raw}; }),
      with(shell_word(false), [](const Spelled& s) { return Form{"redis-cli -a " + s.written + " ping", s.raw}; }),
      with(shell_word(false), [](const Spelled& s) { return Form{"curl -u bob:" + s.written + " https://h/", s.raw}; }),
      with(secret_of(b64), [](const std::string& s) { return Form{"Authorization: Basic " + s, s}; }),
      with(secret_of(b64), [](const std::string& s) { return Form{"-H 'Authorization: Bearer " + s + "' x", s}; }),
      with(secret_of(url_chars),
           [](const std::string& s) { return Form{"https://user:" + s + "@repo.example.com/path", s}; }),
      with(rc::gen::tuple(rc::gen::elementOf(std::vector<std::string>{"$1$", "$2b$10$", "$5$", "$6$", "$y$j9T$",
                                                                       "$apr1$", "$argon2id$v=19$m=65536,t=3,p=4$"}),
                          secret_of(crypt_chars)),
           [](const auto& t) { return Form{"user:" + std::get<0>(t) + std::get<1>(t) + ":19000", std::get<1>(t)}; }),
      with(secret_of(b64), [](const std::string& s) { return Form{"bob:{SSHA}" + s, s}; }),
      with(secret_of(b64), [](const std::string& s) {
        return Form{"-----BEGIN OPENSSH PRIVATE KEY-----\n" + s + "\n" + s + "\n-----END OPENSSH PRIVATE KEY-----", s};
      }));
}

// Ordinary text around a form: words, numbers, paths and line breaks, no quotes.
rc::Gen<std::string> plain_text() {
  return rc::gen::container<std::string>(chars_of("abcdefghijklmnopqrstuvwxyz0123456789 \n./-_#,"));
}

RC_GTEST_PROP(MaskSecretsProperty, NoSecretOfASupportedFormSurvivesWhereverItStands, ()) {
  const auto form = *any_form();
  const auto before = *plain_text();
  const auto after = *plain_text();
  const auto separator = *rc::gen::elementOf(std::vector<std::string>{" ", "\n", "\t"});
  const std::string text = before + separator + form.text + *rc::gen::elementOf(std::vector<std::string>{" ", "\n"}) + after;
  RC_PRE(before.find(form.secret) == std::string::npos && after.find(form.secret) == std::string::npos);
  const std::string masked = mask_secrets(text);
  RC_LOG() << "masked: " << masked << "\n";
  RC_ASSERT(masked.find(form.secret) == std::string::npos);
  RC_ASSERT(mask_secrets(masked) == masked);
}

// Several forms in one text, among ordinary lines: none of their secrets survives, and masking
// the masked text changes nothing.
RC_GTEST_PROP(MaskSecretsProperty, SeveralFormsInOneTextAllGoAndMaskingAgainChangesNothing, ()) {
  const auto forms = *rc::gen::container<std::vector<Form>>(any_form());
  std::string text;
  for (const auto& form : forms) {
    text += *plain_text() + *rc::gen::elementOf(std::vector<std::string>{" ", "\n"}) + form.text + "\n";
  }
  const std::string masked = mask_secrets(text);
  RC_LOG() << "masked: " << masked << "\n";
  for (const auto& form : forms) {
    RC_PRE(text.find(form.secret) == text.rfind(form.secret));  // a secret that stands once
    RC_ASSERT(masked.find(form.secret) == std::string::npos);
  }
  RC_ASSERT(mask_secrets(masked) == masked);
}

}  // namespace quorindale::llm::mask_test
