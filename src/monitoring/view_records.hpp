#pragma once
// The JSON forms of the monitoring views.
//
// Report points: one stored report row as a view shows it, every column but `id` and `server_id`
// under its column name and in column order, with `time` moved to the end; every key is always
// written (null for an absent value), stored JSON columns as nested JSON. This one writer is the
// form of DockerContainerPoint, ProxmoxVmPoint, MysqlMetricPoint, NginxMetricPoint,
// RedisMetricPoint, PhpFpmMetricPoint and the Kubernetes K3sMetricPoint, K3sNodeItem, K3sPodItem
// and K3sEventItem; it exists for exactly those rows.
//
// Items of the certificate, insight and host-name lists carry their times as text with the offset
// "+00:00" rather than "Z", as their readers expect.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "entity/nginx_hostname.hpp"
#include "entity/server_insight.hpp"
#include "entity/ssl_certificate.hpp"

namespace quorindale::monitoring {

template <class Row>
void serialize_report_point(const Row& row, json::Writer& out);

struct SslCertificateResponse {
  Uuid id;
  std::string hostname;
  std::optional<std::string> expires_at;
  std::optional<std::string> issuer;
  std::optional<std::string> subject;
  std::optional<std::int32_t> days_remaining;
  bool is_valid = false;
  std::optional<std::string> error;
  std::string last_checked;
};
BOOST_DESCRIBE_STRUCT(SslCertificateResponse, (),
                      (id, hostname, expires_at, issuer, subject, days_remaining, is_valid, error, last_checked))

struct ServerInsightResponse {
  Uuid id;
  std::string insight_type;
  std::string severity;
  std::string title;
  std::string description;
  std::string category;
  std::optional<boost::json::value> metadata;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ServerInsightResponse, (),
                      (id, insight_type, severity, title, description, category, metadata, created_at, updated_at))

struct NginxHostnameItem {
  std::string hostname;
  std::string last_seen;
};
BOOST_DESCRIBE_STRUCT(NginxHostnameItem, (), (hostname, last_seen))

SslCertificateResponse ssl_certificate_response(entity::SslCertificate row);
ServerInsightResponse server_insight_response(entity::ServerInsight row);
NginxHostnameItem nginx_hostname_item(entity::NginxHostname row);

}  // namespace quorindale::monitoring
