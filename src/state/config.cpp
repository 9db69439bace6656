#include "state/config.hpp"
#include "core/text.hpp"

#include "core/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <limits>
#include <span>
#include <sstream>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/log.hpp"

namespace quorindale::config {

// Member order is the TOML reading order and the order in which missing keys are reported.
BOOST_DESCRIBE_STRUCT(ServerConfig, (), (host, port, admin_api_key, cors_origins, trusted_proxies, registrations_per_address))
BOOST_DESCRIBE_STRUCT(RetentionConfig, (), (metrics_days, cleanup_interval_hours))
BOOST_DESCRIBE_STRUCT(DatabaseConfig, (), (url, max_connections, retention))
BOOST_DESCRIBE_STRUCT(LoggingConfig, (), (level, file, retention_days))
BOOST_DESCRIBE_STRUCT(AuthConfig, (),
                      (admin_username, admin_password_hash, jwt_secret, jwt_expiration_hours,
                       webauthn_rp_id, webauthn_rp_origin))
BOOST_DESCRIBE_STRUCT(SmtpConfig, (), (host, port, username, password, from_address, tls))
BOOST_DESCRIBE_STRUCT(PushoverConfig, (), (api_token))
BOOST_DESCRIBE_STRUCT(BrowserPushConfig, (), (vapid_private_key, vapid_public_key, subject))
BOOST_DESCRIBE_STRUCT(ApnsConfig, (), (key_path, key_id, team_id, bundle_id, environment))
BOOST_DESCRIBE_STRUCT(NotificationsConfig, (), (email, pushover, browser_push, apns))
BOOST_DESCRIBE_STRUCT(AlertingConfig, (),
                      (check_interval_seconds, enabled, notifications, anomaly_default_sigma,
                       anomaly_min_samples))
BOOST_DESCRIBE_STRUCT(InsightsConfig, (), (enabled, interval_seconds))
BOOST_DESCRIBE_STRUCT(SslConfig, (), (enabled, interval_seconds, connection_timeout_seconds))
BOOST_DESCRIBE_STRUCT(CrowdSecConfig, (), (sync_enabled, sync_interval_seconds))
BOOST_DESCRIBE_STRUCT(SshConfig, (),
                      (private_key_path, default_username, timeout_seconds, apt_timeout_seconds,
                       firewall_whitelist_ips))
BOOST_DESCRIBE_STRUCT(RemoteActionsConfig, (),
                      (enabled, default_expiration_minutes, max_pending_per_server))
BOOST_DESCRIBE_STRUCT(CloudflareConfig, (), (api_token))
BOOST_DESCRIBE_STRUCT(AiConfig, (), (api_key, model))
BOOST_DESCRIBE_STRUCT(DesktopConfig, (), (updates_dir))
BOOST_DESCRIBE_STRUCT(Config, (),
                      (server, database, alerting, auth, logging, remote_actions, ssh, insights, ssl,
                       crowdsec, cloudflare, ai, desktop))

namespace {

// Per-record facts the description does not carry: the name that wrong-type errors give, and the
// keys without which a present table is refused (in declaration order).
template <class T>
struct RecordInfo;

#define QUORINDALE_CONFIG_RECORD(T, ...)                                   \
  template <>                                                              \
  struct RecordInfo<T> {                                                   \
    static constexpr std::string_view name = #T;                           \
    static constexpr std::array<std::string_view,                          \
                                std::initializer_list<std::string_view>{__VA_ARGS__}.size()> \
        required{__VA_ARGS__};                                             \
  };

QUORINDALE_CONFIG_RECORD(ServerConfig)
QUORINDALE_CONFIG_RECORD(RetentionConfig)
QUORINDALE_CONFIG_RECORD(DatabaseConfig, "url")
QUORINDALE_CONFIG_RECORD(LoggingConfig)
QUORINDALE_CONFIG_RECORD(AuthConfig, "admin_username", "admin_password_hash", "jwt_secret")
QUORINDALE_CONFIG_RECORD(SmtpConfig, "host", "from_address")
QUORINDALE_CONFIG_RECORD(PushoverConfig, "api_token")
QUORINDALE_CONFIG_RECORD(BrowserPushConfig, "vapid_private_key", "vapid_public_key", "subject")
QUORINDALE_CONFIG_RECORD(ApnsConfig, "key_path", "key_id", "team_id")
QUORINDALE_CONFIG_RECORD(NotificationsConfig)
QUORINDALE_CONFIG_RECORD(AlertingConfig)
QUORINDALE_CONFIG_RECORD(InsightsConfig)
QUORINDALE_CONFIG_RECORD(SslConfig)
QUORINDALE_CONFIG_RECORD(CrowdSecConfig)
QUORINDALE_CONFIG_RECORD(SshConfig)
QUORINDALE_CONFIG_RECORD(RemoteActionsConfig)
QUORINDALE_CONFIG_RECORD(CloudflareConfig, "api_token")
QUORINDALE_CONFIG_RECORD(AiConfig, "api_key")
QUORINDALE_CONFIG_RECORD(DesktopConfig, "updates_dir")
QUORINDALE_CONFIG_RECORD(Config, "server", "database")
#undef QUORINDALE_CONFIG_RECORD

// The record a present table starts from before its keys are read. Only [alerting] differs from the
// section default: written without `enabled`, it leaves the alerting engine off.
template <class T>
T present_table_start() {
  return T{};
}
template <>
AlertingConfig present_table_start<AlertingConfig>() {
  AlertingConfig a;
  a.enabled = false;
  return a;
}

// Periods and time limits that must never reach a timer as zero: a configured 0 is refused here, so
// no user of these fields has to guard against it.
constexpr std::string_view kAtLeastOne[] = {
    "database.retention.cleanup_interval_hours", "alerting.check_interval_seconds",
    "insights.interval_seconds", "ssl.interval_seconds", "ssh.timeout_seconds",
    "ssh.apt_timeout_seconds", "server.registrations_per_address"};

// Keys that hold a duration, with their unit. A value past kMaxDuration is read as kMaxDuration
// (a negative one, where the type allows it, as its negative).
struct DurationKey {
  std::string_view path;
  std::chrono::seconds unit;
};
constexpr DurationKey kDurationKeys[] = {
    {"database.retention.metrics_days", std::chrono::days(1)},
    {"database.retention.cleanup_interval_hours", std::chrono::hours(1)},
    {"logging.retention_days", std::chrono::days(1)},
    {"auth.jwt_expiration_hours", std::chrono::hours(1)},
    {"alerting.check_interval_seconds", std::chrono::seconds(1)},
    {"insights.interval_seconds", std::chrono::seconds(1)},
    {"ssl.interval_seconds", std::chrono::seconds(1)},
    {"ssl.connection_timeout_seconds", std::chrono::seconds(1)},
    {"crowdsec.sync_interval_seconds", std::chrono::seconds(1)},
    {"ssh.timeout_seconds", std::chrono::seconds(1)},
    {"ssh.apt_timeout_seconds", std::chrono::seconds(1)},
    {"remote_actions.default_expiration_minutes", std::chrono::minutes(1)},
};

std::int64_t clamp_duration(std::string_view path, std::int64_t x) {
  for (const auto& d : kDurationKeys) {
    if (d.path != path) continue;
    const auto most = static_cast<std::int64_t>(max_duration_count(d.unit));
    return std::clamp(x, -most, most);
  }
  return x;
}

// One failure while reading the document, tied to the value (or table) it concerns.
struct Fault {
  std::string message;
  toml::source_region where;
  std::string path;  // dotted key path; empty at the root
};
using Outcome = std::optional<Fault>;  // empty: the value was read

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// What was found, for "invalid type: {found}, expected {wanted}".
std::string found_kind(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + debug_quote(*n.value<std::string_view>());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *n.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(*n.value<double>()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *n.value<bool>() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream os;
      n.visit([&](const auto& v) { os << v; });
      return fmt::format("date-time `{}`", os.str());
    }
    default:
      return "value";
  }
}

Fault wrong_type(const toml::node& n, const std::string& path, std::string_view wanted) {
  return Fault{fmt::format("invalid type: {}, expected {}", found_kind(n), wanted), n.source(), path};
}

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else static_assert(sizeof(T) == 0, "unsupported integer width");
}

