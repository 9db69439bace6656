#include "chat/forms.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "llm/mask.hpp"

namespace quorindale::chat {

namespace {

// Kernel settings that hold secrets: shown to root by sysctl and under /proc/sys, never to the model.
constexpr auto kSecretSettings = std::to_array<std::string_view>({"net.ipv4.tcp_fastopen_key"});

// ---- the table --------------------------------------------------------------------------------
//
// One line per form. A word is a literal, a choice of literals {a|b}, or an argument kind in capitals
// (below), alone or after a literal that ends in "=" ("--lines=N"). [words] is an optional group and
// <words> a required one; groups that stand side by side may come in any order, each at most once,
// as the programs' option readers take them. A kind whose name ends in S takes several words (up to
// eight files, packages or settings, four paths).
//
// Not here, on purpose: forms that show command lines or environments (ps aux, ps -ef, w, docker top,
// docker inspect, systemctl show or cat, journalctl -o verbose or json, php -i), that follow a file
// to its end or never end (tail -f, journalctl -f, docker events), that name files to read through an
// option (--files0-from, --file, -F, -f), that change anything, and recursive reads.
//
// Programs that sample take an interval only together with a count (an interval alone samples for
// ever), and both are bounded (INTERVAL, COUNT): no form runs longer than kMaxSampleCount reports
// kMaxSampleInterval seconds apart.

constexpr std::string_view kGrepOptions =
    "{-i|-c|-n|-v|-E|-F|-w|-x|-o|-s|-a|-h|-ic|-ci|-in|-ni|-iv|-vi|-iE|-Ei|-cE|-nE|-iw|-io}";
constexpr std::string_view kLsOptions =
    "{-l|-a|-A|-h|-1|-d|-t|-r|-S|-i|-la|-al|-lh|-hl|-lah|-lha|-alh|-ahl|-hal|-lt|-ltr|-lrt|-latr|-ltra|-lart|-altr|"
    "-ltrh|-lhtr|-lS|-lSh|-lhS|-ld|-lA|-li|-lad}";
constexpr std::string_view kDfOptions = "{-h|-H|-T|-i|-k|-m|-l|-a|-P|-hT|-Th|-ih|-hi|-hl|-lh|-hTl}";
constexpr std::string_view kDuOptions =
    "{-s|-h|-x|-c|-k|-m|-a|-sh|-hs|-sk|-sm|-shx|-sxh|-xsh|-hsx|-csh|-sch|-shc|-hx|-xh}";
constexpr std::string_view kNetstatOptions =
    "{-tlnp|-tlpn|-tulnp|-tulpn|-ltnp|-lntp|-plnt|-ntlp|-tnlp|-lnt|-tln|-an|-ant|-tan|-anp|-antp|-tanp|-tunlp|-s|-i|"
    "-rn|-nr|-r|-tn|-tnp}";
constexpr std::string_view kSsOptions =
    "{-tlnp|-tlpn|-tulnp|-tulpn|-ltnp|-lntp|-plnt|-ntlp|-tnlp|-lnt|-tln|-ltn|-tl|-lt|-s|-tan|-ant|-tanp|-antp|-tun|"
    "-tunap|-uln|-ulnp|-lunp|-tn|-tnp|-t|-u|-l|-a|-x|-tuln|-tunlp}";
constexpr std::string_view kSsStateOptions = "{-t|-tn|-tan|-ant|-tnp|-tanp|-antp|-u|-un}";
constexpr std::string_view kSsStates =
    "{established|listening|time-wait|close-wait|syn-sent|syn-recv|fin-wait-1|fin-wait-2|closing|last-ack|"
    "connected|synchronized}";
constexpr std::string_view kIpOptions = "{-br|-4|-6|-s|-d|-c}";
constexpr std::string_view kIpObjects = "{a|addr|address|l|link|r|route|n|neigh|neighbour|rule|maddr}";
constexpr std::string_view kIpLinkObjects = "{a|addr|address|l|link}";
constexpr std::string_view kIpShow = "{show|list|ls}";
constexpr std::string_view kLsblkOptions = "{-f|-a|-d|-m|-t|-p|-b|-S|-l|-J|-fp|-dp|-fa}";

std::vector<std::string> build_templates() {
  auto s = [](std::string_view v) { return std::string(v); };
  const std::string grep_words = "[" + s(kGrepOptions) + "] [" + s(kGrepOptions) + "] [" + s(kGrepOptions) +
                                 "] [{-A|-B|-C|-m} N] [{-A|-B|-C|-m} N] PATTERN FILE";
  const std::string ls = "[" + s(kLsOptions) + "] [" + s(kLsOptions) + "] [" + s(kLsOptions) + "] [PATHS]";
  const std::string ip = "ip [" + s(kIpOptions) + "] [" + s(kIpOptions) + "] ";
  return {
      // load, memory, processors, the clock, who is logged in
      "uptime [{-p|-s}]",
      "date [-u] [-R] [DATEFMT]",
      "free [{-m|-h|-g|-k|-b|-mt|-ht|-hw|-mw}] [{-t|-w}]",
      "vmstat [{-w|-a|-t|-wt|-n}] [INTERVAL COUNT]",
      "vmstat {-s|-d|-D|-f}",
      "iostat [{-x|-xz|-zx|-d|-dx|-xd|-c|-z|-h|-xh|-k|-m|-xk|-xm|-dxm}] [INTERVAL COUNT]",
      "sar [{-u|-r|-b|-d|-q|-W|-B|-S|-w|-A|-dp|-ru}] [INTERVAL COUNT]",
      "sar -n {DEV|EDEV|TCP|ETCP|SOCK|IP} [INTERVAL COUNT]",
      "sar -P ALL [INTERVAL COUNT]",
      "top -bn1 [-o {%CPU|%MEM}]",
      "top -b -n COUNT [-o {%CPU|%MEM}]",
      "top -bn COUNT [-o {%CPU|%MEM}]",
      "ps [{-e|-A}]",
      "ps {-eo|-Ao} PSCOLUMNS [--sort=PSSORT] [--sort PSSORT]",
      "ps {-e|-A} -o PSCOLUMNS [--sort=PSSORT] [--sort PSSORT]",
      "ps <-p N> [-o PSCOLUMNS]",
      "who [{-b|-r|-a|-q|-u|-H|-m|-s|-aH|-uH}]",
      "last [-x] [-F] [-n N] [-N] [{reboot|shutdown}]",
      "hostname [{-f|-s|-i|-I|-d|-A|--fqdn|--short|--all-ip-addresses}]",
      "uname [{-a|-r|-s|-m|-n|-v|-o|-p|-i|-sr|-rs|-srm|-rm|-mr}]",
      "nproc [--all]",
      "getconf -a",
      "getconf CONFVAR",
      "lscpu [{-e|-J|-p}]",
      "lsmem [{--summary|-a|-J}]",
      "timedatectl [--no-pager] [{status|show|timesync-status|show-timesync|list-timezones}] [-p TDPROP] [--value] "
      "[-a]",
      // disks, mounts and files
      "df [" + s(kDfOptions) + "] [" + s(kDfOptions) + "] [PATHS]",
      "du [" + s(kDuOptions) + "] [" + s(kDuOptions) + "] [--max-depth=N] [-d N] [{-hd|-hxd} N] PATHS",
      "lsblk [" + s(kLsblkOptions) + "] [" + s(kLsblkOptions) + "] [-o LSBLKCOLUMNS]",
      "mount [-l] [-t FSTYPE]",
      "ls " + ls,
      "stat [{-f|-t}] PATHS",
      "find PATH [-maxdepth N] [-mindepth N] [-xdev] [-type {f|d|l}] [{-name|-iname} GLOB] [-size SIZE] "
      "[{-mtime|-mmin|-ctime|-cmin|-atime|-amin} NUMARG] [-empty]",
      "file FILE",
      "cat FILES",
      "head [-n NUMARG] [-c NUMARG] [-N] FILE",
      "tail [-n NUMARG] [-c NUMARG] [-N] FILE",
      "wc [{-l|-c|-w|-m|-L|-lc|-lw}] FILE",
      "grep " + grep_words,
      "zgrep " + grep_words,
      "zcat FILE",
      // services and their logs
      "systemctl [--no-pager]",
      "systemctl [--no-pager] [-l] [--full] <status UNIT> [-n N] [--lines=N]",
      "systemctl [--no-pager] <{is-active|is-enabled|is-failed} UNIT>",
      "systemctl [--no-pager] <{list-units|list-unit-files|list-timers|list-sockets|list-jobs}> [--all] [-a] "
      "[--failed] [--type=UNITTYPE] [-t UNITTYPE] [--state=UNITSTATE] [--plain] [--no-legend]",
      "systemctl [--no-pager] <--failed> [--all]",
      "systemctl [--no-pager] <{is-system-running|get-default}>",
      "service UNIT status",
      "service --status-all",
      "journalctl [-u UNIT] [--unit=UNIT] [-k] [--dmesg] [-b] [{-x|-e|-xe|-ex}] [-r] [-p PRIORITY] "
      "[--priority=PRIORITY] [-n N] [--lines=N] [--since TIME] [--since=TIME] [--until TIME] [--until=TIME] "
      "[-o JOUTPUT] [--output=JOUTPUT] [--no-hostname] [-q] <--no-pager>",
      "journalctl <--disk-usage> <--no-pager>",
      "journalctl <--list-boots> <--no-pager>",
      "dmesg [{-T|-t|--ctime|-Tx|-xT}] [-x] [-k] [{-l|--level} LEVELS] [--level=LEVELS]",
      "docker ps [{-a|--all}] [-s] [-q] [-l]",
      "docker {images|info|version}",
      "docker stats <--no-stream> [CONTAINER]",
      "docker logs [{--tail|-n} N] [--since TIME] [{-t|--timestamps}] <CONTAINER>",
      "docker {port|diff} CONTAINER",
      "dpkg {-l|--list} [PACKAGES]",
      "dpkg {-s|--status|-L|--listfiles} PACKAGE",
      "dpkg {-S|--search} PATH",
      "dpkg {--print-architecture|--version}",
      "nginx {-t|-T|-v|-V}",
      "php {-v|-m|--ini|--version|--modules}",
      "mysql [{-t|-E|-B|-N|-s|--table|--vertical}] [-u MYSQLUSER] <-e SQL>",
      "mysqladmin [-u MYSQLUSER] {status|processlist|extended-status|variables|version|ping}",
      "redis-cli {ping|PING|dbsize|DBSIZE|--version}",
      "redis-cli {info|INFO} [REDISSECTION]",
      "redis-cli {slowlog|SLOWLOG} {get|GET} [N]",
      "redis-cli {slowlog|SLOWLOG} {len|LEN}",
      "redis-cli {memory|MEMORY} {stats|STATS|doctor|DOCTOR}",
      "redis-cli {latency|LATENCY} {latest|LATEST|doctor|DOCTOR}",
      "redis-cli {config|CONFIG} {get|GET} REDISCONF",
      "redis-cli {client|CLIENT} {list|LIST}",
      // the network
      ip + s(kIpObjects),
      ip + s(kIpObjects) + " " + s(kIpShow),
      ip + s(kIpLinkObjects) + " " + s(kIpShow) + " [dev] IFACE",
      ip + "{r|route} get ADDRESS",
      "netstat " + s(kNetstatOptions),
      "ss " + s(kSsOptions),
      "ss " + s(kSsStateOptions) + " state " + s(kSsStates),
      "sysctl {-a|--all}",
      "sysctl [{-n|-e|-ne}] SYSCTLS",
  };
}

// ---- argument kinds ---------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `v` is 1..max bytes, its first byte in `first` (or alphanumeric), every other in `rest` or
// alphanumeric.
bool word_of(std::string_view v, std::size_t max, std::string_view first, std::string_view rest) {
  if (v.empty() || v.size() > max) return false;
  if (!is_alnum(v[0]) && first.find(v[0]) == std::string_view::npos) return false;
  return std::all_of(v.begin() + 1, v.end(),
                     [&](char c) { return is_alnum(c) || rest.find(c) != std::string_view::npos; });
}

bool digits(std::string_view v, std::size_t max) {
  return !v.empty() && v.size() <= max && std::all_of(v.begin(), v.end(), is_digit);
}

bool number(std::string_view v) { return digits(v, 6); }

// Sampling bounds: a whole sampling run lasts at most kMaxSampleCount * kMaxSampleInterval seconds,
// within the default SSH time-out of 30 s.
constexpr unsigned kMaxSampleInterval = 5;
constexpr unsigned kMaxSampleCount = 5;
// 1..max, in its plain spelling (no leading zero).
bool number_up_to(std::string_view v, unsigned max) {
  if (!digits(v, 3) || v[0] == '0') return false;
  unsigned value = 0;
  for (char c : v) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= max;
}
bool sample_interval(std::string_view v) { return number_up_to(v, kMaxSampleInterval); }
bool sample_count(std::string_view v) { return number_up_to(v, kMaxSampleCount); }
bool signed_number(std::string_view v) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  return number(v);
}
bool dash_number(std::string_view v) { return v.size() > 1 && v[0] == '-' && number(v.substr(1)); }

bool among(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Each piece between commas satisfies `piece`.
template <typename Piece>
bool comma_list(std::string_view v, std::size_t max, Piece piece) {
  if (v.empty() || v.size() > max) return false;
  for (std::size_t from = 0;;) {
    auto comma = v.find(',', from);
    if (!piece(v.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from))) return false;
    if (comma == std::string_view::npos) return true;
    from = comma + 1;
  }
}

// Characters of a path component in a form: no blank, quote, glob or shell character.
bool path_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.size() <= 255 &&
         std::all_of(part.begin(), part.end(), [](char c) {
           return is_alnum(c) || std::string_view("_.-+@:,=%").find(c) != std::string_view::npos;
         });
}

