#include "chat/rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "chat/forms.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quorindale::chat {

namespace {

// The characters that chain commands, redirect, substitute or expand in a POSIX shell.
constexpr std::string_view kForbiddenCharacters = ";&|><`$(){}\n\r";

constexpr std::array<std::string_view, 48> kAllowedCommands{
    "cat",   "date",     "df",      "dmesg",      "docker", "dpkg",    "du",     "file",     "find",   "free",
    "getconf", "grep",   "head",    "hostname",   "iostat", "ip",      "journalctl", "last", "lsblk",  "lscpu",
    "lsmem", "ls",       "mount",   "mysql",      "mysqladmin", "netstat", "nginx", "nproc", "php",    "ps",
    "redis-cli", "sar",  "service", "ss",         "stat",   "sysctl",  "systemctl", "tail", "timedatectl", "top",
    "uname", "uptime",   "vmstat",  "w",          "wc",     "who",     "zcat",   "zgrep"};

// Substrings that mark a command able to act on what it finds.
constexpr std::array<std::string_view, 3> kActingPatterns{"-exec", "--delete", "xargs"};
constexpr std::array<std::string_view, 2> kShadowPatterns{"/etc/shadow", "/etc/gshadow"};

bool among(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}
template <std::size_t N>
bool among(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

DiagnosticCheck refused(std::string message) { return {DiagnosticVerdict::Refused, std::move(message), {}, {}}; }
DiagnosticCheck approval(std::string message) {
  return {DiagnosticVerdict::NeedsApproval, std::move(message), {}, {}};
}

// ---- key and secret files ---------------------------------------------------------------------

// `in_path`: the piece holds a slash, so a common word ("sudoers", "environ") names a file there.
bool secret_component(std::string_view part, bool in_path) {
  if (part == ".ssh" || part.ends_with(".key") || part.ends_with(".pem") || part == ".env" ||
      part.starts_with(".env.") || part == "debian.cnf" || among(part, {"shadow", "gshadow", "shadow-", "gshadow-"})) {
    return true;
  }
  // SSH host keys, client credentials of MySQL, WordPress's database password, typed-in shell and
  // client histories, password hashes of the web server.
  if ((part.starts_with("ssh_host_") && part.ends_with("_key")) || part == ".my.cnf" || part == "wp-config.php" ||
      (part.starts_with(".") && part.ends_with("_history")) || part.starts_with(".htpasswd")) {
    return true;
  }
  // The kernel's TCP Fast Open key, as a setting (net.ipv4.tcp_fastopen_key) or under /proc/sys.
  if (part == "tcp_fastopen_key" || part.ends_with(".tcp_fastopen_key")) return true;
  if (!in_path) return false;
  // /etc/sudoers and /etc/sudoers.d/*, and the environment of a process (/proc/PID/environ).
  if (among(part, {"sudoers", "sudoers.d", "environ"})) return true;
  // A key or secret word anywhere in the name (`server.key.bak`, `app-key.log`, `privkey.pem.1`,
  // `tls-private`): one of its words is or ends in "key" or "keys", or speaks of a secret.
  for (std::size_t i = 0; i < part.size();) {
    while (i < part.size() && !std::isalnum(static_cast<unsigned char>(part[i]))) ++i;
    const std::size_t start = i;
    while (i < part.size() && std::isalnum(static_cast<unsigned char>(part[i]))) ++i;
    const std::string_view word = part.substr(start, i - start);
    if (word.ends_with("key") || word.ends_with("keys")) return true;
    for (std::string_view secret : {"secret", "password", "private", "token", "credential", "htpasswd"}) {
      if (word.find(secret) != std::string_view::npos) return true;
    }
  }
  return false;
}

// The first piece of the command that names a key or secret file. Quotes and backslashes join the
// pieces around them in the shell, so they are dropped before the text is cut into pieces.
std::optional<std::string> secret_file_named(std::string_view command) {
  std::string joined;
  for (char c : command) {
    if (c != '\'' && c != '"' && c != '\\') joined += text::ascii_lower(c);
  }
  constexpr std::string_view kCuts = " \t\n\r;&|<>()`${}=,:";
  std::size_t pos = 0;
  while (pos < joined.size()) {
    auto end = joined.find_first_of(kCuts, pos);
    if (end == std::string::npos) end = joined.size();
    std::string_view piece(joined.data() + pos, end - pos);
    std::size_t from = 0;
    while (from <= piece.size()) {
      auto slash = piece.find('/', from);
      auto part = piece.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
      if (secret_component(part, piece.find('/') != std::string_view::npos)) return std::string(piece);
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::string_view first_blank_word(std::string_view s) {
  auto end = s.find_first_of(" \t");
  return s.substr(0, end);
}

// The rules that name a word of the command, for the programs that have them; nothing otherwise.
std::optional<DiagnosticCheck> program_rule(const std::vector<std::string>& words, std::string_view command) {
  const std::string& program = words.front();
  if (program == "docker") {
    static constexpr std::array<std::string_view, 11> kDockerSubcommands{
        "ps", "stats", "logs", "inspect", "images", "info", "version", "top", "port", "diff", "events"};
    std::string_view sub = words.size() > 1 ? std::string_view(words[1]) : std::string_view{};
    if (!among(sub, kDockerSubcommands)) return approval(fmt::format("docker '{}' not allowed", sub));
  } else if (program == "journalctl") {
    if (command.find("--no-pager") == std::string_view::npos) return refused("journalctl requires --no-pager");
  } else if (program == "systemctl") {
    static constexpr std::array<std::string_view, 17> kBlockedVerbs{
        "start", "stop",    "restart", "reload", "enable", "disable",      "mask",          "unmask",        "edit",
        "kill",  "isolate", "freeze",  "thaw",   "reset-failed", "set-property", "daemon-reload", "daemon-reexec"};
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (among(words[i], kBlockedVerbs)) return approval(fmt::format("systemctl '{}' not allowed", words[i]));
    }
  }
  return std::nullopt;
}

}  // namespace

DiagnosticCheck validate_diagnostic_command(std::string_view command) {
  if (command.empty()) return refused("Empty command");
  if (command.size() > kMaxDiagnosticCommandLength) return refused("Command too long");

  std::string lower = utf8::to_lower(command);
  for (auto pattern : kShadowPatterns) {
    if (lower.find(pattern) != std::string::npos) return refused(fmt::format("Blocked: '{}'", pattern));
  }
  if (auto secret = secret_file_named(command)) {
    return refused(fmt::format("Reading key or secret files is not allowed: '{}'", *secret));
  }

  auto program = first_blank_word(command);
  auto ask = [&](std::string message) {
    auto check = approval(std::move(message));
    check.forms = read_only_forms_of(program);
    return check;
  };
  for (char c : kForbiddenCharacters) {
    if (command.find(c) != std::string_view::npos) return ask(fmt::format("Forbidden character: '{}'", c));
  }
  if (!among(program, kAllowedCommands)) return approval(fmt::format("'{}' is not allowed", program));
  for (auto pattern : kActingPatterns) {
    if (lower.find(pattern) != std::string::npos) return ask(fmt::format("Blocked: '{}'", pattern));
  }
  auto split = split_plain_words(command);
  if (split.fault == PlainWords::Fault::OpenQuote) return refused("Unbalanced quotes");
  if (split.fault == PlainWords::Fault::NotPlain) return ask(fmt::format("Not a plain word: '{}'", split.bad));
  if (auto rule = program_rule(split.words, command)) {
    if (rule->verdict == DiagnosticVerdict::NeedsApproval) rule->forms = read_only_forms_of(program);
    return *rule;
  }
  auto run = read_only_form(split.words);
  if (!run) return ask(fmt::format("not a read-only form of {} that runs at once", program));
  DiagnosticCheck check;
  check.verdict = DiagnosticVerdict::Run;
  check.run = std::move(*run);
  return check;
}

std::optional<std::string> screen_action_command(std::string_view command) {
  auto t = utf8::trim(command);
  if (t.empty()) return "Empty command";
  if (t.size() > kMaxActionCommandLength) return "Command too long";
  for (char c : {'`', '\r'}) {
    if (t.find(c) != std::string_view::npos) return fmt::format("Character '{}' not allowed", c);
  }
  if (t.find("$(") != std::string_view::npos) return "Subshell $() not allowed";
  static constexpr std::array<std::string_view, 12> kBlocked{
      "rm -rf /", "rm -fr /", "rm -rf /*", "rm -fr /*", "dd if=", "mkfs.", ":()", "/dev/sda", "/dev/vda",
      "chmod -R 777 /", "/etc/shadow", "/etc/gshadow"};
  std::string lower = utf8::to_lower(t);
  for (auto pattern : kBlocked) {
    if (lower.find(utf8::to_lower(pattern)) != std::string::npos) {
      return fmt::format("Blocked destructive pattern: '{}'", pattern);
    }
  }
  return std::nullopt;
}

}  // namespace quorindale::chat
