// Which diagnostics run at once, which become a proposal for a person, which are refused; the
// closed table of read-only forms with the command line a form runs; and the screening of approved
// commands.
#include "chat/rules.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/forms.hpp"
#include "llm/mask.hpp"

using namespace quorindale::chat;

namespace {

constexpr auto Runs = DiagnosticVerdict::Run;
constexpr auto Ask = DiagnosticVerdict::NeedsApproval;
constexpr auto No = DiagnosticVerdict::Refused;

struct Case {
  std::string command;
  DiagnosticVerdict verdict;
  std::string message;  // empty for Run
};

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The message of a command that names a listed program but matches none of its forms.
std::string no_form(const std::string& program) { return "not a read-only form of " + program + " that runs at once"; }

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = validate_diagnostic_command(c.command);
    EXPECT_EQ(got.verdict, c.verdict) << c.command << " -> " << got.message;
    EXPECT_EQ(got.message, c.message) << c.command;
  }
}

void expect_forms(const std::vector<std::pair<std::string, bool>>& cases) {
  for (const auto& [command, runs] : cases) {
    auto got = validate_diagnostic_command(command);
    EXPECT_EQ(got.verdict, runs ? Runs : Ask) << command << " -> " << got.message;
    EXPECT_EQ(got.run.command.empty() && !got.run.view, !runs) << command;
    EXPECT_EQ(read_only_form(std::string_view(command)).has_value(), runs) << command;
  }
}

}  // namespace

TEST(DiagnosticRules, LengthCharactersAndFirstWord) {
  const std::string long_path = "/" + std::string(250, 'a') + "/" + std::string(245, 'a');
  expect_cases({
      {"", No, "Empty command"},
      {"ls " + long_path, Runs, ""},  // 500 bytes
      {"ls " + long_path + "a", No, "Command too long"},
      {"ls " + repeat("\xC3\xA9", 249), No, "Command too long"},  // 501 bytes in 252 characters
      {"ls " + repeat("\xC3\xA9", 248) + "a", Ask, "Not a plain word: '" + repeat("\xC3\xA9", 32) + "...'"},
      {"ls -l | grep x; df", Ask, "Forbidden character: ';'"},  // the list's order names the semicolon
      {"echo $HOME", Ask, "Forbidden character: '$'"},              // before the first-word rule
      {"df -h > /tmp/x", Ask, "Forbidden character: '>'"},
      {"ls\ndf", Ask, "Forbidden character: '\n'"},
      {"sudo ls", Ask, "'sudo' is not allowed"},
      {"LS", Ask, "'LS' is not allowed"},
      {"/bin/ls", Ask, "'/bin/ls' is not allowed"},
      {"bash -c ls", Ask, "'bash' is not allowed"},
      {"ls 'unterminated", No, "Unbalanced quotes"},
      {"df -h", Runs, ""},
      {"free -m", Runs, ""},
      {"uptime", Runs, ""},
      // Full argument lists of every process: a person decides.
      {"ps aux --sort=-%mem", Ask, no_form("ps")},
      {"ps -eo pid,user,%cpu,%mem,comm --sort=-%mem", Runs, ""},
  });
}