// An absolute path in its one plain spelling: no empty, "." or ".." component, no trailing slash.
bool canonical_path(std::string_view v) {
  if (v == "/") return true;
  if (v.size() < 2 || v.size() > 1024 || v[0] != '/') return false;
  for (std::size_t from = 1;;) {
    auto slash = v.find('/', from);
    if (!path_component(v.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

bool file_to_read(std::string_view v) { return canonical_path(v) && harmless_file(v); }

bool unit_name(std::string_view v) { return word_of(v, 256, "_", "_.:@-"); }
bool container(std::string_view v) { return word_of(v, 128, "", "_.-"); }
bool package(std::string_view v) { return word_of(v, 128, "*", "+.:*-"); }
bool interface(std::string_view v) { return word_of(v, 32, "", "_.:@-"); }
bool address(std::string_view v) {
  return v.size() >= 2 && v.size() <= 45 && std::all_of(v.begin(), v.end(), [](char c) {
           return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
         });
}
bool conf_variable(std::string_view v) {
  return word_of(v, 64, "", "_") && std::none_of(v.begin(), v.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
         !is_digit(v[0]);
}
bool property(std::string_view v) {
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) { return is_alnum(c); });
}
bool mysql_user(std::string_view v) { return word_of(v, 32, "_", "_"); }
bool fs_type(std::string_view v) {
  return !v.empty() && v.size() <= 24 &&
         std::all_of(v.begin(), v.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || c == '.'; });
}
bool lsblk_columns(std::string_view v) {
  return comma_list(v, 128, [](std::string_view c) {
    return !c.empty() && std::all_of(c.begin(), c.end(), [](char x) {
      return (x >= 'A' && x <= 'Z') || is_digit(x) || x == ':' || x == '_' || x == '%' || x == '-';
    });
  });
}
// A kernel setting's name: pieces of small letters, digits, _ and - between dots ("vm.swappiness"),
// never "name=value", which sets it, nor a secret setting or a group that holds one ("net.ipv4"
// shows every setting under it; with -n without their names, so no filter could take them out).
bool sysctl_name(std::string_view v) {
  if (v.empty() || v.size() > 128) return false;
  for (auto secret : kSecretSettings) {
    if (secret == v || (secret.starts_with(v) && secret[v.size()] == '.')) return false;
  }
  for (std::size_t from = 0;;) {
    auto dot = v.find('.', from);
    auto part = v.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (part.empty() || part[0] == '-' || !std::all_of(part.begin(), part.end(), [](char c) {
          return is_digit(c) || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
        })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    from = dot + 1;
  }
}
// A grep pattern: printable text that cannot be read as an option.
bool pattern(std::string_view v) {
  return !v.empty() && v.size() <= 200 && v[0] != '-' &&
         std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}
bool glob(std::string_view v) { return word_of(v, 128, "_.*?", "_.*?+@%,:-"); }
bool size(std::string_view v) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (!v.empty() && std::string_view("bckwMG").find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return digits(v, 9);
}
// A time as journalctl and docker read it: "2024-05-01 10:00", "1 hour ago", "-1h", "today". Never
// a long option, although the option before it takes the next word whatever it is.
bool time_text(std::string_view v) {
  return !v.empty() && v.size() <= 40 && !v.starts_with("--") && std::all_of(v.begin(), v.end(), [](char c) {
           return is_alnum(c) || std::string_view(" :.+-").find(c) != std::string_view::npos;
         });
}
bool date_format(std::string_view v) {
  return v.size() > 1 && v.size() <= 64 && v[0] == '+' && std::all_of(v.begin() + 1, v.end(), [](char c) {
           return is_alnum(c) || std::string_view("%:_ ./,-").find(c) != std::string_view::npos;
         });
}
bool priority(std::string_view v) {
  return among(v, {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug", "0", "1", "2", "3", "4",
                   "5", "6", "7"});
}
bool levels(std::string_view v) {
  return comma_list(v, 64, [](std::string_view l) {
    return among(l, {"emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"});
  });
}
// The journal's output forms that show neither a process's command line nor its other fields.
bool journal_output(std::string_view v) {
  return among(v, {"short", "short-iso", "short-precise", "cat", "with-unit"});
}
bool unit_type(std::string_view v) {
  return among(v, {"service", "socket", "timer", "mount", "target", "path", "slice", "scope", "device", "swap",
                   "automount"});
}
bool unit_state(std::string_view v) {
  return among(v, {"running", "failed", "active", "inactive", "enabled", "disabled", "exited", "dead", "listening",
                   "waiting", "static"});
}

// ps columns that show neither arguments nor environments (args, cmd, command, %a and e are not here).
bool ps_column(std::string_view c) {
  return among(c, {"pid",  "ppid",  "pgid", "sid",   "user",  "euser", "ruser", "uid",     "euid",  "ruid",
                   "group", "tty",  "tt",   "stat",  "state", "s",     "pcpu",  "%cpu",    "pmem",  "%mem",
                   "rss",  "rsz",   "vsz",  "vsize", "sz",    "size",  "start", "start_time", "lstart", "stime",
                   "etime", "etimes", "time", "cputime", "comm", "ucmd", "ucomm", "ni",    "nice",  "pri",
                   "psr",  "nlwp",  "thcount", "wchan", "cls", "class", "f",     "flags",   "c",     "lwp",
                   "tid",  "maj_flt", "min_flt"});
}
bool ps_columns(std::string_view v) { return comma_list(v, 256, ps_column); }
bool ps_sort(std::string_view v) {
  return comma_list(v, 128, [](std::string_view c) {
    if (!c.empty() && (c[0] == '+' || c[0] == '-')) c.remove_prefix(1);
    return ps_column(c);
  });
}

std::string upper(std::string_view v) {
  std::string out(v);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> blank_split(std::string_view v) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] == ' ' || v[i] == '\t') {
      ++i;
      continue;
    }
    auto end = v.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = v.size();
    out.push_back(v.substr(i, end - i));
    i = end;
  }
  return out;
}

