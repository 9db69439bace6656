// The chat's command forms: what is accepted runs, as /bin/sh splits it, exactly the matched words of the form's program.
// Two checks: the words split_plain_words reads from a text are those /bin/sh reads from it; and
// the command line built for a text that matches a form, run by /bin/sh with a PATH of recorders
// only, starts exactly the form's program with the text's words (a file's content read from
// standard input by a checking script, the program's words inside that script split alike); a
// form that shows a file's content reads each file whole through that script and runs the form's
// program here, with the text's words.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "chat/forms.hpp"
#include "fuzz.hpp"

using namespace quorindale;

namespace {

std::vector<std::string> split_nul(const std::string& out) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      words.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// The words /bin/sh reads from `text` as a command's arguments.
std::vector<std::string> shell_words(const std::string& text) {
  // A first word of its own, so that a text of no words prints nothing rather than one empty word.
  const auto r = fuzz::run({"/bin/sh", "-c", "printf '%s\\0' first " + text});
  FUZZ_CHECK(r.status == 0);
  auto words = split_nul(r.out);
  FUZZ_CHECK(!words.empty() && words.front() == "first");
  words.erase(words.begin());
  return words;
}

// A folder where every program a command line may start is a recorder that prints its name and
// arguments, each ended by a NUL, and does nothing else.
const std::string& recorders() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/quorindale-fuzz-recorders.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    const std::string d = tmpl;
    const std::string script = d + "/.record";
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("#!/bin/sh\nexec /usr/bin/printf '%s\\0' \"${0##*/}\" \"$@\"\n", f);
    std::fclose(f);
    ::chmod(script.c_str(), 0755);
    return d;
  }();
  return dir;
}

std::vector<std::string> recorded(const std::string& line, const std::string& program) {
  const std::string link = recorders() + "/" + program;
  if (::access(link.c_str(), X_OK) != 0) (void)::symlink(".record", link.c_str());
  (void)::symlink(".record", (recorders() + "/sh").c_str());
  const auto r = fuzz::run({"/usr/bin/env", "-i", "PATH=" + recorders(), "/bin/sh", "-c", line});
  FUZZ_CHECK(r.status == 0);
  return split_nul(r.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  if (text.find('\0') != std::string::npos) return 0;  // no command line holds a NUL
  const auto split = chat::split_plain_words(text);
  if (split.fault != chat::PlainWords::Fault::None) return 0;
  FUZZ_CHECK(shell_words(text) == split.words);

  const auto run = chat::read_only_form(split.words);
  if (!run) return 0;
  const std::string& program = split.words.front();
  const std::multiset<std::string> given(split.words.begin(), split.words.end());
  std::multiset<std::string> used;
  if (run->view) {
    // A form that shows a file's content is a view: each file read whole by the checking script,
    // and the program (zgrep's as grep over the decompressed text) run here over the masked text.
    const auto& v = *run->view;
    static const std::map<std::string, std::pair<std::string, bool>> kViews{
        {"cat", {"", false}},      {"zcat", {"", true}},      {"head", {"head", false}},
        {"tail", {"tail", false}}, {"grep", {"grep", false}}, {"zgrep", {"grep", true}}};
    const auto it = kViews.find(program);
    FUZZ_CHECK(it != kViews.end() && it->second.first == v.program);
    FUZZ_CHECK(v.program.empty() ? v.args.empty() : true);
    FUZZ_CHECK(v.reads.size() == v.files.size() && !v.files.empty());
    const std::string reader = it->second.second ? "command -p gzip -dcf <&3" : "command -p cat <&3";
    for (std::size_t i = 0; i < v.files.size(); ++i) {
      FUZZ_CHECK(v.files[i].front() == '/');
      const auto argv = recorded(v.reads[i], "sh");
      FUZZ_CHECK(argv.size() == 5 && argv[0] == "sh" && argv[1] == "-c" && argv[3] == "sh" && argv[4] == v.files[i]);
      // The size bound stands between the checks and the one read.
      const auto& script = argv[2];
      const auto then = script.find("; then ");
      FUZZ_CHECK(then != std::string::npos && script.compare(then + 7, 4, "sz=$") == 0);
      FUZZ_CHECK(script.find(reader, then) != std::string::npos);
    }
    used.insert(program);
    used.insert(v.args.begin(), v.args.end());
    used.insert(v.files.begin(), v.files.end());
  } else {
    const auto argv = recorded(run->command, program);
    FUZZ_CHECK(!argv.empty());
    if (argv.front() == program) {
      // A form without files: the words themselves, quoted.
      FUZZ_CHECK(argv == split.words);
      return 0;
    }
    // A form that reads files without showing them (wc, file) or filters the program's output:
    // sh -c SCRIPT sh ARGS, where the script starts the program once, with words of the text, and
    // the arguments are words too.
    FUZZ_CHECK(argv.size() >= 4 && argv[0] == "sh" && argv[1] == "-c" && argv[3] == "sh");
    used.insert(argv.begin() + 4, argv.end());
    const std::string& script = argv[2];
    std::vector<std::string> started;
    if (const auto then = script.find("; then "); then != std::string::npos) {
      static const std::set<std::string> kShowsContent{"cat", "head", "tail", "grep", "zgrep", "zcat"};
      FUZZ_CHECK(!kShowsContent.contains(program));
      const auto end = script.find(" <&3", then);
      FUZZ_CHECK(end != std::string::npos);
      started = shell_words(script.substr(then + 7, end - then - 7));
      // Every argument after the script is a file the text named.
      for (auto a = argv.begin() + 4; a != argv.end(); ++a) FUZZ_CHECK(a->front() == '/');
    } else {
      const auto pipe = script.find(" \"$@\" | ");
      FUZZ_CHECK(pipe != std::string::npos);
      started = shell_words(script.substr(0, pipe));
    }
    FUZZ_CHECK(!started.empty() && started.front() == program);
    used.insert(started.begin(), started.end());
  }
  for (const auto& w : used) FUZZ_CHECK(used.count(w) <= given.count(w));
  FUZZ_CHECK(used.size() == given.size());
  return 0;
}
