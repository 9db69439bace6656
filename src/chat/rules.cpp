#include "chat/rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quorindale::chat {

namespace {

using Check = std::optional<DiagnosticCheck>;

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

// Commands that show only names and metadata of files, never their content.
constexpr std::array<std::string_view, 5> kMetadataCommands{"ls", "stat", "du", "find", "file"};
// Commands that print the content of the files they are given.
constexpr std::array<std::string_view, 6> kReadingCommands{"cat", "head", "tail", "grep", "zcat", "zgrep"};

bool among(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}
template <std::size_t N>
bool among(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

DiagnosticCheck refused(std::string message) { return {DiagnosticVerdict::Refused, std::move(message)}; }
DiagnosticCheck approval(std::string message) { return {DiagnosticVerdict::NeedsApproval, std::move(message)}; }
DiagnosticCheck not_allowed(std::string_view program, std::string_view word) {
  return approval(fmt::format("{} '{}' not allowed", program, word));
}

// ---- the words the shell will see -------------------------------------------------------------

struct Word {
  std::string value;  // quotes and backslashes removed
  bool glob = false;  // holds an unquoted *, ? or [ that the shell would expand to file names
};

// The words of a command without chaining characters, as a POSIX shell splits them: at blanks,
// with single quotes, double quotes and backslashes removed, and a word that begins with # starting
// a comment. nullopt when a quote is left open or the text ends in a backslash.
std::optional<std::vector<Word>> shell_words(std::string_view s) {
  std::vector<Word> words;
  Word current;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(current));
      current = Word{};
      in_word = false;
      continue;
    }
    if (c == '#' && !in_word) break;
    in_word = true;
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      current.value += s[i];
    } else if (c == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      current.value.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        if (s[j] == '\\' && j + 1 < s.size() && (s[j + 1] == '"' || s[j + 1] == '\\')) ++j;
        current.value += s[j];
      }
      if (j >= s.size()) return std::nullopt;
      i = j;
    } else {
      if (c == '*' || c == '?' || c == '[') current.glob = true;
      current.value += c;
    }
  }
  if (in_word) words.push_back(std::move(current));
  return words;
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
  // /etc/sudoers and /etc/sudoers.d/*, and the environment of a process (/proc/PID/environ).
  return in_path && among(part, {"sudoers", "sudoers.d", "environ"});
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

// ---- option helpers ---------------------------------------------------------------------------

bool is_option(std::string_view w) { return w.size() > 1 && w[0] == '-'; }
bool is_long(std::string_view w) { return w.starts_with("--"); }
// A long option with or without "=value".
bool long_is(std::string_view w, std::string_view name) {
  return w == name || (w.starts_with(name) && w.size() > name.size() && w[name.size()] == '=');
}
// A cluster of short options ("-TC") holding one of `letters`. Values glued to an option count as
// letters too, which errs towards asking.
bool short_has(std::string_view w, std::string_view letters) {
  if (!is_option(w) || is_long(w)) return false;
  return w.substr(1).find_first_of(letters) != std::string_view::npos;
}

// The options of a program: flags, options that take a value (glued to a short option, after "="
// of a long one, or as the next word), and which are allowed at all.
struct OptionTable {
  std::initializer_list<std::string_view> flags;
  std::initializer_list<std::string_view> with_value;  // "-u", "--user"
};

struct Parsed {
  std::vector<std::pair<std::string_view, std::string_view>> options;  // name, value ("" for flags)
  std::vector<std::string_view> positional;
};

// Reads the words after the program by the table; the first word outside it is returned as the
// refusal.
tl::expected<Parsed, std::string_view> parse_options(const std::vector<Word>& words, const OptionTable& table) {
  Parsed out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i].value;
    if (!is_option(w)) {
      out.positional.push_back(w);
      continue;
    }
    if (among(w, table.flags)) {
      out.options.emplace_back(w, std::string_view{});
      continue;
    }
    bool matched = false;
    for (std::string_view name : table.with_value) {
      if (w == name) {
        if (i + 1 >= words.size()) return tl::unexpected(w);
        out.options.emplace_back(name, words[++i].value);
        matched = true;
      } else if (is_long(name) ? long_is(w, name) : (w.starts_with(name) && w.size() > name.size())) {
        auto value = w.substr(name.size() + (is_long(name) ? 1 : 0));
        out.options.emplace_back(name, value);
        matched = true;
      }
      if (matched) break;
    }
    if (!matched) return tl::unexpected(w);
  }
  return out;
}