// SQL that shows the server's state and nothing of its data or its accounts: a fixed set of SHOW
// statements (keywords in any case), the status and variable lists with an optional LIKE 'name%'.
bool read_only_sql(std::string_view sql) {
  if (sql.size() > 200) return false;
  std::string text = upper(sql);
  auto words = blank_split(text);
  auto is = [&](std::initializer_list<std::string_view> expected) {
    return std::equal(words.begin(), words.end(), expected.begin(), expected.end());
  };
  if (is({"SHOW", "PROCESSLIST"}) || is({"SHOW", "FULL", "PROCESSLIST"}) || is({"SHOW", "DATABASES"}) ||
      is({"SHOW", "ENGINE", "INNODB", "STATUS"}) || is({"SHOW", "SLAVE", "STATUS"}) ||
      is({"SHOW", "REPLICA", "STATUS"}) || is({"SHOW", "MASTER", "STATUS"}) || is({"SHOW", "BINARY", "LOGS"}) ||
      is({"SHOW", "ENGINES"})) {
    return true;
  }
  std::size_t i = 0;
  if (words.size() < 2 || words[i++] != "SHOW") return false;
  if (words[i] == "GLOBAL" || words[i] == "SESSION") ++i;
  if (i >= words.size() || (words[i] != "STATUS" && words[i] != "VARIABLES")) return false;
  ++i;
  if (i == words.size()) return true;
  if (words.size() != i + 2 || words[i] != "LIKE") return false;
  auto like = words[i + 1];
  return like.size() > 2 && like.front() == '\'' && like.back() == '\'' && [&] {
    auto inner = like.substr(1, like.size() - 2);
    return inner.size() <= 64 &&
           std::all_of(inner.begin(), inner.end(), [](char c) { return is_alnum(c) || c == '_' || c == '%'; });
  }();
}

