#pragma once
// The reads of the server monitoring views that the shared query layer does not hold: the newest
// row and the history of each service table, the Docker, Proxmox and Kubernetes histories, and the
// nginx host names, certificate checks and insights of one server. They only read; every failure,
// including a row that does not decode, is the database error.
//
// Histories of report rows answer at most kHistoryRowCap rows: when the range holds more, the
// newest ones, still in ascending time. A chart of a long range then ends at the present instead of
// stopping somewhere in the past without any sign of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "entity/docker_container.hpp"
#include "entity/k3s_metric.hpp"
#include "entity/mysql_metric.hpp"
#include "entity/nginx_hostname.hpp"
#include "entity/nginx_metric.hpp"
#include "entity/phpfpm_metric.hpp"
#include "entity/postgres_metric.hpp"
#include "entity/proxmox_vm.hpp"
#include "entity/redis_metric.hpp"
#include "entity/server_insight.hpp"
#include "entity/ssl_certificate.hpp"

namespace quorindale::monitoring {

inline constexpr std::int64_t kHistoryRowCap = 5000;

template <class T>
using Read = boost::asio::awaitable<Result<T>>;

// ---- newest row of one server (by `time` only; of rows sharing it, whichever comes first) -------

Read<std::optional<entity::MysqlMetric>> get_latest_mysql_metric(const db::Db& db, Uuid server_id);
Read<std::optional<entity::PostgresMetric>> get_latest_postgres_metric(const db::Db& db, Uuid server_id);
Read<std::optional<entity::NginxMetric>> get_latest_nginx_metric(const db::Db& db, Uuid server_id);
Read<std::optional<entity::RedisMetric>> get_latest_redis_metric(const db::Db& db, Uuid server_id);
Read<std::optional<entity::PhpfpmMetric>> get_latest_phpfpm_metric(const db::Db& db, Uuid server_id);

// ---- histories: rows with from <= time <= to, ascending, capped as above --------------------

Read<std::vector<entity::MysqlMetric>> get_mysql_metric_history(const db::Db& db, Uuid server_id, Timestamp from,
                                                                Timestamp to);
Read<std::vector<entity::PostgresMetric>> get_postgres_metric_history(const db::Db& db, Uuid server_id,
                                                                      Timestamp from, Timestamp to);
Read<std::vector<entity::NginxMetric>> get_nginx_metric_history(const db::Db& db, Uuid server_id, Timestamp from,
                                                                Timestamp to);
Read<std::vector<entity::RedisMetric>> get_redis_metric_history(const db::Db& db, Uuid server_id, Timestamp from,
                                                                Timestamp to);
Read<std::vector<entity::PhpfpmMetric>> get_phpfpm_metric_history(const db::Db& db, Uuid server_id,
                                                                   Timestamp from, Timestamp to);
Read<std::vector<entity::K3sMetric>> get_k3s_metric_history(const db::Db& db, Uuid server_id, Timestamp from,
                                                            Timestamp to);
// With a container id (the empty text included), only that container's rows.
Read<std::vector<entity::DockerContainer>> get_docker_container_history(const db::Db& db, Uuid server_id,
                                                                        Timestamp from, Timestamp to,
                                                                        std::optional<std::string> container_id);
// With a VM id, only that VM's rows.
Read<std::vector<entity::ProxmoxVm>> get_proxmox_vm_history(const db::Db& db, Uuid server_id, Timestamp from,
                                                            Timestamp to, std::optional<std::int64_t> vmid);

// ---- lists of one server, uncapped ----------------------------------------------------------

// By host name, whatever their age.
Read<std::vector<entity::NginxHostname>> get_nginx_hostnames(const db::Db& db, Uuid server_id);
// By host name.
Read<std::vector<entity::SslCertificate>> list_ssl_certificates(const db::Db& db, Uuid server_id);
// By severity rank: "critical", "warning", "info", then any other text in text order. Expired ones
// are included until retention deletes them.
Read<std::vector<entity::ServerInsight>> list_server_insights(const db::Db& db, Uuid server_id);

}  // namespace quorindale::monitoring