// ---- files whose content may go to the model ---------------------------------------------------

// Files and folders known to hold nothing secret: logs, the kernel's and the system's own figures,
// and the configuration of the web server and PHP (not MySQL's, whose files often hold a client
// password). Everything else is read only after a person approved it; the key and secret names
// above are refused even here.
constexpr auto kHarmlessFiles = std::to_array<std::string_view>({
    "/etc/os-release",  "/usr/lib/os-release", "/etc/lsb-release",   "/etc/debian_version", "/etc/redhat-release",
    "/etc/issue",       "/etc/hostname",       "/etc/hosts",         "/etc/resolv.conf",    "/etc/fstab",
    "/etc/timezone",    "/etc/passwd",         "/etc/group",         "/etc/crontab",        "/etc/nsswitch.conf",
    "/etc/sysctl.conf", "/etc/logrotate.conf", "/etc/apt/sources.list", "/proc/cpuinfo",    "/proc/meminfo",
    "/proc/loadavg",    "/proc/uptime",        "/proc/version",      "/proc/mounts",        "/proc/swaps",
    "/proc/stat",       "/proc/vmstat",        "/proc/diskstats",    "/proc/partitions"});
constexpr auto kHarmlessFolders = std::to_array<std::string_view>({
    "/var/log/",         "/etc/nginx/",          "/etc/php/",       "/etc/apt/sources.list.d/",
    "/etc/sysctl.d/",    "/etc/logrotate.d/",    "/etc/cron.d/",    "/etc/security/limits.d/", "/proc/net/",
    "/proc/pressure/",   "/proc/sys/",           "/sys/class/",     "/sys/block/",       "/sys/devices/",
    "/sys/fs/cgroup/",   "/sys/kernel/mm/",      "/run/systemd/resolve/"});
// What /proc/PID/ (or /proc/self/) may show of a process: its state and limits, not its memory,
// environment or command line.
constexpr auto kHarmlessProcessFiles =
    std::to_array<std::string_view>({"status", "limits", "stat", "statm", "cgroup", "oom_score", "mountinfo", "io"});