bool redis_section(std::string_view v) {
  auto lower = text::ascii_lower(v);
  return among(lower, {"server", "clients", "memory", "persistence", "stats", "replication", "cpu", "commandstats",
                       "cluster", "keyspace", "errorstats", "latencystats", "modules", "default", "all", "everything"});
}
// Settings that hold no password (requirepass, masterauth and the ACL file are not here).
bool redis_setting(std::string_view v) {
  auto lower = text::ascii_lower(v);
  return among(lower, {"maxmemory", "maxmemory-policy", "maxclients", "timeout", "save", "appendonly", "appendfsync",
                       "databases", "port", "bind", "tcp-keepalive", "hz", "io-threads", "dir", "dbfilename"});
}

struct KindDef {
  std::string_view name;
  bool (*match)(std::string_view);
  std::uint8_t max = 1;  // words taken by one element of the kind
  bool file = false;     // a file whose content the program reads
};

constexpr auto kKinds = std::to_array<KindDef>({
    {"N", number},
    {"INTERVAL", sample_interval},
    {"COUNT", sample_count},
    {"NUMARG", signed_number},
    {"-N", dash_number},
    {"UNIT", unit_name},
    {"FILE", file_to_read, 1, true},
    {"FILES", file_to_read, 8, true},
    {"PATH", canonical_path},
    {"PATHS", canonical_path, 4},
    {"PATTERN", pattern},
    {"GLOB", glob},
    {"SIZE", size},
    {"TIME", time_text},
    {"DATEFMT", date_format},
    {"PRIORITY", priority},
    {"LEVELS", levels},
    {"JOUTPUT", journal_output},
    {"UNITTYPE", unit_type},
    {"UNITSTATE", unit_state},
    {"CONTAINER", container},
    {"PACKAGE", package},
    {"PACKAGES", package, 8},
    {"IFACE", interface},
    {"ADDRESS", address},
    {"CONFVAR", conf_variable},
    {"TDPROP", property},
    {"MYSQLUSER", mysql_user},
    {"FSTYPE", fs_type},
    {"LSBLKCOLUMNS", lsblk_columns},
    {"SYSCTLS", sysctl_name, 8},
    {"PSCOLUMNS", ps_columns},
    {"PSSORT", ps_sort},
    {"SQL", read_only_sql},
    {"REDISSECTION", redis_section},
    {"REDISCONF", redis_setting},
});

