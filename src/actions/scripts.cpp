#include "actions/scripts.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/shell.hpp"

namespace quorindale::actions {

namespace {

// Enables an agent collector and sets its status_url to $STATUS_URL (a URL the script built: no
// character in it is special to sed or the shell). {0} is the collector name.
constexpr std::string_view kAgentStatusUrlBlock = R"SH(
CONFIG_FILE="/etc/quorindale-agent/config.toml"
if [ ! -f "$CONFIG_FILE" ]; then
  echo "WARNING: Agent config not found at $CONFIG_FILE"
else
  if grep -q '\[collectors\.{0}\]' "$CONFIG_FILE"; then
    sed -i '/\[collectors\.{0}\]/,/^\[/{{s/^enabled = .*/enabled = true/}}' "$CONFIG_FILE"
    if grep -q '\[collectors\.{0}\.settings\]' "$CONFIG_FILE"; then
      if sed -n '/\[collectors\.{0}\.settings\]/,/^\[/p' "$CONFIG_FILE" | grep -q 'status_url'; then
        sed -i "/\[collectors\.{0}\.settings\]/,/^\[/{{s|status_url = .*|status_url = \"${{STATUS_URL}}\"|}}" "$CONFIG_FILE"
      else
        sed -i "/\[collectors\.{0}\.settings\]/a status_url = \"${{STATUS_URL}}\"" "$CONFIG_FILE"
      fi
    else
      printf '\n[collectors.{0}.settings]\nstatus_url = "%s"\n' "$STATUS_URL" >> "$CONFIG_FILE"
    fi
  else
    printf '\n[collectors.{0}]\nenabled = true\n\n[collectors.{0}.settings]\nstatus_url = "%s"\n' "$STATUS_URL" >> "$CONFIG_FILE"
  fi
  echo "Updated agent config with status_url: $STATUS_URL"
fi
)SH";

constexpr std::string_view kNginxScript = R"SH(
if ! command -v nginx >/dev/null 2>&1; then
  echo "ERROR: Nginx is not installed"
  exit 1
fi

STATUS_URL=""
NGINX_DUMP=$(nginx -T 2>/dev/null || true)
probe_status() {
  CODE="000"
  if command -v curl >/dev/null 2>&1; then
    CODE=$(curl -s -o /dev/null -w "%{http_code}" --connect-timeout 2 "$1" 2>/dev/null) || CODE="000"
  elif command -v wget >/dev/null 2>&1; then
    CODE=$(wget -q -O /dev/null --server-response --timeout=2 "$1" 2>&1 | awk '/HTTP/{print $2}' | tail -1)
  fi
  echo "$CODE"
}
if echo "$NGINX_DUMP" | grep -q "stub_status"; then
  for URL in "http://127.0.0.1/nginx_status" "http://127.0.0.1:8080/nginx_status" "http://127.0.0.1:8081/nginx_status" \
             "http://127.0.0.1:8082/nginx_status" "http://127.0.0.1:8083/nginx_status" "http://127.0.0.1:8084/nginx_status"; do
    if [ "$(probe_status "$URL")" = "200" ]; then
      STATUS_URL="$URL"
      echo "Found existing nginx status at: $STATUS_URL"
      break
    fi
  done
fi

if [ -z "$STATUS_URL" ]; then
  PORT=""
  for P in 8080 8081 8082 8083 8084; do
    if ! ss -tln 2>/dev/null | grep -q ":${P} "; then
      PORT="$P"
      break
    fi
  done
  if [ -z "$PORT" ]; then
    echo "ERROR: No available port found (tried 8080-8084)"
    exit 1
  fi
  echo "Using port $PORT for nginx status"
  NGINX_CONF="/etc/nginx/conf.d/quorindale-status.conf"
  cat > "$NGINX_CONF" <<NGINXEOF
# Quorindale nginx status configuration
# Auto-generated - do not edit manually

server {
    listen 127.0.0.1:$PORT;
    server_name localhost;

    location /nginx_status {
        stub_status;
        allow 127.0.0.1;
        deny all;
    }
}
NGINXEOF
  if ! nginx -t 2>&1; then
    rm -f "$NGINX_CONF"
    echo "ERROR: nginx config test failed"
    exit 1
  fi
  systemctl reload nginx 2>&1 || nginx -s reload 2>&1 || true
  STATUS_URL="http://127.0.0.1:${PORT}/nginx_status"
  echo "Created nginx status at: $STATUS_URL"
fi
)SH";

