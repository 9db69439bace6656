#pragma once
// The CrowdSec engine as the rest of the server sees it: the client of the active CrowdSec
// server's local API (LAPI) with its watcher login, bearer token and response cache; the registry
// that hands that client out; the `cscli` runner (a local child process or a command over SSH); the
// SSH bridge to the CrowdSec host; and the synchronisation engine that copies decisions, alerts,
// machines and bouncers into the four local tables (crowdsec/tables.hpp).
//
//   auto client = co_await crowdsec::crowdsec_registry_get_client(*st.crowdsec_registry);
//   if (!client) { auto [status, text] = crowdsec::registry_error_into_response(client.error()); ... }
//   auto alert = co_await crowdsec::lapi_get_alert(*client, 42);
//
// Every operation that may wait is a coroutine; SSH work runs on the blocking pool. No lock is
// held across a network exchange or a database query.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "state/config.hpp"
#include "core/crypto.hpp"
#include "core/semaphore.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crowdsec/records.hpp"
#include "db/fwd.hpp"
#include "entity/crowdsec_server.hpp"

namespace quorindale::crowdsec {

inline constexpr std::string_view kSyncLogTarget = "quorindale_server::crowdsec::sync";
inline constexpr std::string_view kClientLogTarget = "quorindale_server::crowdsec::client";
inline constexpr std::string_view kRegistryLogTarget = "quorindale_server::crowdsec::registry";
inline constexpr std::string_view kSshBridgeLogTarget = "quorindale_server::crowdsec::ssh_bridge";

// An error reply of the server's API: HTTP status and plain-text message.
struct ErrorReply {
  int status = 500;
  std::string message;
};

// Ordered key/value pairs: the query string of a request (form-encoded, in list order) and, sorted
// and unencoded, part of the cache key of a read.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// ---- response cache -------------------------------------------------------------------------

// Answers of slow remote reads by request key, each with the instant it was stored. Every read
// passes its own time-to-live; entries leave only when replaced or invalidated by prefix.
class LapiResponseCache {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LapiResponseCache(MonotonicClock clock = {});

  // A copy of the value stored under `key` when it is younger than `ttl` (strictly).
  std::optional<std::string> get(std::string_view key, std::chrono::nanoseconds ttl) const;
  void put(std::string key, std::string value);
  // Removes every entry whose key begins with `prefix` (an empty prefix empties the cache).
  void invalidate(std::string_view prefix);
  std::size_t size() const;

 private:
  struct Entry {
    std::string value;
    std::chrono::steady_clock::time_point inserted_at;
  };
  MonotonicClock clock_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

boost::asio::awaitable<std::optional<std::string>> crowdsec_cache_get(const LapiResponseCache& cache,
                                                                      std::string_view key,
                                                                      std::chrono::nanoseconds ttl);
boost::asio::awaitable<void> crowdsec_cache_put(LapiResponseCache& cache, std::string key, std::string value);
boost::asio::awaitable<void> crowdsec_cache_invalidate(LapiResponseCache& cache, std::string_view prefix);

// The process-wide cache of the hub, scenarios and configuration-file views (never invalidated).
LapiResponseCache& shared_response_cache();
inline LapiResponseCache& bridge_response_cache() { return shared_response_cache(); }
// Its keys name the CrowdSec server the answer came from ("hub:{server id}"), so a view never
// shows another installation's answer after the active server changed.
std::string bridge_cache_key(std::string_view view, const Uuid& server_id);
inline constexpr std::chrono::seconds kBridgeCacheTtl{300};

// ---- LAPI client ----------------------------------------------------------------------------

struct LapiError {
  enum class Kind { Disabled, Http, Status, Decode };
  Kind kind = Kind::Http;
  std::uint16_t status = 0;  // Status only
  // Http: the HTTP client's error text; Status: the answer's body; Decode: the message.
  std::string text;

  static LapiError disabled() { return {Kind::Disabled, 0, {}}; }
  static LapiError http(std::string text) { return {Kind::Http, 0, std::move(text)}; }
  static LapiError status_error(std::uint16_t status, std::string body) { return {Kind::Status, status, std::move(body)}; }
  static LapiError decode(std::string message) { return {Kind::Decode, 0, std::move(message)}; }

