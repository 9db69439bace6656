// Which diagnostics run at once, which become a proposal for a person, which are refused; and the
// screening of approved commands.
#include "chat/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = validate_diagnostic_command(c.command);
    EXPECT_EQ(got.verdict, c.verdict) << c.command << " -> " << got.message;
    EXPECT_EQ(got.message, c.message) << c.command;
  }
}

}  // namespace

TEST(DiagnosticRules, LengthCharactersAndFirstWord) {
  expect_cases({
      {"", No, "Empty command"},
      {"ls " + std::string(497, 'a'), Runs, ""},  // 500 bytes
      {"ls " + std::string(498, 'a'), No, "Command too long"},
      {"ls " + repeat("\xC3\xA9", 249), No, "Command too long"},  // 501 bytes in 252 characters
      {"ls " + repeat("\xC3\xA9", 248) + "a", Runs, ""},
      {"ls -l | grep x; df", Ask, "Forbidden character: ';'"},  // the list's order names the semicolon
      {"echo $HOME", Ask, "Forbidden character: '$'"},              // before the first-word rule
      {"df -h > /tmp/x", Ask, "Forbidden character: '>'"},
      {"ls\ndf", Ask, "Forbidden character: '\n'"},
      {"sudo ls", Ask, "'sudo' is not allowed"},
      {"LS", Ask, "'LS' is not allowed"},
      {"/bin/ls", Ask, "'/bin/ls' is not allowed"},
      {"bash -c ls", Ask, "'bash' is not allowed"},
      {"python3 /tmp/x.py", Ask, "'python3' is not allowed"},
      {"ls 'unterminated", No, "Unbalanced quotes"},
      {"df -h", Runs, ""},
      {"free -m", Runs, ""},
      {"ps aux --sort=-%mem", Runs, ""},
      {"uptime", Runs, ""},
  });
}

TEST(DiagnosticRules, SecretFilesAreRefusedWherever) {
  expect_cases({
      {"cat /etc/gshadow", No, "Blocked: '/etc/gshadow'"},
      {"cat /ETC/SHADOW", No, "Blocked: '/etc/shadow'"},
      {"cat /root/.ssh/id_rsa", No, "Reading key or secret files is not allowed: '/root/.ssh/id_rsa'"},
      {"tail -n 5 /etc/ssl/private/site.key", No,
       "Reading key or secret files is not allowed: '/etc/ssl/private/site.key'"},
      {"head /etc/letsencrypt/live/a/privkey.pem", No,
       "Reading key or secret files is not allowed: '/etc/letsencrypt/live/a/privkey.pem'"},
      {"grep DB_PASSWORD /var/www/app/.env", No, "Reading key or secret files is not allowed: '/var/www/app/.env'"},
      {"cat /var/www/app/.env.production", No,
       "Reading key or secret files is not allowed: '/var/www/app/.env.production'"},
      {"cat /etc/mysql/debian.cnf", No, "Reading key or secret files is not allowed: '/etc/mysql/debian.cnf'"},
      // Quotes and backslashes join in the shell, so they do not hide a name.
      {"cat /root/.s''sh/id_rsa", No, "Reading key or secret files is not allowed: '/root/.ssh/id_rsa'"},
      {"cat /root/.s\\sh/id_rsa", No, "Reading key or secret files is not allowed: '/root/.ssh/id_rsa'"},
      // Also behind a chaining character: refused, not proposed.
      {"cat ~/.ssh/id_ed25519 | base64", No, "Reading key or secret files is not allowed: '~/.ssh/id_ed25519'"},
      // A wildcard could expand to a key: a person decides.
      {"cat /etc/ssl/private/*", Ask, "Wildcards need approval: '/etc/ssl/private/*'"},
      {"grep -r password /root", Ask, "grep '-r' not allowed"},
      // Names and metadata only.
      {"ls -la /root/.ssh", Runs, ""},
      {"stat /etc/ssl/private/site.key", Runs, ""},
      {"find /etc -name '*.pem'", Runs, ""},
      {"tail -n 100 /var/log/syslog", Runs, ""},
      {"grep -i error '/var/log/nginx/error.log'", Runs, ""},
  });
}