constexpr std::string_view kPhpfpmScript = R"SH(
PHP_VERSION=""
for V in 8.4 8.3 8.2 8.1 8.0 7.4; do
  if [ -d "/etc/php/$V/fpm/pool.d" ]; then
    PHP_VERSION="$V"
    break
  fi
done
if [ -z "$PHP_VERSION" ]; then
  echo "ERROR: PHP-FPM is not installed (no pool.d found)"
  exit 1
fi
PHP_MAJOR=$(echo "$PHP_VERSION" | cut -d. -f1)
echo "Found PHP-FPM $PHP_VERSION (major: $PHP_MAJOR)"

POOL_DIR="/etc/php/$PHP_VERSION/fpm/pool.d"
if [ -f "$POOL_DIR/www.conf" ]; then
  POOL_CONF="$POOL_DIR/www.conf"
else
  POOL_CONF=$(ls "$POOL_DIR"/*.conf 2>/dev/null | head -1 || true)
fi
if [ -z "$POOL_CONF" ]; then
  echo "ERROR: No PHP-FPM pool config found"
  exit 1
fi
echo "Using pool config: $POOL_CONF"

LISTEN_ADDR=$(grep -E '^\s*listen\s*=' "$POOL_CONF" | grep -v 'listen\.' | head -1 | sed 's/.*=\s*//' | tr -d '[:space:]' || true)
EXISTING_STATUS_PATH=$(grep -E '^\s*pm\.status_path\s*=' "$POOL_CONF" | head -1 | sed 's/.*=\s*//' | tr -d '[:space:]' || true)
EXISTING_STATUS_LISTEN=$(grep -E '^\s*pm\.status_listen\s*=' "$POOL_CONF" | head -1 | sed 's/.*=\s*//' | tr -d '[:space:]' || true)

STATUS_URL=""
if [ -n "$EXISTING_STATUS_PATH" ] && [ -n "$EXISTING_STATUS_LISTEN" ]; then
  case "$EXISTING_STATUS_LISTEN" in
    *:*) STATUS_URL="http://${EXISTING_STATUS_LISTEN}${EXISTING_STATUS_PATH}?json" ;;
    *) STATUS_URL="http://127.0.0.1:${EXISTING_STATUS_LISTEN}${EXISTING_STATUS_PATH}?json" ;;
  esac
  echo "Status already configured at: $STATUS_URL"