TEST(DiagnosticRules, SecretFilesAreRefusedWherever) {
  expect_cases({
      {"cat /etc/gshadow", No, "Blocked: '/etc/gshadow'"},
      {"cat /ETC/SHADOW", No, "Blocked: '/etc/shadow'"},
      {"cat /root/.ssh/id_rsa", No, "Reading key or secret files is not allowed: '/root/.ssh/id_rsa'"},
      {"tail -n 5 /etc/ssl/private/site.key", No,
       "Reading key or secret files is not allowed: '/etc/ssl/private/site.key'"},
      {"grep DB_PASSWORD /var/www/app/.env", No, "Reading key or secret files is not allowed: '/var/www/app/.env'"},
      {"cat /etc/mysql/debian.cnf", No, "Reading key or secret files is not allowed: '/etc/mysql/debian.cnf'"},
      // Quotes and backslashes join in the shell, so they do not hide a name.
      {"cat /root/.s''sh/id_rsa", No, "Reading key or secret files is not allowed: '/root/.ssh/id_rsa'"},
      {"cat /root/.s\\sh/id_rsa", No, "Reading key or secret files is not allowed: '/root/.ssh/id_rsa'"},
      // Also behind a chaining character: refused, not proposed.
      {"cat ~/.ssh/id_ed25519 | base64", No, "Reading key or secret files is not allowed: '~/.ssh/id_ed25519'"},
      // The programs that show names and metadata, and the options that name a file, are no exception.
      {"ls -la /root/.ssh", No, "Reading key or secret files is not allowed: '/root/.ssh'"},
      {"stat /etc/ssl/private/site.key", No, "Reading key or secret files is not allowed: '/etc/ssl/private/site.key'"},
      {"find /etc -name '*.pem'", No, "Reading key or secret files is not allowed: '*.pem'"},
      {"find / -files0-from /root/.ssh/id_rsa", No, "Reading key or secret files is not allowed: '/root/.ssh/id_rsa'"},
      {"du --files0=/root/.my.cnf", No, "Reading key or secret files is not allowed: '/root/.my.cnf'"},
      // A key or secret word anywhere in a name.
      {"cat /etc/ssl/private/*", No, "Reading key or secret files is not allowed: '/etc/ssl/private/*'"},
      {"cat /etc/nginx/server.key.bak", No, "Reading key or secret files is not allowed: '/etc/nginx/server.key.bak'"},
      {"tail -n 3 /var/log/app-key.log", No, "Reading key or secret files is not allowed: '/var/log/app-key.log'"},
      {"cat /etc/nginx/privkey.pem.1", No, "Reading key or secret files is not allowed: '/etc/nginx/privkey.pem.1'"},
      {"grep -f /opt/app/tokens /var/log/syslog", No, "Reading key or secret files is not allowed: '/opt/app/tokens'"},
      {"head /etc/nginx/htpasswd", No, "Reading key or secret files is not allowed: '/etc/nginx/htpasswd'"},
      {"cat /var/log/keyboard.log", Runs, ""},
      {"grep -i key /var/log/syslog", Runs, ""},  // a word, not a file
      // A wildcard is not a plain word: a person decides.
      {"cat /var/log/*", Ask, "Not a plain word: '/var/log/*'"},
      {"grep -r password /root", Ask, no_form("grep")},
      {"tail -n 100 /var/log/syslog", Runs, ""},
      {"grep -i error '/var/log/nginx/error.log'", Runs, ""},
      {"grep sudoers /var/log/auth.log", Runs, ""},  // a word, not the file
  });
}

TEST(DiagnosticRules, ProgramRulesBeforeTheForms) {
  expect_cases({
      {"docker", Ask, "docker '' not allowed"},
      {"docker PS", Ask, "docker 'PS' not allowed"},
      {"docker rm web", Ask, "docker 'rm' not allowed"},
      {"docker ps -a", Runs, ""},
      {"docker ps -a --format x", Ask, no_form("docker")},
      {"journalctl -u nginx -n 50", No, "journalctl requires --no-pager"},
      {"journalctl -u nginx --NO-PAGER", No, "journalctl requires --no-pager"},
      {"journalctl -u nginx -n 50 --no-pager", Runs, ""},
      {"systemctl restart nginx", Ask, "systemctl 'restart' not allowed"},
      {"systemctl --no-block stop nginx", Ask, "systemctl 'stop' not allowed"},
      {"find / -EXEC rm", Ask, "Blocked: '-exec'"},
      {"grep xargs /var/log/syslog", Ask, "Blocked: 'xargs'"},
      {"mysql --execute='SHOW TABLES'", Ask, "Blocked: '-exec'"},  // the long option holds "-exec"
  });
  // A proposal tells the model which forms of the program would have run.
  auto check = validate_diagnostic_command("free --mega");
  EXPECT_EQ(check.forms, "free [{-m|-h|-g|-k|-b|-mt|-ht|-hw|-mw}] [{-t|-w}]");
  EXPECT_EQ(validate_diagnostic_command("echo hi").forms, "");
}