  // "CrowdSec integration is disabled", "HTTP error: {}", "LAPI returned {} {}: {}",
  // "Invalid LAPI response: {}".
  std::string display() const;
};

// 503 "CrowdSec disabled", 502 "LAPI HTTP error: {}", 404/502 "LAPI {}: {}", 502 "LAPI decode error: {}".
ErrorReply lapi_error_into_response(LapiError error);

// At most 120 bytes either side of the 1-based `column` of `body`, invalid UTF-8 replaced.
std::string lapi_body_excerpt(std::string_view body, std::size_t column);

struct LapiToken {
  std::string token;
  Timestamp expires_at;
};

// One CrowdSec server's LAPI: its base URL and watcher credentials, the token slot and the
// response cache. Shared by reference counting; only the token slot and the cache change.
struct LapiClient {
  std::string base_url;
  std::string machine_id;
  std::string password;  // plain; never logged
  bool verify_tls = true;
  // Held across one login exchange, so at most one login per client is in flight.
  std::shared_ptr<AsyncSemaphore> token_lock = std::make_shared<AsyncSemaphore>(1);
  std::optional<LapiToken> token;  // guarded by token_lock
  LapiResponseCache cache;
};
using LapiClientPtr = std::shared_ptr<LapiClient>;

// Contacts nothing; logs a WARN when TLS verification is off.
tl::expected<LapiClientPtr, LapiError> build_lapi_client(std::string base_url, std::string machine_id,
                                                         std::string password, bool verify_tls);

// The bearer token: the stored one while more than 300 s of it remain, else a fresh login.
boost::asio::awaitable<tl::expected<std::string, LapiError>> lapi_token(LapiClient& client);
inline boost::asio::awaitable<tl::expected<std::string, LapiError>> lapi_login(LapiClient& client) {
  return lapi_token(client);
}
boost::asio::awaitable<void> lapi_invalidate_token(LapiClient& client);
// Forgets the token and logs in afresh: tests a server's URL and credentials.
boost::asio::awaitable<tl::expected<void, LapiError>> lapi_test_login(LapiClient& client);

// Base URL without its trailing "/" characters, then the path.
std::string join_lapi_url(std::string_view base_url, std::string_view path);
// "GET:/path" or "GET:/path?a=1&b=2" with the pairs unencoded and sorted.
std::string lapi_cache_key(std::string_view method, std::string_view path, const QueryPairs& pairs);

struct LapiAnswer {
  int status = 0;
  std::string body;
};
// An authenticated request; a 401 renews the token once and sends again. `json_body` is sent with
// "Content-Type: application/json".
boost::asio::awaitable<tl::expected<LapiAnswer, LapiError>> lapi_send(LapiClient& client, std::string method,
                                                                      std::string path, QueryPairs pairs,
                                                                      std::optional<std::string> json_body = {});
// A GET served from the client's cache while younger than `ttl`; only 2xx answers are stored.
boost::asio::awaitable<tl::expected<std::string, LapiError>> lapi_get_cached(LapiClient& client, std::string path,
                                                                             QueryPairs pairs,
                                                                             std::chrono::nanoseconds ttl);

tl::expected<std::vector<Alert>, LapiError> decode_lapi_alert_list(std::string_view body);
tl::expected<Alert, LapiError> decode_lapi_alert(std::string_view body);

// The body of a manual decision (a ban, a captcha, ...): an address or a range.
struct AddDecisionRequest {
  std::optional<std::string> ip;
  std::optional<std::string> range;
  std::optional<std::string> duration;  // "4h" when absent
  std::optional<std::string> reason;    // "manual" when absent
  std::optional<std::string> type;      // "ban" when absent
};
BOOST_DESCRIBE_STRUCT(AddDecisionRequest, (), (ip, range, duration, reason, type))

// Decisions of the alerts with an active decision (filters: scope, value, since, until, limit,
// origin, scenarios_containing; other keys are dropped). Cached 15 s.
boost::asio::awaitable<tl::expected<std::vector<Decision>, LapiError>> lapi_list_decisions(LapiClient& client,
                                                                                           QueryPairs filters);
// Cached 30 s.
boost::asio::awaitable<tl::expected<std::vector<Alert>, LapiError>> lapi_list_alerts(LapiClient& client,
                                                                                     QueryPairs pairs);
// Alerts of several answers (or of one answer that holds an alert twice, as the local API's pages
// do when alerts arrive while it pages), one per id: a later reading of an id replaces the earlier
// one in its place; alerts without an id are all kept.
class AlertMerge {
 public:
  void add(std::vector<Alert> alerts);
  std::size_t size() const { return alerts_.size(); }
  std::vector<Alert> take() && { return std::move(alerts_); }