bool harmless_file(std::string_view path) {
  if (path == "-") return true;  // standard input: nothing
  if (!path.starts_with('/')) return false;  // relative to a home folder, or ~
  // Every component plain: no "." or "..", no empty one, that could lead out of a folder below.
  for (std::size_t from = 1; from <= path.size();) {
    auto slash = path.find('/', from);
    auto part = path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (among(path, kHarmlessFiles)) return true;
  for (auto folder : kHarmlessFolders) {
    if (path.starts_with(folder)) return true;
  }
  if (path.starts_with("/proc/")) {
    auto rest = path.substr(6);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    auto process = rest.substr(0, slash);
    bool is_process = process == "self" || (!process.empty() && process.find_first_not_of("0123456789") == std::string_view::npos);
    return is_process && among(rest.substr(slash + 1), kHarmlessProcessFiles);
  }
  return false;
}

DiagnosticCheck reading_needs_approval(std::string_view path) {
  return approval(fmt::format("Reading '{}' needs approval", path));
}

// Options of other programs that read the file named by their value (a list of names, a record or
// magic file) and show its lines in their output or error messages.
struct FileOption {
  std::string_view program;
  char letter;                 // 0: none
  std::string_view long_name;  // with "=value" or the next word
};
constexpr auto kFileOptions = std::to_array<FileOption>({
    {"du", 0, "--files0-from"},
    {"wc", 0, "--files0-from"},
    {"file", 'f', "--files-from"},
    {"file", 'm', "--magic-file"},
    {"dmesg", 'F', "--file"},
    {"last", 'f', "--file"},
    {"sar", 'f', ""},
});

// The file an option of `program` in w[i] names, advancing i past a separate value.
std::optional<std::string_view> option_file(std::string_view program, const std::vector<Word>& w, std::size_t& i) {
  std::string_view v = w[i].value;
  for (const auto& o : kFileOptions) {
    if (o.program != program) continue;
    if (!o.long_name.empty() && long_is(v, o.long_name)) {
      if (v.size() > o.long_name.size()) return v.substr(o.long_name.size() + 1);
      return i + 1 < w.size() ? std::string_view(w[++i].value) : std::string_view{};
    }
    if (o.letter != 0 && !is_long(v) && is_option(v)) {
      auto at = v.find(o.letter, 1);
      if (at == std::string_view::npos) continue;
      if (at + 1 < v.size()) return v.substr(at + 1);
      return i + 1 < w.size() ? std::string_view(w[++i].value) : std::string_view{};
    }
  }
  return std::nullopt;
}

// ---- per-program read-only forms --------------------------------------------------------------

Check check_docker(const std::vector<Word>& w) {
  std::string_view sub = w.size() > 1 ? std::string_view(w[1].value) : std::string_view{};
  if (!among(sub, {"ps", "stats", "logs", "inspect", "images", "info", "version", "top", "port", "diff", "events"})) {
    return approval(fmt::format("docker '{}' not allowed", sub));
  }
  return std::nullopt;
}

Check check_systemctl(const std::vector<Word>& w) {
  static constexpr std::array<std::string_view, 17> kBlockedVerbs{
      "start", "stop",    "restart", "reload", "enable", "disable",      "mask",          "unmask",        "edit",
      "kill",  "isolate", "freeze",  "thaw",   "reset-failed", "set-property", "daemon-reload", "daemon-reexec"};
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (among(w[i].value, kBlockedVerbs)) return approval(fmt::format("systemctl '{}' not allowed", w[i].value));
  }
  // The verb is the first word that is neither an option nor an option's value; none lists units.
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (is_option(v)) {
      if (among(v, {"-t", "--type", "-p", "--property", "-n", "--lines", "-o", "--output", "-H", "--host", "-M",
                    "--machine", "--state"})) {
        ++i;
      }
      continue;
    }
    if (!among(v, {"status", "show", "cat", "list-units", "list-unit-files", "list-sockets", "list-timers",
                   "list-jobs", "list-dependencies", "list-machines", "is-active", "is-enabled", "is-failed",
                   "is-system-running", "get-default", "show-environment"})) {
      return approval(fmt::format("systemctl '{}' not allowed", v));
    }
    break;
  }
  return std::nullopt;
}

Check check_service(const std::vector<Word>& w) {
  if (w.size() == 2 && w[1].value == "--status-all") return std::nullopt;
  if (w.size() == 3 && !is_option(w[1].value) && w[2].value == "status") return std::nullopt;
  return not_allowed("service", w.size() > 2 ? w[2].value : (w.size() > 1 ? w[1].value : std::string{}));
}

// Only the forms that show the clock and its synchronisation: set-time, set-timezone, set-ntp and
// set-local-rtc break TLS, one-time codes and token expiry on the server.
Check check_timedatectl(const std::vector<Word>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (among(v, {"-H", "--host", "-M", "--machine", "-p", "--property"})) {
      ++i;
      continue;
    }
    if (among(v, {"--no-pager", "--no-ask-password", "-a", "--all", "--value", "--monitor", "-h", "--help",
                  "--version"}) ||
        long_is(v, "--host") || long_is(v, "--machine") || long_is(v, "--property")) {
      continue;
    }
    if (is_option(v)) return not_allowed("timedatectl", v);
    if (!among(v, {"status", "show", "list-timezones", "timesync-status", "show-timesync"})) {
      return not_allowed("timedatectl", v);
    }
    break;  // the verb's own words are names (a property, a pattern)
  }
  return std::nullopt;
}

