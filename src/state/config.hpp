#pragma once
// The server's settings: one TOML file, read once at start-up into these records and never changed
// afterwards. Member default initialisers are the defaults of a key that a present table leaves out;
// a section that is absent altogether takes its record's default value (`Config{}` member by member).
// Records compare member by member, so a whole configuration can be checked against the defaults.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace quorindale::config {

// The longest duration the configuration yields: 100 years of 365.25 days. A duration key set
// higher (operators write 365000 or 999999 days for "forever") is read as this maximum, so every
// time derived from it fits: timer periods in nanoseconds, cut-offs in microseconds, token expiry.
inline constexpr std::chrono::seconds kMaxDuration{3'155'760'000};

// The largest count of `unit` that stays within kMaxDuration (36525 days, 876600 hours, ...).
constexpr std::uint64_t max_duration_count(std::chrono::seconds unit) {
  return static_cast<std::uint64_t>(kMaxDuration / unit);
}

struct ServerConfig {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8080;
  std::optional<std::string> admin_api_key;  // missing or empty: no request is admitted by it
  std::vector<std::string> cors_origins;     // empty: every origin is admitted
  // Reverse proxies (addresses or CIDR ranges) whose forwarding headers name the client; empty:
  // no header is believed, the peer is the client.
  std::vector<std::string> trusted_proxies;
  // Agent self-registrations admitted from one client address in 15 minutes (at least 1). A fleet
  // behind one NAT or proxy registers from one address: raise it for that.
  std::uint32_t registrations_per_address = 20;

  bool operator==(const ServerConfig&) const = default;
};

struct RetentionConfig {
  std::uint32_t metrics_days = 30;  // 0 switches the retention task off
  std::uint64_t cleanup_interval_hours = 24;  // at least 1

  bool operator==(const RetentionConfig&) const = default;
};

struct DatabaseConfig {
  std::string url;  // required
  std::uint32_t max_connections = 50;
  RetentionConfig retention;

  bool operator==(const DatabaseConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::optional<std::string> file;      // missing: log to the console
  std::uint32_t retention_days = 7;     // 0 keeps every log file

  bool operator==(const LoggingConfig&) const = default;
};

struct AuthConfig {
  std::string admin_username;       // required
  std::string admin_password_hash;  // required
  std::string jwt_secret;           // required; empty yields no stored-credential key
  std::uint64_t jwt_expiration_hours = 24;
  std::optional<std::string> webauthn_rp_id;
  std::optional<std::string> webauthn_rp_origin;

  bool operator==(const AuthConfig&) const = default;
};

struct SmtpConfig {
  std::string host;  // required
  std::uint16_t port = 587;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string from_address;  // required
  bool tls = true;

  bool operator==(const SmtpConfig&) const = default;
};

struct PushoverConfig {
  std::string api_token;  // required

  bool operator==(const PushoverConfig&) const = default;
};

struct BrowserPushConfig {
  std::string vapid_private_key;  // required
  std::string vapid_public_key;   // required
  std::string subject;            // required

  bool operator==(const BrowserPushConfig&) const = default;
};

struct ApnsConfig {
  std::string key_path;  // required
  std::string key_id;    // required
  std::string team_id;   // required
  std::string bundle_id = "com.quorindale.mobile";
  std::string environment = "production";  // exactly "sandbox" selects the sandbox endpoint

  bool operator==(const ApnsConfig&) const = default;
};

struct NotificationsConfig {
  std::optional<SmtpConfig> email;
  std::optional<PushoverConfig> pushover;
  std::optional<BrowserPushConfig> browser_push;
  std::optional<ApnsConfig> apns;

  bool operator==(const NotificationsConfig&) const = default;
};

struct AlertingConfig {
  std::uint64_t check_interval_seconds = 30;  // at least 1
  // True when the section is absent; a present [alerting] table without the key reads as false.
  bool enabled = true;
  NotificationsConfig notifications;
  float anomaly_default_sigma = 3.0f;
  std::uint64_t anomaly_min_samples = 100;

  bool operator==(const AlertingConfig&) const = default;
};

struct InsightsConfig {
  bool enabled = true;
  std::uint64_t interval_seconds = 900;  // at least 1

  bool operator==(const InsightsConfig&) const = default;
};

struct SslConfig {
  bool enabled = true;
  std::uint64_t interval_seconds = 3600;  // at least 1
  std::uint64_t connection_timeout_seconds = 10;

  bool operator==(const SslConfig&) const = default;
};

struct CrowdSecConfig {
  bool sync_enabled = true;
  std::uint64_t sync_interval_seconds = 300;  // the engine applies its own floor of 30 s

  bool operator==(const CrowdSecConfig&) const = default;
};

struct SshConfig {
  std::optional<std::string> private_key_path;
  std::string default_username = "root";
  std::uint64_t timeout_seconds = 30;       // at least 1
  std::uint64_t apt_timeout_seconds = 600;  // at least 1
  std::vector<std::string> firewall_whitelist_ips;

  bool operator==(const SshConfig&) const = default;
};

struct RemoteActionsConfig {
  bool enabled = true;
  std::int32_t default_expiration_minutes = 60;
  std::int32_t max_pending_per_server = 10;

  bool operator==(const RemoteActionsConfig&) const = default;
};

struct CloudflareConfig {
  std::string api_token;  // required

  bool operator==(const CloudflareConfig&) const = default;
};

struct AiConfig {
  std::string api_key;  // required
  std::string model = "claude-sonnet-4-20250514";

  bool operator==(const AiConfig&) const = default;
};

struct DesktopConfig {
  std::string updates_dir;  // required

  bool operator==(const DesktopConfig&) const = default;
};

struct Config {
  ServerConfig server;      // required section
  DatabaseConfig database;  // required section
  AlertingConfig alerting;
  std::optional<AuthConfig> auth;
  LoggingConfig logging;
  RemoteActionsConfig remote_actions;
  SshConfig ssh;
  InsightsConfig insights;
  SslConfig ssl;
  CrowdSecConfig crowdsec;
  std::optional<CloudflareConfig> cloudflare;
  std::optional<AiConfig> ai;
  std::optional<DesktopConfig> desktop;

  bool operator==(const Config&) const = default;
};

// The failure of reading one configuration file.
struct ConfigError {
  enum class Kind { ReadError, ParseError };
  Kind kind = Kind::ReadError;
  std::string text;  // the I/O failure's description, or the TOML reader's complete message
};

// `text` as a quoted string literal: double quotes, with quotes, backslashes and control characters
// escaped (a line break as \n), so that any text prints on one line.
std::string debug_quote(std::string_view text);

// "Failed to read config: {text}" / "Failed to parse config: {text}".
std::string message(const ConfigError& e);
// `ReadError("...")` / `ParseError("...")`, the text quoted and escaped on one line.
std::string debug_string(const ConfigError& e);

// No argument was given and neither place of the search holds a file.
struct ConfigNotFound {};
inline constexpr std::string_view kConfigNotFoundMessage =
    "No configuration file found. Create config.toml or specify path as argument.";

// What load_config can fail with. debug_string gives the line start-up prints after "Error: ".
using LoadError = std::variant<ConfigNotFound, ConfigError>;
std::string message(const LoadError& e);
std::string debug_string(const LoadError& e);

// The places searched, in order, when no path is given on the command line.
inline constexpr std::string_view kConfigSearchPaths[] = {"./config.toml",
                                                          "/etc/quorindale-server/config.toml"};

// The path to read: the first argument after the program name, used exactly as written, or the
// first search candidate that exists (metadata readable through symbolic links; a directory
// counts). `found_by_search` says which of the two it was.
struct ConfigPath {
  std::string path;
  bool found_by_search = false;
};
std::optional<ConfigPath> choose_config_path(const std::vector<std::string>& args,
                                             const std::vector<std::string>& candidates);

// Chooses the file as above from the process's command line and reads it. When the file was found by
// the search, logs "Using config file: {}" (target quorindale_server); before logging is installed
// that event reaches no output.
tl::expected<Config, LoadError> load_config(int argc, const char* const* argv);
tl::expected<Config, LoadError> load_config(const std::vector<std::string>& args,
                                            const std::vector<std::string>& candidates);

// Reads one file: ReadError when it cannot be read as UTF-8 text, ParseError when it is not valid
// TOML or does not fit Config.
tl::expected<Config, ConfigError> read_config_file(const std::string& path);
// The same for text already in memory (never a ReadError).
tl::expected<Config, ConfigError> read_config_str(std::string_view text);

}  // namespace quorindale::config