 private:
  std::vector<Alert> alerts_;
  std::unordered_map<std::int64_t, std::size_t> index_;
};

// The alerts started in the last `since`, newest first, at most kLapiAlertsBound. Both lists below
// are read one page of the local API per request (each answered after one query of its store,
// whatever the list's size), in windows of start times, merged by id, never through the cache; a
// page that fails fails the whole read, and so does a read still running at its deadline, the
// error telling how far it got.
inline constexpr std::size_t kLapiAlertsBound = 5000;
struct ReadLimits {
  std::optional<Timestamp> deadline;
  std::chrono::seconds allowed{0};  // what the deadline allowed, for the error
};
boost::asio::awaitable<tl::expected<std::vector<Alert>, LapiError>> lapi_list_recent_alerts(
    LapiClient& client, std::chrono::minutes since, ReadLimits limits = {});
// The decisions of every alert with an active decision, without the alerts' bound.
boost::asio::awaitable<tl::expected<std::vector<Decision>, LapiError>> lapi_list_active_decisions(
    LapiClient& client, ReadLimits limits = {});
// Cached 60 s.
boost::asio::awaitable<tl::expected<Alert, LapiError>> lapi_get_alert(LapiClient& client, std::int64_t id);
// A request naming both an address and a range is refused (Decode), as is one naming neither.
boost::asio::awaitable<tl::expected<void, LapiError>> lapi_add_decision(LapiClient& client,
                                                                        AddDecisionRequest request);
boost::asio::awaitable<tl::expected<void, LapiError>> lapi_delete_decision(LapiClient& client, std::int64_t id);
// The number the LAPI reports deleted (0 when its answer does not say).
boost::asio::awaitable<tl::expected<std::uint64_t, LapiError>> lapi_delete_decisions(LapiClient& client,
                                                                                     QueryPairs filters);
// The "nbDeleted" count of a delete-by-filter answer; 0 for anything unusable.
std::uint64_t deleted_count(std::string_view answer);

// ---- registry -------------------------------------------------------------------------------

struct CrowdSecRegistryError {
  enum class Kind { NotConfigured, Database, Lapi };
  Kind kind = Kind::NotConfigured;
  std::string database_text;  // Database
  LapiError lapi;             // Lapi
  std::string display() const;
};

// Reply of a registry failure: 503 not configured, 500 database, or the LAPI error's reply. Logs
// the WARN "LAPI decode error: {}" for a decode failure.
ErrorReply registry_error_into_response(CrowdSecRegistryError error);

// The client and the server row it was built from, handed out together so that whatever is
// written with the client is written under that server.
struct ActiveClient {
  LapiClientPtr client;
  entity::CrowdsecServer server;
  LapiClient& operator*() const { return *client; }
  LapiClient* operator->() const { return client.get(); }
};

// Holds the client of the active CrowdSec server (the enabled row updated last), rebuilt when
// that row's id or updated_at changes.
class CrowdSecRegistry {
 public:
  CrowdSecRegistry(db::Db db, std::shared_ptr<const crypto::Key> credential_key);
  const db::Db& db() const { return db_; }
  const std::shared_ptr<const crypto::Key>& credential_key() const { return key_; }

  struct Cached {
    LapiClientPtr client;
    Uuid server_id;
    Timestamp updated_at;
  };
  std::optional<Cached> cached() const;
  void store(Cached cached);
  void clear();