elif [ -n "$EXISTING_STATUS_PATH" ]; then
  case "$LISTEN_ADDR" in
    ""|/*) ;;
    *:*)
      STATUS_URL="http://${LISTEN_ADDR}${EXISTING_STATUS_PATH}?json"
      echo "Status already configured (TCP) at: $STATUS_URL"
      ;;
  esac
fi

NGINX_CONF="/etc/nginx/conf.d/quorindale-phpfpm-status.conf"
if [ -z "$STATUS_URL" ]; then
  echo "Configuring PHP-FPM status..."
  cp "$POOL_CONF" "${POOL_CONF}.quorindale.bak"
  sed -i '/^\s*;*\s*pm\.status_path/d' "$POOL_CONF"
  sed -i '/^\s*;*\s*pm\.status_listen/d' "$POOL_CONF"
  if [ "$PHP_MAJOR" -ge 8 ]; then
    STATUS_PORT=9001
    if ss -tln 2>/dev/null | grep -q ":${STATUS_PORT} "; then
      STATUS_PORT=9003
    fi
    printf '\n; Quorindale monitoring - auto-configured\npm.status_path = /fpm-status\npm.status_listen = 127.0.0.1:%s\n' "$STATUS_PORT" >> "$POOL_CONF"
    STATUS_URL="http://127.0.0.1:${STATUS_PORT}/fpm-status?json"
  else
    printf '\n; Quorindale monitoring - auto-configured\npm.status_path = /fpm-status\n' >> "$POOL_CONF"
    if ! command -v nginx >/dev/null 2>&1; then
      cp "${POOL_CONF}.quorindale.bak" "$POOL_CONF"
      echo "ERROR: PHP 7.x requires nginx to proxy FPM status, but nginx is not installed"
      exit 1
    fi
    NGINX_PORT=9002
    if ss -tln 2>/dev/null | grep -q ":${NGINX_PORT} "; then
      NGINX_PORT=9004
    fi
    case "$LISTEN_ADDR" in
      /*) FCGI_PASS="unix:${LISTEN_ADDR}" ;;
      "") FCGI_PASS="unix:/run/php/php${PHP_VERSION}-fpm.sock" ;;
      *) FCGI_PASS="$LISTEN_ADDR" ;;
    esac
    printf '# Quorindale PHP-FPM status proxy\n# Auto-generated for PHP %s\n\nserver {\n    listen 127.0.0.1:%s;\n    server_name localhost;\n\n    location /fpm-status {\n        include fastcgi_params;\n        fastcgi_param SCRIPT_NAME /fpm-status;\n        fastcgi_param SCRIPT_FILENAME /fpm-status;\n        fastcgi_pass %s;\n    }\n}\n' "$PHP_VERSION" "$NGINX_PORT" "$FCGI_PASS" > "$NGINX_CONF"
    if ! nginx -t 2>&1; then
      cp "${POOL_CONF}.quorindale.bak" "$POOL_CONF"
      rm -f "$NGINX_CONF"
      echo "ERROR: Nginx config test failed"
      exit 1
    fi
    STATUS_URL="http://127.0.0.1:${NGINX_PORT}/fpm-status?json"
  fi
  if command -v "php-fpm${PHP_VERSION}" >/dev/null 2>&1; then
    FPM_BIN="php-fpm${PHP_VERSION}"
  else
    FPM_BIN="php-fpm"
  fi
  if ! "$FPM_BIN" -t 2>&1; then
    cp "${POOL_CONF}.quorindale.bak" "$POOL_CONF"
    rm -f "$NGINX_CONF" 2>/dev/null
    echo "ERROR: PHP-FPM config test failed"
    exit 1
  fi
  systemctl reload "php${PHP_VERSION}-fpm" 2>&1 || systemctl reload "php-fpm" 2>&1 || true
  if [ "$PHP_MAJOR" -lt 8 ]; then
    systemctl reload nginx 2>&1 || nginx -s reload 2>&1 || true
  fi
  echo "PHP-FPM status enabled at: $STATUS_URL"
fi
)SH";

std::string status_script(std::string_view body, std::string_view collector, std::string_view name) {
  std::string s = "set -e\n\n";
  s += body;
  s += fmt::format(fmt::runtime(kAgentStatusUrlBlock), collector);
  s += "\nsystemctl restart quorindale-agent 2>&1 || true\n";
  s += fmt::format("echo \"SUCCESS: {} configured at $STATUS_URL\"\n", name);
  return s;
}

// The agent's settings section of a collector, rewritten with awk from values in the environment
// (QD_HOST, QD_PORT, QD_USER, QD_PASS): no value is ever part of a sed or awk program, and host,
// user and password are written as TOML basic strings: backslash and double quote escaped, and
// every control character TOML forbids in a basic string (U+0000 to U+001F but tab, and U+007F)
// written as \uXXXX, so that no value can end its line or make the file unreadable.
constexpr std::string_view kMysqlAgentConfig = R"SH(
CONFIG_FILE="/etc/quorindale-agent/config.toml"
if [ ! -f "$CONFIG_FILE" ]; then
  echo "WARNING: Agent config not found at $CONFIG_FILE"
else
  NEW_CONFIG=$(mktemp)
  QD_HOST="$MYSQL_HOST" QD_PORT="$MYSQL_PORT" QD_USER="$FINAL_USER" QD_PASS="$FINAL_PASS" awk '
BEGIN { for (n = 1; n < 32; n++) if (n != 9) control[sprintf("%c", n)] = n; control[sprintf("%c", 127)] = 127 }
function toml(s,   r, i, c) {
  r = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\\" || c == "\"") r = r "\\" c
    else if (c in control) r = r sprintf("\\u%04X", control[c])
    else r = r c
  }
  return "\"" r "\""
}
function entry(k) {
  if (k == "host") return "host = " toml(ENVIRON["QD_HOST"])
  if (k == "port") return "port = " ENVIRON["QD_PORT"]
  if (k == "user") return "user = " toml(ENVIRON["QD_USER"])
  return "password = " toml(ENVIRON["QD_PASS"])
}
function key_of(s) {
  if (s ~ /^host = /) return "host"
  if (s ~ /^port = /) return "port"
  if (s ~ /^user = /) return "user"
  if (s ~ /^password = /) return "password"
  return ""
}
function settings() {
  print "[collectors.mysql.settings]"
  print entry("host"); print entry("port"); print entry("user"); print entry("password")
}
FNR == 1 { pass++; coll = 0; sett = 0 }
{
  if ($0 ~ /\[collectors\.mysql\]/) { coll = 1; if (pass == 1) has_coll = 1 }
  else if ($0 ~ /^\[/) coll = 0
  header = ($0 ~ /\[collectors\.mysql\.settings\]/)
  if (header) { sett = 1; if (pass == 1) has_sett = 1 }
  else if ($0 ~ /^\[/) sett = 0
  if (pass == 1) {
    if (sett && !header) { k = key_of($0); if (k != "") found[k] = 1 }
    next
  }
  if (coll && $0 ~ /^enabled = /) { print "enabled = true"; next }
  if (header) {
    print
    if (!found["password"]) print entry("password")
    if (!found["user"]) print entry("user")
    if (!found["port"]) print entry("port")
    if (!found["host"]) print entry("host")
    next
  }
  if (sett) { k = key_of($0); if (k != "") { print entry(k); next } }
  print
}
END {
  if (!has_coll) { print ""; print "[collectors.mysql]"; print "enabled = true"; print ""; settings() }
  else if (!has_sett) { print ""; settings() }
}' "$CONFIG_FILE" "$CONFIG_FILE" > "$NEW_CONFIG"
  cat "$NEW_CONFIG" > "$CONFIG_FILE"
  rm -f "$NEW_CONFIG"
  echo "Updated agent config with MySQL settings"
fi
systemctl restart quorindale-agent 2>&1 || true
echo "SUCCESS: MySQL configured for user $FINAL_USER at $MYSQL_HOST:$MYSQL_PORT"
)SH";

// Reads the monitoring account from the agent's configuration into AGENT_USER and AGENT_PASS,
// then chooses MYSQL_USER and MYSQL_PASS (the agent's account first, else root with
// ROOT_PASSWORD) and tests the connection.
constexpr std::string_view kMysqlCredentials = R"SH(
AGENT_USER=""
AGENT_PASS=""
CONFIG_FILE="/etc/quorindale-agent/config.toml"
CRED_SOURCE="root_password"
if [ -f "$CONFIG_FILE" ]; then
  IN_SETTINGS=0
  while IFS= read -r line || [ -n "$line" ]; do
    line="${line#"${line%%[![:space:]]*}"}"
    line="${line%"${line##*[![:space:]]}"}"
    if [ "$IN_SETTINGS" = 0 ]; then
      if [ "$line" = "[collectors.mysql.settings]" ]; then IN_SETTINGS=1; fi
      continue
    fi
    case "$line" in
      "["*) break ;;
      "user ="*|"user="*) AGENT_USER=$(printf '%s' "$line" | sed -E 's/^user[[:space:]]*=[[:space:]]*//' | tr -d "\"'") ;;
      "password ="*|"password="*) AGENT_PASS=$(printf '%s' "$line" | sed -E 's/^password[[:space:]]*=[[:space:]]*//' | tr -d "\"'") ;;
    esac
  done < "$CONFIG_FILE"