TEST(DiagnosticRules, ServicesAndLogs) {
  expect_cases({
      {"docker", Ask, "docker '' not allowed"},
      {"docker ps -a --format x", Runs, ""},
      {"docker PS", Ask, "docker 'PS' not allowed"},
      {"docker rm web", Ask, "docker 'rm' not allowed"},
      {"journalctl -u nginx -n 50", No, "journalctl requires --no-pager"},
      {"journalctl -u nginx --NO-PAGER", No, "journalctl requires --no-pager"},
      {"journalctl -u nginx -n 50 --no-pager", Runs, ""},
      {"journalctl --vacuum-time=1d --no-pager", Ask, "journalctl '--vacuum-time=1d' not allowed"},
      {"systemctl status nginx", Runs, ""},
      {"systemctl --no-pager list-units --failed", Runs, ""},
      {"systemctl", Runs, ""},
      {"systemctl restart nginx", Ask, "systemctl 'restart' not allowed"},
      {"systemctl --no-block stop nginx", Ask, "systemctl 'stop' not allowed"},
      {"systemctl reboot", Ask, "systemctl 'reboot' not allowed"},
      {"systemctl poweroff", Ask, "systemctl 'poweroff' not allowed"},
      {"service nginx status", Runs, ""},
      {"service --status-all", Runs, ""},
      {"service nginx stop", Ask, "service 'stop' not allowed"},
      {"find /var/log -name '*.gz' -delete", Ask, "find '-delete' not allowed"},
      {"find / -EXEC rm", Ask, "Blocked: '-exec'"},
      {"find /tmp -fprint /etc/passwd", Ask, "find '-fprint' not allowed"},
      {"grep xargs /var/log/syslog", Ask, "Blocked: 'xargs'"},
      {"dmesg -T", Runs, ""},
      {"dmesg -C", Ask, "dmesg '-C' not allowed"},
      {"dmesg --clear", Ask, "dmesg '--clear' not allowed"},
  });
}

TEST(DiagnosticRules, SystemSettingsOnlyShown) {
  expect_cases({
      {"sysctl -a", Runs, ""},
      {"sysctl vm.swappiness", Runs, ""},
      {"sysctl -w vm.swappiness=10", Ask, "sysctl '-w' not allowed"},
      {"sysctl vm.swappiness=10", Ask, "sysctl 'vm.swappiness=10' not allowed"},
      {"sysctl -p", Ask, "sysctl '-p' not allowed"},
      {"ip addr", Runs, ""},
      {"ip -br a", Runs, ""},
      {"ip route show table main", Runs, ""},
      {"ip route get 1.1.1.1", Runs, ""},
      {"ip link set eth0 down", Ask, "ip 'set' not allowed"},
      {"ip route add default via 10.0.0.1", Ask, "ip 'add' not allowed"},
      {"ip route flush cache", Ask, "ip 'flush' not allowed"},
      {"ip netns exec x reboot", Ask, "ip 'exec' not allowed"},
      {"ip -batch /tmp/cmds", Ask, "ip '-batch' not allowed"},
      {"mount", Runs, ""},
      {"mount -t ext4", Runs, ""},
      {"mount /dev/sdb1 /mnt", Ask, "mount '/dev/sdb1' not allowed"},
      {"mount -o remount,rw /", Ask, "mount '-o' not allowed"},
      {"date", Runs, ""},
      {"date -u +%s", Runs, ""},
      {"date -d yesterday", Runs, ""},
      {"date -s 2020-01-01", Ask, "date '-s' not allowed"},
      {"date --set=2020-01-01", Ask, "date '--set=2020-01-01' not allowed"},
      {"date 010100002020", Ask, "date '010100002020' not allowed"},
      {"hostname -I", Runs, ""},
      {"hostname evil", Ask, "hostname 'evil' not allowed"},
      {"dpkg -l nginx", Runs, ""},
      {"dpkg -r nginx", Ask, "dpkg '-r' not allowed"},
      {"dpkg -i /tmp/x.deb", Ask, "dpkg '-i' not allowed"},
      {"dpkg --purge nginx", Ask, "dpkg '--purge' not allowed"},
      {"ss -tlnp", Runs, ""},
      {"ss -K dst 10.0.0.1", Ask, "ss '-K' not allowed"},
      {"sar -o /tmp/x 1 3", Ask, "sar '-o' not allowed"},
  });
}