Check check_journalctl(const std::vector<Word>& w) {
  bool no_pager = false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (v == "--no-pager") no_pager = true;
    if (v.starts_with("--vacuum") || long_is(v, "--rotate") || long_is(v, "--flush") || long_is(v, "--sync") ||
        long_is(v, "--relinquish-var") || long_is(v, "--smart-relinquish-var") || long_is(v, "--setup-keys") ||
        long_is(v, "--update-catalog") || long_is(v, "--cursor-file")) {
      return not_allowed("journalctl", v);
    }
  }
  if (!no_pager) return refused("journalctl requires --no-pager");
  return std::nullopt;
}

Check check_find(const std::vector<Word>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (among(w[i].value, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"})) {
      return not_allowed("find", w[i].value);
    }
  }
  return std::nullopt;
}

Check check_dmesg(const std::vector<Word>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (short_has(v, "CcDEn") || long_is(v, "--clear") || long_is(v, "--read-clear") || long_is(v, "--console-off") ||
        long_is(v, "--console-on") || long_is(v, "--console-level")) {
      return not_allowed("dmesg", v);
    }
    if (auto file = option_file("dmesg", w, i); file && !harmless_file(*file)) return reading_needs_approval(*file);
  }
  return std::nullopt;
}

Check check_date(const std::vector<Word>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (v.starts_with("+") || among(v, {"-u", "--utc", "--universal", "-R", "--rfc-email"}) || v.starts_with("-I") ||
        v.starts_with("--iso-8601") || v.starts_with("--rfc-3339=") || long_is(v, "--date") ||
        long_is(v, "--reference") || (v.starts_with("-d") && v.size() > 2) || (v.starts_with("-r") && v.size() > 2)) {
      continue;
    }
    if ((v == "-d" || v == "--date" || v == "-r" || v == "--reference") && i + 1 < w.size()) {
      ++i;
      continue;
    }
    return not_allowed("date", v);  // -s, --set, a bare date that would set the clock, ...
  }
  return std::nullopt;
}

Check check_hostname(const std::vector<Word>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (!among(w[i].value, {"-f", "--fqdn", "--long", "-s", "--short", "-i", "--ip-address", "-I",
                            "--all-ip-addresses", "-d", "--domain", "-a", "--alias", "-A", "--all-fqdns", "-y", "--yp",
                            "--nis", "-V", "--version", "-h", "--help"})) {
      return not_allowed("hostname", w[i].value);  // a new name, -F file, -b
    }
  }
  return std::nullopt;
}

Check check_mount(const std::vector<Word>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (v == "-l") continue;
    if (v == "-t" && i + 1 < w.size() && !is_option(w[i + 1].value)) {
      ++i;
      continue;
    }
    return not_allowed("mount", v);
  }
  return std::nullopt;
}

Check check_sysctl(const std::vector<Word>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (is_option(v)) {
      if (!is_long(v) && v.find_first_not_of("aAXnNeb", 1) == std::string_view::npos) continue;
      if (among(v, {"--all", "--values", "--names", "--ignore", "--binary"}) || long_is(v, "--pattern")) continue;
      if (v == "-r" && i + 1 < w.size()) {
        ++i;
        continue;
      }
      return not_allowed("sysctl", v);  // -w, -p, --load, --system, ...
    }
    if (v.find('=') != std::string_view::npos) return not_allowed("sysctl", v);
  }
  return std::nullopt;
}

Check check_dpkg(const std::vector<Word>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (!is_option(v)) continue;
    if (among(v, {"-l", "--list", "-L", "--listfiles", "-s", "--status", "-S", "--search", "-p", "--print-avail",
                  "--get-selections", "--print-architecture", "--print-foreign-architectures", "-C", "--audit", "-V",
                  "--verify", "--compare-versions", "--version", "--help", "-W", "--show"}) ||
        long_is(v, "--showformat") || v.starts_with("-f")) {
      continue;
    }
    return not_allowed("dpkg", v);  // -i, -r, -P, --purge, --configure, --set-selections, ...
  }
  return std::nullopt;
}