const KindDef* kind_named(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// ---- forms as data ----------------------------------------------------------------------------

struct Element {
  enum class Type { Literal, Choice, Kind } type = Type::Literal;
  std::string text;              // the literal, the choice's words joined by "|", or the kind's prefix
  const KindDef* kind = nullptr;
};

struct Group {
  std::vector<Element> elements;
  bool optional = true;
};

// A step of a form: one element, or a run of groups that may come in any order.
struct Step {
  std::optional<Element> element;
  std::vector<Group> run;
};

struct Form {
  std::string program;
  std::string text;  // as the table writes it
  std::vector<Step> steps;
};

Element element_of(std::string_view word) {
  Element e;
  if (word.size() > 2 && word.front() == '{' && word.back() == '}') {
    e.type = Element::Type::Choice;
    e.text = std::string(word.substr(1, word.size() - 2));
    return e;
  }
  if (const auto* k = kind_named(word)) {
    e.type = Element::Type::Kind;
    e.kind = k;
    return e;
  }
  if (auto eq = word.rfind('='); eq != std::string_view::npos) {
    if (const auto* k = kind_named(word.substr(eq + 1))) {
      e.type = Element::Type::Kind;
      e.kind = k;
      e.text = std::string(word.substr(0, eq + 1));
      return e;
    }
  }
  e.text = std::string(word);
  return e;
}

Form parse_form(std::string_view line) {
  Form form;
  form.text = std::string(line);
  auto words = blank_split(line);
  form.program = std::string(words.at(0));
  std::optional<Group> open;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    bool opens = w.front() == '[' || w.front() == '<';
    if (opens) {
      open = Group{{}, w.front() == '['};
      w.remove_prefix(1);
    }
    bool closes = open && !w.empty() && (w.back() == ']' || w.back() == '>');
    if (closes) w.remove_suffix(1);
    auto element = element_of(w);
    if (open) {
      open->elements.push_back(std::move(element));
      if (closes) {
        if (form.steps.empty() || form.steps.back().element) form.steps.push_back(Step{});
        form.steps.back().run.push_back(std::move(*open));
        open.reset();
      }
    } else {
      form.steps.push_back(Step{std::move(element), {}});
    }
  }
  return form;
}