fi

if [ -n "$AGENT_USER" ] && [ -n "$AGENT_PASS" ]; then
  MYSQL_USER="$AGENT_USER"
  MYSQL_PASS="$AGENT_PASS"
  CRED_SOURCE="agent_config"
elif [ -n "$ROOT_PASSWORD" ]; then
  MYSQL_USER="root"
  MYSQL_PASS="$ROOT_PASSWORD"
else
  echo "CREDENTIALS_NOT_FOUND"
  exit 1
fi

# The password travels in the environment of the client only, never on its command line.
mysql_query() {
  MYSQL_PWD="$MYSQL_PASS" mysql -h "$MYSQL_HOST" -P "$MYSQL_PORT" -u "$MYSQL_USER" -N -B -e "$1"
}
if ! mysql_query "SELECT 1;" >/dev/null 2>&1; then
  echo "CONNECTION_FAILED"
  exit 1
fi

echo "---SECTION:CREDENTIALS_SOURCE---"
echo "$CRED_SOURCE"
)SH";

constexpr std::string_view kDiagnosisQueries = R"SH(
echo "---SECTION:PROCESSLIST---"
mysql_query "SELECT Id, User, Host, IFNULL(db,'NULL'), Command, Time, IFNULL(State,'NULL'), IFNULL(LEFT(Info,500),'NULL') FROM information_schema.PROCESSLIST ORDER BY Time DESC;" 2>/dev/null || true