bool prefix_of(std::string_view s, std::string_view full, std::size_t min = 1) {
  return s.size() >= min && full.starts_with(s);
}

Check check_ip(const std::vector<Word>& w) {
  std::size_t i = 1;
  for (; i < w.size() && is_option(w[i].value); ++i) {
    std::string_view name = w[i].value;
    name.remove_prefix(is_long(name) ? 2 : 1);
    if (prefix_of(name, "batch") || prefix_of(name, "force", 2)) return not_allowed("ip", w[i].value);
    if (prefix_of(name, "family") || prefix_of(name, "netns") || prefix_of(name, "rcvbuf", 2) ||
        prefix_of(name, "loops")) {
      ++i;
    }
  }
  if (i >= w.size()) return std::nullopt;
  std::string_view object = w[i].value;
  if (prefix_of(object, "monitor", 2)) return std::nullopt;
  if (i + 1 >= w.size()) return std::nullopt;  // an object alone is shown
  std::string_view verb = w[i + 1].value;
  if (among(verb, {"show", "list", "lst", "ls", "get", "help"})) return std::nullopt;
  return not_allowed("ip", verb);  // add, del, set, change, replace, flush, exec, ...
}

// SQL that only reads: one statement starting with a reading keyword and naming no writing one.
// A backslash would let the client run its own commands ("\!").
std::optional<std::string> sql_not_read_only(std::string_view sql) {
  if (sql.find('\\') != std::string_view::npos) return std::string(sql);
  std::vector<std::string> keywords;
  std::string word;
  for (std::size_t i = 0; i <= sql.size(); ++i) {
    char c = i < sql.size() ? sql[i] : ' ';
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      keywords.push_back(std::move(word));
      word.clear();
    }
  }
  if (keywords.empty() || !among(keywords.front(), {"SHOW", "SELECT", "EXPLAIN", "DESCRIBE", "DESC"})) {
    return keywords.empty() ? std::string(sql) : keywords.front();
  }
  for (const auto& k : keywords) {
    if (among(k, {"INSERT", "UPDATE", "DELETE", "REPLACE", "DROP", "ALTER", "CREATE", "TRUNCATE", "GRANT", "REVOKE",
                  "SET", "KILL", "INTO", "LOCK", "FLUSH", "RESET", "PURGE", "HANDLER", "LOAD", "CALL", "DO", "RENAME",
                  "INSTALL", "UNINSTALL", "SHUTDOWN", "START", "STOP", "CHANGE", "ANALYZE", "OPTIMIZE", "REPAIR"})) {
      return k;
    }
  }
  return std::nullopt;
}

Check check_mysql(const std::vector<Word>& w) {
  auto parsed = parse_options(w, OptionTable{{"-t", "--table", "-B", "--batch", "-N", "--skip-column-names", "-s",
                                              "--silent", "-E", "--vertical", "-v", "--verbose", "-r", "--raw", "-H",
                                              "--html", "-X", "--xml", "--column-names", "-p", "--password"},
                                             {"-e", "--execute", "-u", "--user", "-h", "--host", "-P", "--port", "-S",
                                              "--socket", "-D", "--database", "--defaults-file",
                                              "--defaults-extra-file", "--protocol", "--password", "-p"}});
  if (!parsed) return not_allowed("mysql", parsed.error());
  for (auto& [name, value] : parsed->options) {
    if (name != "-e" && name != "--execute") continue;
    if (auto bad = sql_not_read_only(value)) return not_allowed("mysql", *bad);
  }
  if (parsed->positional.size() > 1) return not_allowed("mysql", parsed->positional[1]);
  return std::nullopt;
}