const std::map<std::string, std::vector<Form>, std::less<>>& forms() {
  static const auto table = [] {
    std::map<std::string, std::vector<Form>, std::less<>> out;
    for (const auto& line : build_templates()) {
      auto form = parse_form(line);
      out[form.program].push_back(std::move(form));
    }
    return out;
  }();
  return table;
}

bool matches(const Element& e, std::string_view word) {
  switch (e.type) {
    case Element::Type::Literal:
      return word == e.text;
    case Element::Type::Choice: {
      std::string_view choices = e.text;
      for (std::size_t from = 0;;) {
        auto bar = choices.find('|', from);
        if (choices.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from) == word) {
          return true;
        }
        if (bar == std::string_view::npos) return false;
        from = bar + 1;
      }
    }
    case Element::Type::Kind:
      return word.starts_with(e.text) && e.kind->match(word.substr(e.text.size()));
  }
  return false;
}

// What a matched form runs: the program's words, and the files it reads (their words are left out of
// the program's, which reads each from its standard input).
struct Matched {
  std::vector<std::string> argv;
  std::vector<std::string> files;
};

// Takes the words of one element from `at` (one, or up to the kind's count); false when none fits.
bool take(const Element& e, const std::vector<std::string>& words, std::size_t& at, Matched& out) {
  std::size_t most = e.type == Element::Type::Kind ? e.kind->max : 1;
  std::size_t taken = 0;
  while (taken < most && at < words.size() && matches(e, words[at])) {
    if (e.type == Element::Type::Kind && e.kind->file) {
      if (out.files.empty() && out.argv.front() == "file") out.argv.push_back("-");  // file(1) reads "-"
      out.files.push_back(words[at]);
    } else {
      out.argv.push_back(words[at]);
    }
    ++at;
    ++taken;
  }
  return taken > 0;
}

std::optional<Matched> match_form(const Form& form, const std::vector<std::string>& words) {
  Matched out;
  out.argv.push_back(words.front());
  std::size_t at = 1;
  for (const auto& step : form.steps) {
    if (step.element) {
      if (!take(*step.element, words, at, out)) return std::nullopt;
      continue;
    }
    std::vector<bool> used(step.run.size(), false);
    while (at < words.size()) {
      std::size_t g = 0;
      while (g < step.run.size() && (used[g] || !matches(step.run[g].elements.front(), words[at]))) ++g;
      if (g == step.run.size()) break;
      used[g] = true;
      for (const auto& e : step.run[g].elements) {
        if (!take(e, words, at, out)) return std::nullopt;
      }
    }
    for (std::size_t g = 0; g < step.run.size(); ++g) {
      if (!used[g] && !step.run[g].optional) return std::nullopt;
    }
  }
  if (at != words.size()) return std::nullopt;
  return out;
}