echo "---SECTION:VARIABLES---"
mysql_query "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('max_connections','innodb_buffer_pool_size','slow_query_log','long_query_time','innodb_log_file_size','tmp_table_size','max_heap_table_size','thread_cache_size','table_open_cache','sort_buffer_size','join_buffer_size','key_buffer_size','wait_timeout','interactive_timeout');" 2>/dev/null || true

echo "---SECTION:STATUS---"
mysql_query "SHOW GLOBAL STATUS WHERE Variable_name IN ('Queries','Slow_queries','Threads_connected','Threads_running','Created_tmp_tables','Created_tmp_disk_tables','Select_full_join','Sort_merge_passes','Table_locks_waited','Open_tables','Opened_tables','Uptime','Aborted_connects','Connections');" 2>/dev/null || true

echo "---SECTION:TOP_TABLES---"
mysql_query "SELECT table_schema, table_name, IFNULL(engine,'NULL'), IFNULL(table_rows,0), ROUND(IFNULL(data_length,0)/1048576,2), ROUND(IFNULL(index_length,0)/1048576,2) FROM information_schema.TABLES WHERE table_schema NOT IN ('information_schema','mysql','performance_schema','sys') ORDER BY IFNULL(data_length,0) + IFNULL(index_length,0) DESC LIMIT 20;" 2>/dev/null || true

echo "---SECTION:SWAPPINESS---"
cat /proc/sys/vm/swappiness 2>/dev/null || echo "unknown"
)SH";

// The work files are made by mktemp (mode 0600, never an existing file or link) and handed to the
// MySQL server's user; the EXIT trap puts the slow-log settings back and removes the files on every
// way out, also when a signal or a cut SSH channel ends the script.
constexpr std::string_view kSlowQueryBody = R"SH(
TEMP_LOG=""
PARSED_FILE=""
SEEN_FILE=""
FULL_FILE=""
CAPTURE_OK=0
RESTORE_NEEDED=0
ORIG_SLOW=""
ORIG_FILE=""
ORIG_THRESH=""
ORIG_FILE_SQL=""

