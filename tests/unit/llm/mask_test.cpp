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
#include "support/mask_cases.hpp"
#include "support/mask_properties.hpp"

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

// The cases that an outside fuzzer and a chat user found: each masked, JSON kept valid, masking
// again changing nothing.
TEST(MaskSecrets, CasesFromOutside) {
  for (const auto& c : test::mask_cases_from_outside()) {
    const std::string once = mask_secrets(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(mask_secrets(once), once) << c.in;
    if (c.in.starts_with("{") || c.in.starts_with("[")) {
      boost::system::error_code in_ec, out_ec;
      (void)boost::json::parse(c.in, in_ec);
      (void)boost::json::parse(once, out_ec);
      EXPECT_TRUE(in_ec || !out_ec) << once;
    }
  }
}

// A JSON text whose masking does not settle stays JSON: the string that did not settle goes out
// as the mask, the other members as they were.
TEST(MaskSecrets, AJsonTextThatDoesNotSettleStaysJson) {
  const std::string chain = "-sshpass\"-p\"\n\"\n-p\"\";\"\"-p\"\n\"\n-p\"\";\"\"-p\"\n\"\n-p\"\";\"\"-p\"\n\"\n-\"\n-p\"";
  ASSERT_EQ(mask_secrets(chain), "[REDACTED]");
  const std::string text = boost::json::serialize(boost::json::object{
      {"cmd", chain}, {"host", "db.example.com"}, {"password", 1234}, {"list", boost::json::array{"a", 2}}});
  const std::string once = mask_secrets(text);
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(once, ec);
  ASSERT_FALSE(ec) << once;
  EXPECT_EQ(parsed.at("cmd"), "[REDACTED]");
  EXPECT_EQ(parsed.at("host"), "db.example.com");
  EXPECT_EQ(parsed.at("password"), "[REDACTED]");
  EXPECT_EQ(parsed.at("list"), (boost::json::array{"a", 2}));
  EXPECT_EQ(mask_secrets(once), once);
}


// Key bodies that a filter or a cut left without their BEGIN line, base64 of key files, PuTTY keys.
TEST(MaskSecrets, KeyBodiesWithoutTheirBeginLine) {
  const std::string l1 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
  const std::string l2 = "MZLMvCb0pa2cqiLFgbVx+3dG7aCn29A0ERTa4uFzGbe/QTRoBNgQb0LW8JDkR4/J";
  const std::string last = "Qk5Vb2x0cw==";
  const std::string pem_end = "-----END PRIVATE KEY-----";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {l1 + "\n" + l2 + "\n" + last + "\n", "[REDACTED]\n"},  // grep -v PRIVATE
      {l2 + "\n" + last + "\n" + pem_end + "\n", "[REDACTED]\n" + pem_end + "\n"},  // tail -n 3
      {"J\n" + last + "\r\n" + pem_end, "[REDACTED]\r\n" + pem_end},  // tail -c
      {"log " + l1 + "\nok", "log " + l1 + "\nok"},  // one line of base64 among others is no key
      {"3f786850e387550fdab836ed7e6dc881de23001b3f786850e387550fdab836ed\n"
       "3f786850e387550fdab836ed7e6dc881de23001b3f786850e387550fdab836ed\n",
       "3f786850e387550fdab836ed7e6dc881de23001b3f786850e387550fdab836ed\n"
       "3f786850e387550fdab836ed7e6dc881de23001b3f786850e387550fdab836ed\n"},  // digests
      // base64 of a key file, on its lines and as one word.
      {"LS0tLS1CRUdJTiBPUEVOU1NIIFBSSVZBVEUgS0VZLS0tLS0KYjNCbGJuTnphQzFyWlhrdGRqRUFBQUFB\nQUFBPQ==\n",
       "[REDACTED]\n"},
      {"tls.key: LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2UUlCQURBTkJna3Foa2lHOXcwQkFRRUZBQVND\n",
       "tls.key: [REDACTED]\n"},
      {"tls.crt: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJ4\n", "tls.crt: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJ4\n"},
      // PuTTY.
      {"PuTTY-User-Key-File-2: ssh-rsa\nPublic-Lines: 1\nAAAAB3NzaC1yc2E\nPrivate-Lines: 2\nAAABAQCx\nQkFTRTY0\n"
       "Private-MAC: 0a1b\n",
       "PuTTY-User-Key-File-2: ssh-rsa\nPublic-Lines: 1\nAAAAB3NzaC1yc2E\nPrivate-Lines: 2\n[REDACTED]\n"
       "Private-MAC: 0a1b\n"},
  };
  for (const auto& c : cases) {
    const std::string once = mask_secrets(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(mask_secrets(once), once) << c.in;
  }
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

namespace quorindale::llm::mask_properties_test {

using test::mask_property_violation;

// Every byte as the separator of the words of every form: the masking ends in linear steps, is
// idempotent and keeps JSON valid. (A form feed or a vertical tab once made a word empty, and the
// scan stood still for ever.)
TEST(MaskSecretsProperty, EveryByteAsASeparatorEndsInLinearStepsAndStaysPut) {
  const std::vector<std::string> words = {"x", "--password", "SECRET", "requirepass", "X", "-u", "bob:pw", "redis-cli",
                                          "-a", "pw", "password=", "\"q", "'r", "{\"k\":", "\"v\"}", "[", "-----BEGIN",
                                          "PRIVATE", "KEY-----", "define(", "'DB_PASSWORD',", "Bearer", "https://u:p@h"};
  for (int b = 0; b < 256; ++b) {
    const std::string sep(1, static_cast<char>(b));
    std::string text;
    for (const auto& w : words) text += w + sep;
    text += sep + text + sep + sep;
    const auto violation = mask_property_violation(text);
    EXPECT_FALSE(violation) << "separator " << b << ": " << *violation;
    // The byte alone, repeated, and around a secret's option.
    for (const std::string& t : {sep, std::string(4096, static_cast<char>(b)), "--token" + sep + sep + "s" + sep}) {
      const auto v = mask_property_violation(t);
      EXPECT_FALSE(v) << "separator " << b << ": " << *v;
    }
  }
}

// Texts of the bytes that the rules key on: quotes, escapes, brackets, separators, names.
rc::Gen<std::string> tricky_text() {
  const std::vector<std::string> pieces = {
      " ", "\t", "\n", "\r", "\f", "\v", std::string(1, '\0'), "\\", "\"", "'", "\\\"", "\\n", "{", "}", "[", "]",
      ":", "=", "=>", ",", ";", "-", "--", "-p", "-a", "-u", "@", "://", "password", "token", "requirepass", "key",
      "redis-cli", "mysql", "sshpass", "Bearer", "Authorization:", "define(", "-----BEGIN PRIVATE KEY-----",
      "-----END PRIVATE KEY-----", "$6$", "{SSHA}", "abcdefgh", "[REDACTED]", "LS0tLS1CRUdJTi", "\xff", "\xc3\xa9",
      "Private-Lines:", "AAAAB3NzaC1yc2EAAAADAQABAAABAQC7VJTUt9Us8cKjMZLMvCb0pa2cqiLFgbVx3dG7aCn29A0ERTa4"};
  return rc::gen::map(rc::gen::container<std::vector<std::string>>(rc::gen::elementOf(pieces)),
                      [](const std::vector<std::string>& v) {
                        std::string s;
                        for (const auto& p : v) s += p;
                        return s;
                      });
}

RC_GTEST_PROP(MaskSecretsProperty, AnyTextEndsInLinearStepsIsIdempotentAndKeepsJsonValid, ()) {
  const std::string text = *rc::gen::oneOf(rc::gen::arbitrary<std::string>(), tricky_text());
  const auto violation = mask_property_violation(text);
  RC_LOG() << (violation ? *violation : std::string()) << "\n";
  RC_ASSERT(!violation);
}

// JSON documents made of tricky strings stay JSON documents.
RC_GTEST_PROP(MaskSecretsProperty, AJsonTextStaysValid, ()) {
  const auto strings = *rc::gen::container<std::vector<std::string>>(tricky_text());
  boost::json::object o;
  boost::json::array a;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    std::string valid;  // JSON strings hold UTF-8
    for (char c : strings[i]) {
      if (static_cast<unsigned char>(c) < 0x80) valid += c;
    }
    a.emplace_back(valid);
    o[i % 2 ? "password" : "text" + std::to_string(i)] = valid;
  }
  for (const std::string& text : {boost::json::serialize(o), boost::json::serialize(a),
                                  "prose " + boost::json::serialize(o) + " and more"}) {
    const auto violation = mask_property_violation(text);
    RC_LOG() << text << "\n" << (violation ? *violation : std::string()) << "\n";
    RC_ASSERT(!violation);
  }
}

// ---- a generated secret in every form the masking claims ------------------------------------------

struct Claimed {
  std::string text;      // the form as a text holds it
  std::string expected;  // the same, masked
};
void showValue(const Claimed& c, std::ostream& os) { os << "text: " << c.text << "\nexpected: " << c.expected; }

std::string bytes_but(std::string_view excluded) {
  std::string s;
  for (int c = 1; c < 256; ++c) {
    if (excluded.find(static_cast<char>(c)) == std::string_view::npos) s += static_cast<char>(c);
  }
  return s;
}

// 1 to 4096 bytes of `alphabet`; never the mask itself.
rc::Gen<std::string> secret(const std::string& alphabet) {
  return rc::gen::mapcat(rc::gen::inRange<std::size_t>(1, 4097), [alphabet](std::size_t n) {
    return rc::gen::suchThat(
        rc::gen::container<std::string>(n, rc::gen::elementOf(std::vector<char>(alphabet.begin(), alphabet.end()))),
        [](const std::string& s) { return s.find("REDACTED") == std::string::npos; });
  });
}

// A shell word that holds `s`, and what stands for it masked: as it is, in single quotes, or in
// double quotes with its quotes, backslashes and dollars escaped (and its line breaks as they are:
// a value split over lines).
struct Word {
  std::string written, masked;
};
rc::Gen<Word> shell_word(bool semicolon_ends, bool dash_may_lead) {
  std::string unquoted = bytes_but(" \t\n\r\"'\\`");
  if (semicolon_ends) unquoted.erase(unquoted.find(';'), 1);
  auto lead_ok = [dash_may_lead](const std::string& s) { return dash_may_lead || s.front() != '-'; };
  return rc::gen::oneOf(
      rc::gen::map(rc::gen::suchThat(secret(unquoted), lead_ok), [](std::string s) { return Word{s, "[REDACTED]"}; }),
      rc::gen::map(secret(bytes_but("'\r")), [](std::string s) { return Word{"'" + s + "'", "'[REDACTED]'"}; }),
      rc::gen::map(secret(bytes_but("\r")), [](const std::string& s) {
        std::string w = "\"";
        for (char c : s) {
          if (c == '"' || c == '\\' || c == '$' || c == '`') w += '\\';
          w += c;
        }
        return Word{w + "\"", "\"[REDACTED]\""};
      }));
}

rc::Gen<std::string> name_of_secret() {
  return rc::gen::map(rc::gen::tuple(rc::gen::elementOf(std::vector<std::string>{"", "DB_", "MYSQL_", "app.", "my"}),
                                     rc::gen::elementOf(std::vector<std::string>{"PASSWORD", "password", "passwd", "SECRET",
                                                                                 "token", "api_key", "auth", "pwd"})),
                      [](const auto& t) { return std::get<0>(t) + std::get<1>(t); });
}

std::string json_string(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

// Every claimed form with a generated secret; `line` forms stand on a line of their own.
struct Form {
  Claimed claimed;
  bool line = false;
};
rc::Gen<Form> claimed_form() {
  auto form = [](auto gen, auto make) { return rc::gen::map(gen, make); };
  using V = std::vector<std::string>;
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  const std::string crypt = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
  const std::string url = bytes_but(" \t\n\r\"'`<>\\");
  const std::string ascii_json = [] {
    std::string s;
    for (int c = 1; c < 128; ++c) s += static_cast<char>(c);
    return s;
  }();
  // A secret of letters, digits, `_` and `.` that no rule reads as a plain setting.
  const auto word_secret = rc::gen::suchThat(secret("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_."),
                                             [](const std::string& s) {
                                               return s.size() > 1 && s.find_first_not_of("0123456789") != std::string::npos &&
                                                      s != "yes" && s != "no" && s != "on" && s != "off" && s != "true" &&
                                                      s != "none" && s != "null" && s != "false";
                                             });
  return rc::gen::oneOf(
      // (A value that opens with `>`, `=` or `:` would read as part of the separator.)
      form(rc::gen::tuple(name_of_secret(), rc::gen::elementOf(V{"=", ": ", " = ", "=>", ":"}),
                          rc::gen::suchThat(shell_word(false, true), [](const Word& w) {
                            return std::string_view(">=:").find(w.written.front()) == std::string_view::npos;
                          })),
           [](const auto& t) {
             const auto& [n, sep, w] = t;
             return Form{{n + sep + w.written, n + sep + w.masked}};
           }),
      // (A value that opens with `=` or `:` would read as `name = value`.)
      form(rc::gen::tuple(rc::gen::elementOf(V{"fastcgi_param", "set", "SetEnv", "env", "uwsgi_param"}), name_of_secret(),
                          rc::gen::suchThat(shell_word(true, true), [](const Word& w) {
                            return w.written.front() != '=' && w.written.front() != ':';
                          })),
           [](const auto& t) {
             const auto& [d, n, w] = t;
             return Form{{d + " " + n + " " + w.written + ";", d + " " + n + " " + w.masked + ";"}};
           }),
      form(rc::gen::suchThat(shell_word(true, false),
                             [](const Word& w) {
                               const char c = w.written.front();
                               return c != '/' && c != '=' && c != ':' && c != '#' && c != '-' &&
                                      w.written.find("://") == std::string::npos && w.written.size() > 1 &&
                                      w.written.find(';') == std::string::npos;
                             }),
           [](const Word& w) { return Form{{"requirepass " + w.written, "requirepass " + w.masked}, true}; }),
      form(rc::gen::tuple(rc::gen::elementOf(V{"--password", "--token", "--requirepass", "--api-key"}),
                          shell_word(false, false)),
           [](const auto& t) {
             const auto& [o, w] = t;
             return Form{{"tool " + o + " " + w.written, "tool " + o + " " + w.masked}};
           }),
      form(rc::gen::tuple(rc::gen::elementOf(V{"mysqldump -u root -p", "sshpass -p", "redis-cli -a", "mycli -p"}),
                          shell_word(false, true)),
           [](const auto& t) {
             const auto& [o, w] = t;
             return Form{{o + w.written + " x", o + w.masked + " x"}};
           }),
      form(rc::gen::tuple(rc::gen::elementOf(V{"sshpass -p ", "redis-cli -a ", "mycli -p ", "curl -u bob:"}),
                          shell_word(false, false)),
           [](const auto& t) {
             const auto& [o, w] = t;
             return Form{{o + w.written + " x", o + w.masked + " x"}};
           }),
      form(secret(b64), [](const std::string& s) { return Form{{"Authorization: Basic " + s, "Authorization: Basic [REDACTED]"}}; }),
      form(secret(b64), [](const std::string& s) { return Form{{"-H 'Authorization: Bearer " + s + "' x", "-H 'Authorization: Bearer [REDACTED]' x"}}; }),
      form(secret(url), [](const std::string& s) { return Form{{"https://user:" + s + "@repo.example.com/p", "https://user:[REDACTED]@repo.example.com/p"}}; }),
      form(rc::gen::tuple(rc::gen::elementOf(V{"$1$", "$6$", "$y$", "$apr1$"}), rc::gen::suchThat(secret(crypt), [](const std::string& s) { return s.size() >= 8; })),
           [](const auto& t) {
             const auto& [p, s] = t;
             return Form{{"user:" + p + s + ":19000", "user:" + p + "[REDACTED]:19000"}};
           }),
      form(secret(b64), [](const std::string& s) {
        const std::string b = "-----BEGIN OPENSSH PRIVATE KEY-----\n", e = "\n-----END OPENSSH PRIVATE KEY-----";
        return Form{{b + s + "\n" + s + e, b + "[REDACTED]" + e}, true};
      }),
      form(rc::gen::suchThat(shell_word(false, true), [](const Word& w) { return w.written.front() == '\'' || w.written.front() == '"'; }),
           [](const Word& w) { return Form{{"define('DB_PASSWORD', " + w.written + ");", "define('DB_PASSWORD', " + w.masked + ");"}}; }),
      form(rc::gen::suchThat(shell_word(false, true), [](const Word& w) { return w.written.front() != '#' && w.written.front() != '[' && w.written.front() != '-' && w.written.front() != ';' && w.written.find('=') == std::string::npos && w.written.find(':') == std::string::npos; }),
           [](const Word& w) { return Form{{"password:\n  " + w.written, "password:\n  " + w.masked}, true}; }),
      // YAML blocks and environment lists, XML settings, .netrc, .pgpass, SQL, settings with words after.
      form(word_secret, [](const std::string& s) {
        return Form{{"secret: |\n  " + s + "\n\n  " + s, "secret: |\n  [REDACTED]\n\n  [REDACTED]"}, true};
      }),
      form(word_secret, [](const std::string& s) {
        return Form{{"  - name: DB_PASSWORD\n    value: " + s, "  - name: DB_PASSWORD\n    value: [REDACTED]"}, true};
      }),
      form(word_secret, [](const std::string& s) {
        return Form{{"<add key=\"DbPassword\" value=\"" + s + "\"/>", "<add key=\"[REDACTED]\" value=\"[REDACTED]\"/>"}};
      }),
      form(word_secret, [](const std::string& s) {
        return Form{{"machine db.example.com login bob password " + s, "machine db.example.com login bob password [REDACTED]"}, true};
      }),
      form(word_secret, [](const std::string& s) {
        return Form{{"db.example.com:5432:app:bob:" + s, "db.example.com:5432:app:bob:[REDACTED]"}, true};
      }),
      form(word_secret, [](const std::string& s) {
        return Form{{"CREATE USER 'u'@'%' IDENTIFIED BY '" + s + "';", "CREATE USER 'u'@'%' IDENTIFIED BY '[REDACTED]';"}};
      }),
      form(word_secret, [](const std::string& s) {
        return Form{{"requirepass " + s + " more", "requirepass [REDACTED] more"}, true};
      }),
      // Inside JSON texts: a member, an option's next element, a text of its own.
      form(secret(ascii_json), [](const std::string& s) {
        return Form{{"{\"password\":" + json_string(s) + ",\"n\":1}", "{\"password\":\"[REDACTED]\",\"n\":1}"}};
      }),
      form(secret(ascii_json), [](const std::string& s) {
        return Form{{"[\"--requirepass\"," + json_string(s) + "]", "[\"--requirepass\",\"[REDACTED]\"]"}};
      }),
      form(rc::gen::suchThat(shell_word(true, true), [](const Word& w) {
             const char c = w.written.front();
             return c != '/' && c != '=' && c != ':' && c != '#' && c != '-' && w.written.find("://") == std::string::npos &&
                    w.written.find(';') == std::string::npos && w.written.find('\n') == std::string::npos &&
                    w.written.find('\0') == std::string::npos && w.written.size() > 1;
           }),
           [](const Word& w) {
             return Form{{"{\"text\":" + json_string("requirepass " + w.written) + "}",
                          "{\"text\":" + json_string("requirepass " + w.masked) + "}"}};
           }));
}

// Ordinary words around the forms.
rc::Gen<std::string> ordinary() {
  return rc::gen::map(rc::gen::container<std::vector<std::string>>(
                          rc::gen::elementOf(std::vector<std::string>{"ok", "the", "disk", "is", "full", "42", "/var/log", "done", "a,b", "x.y"})),
                      [](const std::vector<std::string>& v) {
                        std::string s;
                        for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
                        return s;
                      });
}

// The secret goes, whatever stands around it: at the start or the end of the text, between
// ordinary lines, after LF or CRLF, repeated. What is not the secret stays byte for byte.
RC_GTEST_PROP(MaskSecretsProperty, AGeneratedSecretInEveryClaimedFormGoesAndNothingElse, ()) {
  const auto forms = *rc::gen::resize(3, rc::gen::nonEmpty(rc::gen::container<std::vector<Form>>(claimed_form())));
  const bool at_start = *rc::gen::arbitrary<bool>();
  const bool at_end = *rc::gen::arbitrary<bool>();
  std::string text, expected;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const Form& f = forms[i];
    const std::string eol = *rc::gen::elementOf(std::vector<std::string>{"\n", "\r\n"});
    const std::string gap = f.line ? eol : *rc::gen::elementOf(std::vector<std::string>{" ", "\t", "\n", "\r\n"});
    const std::string end = f.line ? eol : *rc::gen::elementOf(std::vector<std::string>{" ", "\n", "\r\n"});
    const std::string lead = i == 0 && at_start ? "" : *ordinary() + gap;
    const std::string tail = i + 1 == forms.size() && at_end ? "" : end + *ordinary() + eol;
    const int times = *rc::gen::inRange(1, 3);
    for (int k = 0; k < times; ++k) {
      const std::string close = k + 1 < times ? eol : tail;
      text += (k == 0 ? lead : "") + f.claimed.text + close;
      expected += (k == 0 ? lead : "") + f.claimed.expected + close;
    }
  }
  const std::string masked = mask_secrets(text);
  RC_LOG() << "text: " << text << "\nmasked: " << masked << "\nexpected: " << expected << "\n";
  RC_ASSERT(masked == expected);
  RC_ASSERT(mask_secrets(masked) == masked);
  const auto violation = mask_property_violation(text);
  RC_ASSERT(!violation);
}

}  // namespace quorindale::llm::mask_properties_test