 private:
  db::Db db_;
  std::shared_ptr<const crypto::Key> key_;
  mutable std::shared_mutex mutex_;
  std::optional<Cached> cached_;
};

boost::asio::awaitable<tl::expected<ActiveClient, CrowdSecRegistryError>> crowdsec_registry_get_client(
    CrowdSecRegistry& registry);
boost::asio::awaitable<void> crowdsec_registry_invalidate(CrowdSecRegistry& registry);
// Decrypts the stored password when a key is given ("decrypt password: {}" on failure).
tl::expected<LapiClientPtr, LapiError> lapi_client_from_server(const entity::CrowdsecServer& server,
                                                               const crypto::Key* credential_key);

// ---- SSH bridge -----------------------------------------------------------------------------

struct CrowdSecSshTarget {
  std::string host;
  std::optional<std::string> username;
  std::uint16_t port = 22;
};
using SshBridgeTarget = CrowdSecSshTarget;

struct SshBridgeError {
  enum class Kind { NotConfigured, Ssh, RemoteFailed, Parse };
  Kind kind = Kind::Ssh;
  std::string text;       // Ssh, Parse; the standard error of RemoteFailed
  std::int32_t exit = 0;  // RemoteFailed
  std::string display() const;
};

struct SshCommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit = 0;
};

struct ConfigFile {
  std::string path;
  std::string content;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(ConfigFile, (), (path, content, error))

inline constexpr std::string_view kCrowdSecConfigPaths[] = {
    "/etc/crowdsec/config.yaml", "/etc/crowdsec/acquis.yaml", "/etc/crowdsec/profiles.yaml",
    "/etc/crowdsec/simulation.yaml"};

// None when the row has no (or an empty) ssh_host.
std::optional<CrowdSecSshTarget> ssh_target_from_crowdsec_server(const entity::CrowdsecServer& server);
std::vector<std::string> shell_quote_args(const std::vector<std::string>& args);

// The bridge reads every output whole: one past its bound fails as an SSH error with
// ssh::output_limit_error's text. A hub or scenario listing is read as one JSON value; a
// configuration file is a few KiB of YAML.
inline constexpr std::size_t kBridgeListingMaxBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kBridgeConfigFileMaxBytes = 1024 * 1024;

// Host keys are checked by trust on first use against the database of `db`; standard output past
// `max_output_bytes` fails the call.
boost::asio::awaitable<tl::expected<SshCommandOutput, SshBridgeError>> ssh_bridge_run(
    const db::Db& db, CrowdSecSshTarget target, config::SshConfig ssh, std::string command,
    std::size_t max_output_bytes);
boost::asio::awaitable<tl::expected<std::string, SshBridgeError>> run_cscli_over_ssh(
    const db::Db& db, CrowdSecSshTarget target, config::SshConfig ssh, std::string cscli_path,
    std::vector<std::string> args);
// Runs a fixed listing command and reads its output as one JSON value.
boost::asio::awaitable<tl::expected<boost::json::value, SshBridgeError>> ssh_bridge_exec(
    const db::Db& db, std::string command, CrowdSecSshTarget target, config::SshConfig ssh);
// One connection, one `cat` per path; a file that cannot be read carries its error.
boost::asio::awaitable<tl::expected<std::vector<ConfigFile>, SshBridgeError>> ssh_bridge_read_files(
    const db::Db& db, CrowdSecSshTarget target, config::SshConfig ssh, std::vector<std::string> paths);
boost::asio::awaitable<tl::expected<std::vector<ConfigFile>, SshBridgeError>> read_crowdsec_config_files(
    const db::Db& db, CrowdSecSshTarget target, config::SshConfig ssh);

// ---- cscli runner ---------------------------------------------------------------------------

struct CscliError {
  // Argument: an argument refused before anything started (see cscli_argument_problem).
  enum class Kind { NotFound, Timeout, Exit, Parse, SshBridge, Argument };
  Kind kind = Kind::NotFound;
  std::string text;       // NotFound, Parse, SshBridge, Argument; the standard error of Exit
  std::int32_t exit = 0;  // Exit (-1 for a signal)
  std::chrono::seconds timeout{0};
  std::string display() const;
};

// How `cscli` is reached for one server row.
struct CscliMode {
  enum class Kind { Local, Ssh };
  Kind kind = Kind::Local;
  std::string cscli_path;
  std::optional<CrowdSecSshTarget> target;  // Ssh
  config::SshConfig ssh;                    // Ssh
  db::Db db;                                // Ssh: where host keys are recorded
  // Local: a run still going after this is killed and fails with Timeout.
  std::chrono::milliseconds local_timeout{30000};
};
using CscliTarget = CscliMode;

inline constexpr std::chrono::seconds kCscliTimeout{30};
// Output of one run beyond this fails the run instead of filling memory.
inline constexpr std::size_t kCscliMaxOutputBytes = 16 * 1024 * 1024;
// A remote program's standard error becomes an error text (and an answer's body, a log line) at
// most this long; the rest is dropped, marked "(truncated)".
inline constexpr std::size_t kRemoteErrorTextBytes = 4096;

// A program name ("cscli", looked up in PATH) or an absolute path, made of letters, digits and
// ". _ - + /" only: nothing a shell would read as more than one word.
bool valid_cscli_path(std::string_view path);

// Why an argument cannot be handed to cscli, if it cannot: a NUL would cut it short (the program
// would act on what stands before it), and a name of an object that begins with "-" would be read
// as an option. `names_object` marks the arguments that name a machine or a bouncer.
std::optional<std::string> cscli_argument_problem(std::string_view arg, bool names_object);

tl::expected<CscliMode, CscliError> cscli_target_from_server(const entity::CrowdsecServer& server,
                                                             const config::SshConfig& ssh, const db::Db& db);
// The standard output of one run. Locally the program is killed when it outlives the time-out. An
// argument holding a NUL fails the run with Argument before anything is started.
boost::asio::awaitable<tl::expected<std::string, CscliError>> run_cscli(const CscliMode& mode,
                                                                        std::vector<std::string> args);
boost::asio::awaitable<tl::expected<std::vector<Machine>, CscliError>> list_machines(const CscliMode& mode);
boost::asio::awaitable<tl::expected<std::vector<Bouncer>, CscliError>> list_bouncers(const CscliMode& mode);
boost::asio::awaitable<tl::expected<void, CscliError>> delete_machine(const CscliMode& mode, std::string machine_id);
boost::asio::awaitable<tl::expected<void, CscliError>> delete_bouncer(const CscliMode& mode, std::string name);

// ---- synchronisation ------------------------------------------------------------------------

struct SyncError {
  enum class Kind { Db, Lapi, Cscli, Message };
  Kind kind = Kind::Message;
  std::string text;  // the database error's text, or the message; Lapi: what it meant for the table
  LapiError lapi;
  CscliError cscli;
  std::string display() const;  // "DB: {}", "LAPI: {}", "cscli: {}", "{}"
};

class CrowdSecSyncEngine;
using CrowdSecSyncEnginePtr = std::shared_ptr<CrowdSecSyncEngine>;

// Built only when synchronisation is on. The interval is at least 30 s.
CrowdSecSyncEnginePtr make_crowdsec_sync_engine(db::Db db, std::shared_ptr<CrowdSecRegistry> registry,
                                                std::shared_ptr<const config::Config> config);
std::chrono::seconds sync_interval(std::uint64_t configured_seconds);
// The task body: a cycle at once, then after each interval or trigger; never returns.
boost::asio::awaitable<void> run_crowdsec_sync_engine(CrowdSecSyncEnginePtr engine);
// Asks for a cycle as soon as possible; triggers during a running cycle give one more cycle.
void trigger_sync(CrowdSecSyncEngine& engine);
inline void trigger_crowdsec_sync(CrowdSecSyncEngine& engine) { trigger_sync(engine); }
// The number of cycles the engine has finished (for tests and diagnostics).
std::uint64_t completed_cycles(const CrowdSecSyncEngine& engine);

// One cycle: the active server, its client and cscli target, then the four phases.
boost::asio::awaitable<tl::expected<void, SyncError>> sync_cycle(const db::Db& db, CrowdSecRegistry& registry,
                                                                 const config::Config& config);
// The two reads of the local API stop at `limits.deadline` (the cycle's: one interval after it
// began), so that a read too long for the interval ends before the next cycle would start.
boost::asio::awaitable<tl::expected<void, SyncError>> sync_decisions(const db::Db& db, LapiClient& client,
                                                                     const Uuid& server_id, ReadLimits limits = {});
boost::asio::awaitable<tl::expected<void, SyncError>> sync_alerts(const db::Db& db, LapiClient& client,
                                                                  const Uuid& server_id, ReadLimits limits = {});
boost::asio::awaitable<tl::expected<void, SyncError>> sync_machines(const db::Db& db, const CscliMode& mode,
                                                                    const Uuid& server_id);
boost::asio::awaitable<tl::expected<void, SyncError>> sync_bouncers(const db::Db& db, const CscliMode& mode,
                                                                    const Uuid& server_id);

}  // namespace quorindale::crowdsec