std::string quoted_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += shell::quote(w);
  }
  return out;
}

// Reads each file only when it is a plain file under its own name: it exists as the very path given
// (realpath -e resolves every link on the way), is no symbolic link, and has one hard link. The file
// is then opened and the same is checked on the open file (/proc/self/fd/3), so a link put in its
// place after the first check is not read; the program reads the open file from standard input.
// The first check keeps a FIFO or a device from being opened at all. A FIFO swapped in after it
// would block the open until a writer comes: a watchdog becomes that writer when the open has not
// returned within two seconds (opening read-write neither blocks nor truncates), and the check on
// the open file then refuses it.
//
// The kernel's own links on the harmless list are resolved first, to targets that are harmless in
// turn: /proc/net and /proc/mounts point into the reading process's /proc/PID, and the entries of
// /sys/class and /sys/block into /sys/devices. Anything else a link points at stays refused.
constexpr std::string_view kReadCheckedScript =
    "st=0; for n do f=$n; "
    "case $f in /proc/net/*|/proc/mounts) f=/proc/$$/${f#/proc/};; "
    "/sys/class/*|/sys/block/*) r=$(realpath -e -- \"$f\") && case $r in /sys/devices/*) f=$r;; esac;; esac; "
    "if [ -f \"$f\" ] && [ ! -L \"$f\" ] && [ \"$(realpath -e -- \"$f\")\" = \"$f\" ] && "
    "[ \"$(stat -c %h -- \"$f\")\" = 1 ] && "
    "{ ( trap 'kill $s 2>/dev/null; exit 0' TERM; sleep 2 & s=$!; wait $s && [ -p \"$f\" ] && : 4<>\"$f\" ) & "
    "w=$!; exec 3<\"$f\"; kill $w 2>/dev/null; } && [ -f /proc/self/fd/3 ] && "
    "[ \"$(readlink /proc/self/fd/3)\" = \"$f\" ] && [ \"$(stat -L -c %h /proc/self/fd/3)\" = 1 ]; then "
    "BEFORE"
    "PROGRAM <&3 || st=$?; exec 3<&-; "
    "else printf 'Not read: %s is not a plain file under its own name "
    "(missing, a link, or one of several hard links)\\n' \"$n\" >&2; exit 2; fi; "
    "done; exit $st";

// The last dotted piece of each secret setting, as `sysctl -a` prints it at the start of its line.
std::string secret_setting_filter() {
  std::string out;
  for (auto secret : kSecretSettings) out += " -e " + shell::quote(secret.substr(secret.rfind('.') + 1));
  return out;
}

// The script that runs `program` over each file once it has passed the checks above, `before`
// standing between the checks and the program.
std::string checked_read(std::string_view program, std::string_view before, const std::vector<std::string>& files) {
  std::string script(kReadCheckedScript);
  script.replace(script.find("BEFORE"), 6, before);
  script.replace(script.find("PROGRAM"), 7, program);
  std::string out = "sh -c " + shell::quote(script) + " sh";
  for (const auto& f : files) out += " " + shell::quote(f);
  return out;
}

// Programs that show a file's content, and what each runs here over the masked text.
struct ViewProgram {
  std::string_view form;
  std::string_view local;  // empty: the masked text itself
  bool decompress = false;
};
constexpr auto kViewPrograms = std::to_array<ViewProgram>({
    {"cat", "", false},
    {"zcat", "", true},
    {"head", "head", false},
    {"tail", "tail", false},
    {"grep", "grep", false},
    {"zgrep", "grep", true},
});

FormRun form_run(const Matched& m) {
  // Every setting, the secret ones too, unless their lines are taken out.
  if (m.argv.front() == "sysctl" && m.argv.size() > 1 && (m.argv[1] == "-a" || m.argv[1] == "--all")) {
    std::string script = "sysctl \"$@\" | grep -v -F" + secret_setting_filter();
    std::vector<std::string> args(m.argv.begin() + 1, m.argv.end());
    return {"sh -c " + shell::quote(script) + " sh " + quoted_words(args), std::nullopt};
  }
  if (m.files.empty()) return {quoted_words(m.argv), std::nullopt};
  for (const auto& p : kViewPrograms) {
    if (p.form != m.argv.front()) continue;
    FileView view;
    view.files = m.files;
    for (const auto& f : m.files) view.reads.push_back(file_read_command(f, p.decompress));
    view.program = std::string(p.local);
    if (!view.program.empty()) view.args.assign(m.argv.begin() + 1, m.argv.end());
    return {{}, std::move(view)};
  }
  // What shows no content of a file (its counts, its type) reads it on the server.
  return {checked_read(quoted_words(m.argv), "", m.files), std::nullopt};
}