// Everything outside the forms becomes a proposal, whatever it would do: state changes, other
// spellings of read-only options, files outside the harmless list, output that shows secrets.
TEST(DiagnosticRules, OnlyTheFormsRunAtOnce) {
  expect_forms({
      // services and logs
      {"systemctl", true},
      {"systemctl status nginx", true},
      {"systemctl --no-pager status php8.2-fpm.service -l -n 20", true},
      {"systemctl --no-pager list-units --failed", true},
      {"systemctl list-units --type=service --state=running --no-pager", true},
      {"systemctl is-active nginx", true},
      {"systemctl reboot", false},
      {"systemctl --message status reboot", false},
      {"systemctl show nginx", false},  // Environment= of the unit
      {"systemctl status -x", false},
      {"service nginx status", true},
      {"service nginx stop", false},
      {"journalctl --no-pager -p err --since '1 hour ago'", true},
      {"journalctl -k -b -n 100 --no-pager", true},
      {"journalctl -u nginx -o verbose -n 5 --no-pager", false},  // every field, the command line too
      {"journalctl -u nginx -f --no-pager", false},
      {"journalctl --vacuum-time=1d --no-pager", false},
      {"dmesg -T --level=err,warn", true},
      {"dmesg -T -l err", true},
      {"dmesg -T --level=err,bogus", false},
      {"docker logs --tail 100 web", true},
      {"docker logs web --tail 100", true},
      {"docker logs -f web", false},
      {"docker stats --no-stream", true},
      {"docker inspect web", false},
      {"docker top web", false},
      // system figures
      {"date -u +%s", true},
      {"date -s 2020-01-01", false},
      {"date 010100002020", false},
      {"hostname -I", true},
      {"hostname evil", false},
      {"sysctl vm.swappiness net.core.somaxconn", true},
      {"sysctl -n vm.swappiness", true},
      {"sysctl vm.swappiness=10", false},
      {"sysctl -w vm.swappiness=10", false},
      {"sysctl -p", false},
      {"ip addr", true},
      {"ip -br a", true},
      {"ip a show dev eth0", true},
      {"ip route get 1.1.1.1", true},
      {"ip route flush", false},
      {"ip link set eth0 down", false},
      {"ip -batch /tmp/cmds", false},
      {"mount -t ext4", true},
      {"mount -o remount,rw /", false},
      {"dpkg -l nginx 'php*'", true},
      {"dpkg -r nginx", false},
      {"ss -tlnp", true},
      {"ss -tn state established", true},
      {"ss -K dst 10.0.0.1", false},
      {"sar -u 1 3", true},
      {"sar -o /tmp/x 1 3", false},
      {"vmstat 1 5", true},
      {"iostat -xz 1 3", true},
      {"top -bn1 -o %MEM", true},
      {"lsblk -o NAME,SIZE,FSTYPE,MOUNTPOINT", true},
      {"df -hT /var", true},
      {"du -sh /var/log /var/lib", true},
      {"du -h --max-depth=1 /var", true},
      {"ls -la /var/log", true},
      {"ls /var/log -lah", true},
      {"stat /var/log/syslog", true},
      {"find /var/log -type f -size +100M", true},
      {"find /var/log -name '*.gz' -mtime +7", true},
      {"find /var/log -name '*.gz' -delete", false},
      {"find /tmp -fprint /etc/cron.d/x", false},
      {"timedatectl --no-pager show -p NTPSynchronized --value", true},
      {"timedatectl set-ntp false", false},
      // files
      {"cat /proc/loadavg /proc/meminfo /etc/os-release", true},
      {"cat /proc/1/status", true},
      {"cat /proc/self/status", false},  // a link: not known to be harmless
      {"cat /proc/1/cmdline", false},
      {"cat /etc/php/8.2/fpm/pool.d/www.conf", true},
      {"cat /etc/ssh/sshd_config", false},
      {"cat /var/log/../../etc/machine-id", false},
      {"cat /var/log//syslog", false},
      {"cat notes.txt", false},
      {"tail -n 200 /var/log/nginx/error.log", true},
      {"tail -50 /var/log/syslog", true},
      {"tail -n 50 -f /var/log/syslog", false},
      {"head -n 5 /var/log/syslog /var/log/auth.log", false},
      {"grep -ic -m 10 oom /var/log/kern.log", true},
      {"grep -C 3 \"Out of memory\" /var/log/kern.log", true},
      {"grep -e x /opt/app/settings.ini", false},
      {"grep -f /opt/app/words /var/log/syslog", false},
      {"zgrep -h error /var/log/syslog.2.gz", true},
      {"zcat /var/log/syslog.2.gz", true},
      {"wc -l /var/log/syslog", true},
      {"file /var/log/syslog.2.gz", true},
      {"nginx -T", true},
      {"nginx -T -c /opt/app/other.conf", false},
      // databases and interpreters
      {"mysql -e 'SHOW FULL PROCESSLIST'", true},
      {"mysql -u root -e \"show global status like 'Threads%'\"", true},
      {"mysql -e \"SELECT authentication_string FROM mysql.user\"", false},
      {"mysql -e 'SHOW GRANTS'", false},
      {"mysql -e 'SHOW STATUS \\! reboot'", false},
      {"mysqladmin -u root processlist", true},
      {"mysqladmin shutdown", false},
      {"redis-cli INFO memory", true},
      {"redis-cli config get maxmemory", true},
      {"redis-cli config get requirepass", false},
      {"redis-cli CONFIG SET maxmemory 1", false},
      {"redis-cli FLUSHALL", false},
      {"php -v", true},
      {"php -i", false},  // the environment
      {"w", false},       // the command line of each session
      {"who -b", true},
      {"last -n 20 reboot", true},
  });
}

