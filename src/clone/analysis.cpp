/*
 * Collects a server's system, web, PHP, database, cron, service, certificate and firewall settings
 * into a CloneManifest. analyze_server drives the work: each command goes through run_probe, which
 * turns a failure into an empty text, and small readers then cut that text into fields. Many of
 * the readers work on string views into the probe's text, so that text has to stay alive while
 * they run, and what the manifest keeps is copied or moved out of it. The SSH session is reached
 * only through the CommandRunner, so the probes run over any callable of that type.
 */
#include "clone/analysis.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/shell.hpp"
#include "core/utf8.hpp"

namespace quorindale::clone {

namespace {

constexpr std::uint32_t kProbeTimeoutSecs = 30;

// Spelled out instead of std::isspace, whose answer depends on the locale and which is undefined
// for negative char values such as UTF-8 bytes.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Pieces between runs of white space.
std::vector<std::string_view> split_blanks(std::string_view s) {
  // The pieces are views into `s`; a caller that keeps one must copy it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    // False only when `s` ends in white space: the first inner loop then reaches the end and there
    // is no piece left to add.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Removes the prefix as often as it repeats, not just once. An empty prefix would match forever
// without shortening `s`, hence the check.
std::string_view strip_leading(std::string_view s, std::string_view prefix) {
  while (!prefix.empty() && s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view strip_trailing(std::string_view s, std::string_view suffix) {
  while (!suffix.empty() && s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// Every trimmed, non-empty line of a probe's output.
std::vector<std::string> trimmed_entries(std::string_view output) {
  // Owning strings, so the result outlives `output`; callers can pass run_probe's temporary
  // directly, even in the head of a range-for.
  std::vector<std::string> out;
  for (auto line : output_lines(output)) {
    auto t = utf8::trim(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// `path` goes into the command unquoted, so it must hold no blanks or shell characters; the caller
// here passes fixed literals. A missing file makes `test` exit with 1, so run_probe logs a warning
// and the answer is false.
bool says_exists(const CommandRunner& run, std::string_view path) {
  return utf8::trim(run_probe(run, "test -f " + std::string(path) + " && echo exists")) == "exists";
}

std::vector<NginxVhost> read_sites(const CommandRunner& run) {
  std::vector<NginxVhost> out;
  for (const auto& name : trimmed_entries(run_probe(run, "ls /etc/nginx/sites-enabled/ 2>/dev/null"))) {
    // The name comes from the server's own listing, so it is quoted before it becomes part of a
    // command.
    auto config = run_probe(run, "cat " + shell::quote("/etc/nginx/sites-enabled/" + name));
    // An unreadable file and an empty one look the same here, and neither becomes a vhost.
    if (config.empty()) continue;
    NginxVhost site;
    site.filename = name;
    site.server_names = parse_server_names(config);
    site.root = parse_root(config);
    site.php_version = parse_php_version(config);
    site.ssl = config.find("ssl_certificate") != std::string::npos || config.find("listen 443") != std::string::npos;
    // Moved last, because the parsers and searches above still read `config`.
    site.config = std::move(config);
    out.push_back(std::move(site));
  }
  return out;
}

std::vector<PhpFpmPool> read_pools(const CommandRunner& run) {
  std::vector<PhpFpmPool> out;
  for (const auto& dir : trimmed_entries(run_probe(run, "ls -d /etc/php/*/fpm/pool.d/ 2>/dev/null"))) {
    // Stays "unknown" unless the directory has the expected prefix: "/etc/php/8.1/fpm/pool.d/"
    // leaves "8.1/fpm/pool.d/", which is cut at its first slash to "8.1".
    std::string version = "unknown";
    constexpr std::string_view kPrefix = "/etc/php/";
    if (std::string_view(dir).starts_with(kPrefix)) {
      auto rest = std::string_view(dir).substr(kPrefix.size());
      version = std::string(rest.substr(0, rest.find('/')));
    }
    // Held in a variable because `file` below is a view into it. `dir` ends in a slash, so a file
    // name can be appended as it is.
    auto listing = run_probe(run, "ls " + shell::quote(dir));
    for (auto line : output_lines(listing)) {
      auto file = utf8::trim(line);
      if (!file.ends_with(".conf")) continue;
      auto config = run_probe(run, "cat " + shell::quote(dir + std::string(file)));
      PhpFpmPool pool;
      pool.php_version = version;
      pool.filename = std::string(file);
      pool.pool_name = std::string(strip_trailing(file, ".conf"));
      for (auto l : output_lines(config)) {
        auto t = utf8::trim(l);
        // The first line that opens with a bracket names the pool, "[www]" giving "www"; later
        // sections are not looked at.
        if (!t.starts_with("[")) continue;
        while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
        pool.pool_name = std::string(t);
        break;
      }
      pool.config = std::move(config);
      out.push_back(std::move(pool));
    }
  }
  return out;
}

// Tries the ways to log in from the most specific to the least: a credentials file, then a login
// without one, then "unknown". No value at all means that no mysql program was found.
std::optional<MysqlAuth> read_mysql_auth(const CommandRunner& run) {
  if (utf8::trim(run_probe(run, "which mysql 2>/dev/null")).empty()) return std::nullopt;
  for (std::string_view file : {"/etc/mysql/debian.cnf", "/root/.my.cnf"}) {
    if (says_exists(run, file)) return MysqlAuth{"defaults_file", std::string(file)};
  }
  // The query prints its own result before the echo, so only the end of the output is compared.
  if (utf8::trim(run_probe(run, "mysql -e 'SELECT 1' 2>/dev/null && echo ok")).ends_with("ok")) {
    return MysqlAuth{"socket", std::nullopt};
  }
  return MysqlAuth{"unknown", std::nullopt};
}

}  // namespace

std::vector<std::string_view> output_lines(std::string_view text) {
  // Views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": after the last line
  // feed `pos` equals the size and the loop ends without an empty line.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    auto line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

CommandRunner session_runner(ssh::Session& session) {
  // Captures the session by reference, so the runner must not be used after the session is gone.
  return [&session](std::string_view command, std::uint32_t timeout) -> ssh::CommandResult {
    return ssh::run_command(session, command, timeout, std::nullopt, ssh::whole_output(kMaxProbeOutputBytes));
  };
}

// Callers can't tell a failed command from one that printed nothing; only the log shows the
// difference. In a pipeline the shell reports the last command's status, so a failure further left
// shows up as missing output, not as a warning here.
std::string run_probe(const CommandRunner& run, std::string_view command) {
  auto out = run(command, kProbeTimeoutSecs);
  auto log = logging::logger(kAnalyzerLogTarget);
  if (!out) {
    log->warn("clone analyzer: `{}` failed: {}", command, out.error());
    return {};
  }
  if (out->exit_code != 0) {
    log->warn("clone analyzer: `{}` exited {}: {}", command, out->exit_code, utf8::trim(out->stderr_text));
    return {};
  }
  // No text the manifest keeps may hold a NUL: PostgreSQL stores no NUL in a JSON value, and one
  // stray byte in a file would fail the whole analysis.
  std::string text = std::move(out->stdout_text);
  const auto nuls = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0'));
  if (nuls > 0) {
    std::erase(text, '\0');
    log->warn("clone analyzer: `{}` printed {} NUL bytes; they were left out", command, nuls);
  }
  return text;
}

tl::expected<OsInfo, std::string> read_os_info(const CommandRunner& run) {
  auto text = run_probe(run, "cat /etc/os-release");
  if (text.empty()) return tl::unexpected(std::string("Could not read /etc/os-release"));
  OsInfo os;
  // Takes off the quotes that os-release allows around a value: "22.04" in quotes becomes 22.04,
  // and an unquoted value passes unchanged.
  auto unquoted = [](std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  };
  for (auto line : output_lines(text)) {
    // The match is at the line's start, so "VERSION_ID=" is not taken for "ID=". The substr
    // offsets are the lengths of the keys with their equals sign and must change along with them.
    if (line.starts_with("ID=")) os.id = unquoted(line.substr(3));
    else if (line.starts_with("VERSION_ID=")) os.version = unquoted(line.substr(11));
    else if (line.starts_with("PRETTY_NAME=")) os.pretty_name = unquoted(line.substr(12));
  }
  return os;
}

std::vector<std::string> list_php_versions(const CommandRunner& run) {
  // The sed call cuts "/etc/php/8.2/fpm/" down to "8.2".
  return trimmed_entries(run_probe(run, "ls -d /etc/php/*/fpm/ 2>/dev/null | sed 's|/etc/php/||;s|/fpm/||'"));
}

// Only the directive itself counts: "server_names_hash_bucket_size 64;" names no host.
std::vector<std::string> parse_server_names(std::string_view config) {
  std::vector<std::string> out;
  constexpr std::string_view kDirective = "server_name";
  for (auto line : output_lines(config)) {
    auto t = utf8::trim(line);
    if (t.size() < kDirective.size() || !t.starts_with(kDirective)) continue;
    auto rest = strip_leading(t, kDirective);
    // The directive's name must end here: "server_name_in_redirect off;" leaves "_in_redirect
    // off;" and is passed over, while "server_name a.test b.test;" goes on and yields two names.
    if (!rest.empty() && !is_blank(rest.front()) && rest.front() != ';') continue;
    rest = strip_trailing(rest, ";");
    for (auto piece : split_blanks(rest)) out.emplace_back(piece);
  }
  return out;
}

// The first line that starts with "root" decides; "root /var/www/site;" gives "/var/www/site". A
// commented line starts with "#" and so doesn't match.
std::optional<std::string> parse_root(std::string_view config) {
  for (auto line : output_lines(config)) {
    auto t = utf8::trim(line);
    if (!t.starts_with("root")) continue;
    auto v = utf8::trim(strip_leading(t, "root"));
    return std::string(utf8::trim(strip_trailing(v, ";")));
  }
  return std::nullopt;
}

std::optional<std::string> parse_php_version(std::string_view config) {
  for (auto line : output_lines(config)) {
    auto at = line.find("php");
    if (at == std::string_view::npos) continue;
    // Starts behind the three letters and runs over digits and dots: "php8.1-fpm" gives "8.1". In
    // "index.php;" nothing follows that counts, so the search goes on with the next line.
    std::size_t end = at + 3;
    while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) ++end;
    if (end > at + 3) return std::string(line.substr(at + 3, end - at - 3));
  }
  return std::nullopt;
}

std::vector<CronEntry> parse_crontab(std::string_view listing) {
  std::vector<CronEntry> out;
  for (auto line : output_lines(listing)) {
    auto t = utf8::trim(line);
    if (t.empty() || t.starts_with("#")) continue;
    std::vector<std::string_view> pieces;
    // Cuts off the five time fields one by one and leaves the command in `t` with its own spaces:
    // "0 3 * * * /opt/job --all" ends with "/opt/job --all".
    while (pieces.size() < 5) {
      auto sp = t.find(' ');
      if (sp == std::string_view::npos) break;
      pieces.push_back(t.substr(0, sp));
      t.remove_prefix(sp + 1);
    }
    // Drops lines with too few fields, such as the assignment "MAILTO=ops".
    if (pieces.size() != 5) continue;
    pieces.push_back(t);
    std::string schedule;
    for (std::size_t i = 0; i < 5; ++i) {
      if (i) schedule += ' ';
      schedule += pieces[i];
    }
    out.push_back(CronEntry{"root", std::move(schedule), std::string(pieces[5])});
  }
  return out;
}

tl::expected<CloneManifest, std::string> analyze_server(const CommandRunner& run) {
  // Runs first because it is the one probe whose failure ends the analysis; nothing else is asked
  // of the server then.
  auto os = read_os_info(run);
  if (!os) return tl::unexpected(os.error());
  CloneManifest m;
  m.os = std::move(*os);
  m.packages = trimmed_entries(
      run_probe(run, "dpkg --get-selections 2>/dev/null | grep -w install | awk '{print $1}'"));
  m.nginx_vhosts = read_sites(run);
  m.phpfpm_pools = read_pools(run);
  m.php_versions = list_php_versions(run);
  auto version_line = run_probe(run, "mysql --version 2>/dev/null");
  auto version = utf8::trim(version_line);
  if (!version.empty()) m.mysql_version = std::string(version);
  // The -N option leaves out the column heading, which would otherwise be read as a database name.
  for (auto& name : trimmed_entries(run_probe(
           run, "mysql -N -e \"SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN "
                "('information_schema','mysql','performance_schema','sys')\" 2>/dev/null"))) {
    m.databases.push_back(DatabaseInfo{std::move(name), "mysql"});
  }
  auto users = run_probe(run,
                         "mysql -N -e \"SELECT user, host FROM mysql.user WHERE user NOT IN "
                         "('root','mysql.sys','mysql.session','mysql.infoschema','debian-sys-maint')\" 2>/dev/null");
  for (auto line : output_lines(users)) {
    auto pieces = split_blanks(line);
    // A row needs both user and host; a shorter one is skipped, so the indexing stays in range.
    if (pieces.size() >= 2) m.db_users.push_back(DbUser{std::string(pieces[0]), std::string(pieces[1])});
  }
  m.mysql_auth = read_mysql_auth(run);
  m.crons = parse_crontab(run_probe(run, "crontab -l 2>/dev/null"));
  auto units = run_probe(run,
                         "systemctl list-units --type=service --state=running --no-pager --no-legend 2>/dev/null | "
                         "awk '{print $1}'");
  for (auto line : output_lines(units)) {
    auto name = strip_trailing(utf8::trim(line), ".service");
    if (!name.empty()) m.services.emplace_back(name);
  }
  for (auto& domain : trimmed_entries(run_probe(run, "ls /etc/letsencrypt/live/ 2>/dev/null"))) {
    // Certbot keeps a README file beside the certificate directories.
    if (domain == "README") continue;
    m.ssl_certs.push_back(SslCert{domain, "/etc/letsencrypt/live/" + domain});
  }
  m.firewall_rules = trimmed_entries(run_probe(run, "ufw status numbered 2>/dev/null"));
  auto sizes = run_probe(run, "du -sh /var/www/*/ 2>/dev/null");
  for (auto line : output_lines(sizes)) {
    auto pieces = split_blanks(line);
    // du prints the size before the path, so the two pieces are swapped on their way into
    // SiteSize.
    if (pieces.size() >= 2) m.site_sizes.push_back(SiteSize{std::string(pieces[1]), std::string(pieces[0])});
  }
  return m;
}

tl::expected<CloneManifest, std::string> analyze_clone_source(ssh::Session& session) {
  return analyze_server(session_runner(session));
}

}  // namespace quorindale::clone