Check check_mysqladmin(const std::vector<Word>& w) {
  auto parsed = parse_options(w, OptionTable{{"-r", "--relative", "-v", "--verbose", "-s", "--silent", "-p",
                                              "--password"},
                                             {"-u", "--user", "-h", "--host", "-P", "--port", "-S", "--socket", "-i",
                                              "--sleep", "-c", "--count", "--defaults-file", "--defaults-extra-file",
                                              "--password", "-p"}});
  if (!parsed) return not_allowed("mysqladmin", parsed.error());
  for (auto verb : parsed->positional) {
    if (!among(verb, {"status", "extended-status", "processlist", "variables", "version", "ping"})) {
      return not_allowed("mysqladmin", verb);  // shutdown, kill, flush-*, create, drop, password, ...
    }
  }
  return std::nullopt;
}

Check check_redis(const std::vector<Word>& w) {
  auto parsed = parse_options(w, OptionTable{{"--no-auth-warning", "--raw", "--no-raw", "--csv", "--json", "-c",
                                              "--tls", "--stat", "--bigkeys", "--memkeys", "--hotkeys", "--latency",
                                              "--latency-history", "--latency-dist", "--scan", "--askpass",
                                              "--verbose"},
                                             {"-h", "-p", "-a", "-n", "-s", "-u", "--user", "--pass", "-r", "-i",
                                              "--pattern", "--count"}});
  if (!parsed) return not_allowed("redis-cli", parsed.error());
  if (parsed->positional.empty()) return std::nullopt;
  std::string command = text::ascii_lower(parsed->positional[0]);
  std::string sub = parsed->positional.size() > 1 ? text::ascii_lower(parsed->positional[1]) : std::string{};
  static const std::initializer_list<std::string_view> kSingle{
      "info", "ping",  "dbsize", "time", "lastsave", "role",  "ttl",   "pttl",  "type",   "exists", "strlen",
      "llen", "scard", "hlen",   "zcard", "get",     "mget",  "hget",  "scan",  "keys",   "echo",   "xlen"};
  if (among(command, kSingle)) return std::nullopt;
  bool pair_ok = (command == "config" && sub == "get") || (command == "client" && among(sub, {"list", "info", "getname"})) ||
                 (command == "slowlog" && among(sub, {"get", "len"})) ||
                 (command == "memory" && among(sub, {"stats", "usage", "doctor"})) ||
                 (command == "latency" && among(sub, {"latest", "doctor", "history"})) ||
                 (command == "cluster" && among(sub, {"info", "nodes"})) ||
                 (command == "object" && among(sub, {"encoding", "freq", "idletime"})) ||
                 (command == "command" && among(sub, {"count", "info"}));
  if (pair_ok) return std::nullopt;
  return not_allowed("redis-cli", parsed->positional[0]);  // FLUSHALL, SHUTDOWN, CONFIG SET, EVAL, ...
}

Check check_nginx(const std::vector<Word>& w) {
  auto parsed = parse_options(w, OptionTable{{"-t", "-T", "-v", "-V", "-q", "-h", "-?"}, {"-c", "-p", "-e"}});
  if (!parsed) return not_allowed("nginx", parsed.error());  // -s stop, -g ...
  if (!parsed->positional.empty()) return not_allowed("nginx", parsed->positional[0]);
  bool informs = std::any_of(parsed->options.begin(), parsed->options.end(), [](const auto& o) {
    return among(o.first, {"-t", "-T", "-v", "-V", "-h", "-?"});
  });
  if (!informs) return not_allowed("nginx", w.size() > 1 ? w[1].value : std::string{});  // would start the daemon
  for (auto& [name, value] : parsed->options) {
    // -T shows the configuration file it is given; -e opens its value for writing.
    if (name == "-c" && !harmless_file(value)) return reading_needs_approval(value);
    if (name == "-e" && value != "stderr") return not_allowed("nginx", value);
  }
  return std::nullopt;
}

Check check_php(const std::vector<Word>& w) {
  auto parsed = parse_options(w, OptionTable{{"-v", "--version", "-m", "--modules", "-i", "--info", "--ini", "-h",
                                              "--help", "-n", "--no-php-ini"},
                                             {"--re", "--rf", "--rc", "--ri", "--rz"}});
  if (!parsed) return not_allowed("php", parsed.error());  // -r code, -f file, -S server, ...
  if (!parsed->positional.empty()) return not_allowed("php", parsed->positional[0]);  // a script
  return std::nullopt;
}