// Only the one spelling of each option and word: no prefix of a long option, no other bundle, no
// value glued where the form has it apart, no word partly quoted, no more words than the form takes.
TEST(ReadOnlyForms, ExactSpellingsOnly) {
  expect_forms({
      {"journalctl -u nginx -n 50 --no-pager", true},
      {"journalctl --rot --no-pager", false},
      {"journalctl --flu --no-pager", false},
      {"journalctl --setup --no-pager", false},
      {"journalctl --update-cat --no-pager", false},
      {"journalctl --cursor-fil=/etc/nologin --no-pager", false},
      {"journalctl --file /var/log/journal/x.journal --no-pager", false},
      {"journalctl -u nginx -n 50 --no-page --no-pager", false},
      {"journalctl -un nginx --no-pager", false},
      {"journalctl -u=nginx --no-pager", false},
      {"journalctl -u -nginx --no-pager", false},  // a unit is never an option
      {"journalctl -u nginx -u nginx --no-pager", false},
      {"journalctl --since --rotate --no-pager", false},
      {"journalctl --since -1h --no-pager", true},
      {"dmesg --cle", false},
      {"dmesg --fi=/var/log/syslog", false},
      {"ss --kil", false},
      {"ss --dia=/etc/cron.d/x", false},
      {"ss -tlnpK", false},
      {"ss -F /var/log/syslog", false},
      {"ss --filter=/var/log/syslog", false},
      {"wc --files0=/var/log/syslog", false},
      {"last --fi=/var/log/syslog", false},
      {"grep -d recurse x /var/log/syslog", false},
      {"grep --directories recurse x /var/log", false},
      {"grep --recur x /var/log", false},
      {"grep --derefer x /var/log", false},
      {"grep -i x /var/log/syslog", true},
      {"grep -ir x /var/log/syslog", false},
      {"grep -- -v /var/log/syslog", false},
      {"uname -a", true},
      {"uname -ax", false},
      {"tail -n50 /var/log/syslog", false},
      {"tail --lines=50 /var/log/syslog", false},
      {"cat '/var/log/syslog'", true},
      {"cat \"/var/log/syslog\"", true},
      {"cat /var/log/'syslog'", false},
      {"cat '/var/log/'syslog", false},
      {"cat /var/log/sys*", false},
      {"cat /var/log/syslog\t/proc/loadavg", true},
      {"cat " + repeat("/proc/loadavg ", 8), true},
      {"cat " + repeat("/proc/loadavg ", 9), false},  // at most eight files
      {"ls -la ~", false},
      {"ls -la /var/log/", false},
      {"systemctl status nginx --no-pager", true},
      {"systemctl status nginx status nginx", false},
      {"ps -eo pid,args", false},
      {"ps -eo pid,comm,%a", false},
      {"ps -p 1 -o pid,comm", true},
  });
  // The splitter itself: plain words, whole quoted words, and nothing else.
  EXPECT_EQ(split_plain_words(" a\t'b c' \"d'e\" ").words, (std::vector<std::string>{"a", "b c", "d'e"}));
  EXPECT_EQ(split_plain_words("a \"b\\c\"").fault, PlainWords::Fault::NotPlain);
  EXPECT_EQ(split_plain_words("a \"b$c\"").fault, PlainWords::Fault::NotPlain);
  EXPECT_EQ(split_plain_words("a #b").fault, PlainWords::Fault::NotPlain);
  EXPECT_EQ(split_plain_words("a 'b").fault, PlainWords::Fault::OpenQuote);
}

