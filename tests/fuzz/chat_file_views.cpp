// The chat's file views against the masker: what a file form sends holds no byte that masking the
// whole file would hide. Each input builds a file of generated lines in the forms the masker knows
// (a name and its value on one line or on the next, CRLF, indentation, YAML blocks, JSON, hashes,
// key blocks, URLs, options) around one distinctive secret, and a file form (cat, zcat, head and
// tail with -n, -c and -N, grep and zgrep with generated options and patterns). The file is read
// by the very script the server sends, with the real sh, cat and gzip, and shown by the real
// programs; whenever masking the whole file hides the secret, the view must not show any of it.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "chat/forms.hpp"
#include "fuzz.hpp"
#include "llm/mask.hpp"

using namespace quorindale;

namespace {

// A value that no generated text makes part of a word by chance.
constexpr std::string_view kSecret = "Zq7secretValue9Xw";

std::string secret_line(FuzzedDataProvider& in, std::string_view eol, const std::string& indent) {
  const std::string s(kSecret);
  const std::string name = in.PickValueInArray<std::string_view>(
      {"password", "db_password", "DB_PASSWORD", "secret", "api_token", "passwd", "auth_key", "client_secret",
       "Password", "pass"}).data();
  switch (in.ConsumeIntegralInRange(0, 25)) {
    case 20: return indent + "<add key=\"" + name + "\" value=\"" + s + "\"/>";
    case 21: return indent + "machine h login u password " + s;
    case 22: return indent + "db.example.com:5432:app:bob:" + s;
    case 23: return indent + "requirepass " + s + " # set by hand";
    case 24: return indent + "CREATE USER 'u'@'%' IDENTIFIED BY '" + s + "';";
    case 25: return indent + name + ": |-" + std::string(eol) + indent + "  " + s + std::string(eol) + indent + "  more";
    case 0: return indent + name + ": " + s;
    case 1: return indent + name + "=" + s;
    case 2: return indent + name + ":" + std::string(eol) + indent + "    " + s;
    case 3: return indent + name + "=" + std::string(eol) + s;
    case 4: return indent + "\"" + name + "\": \"" + s + "\"";
    case 5: return indent + "export " + name + "=\"" + s + "\"";
    case 6: return indent + "user:$6$saltsalt$" + s + "abcdefghij";
    case 7: return indent + "url: https://admin:" + s + "@db.example.com/x";
    case 8: return indent + "Authorization: Bearer " + s;
    case 9: return indent + "requirepass " + s;
    case 10: return indent + "mysql -uroot -p" + s + " -e 'SHOW STATUS'";
    case 11: return indent + name + " => '" + s + "',";
    case 12: return indent + "--" + name + " " + s;
    case 13: return indent + "-----BEGIN RSA PRIVATE KEY-----" + std::string(eol) + s +
                    "AAAAB3NzaC1yc2EAAAADAQABAAABAQ" + std::string(eol) + "-----END RSA PRIVATE KEY-----";
    case 14: return indent + name + ": |" + std::string(eol) + indent + "  " + s;
    case 15: return indent + name + ": >-" + std::string(eol) + indent + "  " + s + std::string(eol) + indent + "  more";
    case 16: return indent + "- name: " + name + std::string(eol) + indent + "  value: " + s;
    case 17: return indent + "{\"" + name + "\":\"" + s + "\",\"host\":\"h\"}";
    case 18: return indent + "passwd: $6$rounds=5000$" + s + "hash";
    default: return indent + "define('DB_PASSWORD', '" + s + "');";
  }
}

std::string filler_line(FuzzedDataProvider& in, const std::string& indent) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return indent + "host: db.example.com";
    case 1: return "# a comment";
    case 2: return "";
    case 3: return "passwd: files systemd";
    case 4: return indent + "port = 5432";
    case 5: return "Dec 18 07:00:01 host app[12]: request served in 3 ms";
    case 6: return indent + "[section]";
    default: return indent + in.ConsumeRandomLengthString(40);
  }
}