template <class T>
constexpr bool kDescribed = boost::describe::has_describe_members<T>::value;

template <class T>
Outcome read_value(const toml::node& n, const std::string& path, T& out);

Outcome read_value(const toml::node& n, const std::string& path, bool& out) {
  auto v = n.value_exact<bool>();
  if (!v) return wrong_type(n, path, "a boolean");
  out = *v;
  return {};
}

Outcome read_value(const toml::node& n, const std::string& path, std::string& out) {
  auto v = n.value_exact<std::string>();
  if (!v) return wrong_type(n, path, "a string");
  out = std::move(*v);
  return {};
}

Outcome read_value(const toml::node& n, const std::string& path, float& out) {
  if (auto v = n.as_floating_point()) {
    out = static_cast<float>(v->get());
  } else if (auto i = n.as_integer()) {
    out = static_cast<float>(i->get());
  } else {
    return wrong_type(n, path, "f32");
  }
  return {};
}

template <std::integral I>
  requires(!std::same_as<I, bool>)
Outcome read_value(const toml::node& n, const std::string& path, I& out) {
  auto v = n.as_integer();
  if (!v) return wrong_type(n, path, int_name<I>());
  const std::int64_t x = v->get();
  if (!std::in_range<I>(x)) {
    return Fault{fmt::format("invalid value: integer `{}`, expected {}", x, int_name<I>()),
                 n.source(), path};
  }
  if (x == 0 && std::ranges::find(kAtLeastOne, std::string_view(path)) != std::end(kAtLeastOne)) {
    return Fault{fmt::format("invalid value: integer `0`, expected {} of at least 1", int_name<I>()),
                 n.source(), path};
  }
  out = static_cast<I>(clamp_duration(path, x));
  return {};
}

