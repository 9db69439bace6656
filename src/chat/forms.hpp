#pragma once
// The read-only forms of the diagnostics that run on a managed server without a person's approval:
// a closed table of commands written out in full. Each form names the program, each option in its
// one exact spelling (GNU tools also take any unique prefix of a long option and bundles of short
// ones; a form takes only what it lists) and the kind of each argument (a unit name, a number, a
// harmless file, a fixed word). A command runs at once only when its words match a form exactly;
// nothing here parses a program's options.
//
// What runs is not the model's text but a command line built from the matched words, each quoted
// by core/shell. A file whose content is read is opened on the server by a small sh script that
// refuses it unless it is a plain file under its own name (no symbolic link on the way, one hard
// link), checked again on the open file before anything is read, and the program reads it from
// standard input.
//
// A form that shows a file's content (cat, zcat, head, tail, grep, zgrep) is a file view: the file
// is read whole, once (one open, up to kFileViewBytes), masked whole here by llm::mask_secrets, and
// the program then runs here, over the masked text. So the invariant holds by construction:
//
//   what a file form sends holds no byte that masking the whole file would hide.
//
// A part of a file (`tail -c 24` of a password hash, the line after `password:`) can no longer hide
// a secret from the masking, since the masking saw the whole file first. What the one read cannot
// help: a file rewritten in place while it is read (`cp` over it, logrotate's copytruncate) is read
// as the bytes the read met, a mix of old and new content, and that mix is what is masked.
// Forms that show no content (wc, file) read the file on the server, unmasked.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorindale::chat {

// The words of a command made only of plain words: runs of letters, digits and _ . / : @ % + , = - ^,
// or a whole word in single quotes, or in double quotes without $ ` \ inside. Words are separated
// by spaces and tabs. Anything else (a backslash, a glob character, a word partly quoted, a control
// character, text outside ASCII unless quoted) is not read at all.
struct PlainWords {
  enum class Fault { None, OpenQuote, NotPlain };
  std::vector<std::string> words;
  Fault fault = Fault::None;
  std::string bad;  // the word that is not plain (bounded), when fault is NotPlain
};
PlainWords split_plain_words(std::string_view command);

// The most of a file that a file view reads (compressed files: the most of what they decompress to).
inline constexpr std::size_t kFileViewBytes = 8 * 1024 * 1024;
// The most of a view's output that is kept: the answer to the model is cut far sooner, and says so.
inline constexpr std::size_t kFileViewShownBytes = 64 * 1024;

// A form that shows a file's content: each file read whole on the server, masked whole here, and
// `program` with `args` run here over the masked text (cat and zcat show the masked text itself).
struct FileView {
  std::vector<std::string> files;  // the paths as the form names them
  std::vector<std::string> reads;  // for each, the command line that reads it whole
  std::string program;             // empty: the masked text itself
  std::vector<std::string> args;
};

// What a matched form runs: a file view, or else one command line on the server.
struct FormRun {
  std::string command;
  std::optional<FileView> view;
};

// What runs `words` when they match one of the forms exactly.
std::optional<FormRun> read_only_form(const std::vector<std::string>& words);
// The same from a command's text: nothing unless it is made of plain words and matches a form.
std::optional<FormRun> read_only_form(std::string_view command);

// The command line that reads the file at `path` whole (decompressed when `decompress`), refused
// unless it is a plain file under its own name and holds at most kFileViewBytes.
std::string file_read_command(std::string_view path, bool decompress);
// What a view answers for a file whose read passed kFileViewBytes.
std::string file_too_large(std::string_view path);

// What a file view shows of one file's bytes: the masked text through the view's program.
struct Shown {
  std::string out;
  std::string err;
  int exit = 0;
};
// A program that could not run here (or ran past its time) answers exit 127, `err` saying why.
Shown show_file(const FileView& view, std::string_view bytes);

// The forms of one program as the table writes them, joined by "; "; empty when it has none.
std::string read_only_forms_of(std::string_view program);

// An absolute path, every component plain, that lies in the files and folders known to hold nothing
// secret (logs, the kernel's figures, the web server's configuration).
bool harmless_file(std::string_view path);

}  // namespace quorindale::chat
