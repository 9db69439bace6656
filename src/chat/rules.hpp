#pragma once
// What the chat may run on a server by itself, and what an approved command may not be.
//
// A diagnostic that the model asks for runs at once only when it matches one of the read-only forms
// of a closed table (chat/forms.hpp) exactly, and what runs is then the command line built from its
// words, not the model's text. Every other command is not run but turned into a proposed action that
// a person must approve. Naming key and secret files is refused outright, since the output of a
// diagnostic goes to the model.
#include <optional>
#include <string>
#include <string_view>

#include "chat/forms.hpp"

namespace quorindale::chat {

enum class DiagnosticVerdict {
  Run,            // a read-only form: runs at once
  NeedsApproval,  // may change the server: becomes a proposed action
  Refused,        // never runs on this road
};

struct DiagnosticCheck {
  DiagnosticVerdict verdict = DiagnosticVerdict::Refused;
  std::string message;  // why, when not Run
  FormRun run;          // what runs, when Run
  std::string forms;    // when NeedsApproval for a listed program: its forms that run at once
};

inline constexpr std::size_t kMaxDiagnosticCommandLength = 500;
inline constexpr std::size_t kMaxActionCommandLength = 2000;

// `command` is already trimmed of surrounding white space.
DiagnosticCheck validate_diagnostic_command(std::string_view command);

// The screening of a command that a person approved: the refusal text, or nothing when it may run.
// Looks at the command trimmed of surrounding white space.
std::optional<std::string> screen_action_command(std::string_view command);

}  // namespace quorindale::chat
