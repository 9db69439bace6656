#include "integration/clone/jobs_world.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/database.hpp"
#include "support/process.hpp"

namespace quorindale::test::clone {

namespace fs = std::filesystem;

namespace {

// ls expands the globs it is given itself (the probes quote some) and lists each argument on its
// own; du and df report the sizes a test set in the sshd's folder (files of this machine).
constexpr const char* kLs = R"SH(d=; [ "$1" = -d ] && { d=1; shift; }
s=0
for a; do
  found=0
  for p in $a; do
    [ -e "$p" ] || continue
    found=1
    if [ -n "$d" ]; then echo "$p"; else /bin/ls -- "$p"; fi
  done
  [ $found = 1 ] || s=2
done
exit $s)SH";
std::string du(const std::string& dir) {
  return "case \"$1\" in\n"
         "  -sm) [ -f '" + dir + "/du_mb' ] && printf '%s\\t/var/www/\\n' \"$(/bin/cat '" + dir + "/du_mb')\" ;;\n"
         "  -sh) for p in /var/www/*/; do [ -d \"$p\" ] && printf '4.0K\\t%s\\n' \"$p\"; done ;;\n"
         "esac\nexit 0";
}
std::string df(const std::string& dir) {
  return "echo ' Avail'; [ -f '" + dir + "/df_avail' ] && /bin/cat '" + dir + "/df_avail'; exit 0";
}

}  // namespace

config::Config CloneWorld::with_ai(config::Config c) {
  c.ai = config::AiConfig{"test-key", "test-model"};
  return c;
}

CloneWorld::CloneWorld(config::Config config) : SshWorld(std::move(config)) {
  sshd->add_program("ls", kLs);
  sshd->add_program("du", du(sshd->dir()));
  sshd->add_program("df", df(sshd->dir()));
  fs::create_directories(root);
}

void CloneWorld::file(const std::string& path, const std::string& text) const {
  fs::create_directories(fs::path(root + path).parent_path());
  std::ofstream(root + path) << text;
}

void CloneWorld::dir(const std::string& path) const { fs::create_directories(root + path); }

std::string CloneWorld::read(const std::string& path) const {
  std::ifstream f(root + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void CloneWorld::sizes(const std::string& www_mb, const std::string& df_avail) const {
  write_file(sshd->dir() + "/du_mb", www_mb);
  write_file(sshd->dir() + "/df_avail", df_avail);
}

void CloneWorld::web_stack() const {
  sshd->add_program("nginx", "echo 'nginx version: nginx/1.22.1' >&2");
  sshd->add_program("php", "echo 'PHP 8.2.7 (cli)'");
  sshd->add_program("mysql", R"SH(case "$*" in
  --version) echo 'mysql  Ver 8.0.36 for Linux on x86_64' ;;
  *schemata*) printf 'shop\nblog\n' ;;
  *mysql.user*) printf 'shop\tlocalhost\nblog\t%%\n' ;;
  *"SELECT 1"*) echo 1 ;;
  *) exit 1 ;;
esac)SH");
  sshd->add_program("crontab", R"SH([ "$1" = -l ] || exit 1
printf '# m h dom mon dow command\nMAILTO=ops@example.com\n0 3 * * * mysqldump -u backup -phunter2 shop > /backup/shop.sql\n')SH");
  sshd->add_program("dpkg", R"SH(printf 'nginx\t\t\t\tinstall\nphp8.2-fpm\t\t\tinstall\nold-tool\t\t\tdeinstall\n')SH");
  sshd->add_program("systemctl", R"SH(printf 'nginx.service loaded active running nginx\nphp8.2-fpm.service loaded active running PHP\n')SH");
  sshd->add_program("ufw", R"SH(printf 'Status: active\n\n     To      Action      From\n[ 1] 22/tcp  ALLOW IN    Anywhere\n')SH");
  file("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                          "VERSION_ID=\"12\"\nID=debian\n");
  file("/etc/nginx/sites-enabled/shop",
       "server {\n    listen 443 ssl;\n    server_name shop.example www.shop.example;\n    root /var/www/shop;\n"
       "    location ~ \\.php$ {\n        fastcgi_pass unix:/run/php8.2-fpm.sock;\n"
       "        fastcgi_param DB_PASSWORD hunter2;\n    }\n}\n");
  file("/etc/php/8.2/fpm/pool.d/www.conf", "; the default pool\n[www]\nuser = www-data\nenv[DB_PASSWORD] = hunter2\n");
  file("/etc/letsencrypt/live/README", "certbot\n");
  dir("/etc/letsencrypt/live/shop.example");
  dir("/var/www/shop");
}

std::string CloneWorld::member(const std::string& name, const std::string& role, const std::string& org,
                               const std::vector<std::string>& only_servers) {
  auto token = user(name, role, org);
  for (const auto& s : only_servers) {
    sql(url, "INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) SELECT gen_random_uuid(), "
             "m.id, 'server', '" + s + "' FROM user_organization_memberships m JOIN users u ON u.id = m.user_id "
             "WHERE u.username = '" + name + "'");
  }
  if (!only_servers.empty()) token = server->token_for(name);
  return token;
}

int CloneWorld::post(const std::string& path, const std::string& token, const std::string& body, std::string* reply) {
  auto r = call("POST", path, token, body);
  if (reply) *reply = r.body;
  return r.status;
}

}  // namespace quorindale::test::clone