// The files a reading program is given: its operands (for grep, those after the pattern when no
// option gave one) and the pattern files of grep -f.
std::vector<std::string_view> files_read(const std::vector<Word>& w) {
  const std::string& program = w[0].value;
  const bool grep = program == "grep" || program == "zgrep";
  std::string_view value_letters = grep ? "efmABCdD" : program == "head" ? "nc" : program == "tail" ? "ncs" : program == "zcat" ? "S" : "";
  static const std::initializer_list<std::string_view> kLongWithValue{
      "--regexp", "--file", "--max-count", "--after-context", "--before-context", "--context", "--label", "--include",
      "--exclude", "--exclude-dir", "--exclude-from", "--binary-files", "--devices", "--directories",
      "--group-separator", "--lines", "--bytes", "--pid", "--sleep-interval", "--max-unchanged-stats", "--suffix"};
  std::vector<std::string_view> operands, files;
  bool pattern_given = false;
  bool options_end = false;
  auto next = [&](std::size_t& i) { return i + 1 < w.size() ? std::string_view(w[++i].value) : std::string_view{}; };
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (!options_end && v == "--") {
      options_end = true;
    } else if (options_end || !is_option(v)) {
      operands.push_back(v);
    } else if (is_long(v)) {
      auto eq = v.find('=');
      auto name = v.substr(0, eq);
      // grep takes unambiguous abbreviations: anything that may be --regexp or --file gives the pattern.
      if (grep && (prefix_of(name.substr(2), "regexp") || prefix_of(name.substr(2), "file", 4))) pattern_given = true;
      if (!among(name, kLongWithValue)) continue;
      auto value = eq != std::string_view::npos ? v.substr(eq + 1) : next(i);
      if (grep && name == "--file") files.push_back(value);
    } else {
      // A cluster of short options: a letter that takes a value takes the rest of the word, or the next word.
      for (std::size_t j = 1; j < v.size(); ++j) {
        if (value_letters.find(v[j]) == std::string_view::npos) continue;
        auto value = j + 1 < v.size() ? v.substr(j + 1) : next(i);
        if (grep && (v[j] == 'e' || v[j] == 'f')) pattern_given = true;
        if (grep && v[j] == 'f') files.push_back(value);
        break;
      }
    }
  }
  for (std::size_t k = grep && !pattern_given ? 1 : 0; k < operands.size(); ++k) files.push_back(operands[k]);
  return files;
}

Check check_reading(const std::vector<Word>& w) {
  const std::string& program = w[0].value;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (w[i].glob) return approval(fmt::format("Wildcards need approval: '{}'", v));
    if ((program == "grep" || program == "zgrep") &&
        (short_has(v, "rR") || long_is(v, "--recursive") || long_is(v, "--dereference-recursive") ||
         v == "--directories=recurse" || (v == "-d" && i + 1 < w.size() && w[i + 1].value == "recurse"))) {
      return not_allowed(program, v);  // would read whole folders, keys included
    }
    if (program == "zcat" && (short_has(v, "r") || long_is(v, "--recursive"))) return not_allowed(program, v);
  }
  for (auto file : files_read(w)) {
    if (!harmless_file(file)) return reading_needs_approval(file);
  }
  return std::nullopt;
}

// "ps e" (the BSD form) shows every process's environment, secrets included. Words that are the
// value of the option before them (a format "pid,user", a user name) are passed over.
Check check_ps(const std::vector<Word>& w) {
  bool is_value = false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    if (is_value) {
      is_value = false;
    } else if (is_long(v)) {
      is_value = v.find('=') == std::string_view::npos &&
                 among(v, {"--format", "--sort", "--pid", "--ppid", "--user", "--User", "--group", "--Group", "--cols",
                           "--columns", "--rows", "--width", "--tty", "--sid", "--quick-pid"});
    } else if (v.starts_with('-')) {
      // In a cluster the first letter that takes a value takes the rest, or else the next word.
      auto at = v.find_first_of("CGgOopqstUuk", 1);
      is_value = at == v.size() - 1;
    } else if (!v.empty()) {
      if (v.find('e') != std::string_view::npos) return not_allowed("ps", v);
      is_value = std::string_view("OopUt").find(v.back()) != std::string_view::npos;
    }
  }
  return std::nullopt;
}