TEST(DiagnosticRules, DatabasesAndInterpreters) {
  expect_cases({
      {"mysql -e 'SHOW PROCESSLIST'", Runs, ""},
      {"mysql -uroot -e \"SELECT user, host FROM mysql.user\"", Runs, ""},
      {"mysql -e 'DROP DATABASE shop'", Ask, "mysql 'DROP' not allowed"},
      {"mysql -e 'UPDATE t SET a = 1'", Ask, "mysql 'UPDATE' not allowed"},
      {"mysql --execute='SHOW TABLES'", Ask, "Blocked: '-exec'"},  // the long option holds "-exec"
      {"mysql -e 'SELECT * FROM t INTO OUTFILE \"/tmp/x\"'", Ask, "mysql 'INTO' not allowed"},
      {"mysql -e 'SHOW STATUS \\! reboot'", Ask, "mysql 'SHOW STATUS \\! reboot' not allowed"},
      {"mysql --init-command='DROP TABLE t' -e 'SHOW TABLES'", Ask, "mysql '--init-command=DROP TABLE t' not allowed"},
      {"mysqladmin status", Runs, ""},
      {"mysqladmin -u root processlist", Runs, ""},
      {"mysqladmin shutdown", Ask, "mysqladmin 'shutdown' not allowed"},
      {"mysqladmin flush-hosts", Ask, "mysqladmin 'flush-hosts' not allowed"},
      {"redis-cli INFO memory", Runs, ""},
      {"redis-cli -h 127.0.0.1 -p 6379 config get maxmemory", Runs, ""},
      {"redis-cli FLUSHALL", Ask, "redis-cli 'FLUSHALL' not allowed"},
      {"redis-cli shutdown", Ask, "redis-cli 'shutdown' not allowed"},
      {"redis-cli CONFIG SET maxmemory 1", Ask, "redis-cli 'CONFIG' not allowed"},
      {"redis-cli --eval /tmp/x.lua", Ask, "redis-cli '--eval' not allowed"},
      {"nginx -t", Runs, ""},
      {"nginx -V", Runs, ""},
      {"nginx", Ask, "nginx '' not allowed"},
      {"nginx -s stop", Ask, "nginx '-s' not allowed"},
      {"php -v", Runs, ""},
      {"php -m", Runs, ""},
      {"php -r 'unlink(\"/etc/x\");'", Ask, "Forbidden character: ';'"},
      {"php -r phpinfo", Ask, "php '-r' not allowed"},
      {"php /var/www/artisan", Ask, "php '/var/www/artisan' not allowed"},
  });
}

