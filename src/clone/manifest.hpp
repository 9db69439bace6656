#pragma once
// The inventory of a clone job's source server: what the analysis found, stored as the job's
// `manifest` and read back for every plan request.
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "core/json.hpp"

namespace quorindale::clone {

struct OsInfo {
  std::string id;
  std::string version;
  std::string pretty_name;

  friend bool operator==(const OsInfo&, const OsInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(OsInfo, (), (id, version, pretty_name))

struct NginxVhost {
  std::string filename;
  std::vector<std::string> server_names;
  std::optional<std::string> root;  // an empty root differs from none
  std::optional<std::string> php_version;
  bool ssl = false;
  std::string config;  // the whole site file

  friend bool operator==(const NginxVhost&, const NginxVhost&) = default;
};
BOOST_DESCRIBE_STRUCT(NginxVhost, (), (filename, server_names, root, php_version, ssl, config))

struct PhpFpmPool {
  std::string php_version;
  std::string filename;
  std::string pool_name;
  std::string config;  // the whole pool file

  friend bool operator==(const PhpFpmPool&, const PhpFpmPool&) = default;
};
BOOST_DESCRIBE_STRUCT(PhpFpmPool, (), (php_version, filename, pool_name, config))

struct DatabaseInfo {
  std::string name;
  std::string engine;

  friend bool operator==(const DatabaseInfo&, const DatabaseInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(DatabaseInfo, (), (name, engine))

struct DbUser {
  std::string user;
  std::string host;

  friend bool operator==(const DbUser&, const DbUser&) = default;
};
BOOST_DESCRIBE_STRUCT(DbUser, (), (user, host))

struct MysqlAuth {
  std::string method;  // "defaults_file", "socket" or "unknown"
  std::optional<std::string> defaults_file;

  friend bool operator==(const MysqlAuth&, const MysqlAuth&) = default;
};
BOOST_DESCRIBE_STRUCT(MysqlAuth, (), (method, defaults_file))

struct CronEntry {
  std::string user;
  std::string schedule;  // the five time fields
  std::string command;

  friend bool operator==(const CronEntry&, const CronEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(CronEntry, (), (user, schedule, command))

struct SslCert {
  std::string domain;
  std::string path;

  friend bool operator==(const SslCert&, const SslCert&) = default;
};
BOOST_DESCRIBE_STRUCT(SslCert, (), (domain, path))

struct SiteSize {
  std::string path;
  std::string size;  // as the disk-usage tool printed it ("1.2G")

  friend bool operator==(const SiteSize&, const SiteSize&) = default;
};
BOOST_DESCRIBE_STRUCT(SiteSize, (), (path, size))

struct CloneManifest {
  OsInfo os;
  std::vector<std::string> packages;
  std::vector<NginxVhost> nginx_vhosts;
  std::vector<PhpFpmPool> phpfpm_pools;
  std::vector<std::string> php_versions;
  std::optional<std::string> mysql_version;
  std::vector<DatabaseInfo> databases;
  std::vector<DbUser> db_users;
  std::optional<MysqlAuth> mysql_auth;
  std::vector<CronEntry> crons;
  std::vector<std::string> services;
  std::vector<SslCert> ssl_certs;
  std::vector<std::string> firewall_rules;
  std::vector<SiteSize> site_sizes;

  friend bool operator==(const CloneManifest&, const CloneManifest&) = default;
};
BOOST_DESCRIBE_STRUCT(CloneManifest, (), (os, packages, nginx_vhosts, phpfpm_pools, php_versions, mysql_version,
                                          databases, db_users, mysql_auth, crons, services, ssl_certs,
                                          firewall_rules, site_sizes))

// The array form of every record must hold all its positions, the optional ones too.
QUORINDALE_JSON_FULL_ARRAY(OsInfo)
QUORINDALE_JSON_FULL_ARRAY(NginxVhost)
QUORINDALE_JSON_FULL_ARRAY(PhpFpmPool)
QUORINDALE_JSON_FULL_ARRAY(DatabaseInfo)
QUORINDALE_JSON_FULL_ARRAY(DbUser)
QUORINDALE_JSON_FULL_ARRAY(MysqlAuth)
QUORINDALE_JSON_FULL_ARRAY(CronEntry)
QUORINDALE_JSON_FULL_ARRAY(SslCert)
QUORINDALE_JSON_FULL_ARRAY(SiteSize)
QUORINDALE_JSON_FULL_ARRAY(CloneManifest)

// The stored value: every key present (null for an absent optional), the keys of every object in
// ascending byte order. Never fails.
boost::json::value clone_manifest_to_json(const CloneManifest& manifest);
// The list of pools alone, in the same form.
boost::json::value php_fpm_pools_to_json(const std::vector<PhpFpmPool>& pools);
// Compact text with the keys in declaration order, for the plan request.
std::string clone_manifest_to_json_text(const CloneManifest& manifest);
// Reads a stored value: objects by key (unknown keys skipped, a required key missing fails with
// "missing field `{}`"), arrays by position; the text of the first error otherwise.
Result<CloneManifest> clone_manifest_from_json(const boost::json::value& value);

}  // namespace quorindale::clone