Check check_other(const std::vector<Word>& w) {
  const std::string& program = w[0].value;
  std::vector<std::string_view> operands;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view v = w[i].value;
    bool writes = (program == "ss" && (short_has(v, "KD") || long_is(v, "--kill") || long_is(v, "--diag"))) ||
                  (program == "sar" && short_has(v, "o")) ||
                  (program == "file" && (short_has(v, "C") || long_is(v, "--compile")));
    if (writes) return not_allowed(program, v);
    if (auto file = option_file(program, w, i)) {
      if (!harmless_file(*file)) return reading_needs_approval(*file);
    } else if (!is_option(v)) {
      operands.push_back(v);
    }
  }
  // who reads the record file it is given ("who am i" asks for the caller).
  if (program == "who" && operands.size() == 1 && !harmless_file(operands[0])) return reading_needs_approval(operands[0]);
  return std::nullopt;
}

Check check_form(const std::vector<Word>& w) {
  const std::string& p = w[0].value;
  if (p == "docker") return check_docker(w);
  if (p == "systemctl") return check_systemctl(w);
  if (p == "service") return check_service(w);
  if (p == "journalctl") return check_journalctl(w);
  if (p == "find") return check_find(w);
  if (p == "dmesg") return check_dmesg(w);
  if (p == "date") return check_date(w);
  if (p == "hostname") return check_hostname(w);
  if (p == "mount") return check_mount(w);
  if (p == "sysctl") return check_sysctl(w);
  if (p == "dpkg") return check_dpkg(w);
  if (p == "ip") return check_ip(w);
  if (p == "mysql") return check_mysql(w);
  if (p == "mysqladmin") return check_mysqladmin(w);
  if (p == "redis-cli") return check_redis(w);
  if (p == "nginx") return check_nginx(w);
  if (p == "php") return check_php(w);
  if (p == "timedatectl") return check_timedatectl(w);
  if (p == "ps") return check_ps(w);
  if (among(p, kReadingCommands)) return check_reading(w);
  return check_other(w);
}

std::string_view first_blank_word(std::string_view s) {
  auto end = s.find_first_of(" \t");
  return s.substr(0, end);
}

}  // namespace

DiagnosticCheck validate_diagnostic_command(std::string_view command) {
  if (command.empty()) return refused("Empty command");
  if (command.size() > kMaxDiagnosticCommandLength) return refused("Command too long");

  std::string lower = utf8::to_lower(command);
  for (auto pattern : kShadowPatterns) {
    if (lower.find(pattern) != std::string::npos) return refused(fmt::format("Blocked: '{}'", pattern));
  }
  if (!among(first_blank_word(command), kMetadataCommands)) {
    if (auto secret = secret_file_named(command)) {
      return refused(fmt::format("Reading key or secret files is not allowed: '{}'", *secret));
    }
  }

  for (char c : kForbiddenCharacters) {
    if (command.find(c) != std::string_view::npos) return approval(fmt::format("Forbidden character: '{}'", c));
  }
  auto words = shell_words(command);
  if (!words) return refused("Unbalanced quotes");
  if (words->empty()) return refused("Empty command");
  const std::string& program = words->front().value;
  if (!among(program, kAllowedCommands)) return approval(fmt::format("'{}' is not allowed", program));
  for (auto pattern : kActingPatterns) {
    if (lower.find(pattern) != std::string::npos) return approval(fmt::format("Blocked: '{}'", pattern));
  }
  if (auto form = check_form(*words)) return *form;
  return {};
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
