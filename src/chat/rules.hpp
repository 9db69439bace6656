#pragma once
// What the chat may run on a server by itself, and what an approved command may not be.
//
// A diagnostic that the model asks for runs at once only when it has one of the read-only forms
// known here: a plain command (no chaining, redirection or substitution) whose program is on the
// list and whose arguments cannot make it change anything, and which reads only files known to be
// harmless. Every other command is not run but turned into a proposed action that a person must
// approve. Reading key and secret files is refused outright, since the output of a diagnostic goes
// to the model.
#include <optional>
#include <string>
#include <string_view>

namespace quorindale::chat {

enum class DiagnosticVerdict {
  Run,            // a read-only form: runs at once
  NeedsApproval,  // may change the server: becomes a proposed action
  Refused,        // never runs on this road
};

struct DiagnosticCheck {
  DiagnosticVerdict verdict = DiagnosticVerdict::Run;
  std::string message;  // why, when not Run
};

inline constexpr std::size_t kMaxDiagnosticCommandLength = 500;
inline constexpr std::size_t kMaxActionCommandLength = 2000;

// `command` is already trimmed of surrounding white space.
DiagnosticCheck validate_diagnostic_command(std::string_view command);

// The screening of a command that a person approved: the refusal text, or nothing when it may run.
// Looks at the command trimmed of surrounding white space.
std::optional<std::string> screen_action_command(std::string_view command);

}  // namespace quorindale::chat