Outcome read_value(const toml::node& n, const std::string& path, std::vector<std::string>& out) {
  auto arr = n.as_array();
  if (!arr) return wrong_type(n, path, "a sequence");
  out.clear();
  for (std::size_t i = 0; i < arr->size(); ++i) {
    std::string item;
    if (auto f = read_value((*arr)[i], fmt::format("{}[{}]", path, i), item)) return f;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
Outcome read_value(const toml::node& n, const std::string& path, std::optional<T>& out) {
  T value{};
  if (auto f = read_value(n, path, value)) return f;
  out = std::move(value);
  return {};
}

// A table into a described record: keys matched exactly, unknown keys skipped, read in the order
// they stand in the file (so the first fault in the file is the one reported), then required keys
// checked in declaration order.
template <class T>
  requires kDescribed<T>
Outcome read_record(const toml::node& n, const std::string& path, T& out) {
  auto table = n.as_table();
  if (!table) return wrong_type(n, path, fmt::format("struct {}", RecordInfo<T>::name));
  out = present_table_start<T>();

  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  for (const auto& [key, value] : *table) entries.emplace_back(key.str(), &value);
  std::ranges::sort(entries, [](const auto& a, const auto& b) {
    const auto &pa = a.second->source().begin, &pb = b.second->source().begin;
    return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
  });

  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  for (const auto& entry : entries) {
    // Named copies rather than a structured binding, which clang 14 (the fuzz build) cannot capture.
    const std::string_view key = entry.first;
    const toml::node* const value = entry.second;
    Outcome fault;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      if (fault || key != member.name) return;
      const std::string child = path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
      fault = read_value(*value, child, out.*member.pointer);
    });
    if (fault) return fault;
  }
  for (std::string_view key : RecordInfo<T>::required) {
    if (!table->contains(key)) {
      return Fault{fmt::format("missing field `{}`", key), table->source(), path};
    }
  }
  return {};
}

template <class T>
Outcome read_value(const toml::node& n, const std::string& path, T& out) {
  static_assert(kDescribed<T>, "no reader for this configuration member type");
  return read_record(n, path, out);
}

