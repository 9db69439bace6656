#pragma once
// The inputs that an outside fuzzer and a chat user found the masking of what goes to the model
// vendor (llm/mask.hpp) failing on, each with what the vendor must get: for the masker's own test
// and for the roads to the vendor (the chat, a clone plan).
#include <string>
#include <vector>

namespace quorindale::test {

struct MaskCase {
  std::string in;
  std::string out;
};

inline std::vector<MaskCase> mask_cases_from_outside() {
  return {
      // A form feed or a vertical tab is a byte of a word, never an empty word.
      {"\f", "\f"},
      {"\v", "\v"},
      {"hello\fworld", "hello\fworld"},
      {"--password\fx --token\vy", "--password\fx --token\vy"},
      {"x --password \fs3 next", "x --password [REDACTED] next"},
      {"requirepass\f", "requirepass\f"},
      // Idempotent, and a quoted value over an escaped line break is one value.
      {"-u\":\" \"o", "-u\":\" \"o"},
      {"x --password \"q\\n--token AAA\" --token SECRET_O1", "x --password \"[REDACTED]\" --token [REDACTED]"},
      {"password=s3cr\\\"3tVal", "password=[REDACTED]"},
      // A secret's name before `://` is no URL scheme. A program named anywhere in a text counts on
      // every line of it, so a masked value that joins lines or unpairs quotes leaves the next
      // masking nothing more to mask.
      {"password://R:>|@c", "password:[REDACTED]"},
      {"mysql\"-p\"\n\" -p\"\n\" -p\"\n\" -p\"\n\" -pr", "mysql\"-p\"[REDACTED]\" -p\"[REDACTED]\" -p\"[REDACTED]\" -p\"[REDACTED]\" -p[REDACTED]"},
      {"sshpass\"-p\"\n\"\n-p\"\n\"\n-p\"\n\"\n-p\"\n\"\n-p\"",
       "sshpass\"-p\"[REDACTED]\"\n-p\"[REDACTED]\"\n-p\"[REDACTED]\"\n-p\"[REDACTED]\"\n-p[REDACTED]"},
      {"sshpass\"-p\"\n\"x\n-p'\"\n-p\"\n\"i\n-p-\"\n\"\n-p\"",
       "sshpass\"-p[REDACTED]\n-p[REDACTED]\n-p[REDACTED]\n-p[REDACTED]\n-p[REDACTED]"},
      // ... and on both sides of a JSON value, which masking may take away.
      {"sshpass=[\"a\"]\n-pX", "sshpass=[REDACTED]\n-p[REDACTED]"},
      {"sshpass=[\"\"]\n-p=[\"\"]\n-p=[\"\"]\n-p=[\"\"]\n-p\"",
       "sshpass=[REDACTED]\n-p[REDACTED]\n-p[REDACTED]\n-p[REDACTED]\n-p[REDACTED]"},
      // A value that runs on to a JSON value masks the rest of its line with it.
      {"Authorization:s =[\"\"] =[\"\"] =[\"\"] =[\"\"]", "Authorization:s [REDACTED]"},
      {"PASS \"[\"\"]\"-----BEGIN PRIVATE KEY-----", "PASS \"[\"\"]\"-----BEGIN PRIVATE KEY-----\n[REDACTED]"},
      // A value found only once the masking of another joined their lines, in a chain longer than
      // the masking's rounds: the text goes out as one mask, not masked one way now and another
      // way the next time.
      {"-sshpass\"-p\"\n\"\n-p\"\";\"\"-p\"\n\"\n-p\"\";\"\"-p\"\n\"\n-p\"\";\"\"-p\"\n\"\n-\"\n-p\"", "[REDACTED]"},
      // A masked option's value is the word before the next one.
      {"redis-cli ping\n-a x uwsgi_param DB_password U0TY2re6;",
       "redis-cli ping\n-a [REDACTED] uwsgi_param DB_password [REDACTED];"},
      // A `name value` line whose quote closes on a line below, with more after it, is masked to
      // its line's end: let be, it would be masked once the quote below was masked away.
      {"PASS \"\nPASS \" a\nPASS \" a\nPASS \" a\nPASS \" a",
       "PASS [REDACTED]\nPASS [REDACTED]\nPASS [REDACTED]\nPASS [REDACTED]\nPASS [REDACTED]"},
      // JSON texts by their decoded values.
      {R"({"text":"    requirepass Kq8vZ2p7"})", R"({"text":"    requirepass [REDACTED]"})"},
      {R"({"text":"requirepass Kq8vZ2p7","next":"keep me"})", R"({"text":"requirepass [REDACTED]","next":"keep me"})"},
      {R"({"a":"requirepass X"} and more)", R"({"a":"requirepass [REDACTED]"} and more)"},
      {R"({"a":"requirepass \u0058","b":"\u00e9\n"})", R"({"a":"requirepass [REDACTED]","b":"\u00e9\n"})"},
      {R"({"password": 12345678, "n": 1})", R"({"password": "[REDACTED]", "n": 1})"},
      {R"(["--requirepass","X"])", R"(["--requirepass","[REDACTED]"])"},
      {R"({"cmd":["redis-cli", "-a", "X", "ping"]})", R"({"cmd":["redis-cli", "-a", "[REDACTED]", "ping"]})"},
      {R"(["curl","-u","bob:pw"])", R"(["curl","-u","bob:[REDACTED]"])"},
      {"DATA={\"a\":1} password=[1,2] https://u:[1]@h", "DATA={\"a\":1} password=[REDACTED] https://u:[REDACTED]@h"},
      // The forms and their neighbours.
      {"define('DB_PASSWORD','X');", "define('DB_PASSWORD','[REDACTED]');"},
      {"define( \"AUTH_KEY\", 'a b c' );", "define( \"AUTH_KEY\", '[REDACTED]' );"},
      {"define('WP_HOME','https://x');", "define('WP_HOME','https://x');"},
      {"db:\n  password:\n    X\n  user: bob", "db:\n  password:\n    [REDACTED]\n  user: bob"},
      {"password=\r\nX\r\nuser=bob", "password=\r\n[REDACTED]\r\nuser=bob"},
      {"password=\nuser=bob", "password=\nuser=bob"},
      {"sshpass -p X ssh host", "sshpass -p [REDACTED] ssh host"},
      {"sshpass -pX ssh host", "sshpass -p[REDACTED] ssh host"},
      {"mycli -p X -u root", "mycli -p [REDACTED] -u root"},
      {"ssh -p 2222 host", "ssh -p 2222 host"},
      {"curl -u 'bob:pw' x", "curl -u 'bob:[REDACTED]' x"},
      // Key bodies without their BEGIN line, base64 of a key file, PuTTY's private lines.
      {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n"
       "MZLMvCb0pa2cqiLFgbVx+3dG7aCn29A0ERTa4uFzGbe/QTRoBNgQb0LW8JDkR4/J\nQk5Vb2x0cw==\n",
       "[REDACTED]\n"},
      {"Qk5Vb2x0cw==\n-----END PRIVATE KEY-----", "[REDACTED]\n-----END PRIVATE KEY-----"},
      {"key: LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2UUlCQURBTkJna3Foa2lHOXcwQkFRRUZBQVND",
       "key: [REDACTED]"},
      {"PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\nAAAAIFzc2g\nPrivate-MAC: 0a",
       "PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\n[REDACTED]\nPrivate-MAC: 0a"},
      // YAML block scalars under a secret's name: every line of the block, whatever its style.
      {"db:\n  password: |\n    S3CRETblock1\n    line2\n  host: x\n", "db:\n  password: |\n    [REDACTED]\n    [REDACTED]\n  host: x\n"},
      {"password: |-\r\n  S3CRETb2\r\nhost: x\r\n", "password: |-\r\n  [REDACTED]\r\nhost: x\r\n"},
      {"secret: >\n  S3CRETb3\n\n  more\nnext: 1", "secret: >\n  [REDACTED]\n\n  [REDACTED]\nnext: 1"},
      {"- token: >-\n    a b\n- host: y", "- token: >-\n    [REDACTED]\n- host: y"},
      // A name-value list of an environment (Kubernetes, compose): the value beside a secret's name.
      {"env:\n- name: DB_PASSWORD\n  value: S3CRETk8s\n- name: HOST\n  value: db\n",
       "env:\n- name: DB_PASSWORD\n  value: [REDACTED]\n- name: HOST\n  value: db\n"},
      {"  - name: \"API_TOKEN\"\r\n    value: \"abc\"\r\n", "  - name: \"API_TOKEN\"\r\n    value: \"[REDACTED]\"\r\n"},
      // XML settings, .netrc and .pgpass lines, SQL's IDENTIFIED BY.
      {"<add key=\"DbPassword\" value=\"S3CRETxml\"/>", "<add key=\"[REDACTED]\" value=\"[REDACTED]\"/>"},
      {"<setting name=\"ApiToken\" value='t0k'>", "<setting name=\"ApiToken\" value='[REDACTED]'>"},
      {"machine h login u password S3CRETnetrc\ndefault login x password y",
       "machine h login u password [REDACTED]\ndefault login x password [REDACTED]"},
      {"host:5432:db:user:S3CRETpgpass\r\n*:*:*:postgres:pw2\n", "host:5432:db:user:[REDACTED]\r\n*:*:*:postgres:[REDACTED]\n"},
      {"requirepass S3CRETmore more", "requirepass [REDACTED] more"},
      {"password required for user bob", "password required for user bob"},
      {"CREATE USER 'u'@'%' IDENTIFIED BY 'S3CRETmy';", "CREATE USER 'u'@'%' IDENTIFIED BY '[REDACTED]';"},
      {"ALTER USER u IDENTIFIED WITH caching_sha2_password BY \"x1\"",
       "ALTER USER u IDENTIFIED WITH caching_sha2_password BY \"[REDACTED]\""},
      // Key blocks URL-encoded or in hexadecimal, and URL-encoded names.
      {"data -----BEGIN%20OPENSSH%20PRIVATE%20KEY-----%0Ab3BlbnNzaC1rZXktdjE%0A-----END%20OPENSSH%20PRIVATE%20KEY-----",
       "data [REDACTED]"},
      {"hex 2d2d2d2d2d424547494e2050524956415445204b45592d2d2d2d2d0a4d4949457651 end", "hex [REDACTED] end"},
      {"?user=a&pass%77ord=S3CRETenc", "?user=a&pass%77ord=[REDACTED]"},
      {"%70assword=S3 a%20b=c", "%70assword=[REDACTED] a%20b=c"},
      // A glued password ends before the quote that closes the text its option stands in.
      {"echo \"mysql -pS3CRET\" done", "echo \"mysql -p[REDACTED]\" done"},
      {"sh -c 'mysql -uroot -pS3CRET'; next", "sh -c 'mysql -uroot -p[REDACTED]'; next"},
      // Words that only look like secrets' names.
      {"monkey: banana\nturkey: roast\nhotkey=ctrl\npasses=3", "monkey: banana\nturkey: roast\nhotkey=ctrl\npasses=3"},
  };
}

}  // namespace quorindale::test