// Sampling forms end: an interval comes only with a count, both within the table's bounds. The
// kernel's secret settings are refused by name, and so is a group that would show one.
TEST(ReadOnlyForms, SamplingIsBoundedAndSecretSettingsAreRefused) {
  expect_forms({
      {"vmstat 1", false},
      {"vmstat 5 5", true},
      {"vmstat -w 2 3", true},
      {"vmstat 999999 999999", false},
      {"vmstat 6 1", false},
      {"vmstat 1 6", false},
      {"vmstat 0 5", false},
      {"vmstat 01 5", false},
      {"vmstat -s", true},
      {"iostat -x 1", false},
      {"iostat -x 1 3", true},
      {"sar -u 1", false},
      {"sar -n DEV 1 5", true},
      {"sar -P ALL 1 10", false},
      {"top -b -n 999999", false},
      {"top -b -n 5", true},
      {"top -bn 6", false},
      {"top -bn1", true},
      {"sysctl net.ipv4", false},
      {"sysctl -n net", false},
      {"sysctl net.ipv4.tcp_syncookies", true},
      {"cat /proc/net/dev", true},
      {"cat /proc/mounts", true},
      {"cat /sys/class/net/eth0/statistics/rx_bytes", true},
  });
  for (const std::string command : {"sysctl -n net.ipv4.tcp_fastopen_key", "cat /proc/sys/net/ipv4/tcp_fastopen_key",
                                    "grep . /proc/sys/net/ipv4/tcp_fastopen_key"}) {
    auto got = validate_diagnostic_command(command);
    EXPECT_EQ(got.verdict, No) << command;
    EXPECT_TRUE(got.message.starts_with("Reading key or secret files is not allowed")) << got.message;
  }
  // Every setting at once, without the secret ones' lines.
  EXPECT_EQ(read_only_form(std::string_view("sysctl -a")).value().command,
            R"(sh -c 'sysctl "$@" | grep -v -F -e '\''tcp_fastopen_key'\''' sh '-a')");
}

// Whatever counts and intervals a sampling program is given, a form that runs at once samples at
// most 5 times, at most 5 seconds apart, and never without a count.
RC_GTEST_PROP(ReadOnlyForms, NoSamplingFormRunsLongOrForEver, ()) {
  const auto program = *rc::gen::element<std::string>("vmstat", "iostat", "sar", "top");
  const auto number = rc::gen::oneOf(rc::gen::inRange<std::uint64_t>(0, 12),
                                     rc::gen::map(rc::gen::arbitrary<std::uint32_t>(), [](std::uint32_t v) {
                                       return static_cast<std::uint64_t>(v);
                                     }));
  const auto word = rc::gen::oneOf(rc::gen::map(number, [](std::uint64_t v) { return std::to_string(v); }),
                                   rc::gen::element<std::string>("-w", "-x", "-u", "-b", "-n", "-bn", "-bn1", "-P",
                                                                 "ALL", "DEV", "-d", "-o", "%CPU"));
  const auto words = *rc::gen::container<std::vector<std::string>>(*rc::gen::inRange<std::size_t>(0, 5), word);
  std::string command = program;
  for (const auto& w : words) command += " " + w;
  auto check = validate_diagnostic_command(command);
  if (check.verdict != Runs) return;
  std::vector<std::uint64_t> numbers;
  bool after_n = false, top_count = false;
  for (const auto& w : words) {
    const bool digits = std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      RC_ASSERT(w.size() <= 1U);  // 1..5 in its plain spelling
      numbers.push_back(std::stoull(w));
      if (after_n) top_count = true;
    }
    after_n = program == "top" && (w == "-n" || w == "-bn");
  }
  for (auto n : numbers) RC_ASSERT(n >= 1 && n <= 5);
  if (program == "top") {
    RC_ASSERT(numbers.size() == (top_count ? 1U : 0U));
    RC_ASSERT(top_count || command.find("-bn1") != std::string::npos);
  } else {
    RC_ASSERT(numbers.size() == 0U || numbers.size() == 2U);  // an interval always with its count
  }
}