std::string make_file(FuzzedDataProvider& in) {
  const std::string_view eol = in.ConsumeBool() ? "\n" : "\r\n";
  std::string file;
  const int lines = in.ConsumeIntegralInRange(1, 24);
  for (int i = 0; i < lines; ++i) {
    const std::string indent(in.ConsumeIntegralInRange(0, 3) * 2, ' ');
    file += in.ConsumeIntegralInRange(0, 3) == 0 ? secret_line(in, eol, indent) : filler_line(in, indent);
    file += eol;
  }
  if (in.ConsumeIntegralInRange(0, 5) == 0 && !file.empty()) file.pop_back();  // no line break at the end
  return file;
}

std::string number(FuzzedDataProvider& in, int most) { return std::to_string(in.ConsumeIntegralInRange(0, most)); }

// A file form's words, naming `path`.
std::vector<std::string> make_form(FuzzedDataProvider& in, const std::string& path, bool& compressed) {
  const int kind = in.ConsumeIntegralInRange(0, 9);
  compressed = kind == 8 || kind == 9;
  switch (kind) {
    case 0: return {"cat", path};
    case 1: return {"head", "-n", number(in, 12), path};
    case 2: return {"head", "-c", number(in, 400), path};
    case 3: return {"tail", "-n", number(in, 12), path};
    case 4: return {"tail", "-c", number(in, 400), path};
    case 5: return {"tail", "-" + std::to_string(in.ConsumeIntegralInRange(1, 12)), path};
    case 6:
    case 8: {
      std::vector<std::string> words{kind == 8 ? "zgrep" : "grep"};
      if (in.ConsumeBool()) words.push_back(in.PickValueInArray<std::string_view>({"-v", "-i", "-o", "-n", "-a"}).data());
      if (in.ConsumeBool()) {
        words.push_back(in.PickValueInArray<std::string_view>({"-A", "-B", "-C"}).data());
        words.push_back(number(in, 3));
      }
      std::string pattern = in.PickValueInArray<std::string_view>(
          {"password", "host", "secret", "Zq7", "9Xw", "value", ":", "=", "[A-Za-z0-9]", "e", "^ ", "PRIVATE"}).data();
      words.push_back(pattern);
      words.push_back(path);
      return words;
    }
    case 9: return {"zcat", path};
    default: return {"tail", "-n", "+" + number(in, 6), path};
  }
}

const std::string& work_dir() {
  static const std::string dir = fuzz::temp_dir("views");
  return dir;
}

void write_file(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string file = make_file(in);
  bool compressed = false;
  // The forms take only files on the harmless list; the read itself is pointed at the real file.
  auto words = make_form(in, "/var/log/fuzzed.log", compressed);
  const auto run = chat::read_only_form(words);
  FUZZ_CHECK(run && run->view);
  auto view = *run->view;
  const std::string path = work_dir() + "/file";
  if (compressed) {
    const auto gz = fuzz::run({"gzip", "-c"}, file);
    FUZZ_CHECK(gz.status == 0);
    write_file(path, gz.out);
  } else {
    write_file(path, file);
  }
  view.reads = {chat::file_read_command(path, compressed)};
  const auto read = fuzz::run({"/bin/sh", "-c", view.reads.front()});
  FUZZ_CHECK(read.status == 0);
  FUZZ_CHECK(read.out == file);  // one whole read, byte for byte
  const auto shown = chat::show_file(view, read.out);
  FUZZ_CHECK(shown.exit != 127);
  // The secret, and its halves (what `head -c` or `tail -c` may cut it to), each hidden from the
  // view whenever masking the whole file hides it.
  const std::string masked = llm::mask_secrets(file);
  for (auto piece : {kSecret, kSecret.substr(0, 9), kSecret.substr(8)}) {
    if (masked.find(piece) == std::string::npos) FUZZ_CHECK(shown.out.find(piece) == std::string::npos);
  }
  return 0;
}