// The reader's message in the usual shape: position, the offending line with a marker under the
// offending span, then what is wrong (and, where it helps, the key path).
std::string render(std::string_view source, const toml::source_region& where, std::string_view what,
                   std::string_view path) {
  std::string out;
  const auto line_no = where.begin.line;
  if (line_no == 0) {
    out = fmt::format("TOML parse error\n{}", what);
  } else {
    std::string_view line;
    std::string_view rest = source;
    for (std::uint32_t i = 1; i <= line_no; ++i) {
      auto nl = rest.find('\n');
      line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t col = where.begin.column == 0 ? 1 : where.begin.column;
    std::size_t width = 1;
    if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
      width = where.end.column - where.begin.column;
    }
    const std::string gutter(std::to_string(line_no).size(), ' ');
    out = fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", line_no,
                      col, gutter, line_no, line, gutter, std::string(col - 1, ' '),
                      std::string(width, '^'), what);
  }
  if (!path.empty()) out += fmt::format(" for key `{}`", path);
  out += '\n';
  return out;
}

}  // namespace

namespace {

// The whole file, or the description of the I/O failure.
tl::expected<std::string, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(text::os_error_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return tl::unexpected(text::os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

ConfigError parse_error(std::string text) { return ConfigError{ConfigError::Kind::ParseError, std::move(text)}; }

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string message(const ConfigError& e) {
  if (e.kind == ConfigError::Kind::ReadError) return fmt::format("Failed to read config: {}", e.text);
  return fmt::format("Failed to parse config: {}", e.text);
}

std::string debug_string(const ConfigError& e) {
  return fmt::format("{}({})", e.kind == ConfigError::Kind::ReadError ? "ReadError" : "ParseError",
                     debug_quote(e.text));
}

std::string message(const LoadError& e) {
  if (const auto* ce = std::get_if<ConfigError>(&e)) return message(*ce);
  return std::string(kConfigNotFoundMessage);
}

std::string debug_string(const LoadError& e) {
  if (const auto* ce = std::get_if<ConfigError>(&e)) return debug_string(*ce);
  return debug_quote(kConfigNotFoundMessage);
}

// The TOML reader and the table it builds recurse once per level of the document (a table, an
// array, an inline table; the table that holds the document is no level), so a file of many
// thousand brackets or dots would overflow the stack: the levels are measured first, without
// recursion, skipping strings and comments. A configuration nests two or three levels; the bound
// leaves plenty of room.
//
// Invariant: a text that passes is one whose document, when the reader takes it, nests no deeper
// than kMaxTomlNesting. A level is counted where the document gets it: each part of a header but the
// last one ends in a table, as does each part of a key but the last, and an array of tables is one
// level more than its tables. Only which earlier header named an array of tables is not followed:
// each part of a header counts as one when [[...]] headers came before, so such files may be
// refused a little early, never passed too deep.
constexpr std::size_t kMaxTomlNesting = 64;

// Where the nesting first passes kMaxTomlNesting (line and column, from 1), if it does.
std::optional<toml::source_position> too_deep(std::string_view text) {
  struct Open {
    char kind;          // '[' array, '{' inline table
    std::size_t depth;  // its level in the document
  };
  std::vector<Open> open;
  std::size_t table_depth = 0;  // the level of the table the last header opened (0: the document)
  std::size_t array_headers = 0;  // [[...]] headers so far
  bool in_header = false;
  bool array_header = false;
  bool key_position = true;  // reading a key (where dots nest tables), not a value
  bool line_start = true;    // nothing but blanks so far on this line
  std::size_t dots = 0;      // dots of the key being read
  std::size_t key_dots = 0;  // dots of the key whose value is being read
  toml::source_position at{1, 1};
  std::size_t i = 0;
  auto advance = [&](std::size_t n) {
    for (std::size_t k = 0; k < n && i < text.size(); ++k, ++i) {
      if (text[i] == '\n') {
        ++at.line;
        at.column = 1;
      } else {
        ++at.column;
      }
    }
  };
  // The level of the container keys are read into, and that of a value that starts here.
  auto container_depth = [&] { return open.empty() ? table_depth : open.back().depth; };
  auto value_depth = [&] { return open.empty() || open.back().kind == '{' ? container_depth() + key_dots : container_depth(); };
  // The level of the table a header of `parts` parts opens.
  auto header_depth = [&](std::size_t parts) {
    return parts + (array_header ? 1 : 0) + std::min(parts - 1, array_headers);
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') advance(1);
      continue;
    }
    if (c == '"' || c == '\'') {
      const bool multi = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "\'\'\'");
      const std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
      advance(close.size());
      while (i < text.size()) {
        if (c == '"' && text[i] == '\\') {
          advance(2);
        } else if (text.substr(i, close.size()) == close) {
          advance(close.size());
          break;
        } else if (!multi && text[i] == '\n') {
          break;  // an unclosed string: the reader reports it
        } else {
          advance(1);
        }
      }
      line_start = false;
      continue;
    }
    std::size_t deepest = 0;  // the level this byte opens, if it opens one
    switch (c) {
      case '\n':
        if (open.empty()) {
          key_position = true;
          in_header = false;  // an unclosed header: the reader reports it
        }
        line_start = true;
        dots = 0;
        break;
      case '[':
        if (line_start && open.empty()) {
          in_header = true;
          array_header = text.substr(i + 1, 1) == "[";
          if (array_header) advance(1);
          key_position = true;
          dots = 0;
        } else if (!in_header) {
          open.push_back({'[', value_depth() + 1});
          deepest = open.back().depth;
          key_position = false;
        }
        break;
      case '{':
        open.push_back({'{', value_depth() + 1});
        deepest = open.back().depth;
        key_position = true;
        dots = 0;
        break;
      case ']':
        if (in_header) {
          deepest = table_depth = header_depth(dots + 1);
          if (array_header) {
            ++array_headers;
            if (text.substr(i + 1, 1) == "]") advance(1);
          }
          in_header = false;
        } else if (!open.empty()) {
          open.pop_back();
        }
        key_position = false;
        break;
      case '}':
        if (!open.empty()) open.pop_back();
        key_position = false;
        break;
      case ',':
        if (!open.empty() && open.back().kind == '{') {
          key_position = true;
          dots = 0;
        }
        break;
      case '=':
        if (key_position) key_dots = dots;
        key_position = false;
        dots = 0;
        break;
      case '.':
        if (key_position) {
          ++dots;
          deepest = in_header ? header_depth(dots + 1) : container_depth() + dots;
        }
        break;
      default:
        break;
    }
    if (deepest > kMaxTomlNesting) return at;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') line_start = false;
    advance(1);
  }
  return std::nullopt;
}

tl::expected<Config, ConfigError> read_config_str(std::string_view text) {
  if (auto where = too_deep(text)) {
    const toml::source_region region{*where, *where, {}};
    return tl::unexpected(parse_error(render(
        text, region, fmt::format("arrays, inline tables and dotted keys nested deeper than {} levels", kMaxTomlNesting), {})));
  }
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return tl::unexpected(parse_error(render(text, e.source(), e.description(), {})));
  }
  Config config;
  if (auto fault = read_record(doc, "", config)) {
    return tl::unexpected(parse_error(render(text, fault->where, fault->message, fault->path)));
  }
  return config;
}

