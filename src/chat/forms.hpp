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

// The command line that runs `words` on the server when they match one of the forms exactly.
std::optional<std::string> read_only_form_command(const std::vector<std::string>& words);
// The same from a command's text: nothing unless it is made of plain words and matches a form.
std::optional<std::string> read_only_form_command(std::string_view command);

// The forms of one program as the table writes them, joined by "; "; empty when it has none.
std::string read_only_forms_of(std::string_view program);

// An absolute path, every component plain, that lies in the files and folders known to hold nothing
// secret (logs, the kernel's figures, the web server's configuration).
bool harmless_file(std::string_view path);

}  // namespace quorindale::chat