priv_query() {
  MYSQL_PWD="$PRIV_PASS" mysql -h "$MYSQL_HOST" -P "$MYSQL_PORT" -u "$PRIV_USER" -N -B -e "$1"
}
restore_settings() {
  if [ "$RESTORE_NEEDED" = 1 ]; then
    RESTORE_NEEDED=0
    priv_query "SET GLOBAL slow_query_log=0; SET GLOBAL slow_query_log_file='${ORIG_FILE_SQL}'; SET GLOBAL long_query_time=${ORIG_THRESH}; SET GLOBAL slow_query_log=${ORIG_SLOW};" >/dev/null 2>&1 || true
  fi
}
cleanup() {
  restore_settings
  rm -f "$TEMP_LOG" "$PARSED_FILE" "$SEEN_FILE" "$FULL_FILE" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

TEMP_LOG=$(mktemp --suffix=.log /tmp/qd_slow_XXXXXXXXXX)
PARSED_FILE=$(mktemp --suffix=.tsv /tmp/qd_parsed_XXXXXXXXXX)
SEEN_FILE=$(mktemp /tmp/qd_seen_XXXXXXXXXX)
FULL_FILE=$(mktemp /tmp/qd_full_XXXXXXXXXX)
)SH";

constexpr std::string_view kSlowQueryCapture = R"SH(
PRIV_USER="$MYSQL_USER"
PRIV_PASS="$MYSQL_PASS"
if [ -n "$ROOT_PASSWORD" ]; then
  PRIV_USER="root"
  PRIV_PASS="$ROOT_PASSWORD"
fi

echo "---SECTION:PERF_DIGEST---"
mysql_query "SELECT LEFT(DIGEST_TEXT,500), COUNT_STAR, ROUND(SUM_TIMER_WAIT/1000000000000,4), ROUND(MAX_TIMER_WAIT/1000000000000,4), ROUND(AVG_TIMER_WAIT/1000000000000,4), SUM_ROWS_EXAMINED, SUM_ROWS_SENT, SUM_SELECT_FULL_JOIN, SUM_NO_INDEX_USED, SUM_CREATED_TMP_DISK_TABLES, SUM_SORT_MERGE_PASSES FROM performance_schema.events_statements_summary_by_digest WHERE SCHEMA_NAME NOT IN ('information_schema','performance_schema','mysql','sys') AND DIGEST_TEXT IS NOT NULL AND DIGEST_TEXT NOT LIKE 'SHOW%' AND DIGEST_TEXT NOT LIKE 'SET%' AND DIGEST_TEXT NOT LIKE 'COMMIT%' AND DIGEST_TEXT NOT LIKE 'BEGIN%' AND DIGEST_TEXT NOT LIKE 'ROLLBACK%' ORDER BY SUM_TIMER_WAIT DESC LIMIT 20;" 2>/dev/null || echo "PERF_SCHEMA_UNAVAILABLE"

ORIG_SLOW=$(priv_query "SELECT @@global.slow_query_log" 2>/dev/null || true)
ORIG_FILE=$(priv_query "SELECT @@global.slow_query_log_file" 2>/dev/null || true)
ORIG_THRESH=$(priv_query "SELECT @@global.long_query_time" 2>/dev/null || true)
ORIG_FILE_SQL=$(printf '%s' "$ORIG_FILE" | sed "s/'/''/g")

if [ -n "$ORIG_SLOW" ]; then
  MYSQLD_USER=$(ps -o user= -C mysqld,mariadbd 2>/dev/null | head -1 || true)
  chown "${MYSQLD_USER:-mysql}" "$TEMP_LOG" 2>/dev/null || true
  # Set before the call: a call that fails half-way has still changed settings to put back.
  RESTORE_NEEDED=1
  if priv_query "SET GLOBAL slow_query_log=0; SET GLOBAL slow_query_log_file='$TEMP_LOG'; SET GLOBAL long_query_time=$LONG_QUERY_TIME; SET GLOBAL slow_query_log=1;" >/dev/null 2>&1; then
    CAPTURE_OK=1
    sleep "$DURATION"
  fi
  restore_settings
fi

echo "---SECTION:SLOW_CAPTURE---"
if [ "$CAPTURE_OK" = 1 ] && [ -s "$TEMP_LOG" ]; then
  awk '