// What runs is built from the matched words, each quoted; a file read is checked on the server.
TEST(ReadOnlyForms, CommandLineThatRuns) {
  EXPECT_EQ(read_only_form(std::string_view("df  -h")).value().command, "'df' '-h'");
  auto check = validate_diagnostic_command("mysql -e \"SHOW STATUS LIKE 'Threads%'\"");
  EXPECT_EQ(check.run.command, R"('mysql' '-e' 'SHOW STATUS LIKE '\''Threads%'\''')");
  EXPECT_FALSE(check.run.view);
  // What shows no content (wc) reads the checked file at once.
  const std::string opened =
      R"x(sh -c 'st=0; for n do f=$n; case $f in /proc/net/*|/proc/mounts) f=/proc/$$/${f#/proc/};; )x"
      R"x(/sys/class/*|/sys/block/*) r=$(realpath -e -- "$f") && case $r in /sys/devices/*) f=$r;; esac;; esac; )x"
      R"x(if [ -f "$f" ] && [ ! -L "$f" ] && [ "$(realpath -e -- "$f")" = "$f" ] && )x"
      R"x([ "$(stat -c %h -- "$f")" = 1 ] && )x"
      R"x({ ( trap '\''kill $s 2>/dev/null; exit 0'\'' TERM; sleep 2 & s=$!; wait $s && [ -p "$f" ] && : 4<>"$f" ) & )x"
      R"x(w=$!; exec 3<"$f"; kill $w 2>/dev/null; } && [ -f /proc/self/fd/3 ] && )x"
      R"x([ "$(readlink /proc/self/fd/3)" = "$f" ] && [ "$(stat -L -c %h /proc/self/fd/3)" = 1 ]; then )x";
  const std::string closed =
      R"x(else printf '\''Not read: %s is not a plain file under its own name )x"
      R"x((missing, a link, or one of several hard links)\n'\'' "$n" >&2; )x"
      R"x(exit 2; fi; done; exit $st' sh '/var/log/kern.log')x";
  EXPECT_EQ(read_only_form(std::string_view("wc -l /var/log/kern.log")).value().command,
            opened + R"x('\''wc'\'' '\''-l'\'' <&3 || st=$?; exec 3<&-; )x" + closed);
  // What shows content is a view: the open file read whole, if it is not too big, and the program
  // run here over its masked text (the reads run against a real shell in the chat's integration
  // tests and in the file views' fuzz target).
  const std::string sized =
      R"x(sz=$(stat -L -c %s /proc/self/fd/3) || exit 2; if [ "$sz" -gt 8388608 ]; then )x"
      R"x(printf '\''Not read: %s holds more than 8388608 bytes, the most that is read to mask it whole\n'\'' )x"
      R"x("$n" >&2; exit 2; fi; )x";
  const auto grep = read_only_form(std::string_view("grep -i \"out of memory\" /var/log/kern.log")).value();
  ASSERT_TRUE(grep.view);
  EXPECT_EQ(grep.view->program, "grep");
  EXPECT_EQ(grep.view->args, (std::vector<std::string>{"-i", "out of memory"}));
  EXPECT_EQ(grep.view->files, std::vector<std::string>{"/var/log/kern.log"});
  EXPECT_EQ(grep.view->reads,
            std::vector<std::string>{opened + sized + "command -p cat <&3 || st=$?; exec 3<&-; " + closed});
  const auto zgrep = read_only_form(std::string_view("zgrep -c x /var/log/kern.log")).value();
  ASSERT_TRUE(zgrep.view);
  EXPECT_EQ(zgrep.view->program, "grep");
  EXPECT_EQ(zgrep.view->reads,
            std::vector<std::string>{opened + sized + "command -p gzip -dcf <&3 || st=$?; exec 3<&-; " + closed});
  const auto cat = read_only_form(std::string_view("cat /etc/hostname /proc/loadavg")).value();
  ASSERT_TRUE(cat.view);
  EXPECT_EQ(cat.view->program, "");
  EXPECT_EQ(cat.view->files, (std::vector<std::string>{"/etc/hostname", "/proc/loadavg"}));
  EXPECT_EQ(cat.view->reads, (std::vector<std::string>{file_read_command("/etc/hostname", false),
                                                        file_read_command("/proc/loadavg", false)}));
  // file(1) is told to read its standard input.
  auto file = read_only_form(std::string_view("file /var/log/syslog.2.gz")).value().command;
  EXPECT_NE(file.find(R"('\''file'\'' '\''-'\'' <&3)"), std::string::npos) << file;
}