bool plain_char(char c) { return is_alnum(c) || std::string_view("_./:@%+,=-^").find(c) != std::string_view::npos; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// ---- files whose content may go to the model ---------------------------------------------------

// Files and folders known to hold nothing secret: logs, the kernel's and the system's own figures,
// and the configuration of the web server and PHP (not MySQL's, whose files often hold a client
// password). The key and secret names that the rules refuse are refused even here.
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
// What /proc/PID/ may show of a process: its state and limits, not its memory, environment or
// command line. (/proc/self is a link, which the server refuses to follow.)
constexpr auto kHarmlessProcessFiles =
    std::to_array<std::string_view>({"status", "limits", "stat", "statm", "cgroup", "oom_score", "mountinfo", "io"});

}  // namespace

bool harmless_file(std::string_view path) {
  if (!canonical_path(path) || path == "/") return false;
  if (std::find(kHarmlessFiles.begin(), kHarmlessFiles.end(), path) != kHarmlessFiles.end()) return true;
  for (auto folder : kHarmlessFolders) {
    if (path.starts_with(folder)) return true;
  }
  if (path.starts_with("/proc/")) {
    auto rest = path.substr(6);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || !digits(rest.substr(0, slash), 10)) return false;
    auto file = rest.substr(slash + 1);
    return std::find(kHarmlessProcessFiles.begin(), kHarmlessProcessFiles.end(), file) != kHarmlessProcessFiles.end();
  }
  return false;
}

PlainWords split_plain_words(std::string_view s) {
  PlainWords out;
  auto not_plain = [&](std::size_t from) {
    auto end = from;
    while (end < s.size() && !blank(s[end])) ++end;
    out.fault = PlainWords::Fault::NotPlain;
    out.bad = text::bounded(s.substr(from, end - from), 64, "...");
    out.words.clear();
    return out;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (blank(c)) {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      auto end = s.find(c, i + 1);
      if (end == std::string_view::npos) {
        out.fault = PlainWords::Fault::OpenQuote;
        out.words.clear();
        return out;
      }
      auto inner = s.substr(i + 1, end - i - 1);
      bool readable = std::none_of(inner.begin(), inner.end(), [&](char x) {
        return static_cast<unsigned char>(x) < 0x20 || x == 0x7f ||
               (c == '"' && (x == '\\' || x == '$' || x == '`'));
      });
      if (!readable || (end + 1 < s.size() && !blank(s[end + 1]))) return not_plain(i);
      out.words.emplace_back(inner);
      i = end + 1;
      continue;
    }
    auto start = i;
    while (i < s.size() && !blank(s[i])) {
      if (!plain_char(s[i])) return not_plain(start);
      ++i;
    }
    out.words.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<FormRun> read_only_form(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  const auto& table = forms();
  auto it = table.find(words.front());
  if (it == table.end()) return std::nullopt;
  for (const auto& form : it->second) {
    if (auto m = match_form(form, words)) return form_run(*m);
  }
  return std::nullopt;
}

std::optional<FormRun> read_only_form(std::string_view command) {
  auto split = split_plain_words(command);
  if (split.fault != PlainWords::Fault::None) return std::nullopt;
  return read_only_form(split.words);
}

std::string file_read_command(std::string_view path, bool decompress) {
  // The size of the open file, so that a file too big to mask whole is refused before any of it is
  // sent (files of /proc and /sys tell no size; their read is bounded by the caller all the same).
  const std::string before = fmt::format(
      "sz=$(stat -L -c %s /proc/self/fd/3) || exit 2; if [ \"$sz\" -gt {0} ]; then "
      "printf 'Not read: %s holds more than {0} bytes, the most that is read to mask it whole\\n' \"$n\" >&2; "
      "exit 2; fi; ",
      kFileViewBytes);
  // The system's own tools (command -p), whatever the PATH of the login holds.
  return checked_read(decompress ? "command -p gzip -dcf" : "command -p cat", before, {std::string(path)});
}

std::string file_too_large(std::string_view path) {
  return fmt::format("Not read: {} holds more than {} bytes, the most that is read to mask it whole", path,
                     kFileViewBytes);
}

Shown show_file(const FileView& view, std::string_view bytes) {
  std::string masked = llm::mask_secrets(bytes);
  if (view.program.empty()) return Shown{std::move(masked), {}, 0};
  // Only the start of what the program prints is kept: the answer to the model is cut far sooner.
  auto run = process::run_local(view.program, view.args, masked, std::chrono::seconds(10), kFileViewShownBytes,
                                process::PastBound::cut);
  if (!run) return Shown{{}, view.program + ": " + run.error().text, 127};
  return Shown{std::move(run->stdout_bytes), std::move(run->stderr_bytes), run->cut ? 0 : run->exit};
}

std::string read_only_forms_of(std::string_view program) {
  const auto& table = forms();
  auto it = table.find(program);
  if (it == table.end()) return {};
  std::string out;
  for (const auto& form : it->second) {
    if (!out.empty()) out += "; ";
    out += form.text;
  }
  return out;
}

}  // namespace quorindale::chat