function flush() {
  if (stmt != "" && qt != "") {
    gsub(/\t/, " ", stmt)
    printf "%s\t%s\t%s\t%s\t%s\n", qt, lt, rs, re, stmt
  }
}
/^# Query_time:/ {
  flush()
  qt = ""; lt = ""; rs = ""; re = ""; stmt = ""
  n = split($0, f, /[ \t]+/)
  for (i = 1; i < n; i++) {
    if (f[i] == "Query_time:") qt = f[i + 1]
    else if (f[i] == "Lock_time:") lt = f[i + 1]
    else if (f[i] == "Rows_sent:") rs = f[i + 1]
    else if (f[i] == "Rows_examined:") re = f[i + 1]
  }
  next
}
/^SET timestamp=/ || /^use / || /^# / || /^Tcp port:/ || /^Time / || (/^\// && /Version/) { next }
NF > 0 && qt != "" { stmt = (stmt == "" ? $0 : stmt " " $0) }
END { flush() }' "$TEMP_LOG" | sort -t$'\t' -k1 -rn > "$FULL_FILE"
  head -20 "$FULL_FILE" | tee "$PARSED_FILE"
  rm -f "$FULL_FILE"
  echo "CAPTURE_OK"
elif [ "$CAPTURE_OK" = 0 ]; then
  echo "CAPTURE_FAILED_NO_PRIVILEGE"
else
  echo "NO_QUERIES_CAPTURED"
fi

echo "---SECTION:EXPLAINS---"
if [ -s "$PARSED_FILE" ]; then
  head -10 "$PARSED_FILE" | while IFS=$'\t' read -r QT LT RS RE STMT; do
    SHORT=$(printf '%s' "$STMT" | cut -c1-80)
    if grep -qF -- "$SHORT" "$SEEN_FILE" 2>/dev/null; then
      continue
    fi
    printf '%s\n' "$SHORT" >> "$SEEN_FILE"
    echo "---EXPLAIN_START---"
    printf 'SQL:%s\n' "$STMT"
    printf 'STATS:%s\t%s\t%s\t%s\n' "$QT" "$LT" "$RS" "$RE"
    if printf '%s' "$STMT" | grep -qi '^SELECT'; then
      # One statement, as captured: the final semicolon goes, and a text that still holds one (a
      # second statement) or a backslash (a client command) is not sent.
      ONE="${STMT%"${STMT##*[!;[:space:]]}"}"
      case "$ONE" in
        *\;*|*\\*) echo "EXPLAIN_FAILED" ;;
        *) MYSQL_PWD="$MYSQL_PASS" mysql -h "$MYSQL_HOST" -P "$MYSQL_PORT" -u "$MYSQL_USER" -B -e "EXPLAIN $ONE" 2>/dev/null || echo "EXPLAIN_FAILED" ;;
      esac
    else
      echo "NOT_SELECT"
    fi
    echo "---EXPLAIN_END---"
  done
fi
)SH";

std::string mysql_parameters(std::string_view root_password, std::string_view host, std::uint16_t port) {
  return fmt::format("#!/bin/bash\nset -euo pipefail\n\nROOT_PASSWORD={}\nMYSQL_HOST={}\nMYSQL_PORT={}\n",
                     shell::quote(root_password), shell::quote(host), shell::quote(std::to_string(port)));
}

}  // namespace

std::string_view nginx_status_script() {
  static const std::string script = status_script(kNginxScript, "nginx", "Nginx");
  return script;
}

std::string_view phpfpm_status_script() {
  static const std::string script = status_script(kPhpfpmScript, "phpfpm", "PHP-FPM");
  return script;
}