// A view masks the whole file first, then shows the program's part of it.
TEST(ReadOnlyForms, ViewsShowTheMaskedWholeFile) {
  const std::string file = "db:\n  host: x\n  password:\n    S3CRET\nlast line\n";
  auto view = [](std::string_view command) { return read_only_form(command).value().view.value(); };
  const auto masked = show_file(view("cat /var/log/app.log"), file);
  EXPECT_EQ(masked.out, llm::mask_secrets(file));
  EXPECT_EQ(masked.out.find("S3CRET"), std::string::npos);
  for (const auto* command : {"tail -n 2 /var/log/app.log", "grep -v password /var/log/app.log",
                              "head -c 40 /var/log/app.log", "tail -c 24 /var/log/app.log"}) {
    const auto shown = show_file(view(command), file);
    EXPECT_EQ(shown.exit, 0) << command << ": " << shown.err;
    EXPECT_EQ(shown.out.find("S3CRET"), std::string::npos) << command << ": " << shown.out;
    EXPECT_FALSE(shown.out.empty()) << command;
  }
  EXPECT_EQ(show_file(view("tail -n 1 /var/log/app.log"), file).out, "last line\n");
  // grep's own answer stands: no line matched.
  const auto none = show_file(view("grep nothing-like-this /var/log/app.log"), file);
  EXPECT_EQ(none.exit, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(file_too_large("/var/log/big.log"),
            "Not read: /var/log/big.log holds more than 8388608 bytes, the most that is read to mask it whole");
}

// Outside text of any size is refused at once: no recursion, no backtracking.
TEST(ReadOnlyForms, HugeInputsAreRefused) {
  const std::size_t mib = 1 << 20;
  const std::vector<std::string> inputs{
      std::string(mib, 'a'),                                   // one word
      "cat /var/log/" + std::string(mib, 'a'),                 // one long file name
      repeat("uptime\n", mib / 7),                             // many lines
      "ls" + repeat(" -l", mib / 3),                           // many words
      "cat " + repeat("/proc/loadavg ", mib / 14),             // many files
      "'" + std::string(mib, 'a'),                             // a quote left open
      "grep '" + std::string(mib, 'x') + "' /var/log/syslog",  // one long pattern
      "mysql -e \"SHOW " + repeat("GLOBAL ", mib / 7) + "STATUS\"",
  };
  for (const auto& input : inputs) {
    EXPECT_FALSE(read_only_form(std::string_view(input)).has_value()) << input.substr(0, 40);
    EXPECT_EQ(validate_diagnostic_command(input).message, "Command too long") << input.substr(0, 40);
    EXPECT_LE(split_plain_words(input).bad.size(), 67U);
  }
}

TEST(ActionScreening, RefusedForms) {
  struct ActionCase {
    std::string command;
    std::optional<std::string> refusal;
  };
  const std::vector<ActionCase> cases{
      {"  " + std::string(2000, 'a') + " \n", std::nullopt},
      {std::string(2001, 'a'), "Command too long"},
      {" \n \n ", "Empty command"},
      {"echo `id`", "Character '`' not allowed"},
      {"echo a\rb", "Character '\r' not allowed"},
      {"systemctl restart nginx\r", std::nullopt},  // trimmed away for the checks
      {"echo $(id)", "Subshell $() not allowed"},
      {"echo $HOME", std::nullopt},
      {"apt-get update\napt-get -y upgrade", std::nullopt},
      {"RM -RF / --no-preserve-root", "Blocked destructive pattern: 'rm -rf /'"},
      {"rm -rf /*", "Blocked destructive pattern: 'rm -rf /'"},
      {"chmod -r 777 /", "Blocked destructive pattern: 'chmod -R 777 /'"},
      {"cat /etc/gshadow", "Blocked destructive pattern: '/etc/gshadow'"},
      {"cat /etc/shadow", "Blocked destructive pattern: '/etc/shadow'"},
      {"dd if=/dev/zero of=/tmp/x", "Blocked destructive pattern: 'dd if='"},
      {"wipefs /dev/nvme0n1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_action_command(c.command), c.refusal) << c.command;
}