tl::expected<Config, ConfigError> read_config_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return tl::unexpected(ConfigError{ConfigError::Kind::ReadError, text.error()});
  if (!text::is_valid_utf8(*text)) {
    return tl::unexpected(
        ConfigError{ConfigError::Kind::ReadError, "stream did not contain valid UTF-8"});
  }
  return read_config_str(*text);
}

std::optional<ConfigPath> choose_config_path(const std::vector<std::string>& args,
                                             const std::vector<std::string>& candidates) {
  if (args.size() > 1) return ConfigPath{args[1], false};
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return ConfigPath{candidate, true};
  }
  return std::nullopt;
}

tl::expected<Config, LoadError> load_config(const std::vector<std::string>& args,
                                            const std::vector<std::string>& candidates) {
  auto chosen = choose_config_path(args, candidates);
  if (!chosen) return tl::unexpected(LoadError{ConfigNotFound{}});
  if (chosen->found_by_search) logging::logger("quorindale_server")->info("Using config file: {}", chosen->path);
  auto config = read_config_file(chosen->path);
  if (!config) return tl::unexpected(LoadError{std::move(config.error())});
  return std::move(*config);
}

tl::expected<Config, LoadError> load_config(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + std::max(argc, 0));
  return load_config(args, std::vector<std::string>(std::begin(kConfigSearchPaths),
                                                    std::end(kConfigSearchPaths)));
}

}  // namespace quorindale::config