std::string mysql_configure_script(std::string_view mode, std::string_view password, std::string_view host,
                                   std::uint16_t port, std::string_view user) {
  // Host and user passed their checks (letters, digits and . _ - : [ ]): safe inside SQL quotes.
  std::string s = "set -e\n\n";
  s += fmt::format("GIVEN_PASS={}\nMYSQL_HOST={}\nMYSQL_PORT={}\nMYSQL_ACCOUNT={}\n", shell::quote(password),
                   shell::quote(host), shell::quote(std::to_string(port)), shell::quote(user));
  s += R"SH(
if ! command -v mysql >/dev/null 2>&1; then
  echo "ERROR: MySQL/MariaDB client is not installed"
  exit 1
fi
as_root() {
  MYSQL_PWD="$GIVEN_PASS" mysql -h "$MYSQL_HOST" -P "$MYSQL_PORT" -u root -N -B "$@"
}
)SH";
  if (mode == "create") {
    s += R"SH(
USER_COUNT=$(as_root -e "SELECT COUNT(*) FROM mysql.user WHERE User = '$MYSQL_ACCOUNT' AND Host = 'localhost';" 2>/dev/null || true)
if echo "$USER_COUNT" | grep -q "1"; then
  echo "ERROR: User '$MYSQL_ACCOUNT' already exists. Use existing_password to reuse it, or drop the user first."
  exit 1
fi
MONITOR_PASS=$(< /dev/urandom tr -dc 'a-zA-Z0-9' | head -c 32)
# The new password goes to the client on its standard input, not on its command line.
printf '%s\n' "CREATE USER '$MYSQL_ACCOUNT'@'localhost' IDENTIFIED BY '$MONITOR_PASS';" | as_root
as_root -e "GRANT PROCESS, REPLICATION CLIENT, SELECT ON *.* TO '$MYSQL_ACCOUNT'@'localhost';"
as_root -e "FLUSH PRIVILEGES;"
echo "Created MySQL user: $MYSQL_ACCOUNT"
if ! MYSQL_PWD="$MONITOR_PASS" mysql -h "$MYSQL_HOST" -P "$MYSQL_PORT" -u "$MYSQL_ACCOUNT" -N -B -e "SELECT 1;" >/dev/null 2>&1; then
  as_root -e "DROP USER IF EXISTS '$MYSQL_ACCOUNT'@'localhost';" 2>/dev/null || true
  echo "ERROR: Created user but connection test failed. User has been removed."
  exit 1
fi
echo "Verified connection for user: $MYSQL_ACCOUNT"
FINAL_USER="$MYSQL_ACCOUNT"
FINAL_PASS="$MONITOR_PASS"
)SH";
  } else {
    s += R"SH(
if ! MYSQL_PWD="$GIVEN_PASS" mysql -h "$MYSQL_HOST" -P "$MYSQL_PORT" -u "$MYSQL_ACCOUNT" -N -B -e "SELECT 1;" >/dev/null 2>&1; then
  echo "ERROR: Failed to connect with provided credentials for user '$MYSQL_ACCOUNT'"
  exit 1
fi
echo "Verified connection for existing user: $MYSQL_ACCOUNT"
FINAL_USER="$MYSQL_ACCOUNT"
FINAL_PASS="$GIVEN_PASS"
)SH";
  }
  s += kMysqlAgentConfig;
  return s;
}

std::string mysql_diagnosis_script(std::string_view root_password, std::string_view host, std::uint16_t port) {
  std::string s = mysql_parameters(root_password, host, port);
  s += kMysqlCredentials;
  s += kDiagnosisQueries;
  return s;
}

std::string slow_query_script(std::string_view root_password, std::string_view host, std::uint16_t port,
                              std::uint32_t duration, double long_query_time) {
  std::string s = mysql_parameters(root_password, host, port);
  s += fmt::format("DURATION={}\nLONG_QUERY_TIME={}\n", duration, plain_decimal(long_query_time));
  s += kSlowQueryBody;
  s += kMysqlCredentials;
  s += kSlowQueryCapture;
  return s;
}

std::string proxmox_command(std::string_view action, std::int64_t vmid) { return fmt::format("qm {} {}", action, vmid); }

std::string plain_decimal(double v) {
  if (!std::isfinite(v)) return "0";
  // The shortest digits that read back as `v` come from the scientific form ("1.5e+300"); they are
  // then written out around the decimal point, so a large or tiny value is written in full.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc{}) return "0";
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = text.find('e');
  std::string out = v < 0 || text.front() == '-' ? "-" : "";
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (static_cast<std::size_t>(point) >= digits.size()) return out + digits + std::string(point - digits.size(), '0');
  return out + digits.substr(0, point) + "." + digits.substr(point);
}

}  // namespace quorindale::actions
