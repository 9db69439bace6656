#pragma once
// The records of the Kopia exchange: what a Kopia repository server answers (read strictly, under
// Kopia's own camelCase keys, and written back in the same shape with every key present and null
// for what Kopia did not send), the registry's answer record, and the request records of the Kopia
// routes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "entity/kopia_server.hpp"

namespace quorindale::kopia {

// A value whose shape Kopia alone knows (`counters`, the entries of `timesOfDay`, the trigger's
// answer): held as parsed, written back with the keys of every object in ascending byte order.
struct AnyJson {
  boost::json::value value;
};
bool quorindale_json_read(json::Reader& r, AnyJson& v);
void quorindale_json_write(json::Writer& w, const AnyJson& v);

// ---- Kopia's answers -------------------------------------------------------------------------

struct KopiaStatusResponse {
  std::optional<bool> connected;
  std::optional<std::string> storage;
  std::optional<std::string> hash;
  std::optional<std::string> encryption;
  std::optional<std::int64_t> max_pack_size;
};
BOOST_DESCRIBE_STRUCT(KopiaStatusResponse, (), (connected, storage, hash, encryption, max_pack_size))
QUORINDALE_JSON_CAMEL_CASE(KopiaStatusResponse)

struct KopiaSource {
  std::string host;
  std::string user_name;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(KopiaSource, (), (host, user_name, path))
QUORINDALE_JSON_CAMEL_CASE(KopiaSource)

struct KopiaSchedulingPolicy {
  std::optional<std::int64_t> interval_seconds;
  std::optional<std::vector<AnyJson>> times_of_day;
  std::optional<bool> manual;
};
BOOST_DESCRIBE_STRUCT(KopiaSchedulingPolicy, (), (interval_seconds, times_of_day, manual))
QUORINDALE_JSON_CAMEL_CASE(KopiaSchedulingPolicy)

struct KopiaSnapshotSummary {
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> files;
  std::optional<std::int64_t> dirs;
  std::optional<std::int64_t> errors;
  std::optional<std::int64_t> fatal_errors;
};
BOOST_DESCRIBE_STRUCT(KopiaSnapshotSummary, (), (size, files, dirs, errors, fatal_errors))
QUORINDALE_JSON_CAMEL_CASE(KopiaSnapshotSummary)

struct KopiaSnapshot {
  std::string id;
  std::optional<KopiaSource> source;
  std::string start_time;  // Kopia's text, never parsed
  std::optional<std::string> end_time;
  std::optional<std::string> description;
  std::optional<KopiaSnapshotSummary> summary;
  std::optional<std::vector<std::string>> retention_reasons;
};
BOOST_DESCRIBE_STRUCT(KopiaSnapshot, (), (id, source, start_time, end_time, description, summary, retention_reasons))
QUORINDALE_JSON_CAMEL_CASE(KopiaSnapshot)

struct KopiaSourceStatus {
  KopiaSource source;
  std::optional<std::string> status;
  std::optional<KopiaSnapshot> last_snapshot;
  std::optional<std::string> next_snapshot_time;
  std::optional<KopiaSchedulingPolicy> scheduling_policy;
};
BOOST_DESCRIBE_STRUCT(KopiaSourceStatus, (), (source, status, last_snapshot, next_snapshot_time, scheduling_policy))
QUORINDALE_JSON_CAMEL_CASE(KopiaSourceStatus)

struct KopiaSourcesResponse {
  std::optional<std::vector<KopiaSourceStatus>> sources;
};
BOOST_DESCRIBE_STRUCT(KopiaSourcesResponse, (), (sources))

struct KopiaSnapshotsResponse {
  std::optional<std::vector<KopiaSnapshot>> snapshots;
};
BOOST_DESCRIBE_STRUCT(KopiaSnapshotsResponse, (), (snapshots))

struct KopiaTaskInfo {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<AnyJson> counters;
  std::optional<std::string> error_message;
};
BOOST_DESCRIBE_STRUCT(KopiaTaskInfo, (), (id, kind, description, status, start_time, end_time, counters, error_message))
QUORINDALE_JSON_CAMEL_CASE(KopiaTaskInfo)

struct KopiaTaskListResponse {
  std::optional<std::vector<KopiaTaskInfo>> tasks;
};
BOOST_DESCRIBE_STRUCT(KopiaTaskListResponse, (), (tasks))

// ---- our own answers -------------------------------------------------------------------------

// A registered Kopia server as the API shows it: never its user name or password.
struct KopiaServerResponse {
  Uuid id;
  std::string name;
  std::string url;
  bool enabled = false;
  Timestamp created_at;
  Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(KopiaServerResponse, (), (id, name, url, enabled, created_at, updated_at))

// `show_url_credentials` false drops a user name and password written into the URL itself.
KopiaServerResponse kopia_server_response(const entity::KopiaServer& row, bool show_url_credentials);

// One source of a managed server, with the Kopia server that reported it.
struct ServerKopiaSource {
  Uuid kopia_server_id;
  std::string kopia_server_name;
  KopiaSourceStatus source;
};
BOOST_DESCRIBE_STRUCT(ServerKopiaSource, (), (kopia_server_id, kopia_server_name, source))
QUORINDALE_JSON_CAMEL_CASE(ServerKopiaSource)

struct ServerKopiaSources {
  Uuid server_id;
  std::string hostname;  // the name the sources were matched against
  std::vector<ServerKopiaSource> sources;
};
BOOST_DESCRIBE_STRUCT(ServerKopiaSources, (), (server_id, hostname, sources))
QUORINDALE_JSON_CAMEL_CASE(ServerKopiaSources)

// The connection test's answer.
struct KopiaTestResponse {
  bool success = false;
  bool connected = false;
  std::optional<std::string> storage;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(KopiaTestResponse, (), (success, connected, storage, error))

// ---- requests --------------------------------------------------------------------------------

struct CreateKopiaServer {
  std::string name;
  std::string url;
  std::string username;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(CreateKopiaServer, (), (name, url, username, password))

// Absent or null: the column stays as it is.
struct UpdateKopiaServer {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(UpdateKopiaServer, (), (name, url, username, password, enabled))

// The query string of the snapshot list: `userName` in Kopia's spelling, the id in ours.
struct KopiaSnapshotQuery {
  std::string host;
  std::string user_name;
  std::string path;
  Uuid kopia_server_id;
};
BOOST_DESCRIBE_STRUCT(KopiaSnapshotQuery, (), (host, user_name, path, kopia_server_id))
QUORINDALE_JSON_KEYS(KopiaSnapshotQuery, (user_name, "userName"))

struct TriggerBackupRequest {
  std::string host;
  std::string user_name;
  std::string path;
  Uuid kopia_server_id;
};
BOOST_DESCRIBE_STRUCT(TriggerBackupRequest, (), (host, user_name, path, kopia_server_id))
QUORINDALE_JSON_CAMEL_CASE(TriggerBackupRequest)

}  // namespace quorindale::kopia