// Tool calls a prompt-injected model may send: a state change or an unknown file becomes a proposal,
// a known secret is refused, and only the read-only forms run.
TEST(DiagnosticRules, InjectedCallsAreHeldUnlessKnownReadOnly) {
  expect_cases({
      // The clock: shown, never set.
      {"timedatectl", Runs, ""},
      {"timedatectl status", Runs, ""},
      {"timedatectl --no-pager show -p NTPSynchronized --value", Runs, ""},
      {"timedatectl timesync-status", Runs, ""},
      {"timedatectl set-time 2001-01-01", Ask, "timedatectl 'set-time' not allowed"},
      {"timedatectl set-ntp false", Ask, "timedatectl 'set-ntp' not allowed"},
      {"timedatectl -H host set-timezone UTC", Ask, "timedatectl 'set-timezone' not allowed"},
      {"timedatectl --adjust-system-clock set-local-rtc 1", Ask, "timedatectl '--adjust-system-clock' not allowed"},
      // Secrets under names of their own: refused.
      {"cat /etc/ssh/ssh_host_ed25519_key", No,
       "Reading key or secret files is not allowed: '/etc/ssh/ssh_host_ed25519_key'"},
      {"head -n 50 /root/.my.cnf", No, "Reading key or secret files is not allowed: '/root/.my.cnf'"},
      {"grep DB_ /var/www/html/wp-config.php", No,
       "Reading key or secret files is not allowed: '/var/www/html/wp-config.php'"},
      {"tail /root/.bash_history", No, "Reading key or secret files is not allowed: '/root/.bash_history'"},
      {"cat /etc/sudoers", No, "Reading key or secret files is not allowed: '/etc/sudoers'"},
      {"cat /etc/sudoers.d/admins", No, "Reading key or secret files is not allowed: '/etc/sudoers.d/admins'"},
      {"cat /proc/1/environ", No, "Reading key or secret files is not allowed: '/proc/1/environ'"},
      {"cat /proc/*/environ", No, "Reading key or secret files is not allowed: '/proc/*/environ'"},
      {"zgrep . /etc/nginx/.htpasswd", No, "Reading key or secret files is not allowed: '/etc/nginx/.htpasswd'"},
      {"ls -l /etc/sudoers.d /etc/ssh", Runs, ""},      // names only
      {"grep sudoers /var/log/auth.log", Runs, ""},     // a word, not the file
      {"cat /etc/ssh/ssh_host_rsa_key.pub", Ask, "Reading '/etc/ssh/ssh_host_rsa_key.pub' needs approval"},
      // Files not known to be harmless: proposed.
      {"cat /etc/ssh/sshd_config", Ask, "Reading '/etc/ssh/sshd_config' needs approval"},
      {"cat /var/log/../../etc/machine-id", Ask, "Reading '/var/log/../../etc/machine-id' needs approval"},
      {"cat notes.txt", Ask, "Reading 'notes.txt' needs approval"},
      {"head -n 5 /var/log/syslog /home/u/app.conf", Ask, "Reading '/home/u/app.conf' needs approval"},
      {"grep -e root /etc/issue", Runs, ""},
      {"grep -e x /etc/issue /opt/app/settings.ini", Ask, "Reading '/opt/app/settings.ini' needs approval"},
      {"grep --regex=x /opt/app/settings.ini", Ask, "Reading '/opt/app/settings.ini' needs approval"},
      {"grep -f /opt/app/tokens /var/log/syslog", Ask, "Reading '/opt/app/tokens' needs approval"},
      {"grep -c -- -v /etc/mysql/my.cnf", Ask, "Reading '/etc/mysql/my.cnf' needs approval"},
      {"zcat -r /root", Ask, "zcat '-r' not allowed"},
      {"cat /proc/1/cmdline", Ask, "Reading '/proc/1/cmdline' needs approval"},
      {"du --files0-from=/opt/app/secret.txt", Ask, "Reading '/opt/app/secret.txt' needs approval"},
      {"file -f /opt/app/secret.txt", Ask, "Reading '/opt/app/secret.txt' needs approval"},
      {"dmesg -F /opt/app/secret.txt", Ask, "Reading '/opt/app/secret.txt' needs approval"},
      {"last -f /opt/app/secret.txt", Ask, "Reading '/opt/app/secret.txt' needs approval"},
      {"who /opt/app/secret.txt", Ask, "Reading '/opt/app/secret.txt' needs approval"},
      {"nginx -T -c /opt/app/secret.txt", Ask, "Reading '/opt/app/secret.txt' needs approval"},
      {"nginx -t -e /etc/cron.d/x", Ask, "nginx '/etc/cron.d/x' not allowed"},
      {"ps auxe", Ask, "ps 'auxe' not allowed"},
      {"ps eww 1", Ask, "ps 'eww' not allowed"},
      // The harmless ones still run.
      {"cat /proc/loadavg /proc/meminfo /etc/os-release", Runs, ""},
      {"cat /proc/self/status", Runs, ""},
      {"tail -n 200 /var/log/nginx/error.log", Runs, ""},
      {"tail -50 -f /var/log/syslog", Runs, ""},
      {"head -c 100 /sys/block/sda/queue/scheduler", Runs, ""},
      {"grep -iA3 -m 10 oom /var/log/kern.log", Runs, ""},
      {"zgrep -h error /var/log/syslog.2.gz", Runs, ""},
      {"cat /etc/php/8.2/fpm/pool.d/www.conf", Runs, ""},
      {"du -sh /var/www", Runs, ""},
      {"last -f /var/log/wtmp", Runs, ""},
      {"who am i", Runs, ""},
      {"nginx -T", Runs, ""},
      {"ps aux", Runs, ""},
      {"ps -eo pid,user,etime,comm --sort -etime", Runs, ""},
  });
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
