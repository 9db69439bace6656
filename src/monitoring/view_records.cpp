/*
 * Turns stored rows into the JSON forms that the monitoring views answer with. Report rows are
 * written straight into the caller's json::Writer by walking the members that Boost.Describe knows
 * for the row type, so the described member list decides the keys and their order. Certificate,
 * insight and host-name rows are instead converted to response structs, because their times must
 * become text before the caller serialises them.
 */
#include "monitoring/view_records.hpp"

#include <string_view>
#include <utility>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core/time.hpp"
#include "entity/docker_container.hpp"
#include "entity/k3s_event.hpp"
#include "entity/k3s_metric.hpp"
#include "entity/k3s_node.hpp"
#include "entity/k3s_pod.hpp"
#include "entity/mysql_metric.hpp"
#include "entity/nginx_metric.hpp"
#include "entity/phpfpm_metric.hpp"
#include "entity/proxmox_vm.hpp"
#include "entity/redis_metric.hpp"

namespace quorindale::monitoring {

namespace {

// The caller keeps `first` for the whole object: keys a and b come out as "a": and then ,"b":,
// with each value written between the two calls.
void write_key(json::Writer& out, bool& first, std::string_view key) {
  if (!first) out.out += ',';
  first = false;
  out.string(key);
  out.out += ':';
}

}  // namespace

template <class Row>
void serialize_report_point(const Row& row, json::Writer& out) {
  out.out += '{';
  bool first = true;
  // The walk is unrolled at compile time. Without mod_inherited only the row type's own members
  // are visited, so columns moved into a base class would vanish from the output.
  boost::mp11::mp_for_each<boost::describe::describe_members<Row, boost::describe::mod_public>>([&](auto d) {
    constexpr std::string_view name = decltype(d)::name;
    if constexpr (name != "id" && name != "server_id" && name != "time") {
      write_key(out, first, json::member_key(name));
      json::detail::write_any(out, row.*d.pointer);
    }
  });
  // Goes through the same `first`, so a row with no other visible column still gives {"time":...}
  // without a leading comma.
  write_key(out, first, "time");
  out.timestamp(row.time);
  out.out += '}';
}

// The header only declares the template, so a row type missing from this list compiles in its
// callers but fails to link.
template void serialize_report_point(const entity::DockerContainer&, json::Writer&);
template void serialize_report_point(const entity::ProxmoxVm&, json::Writer&);
template void serialize_report_point(const entity::MysqlMetric&, json::Writer&);
template void serialize_report_point(const entity::NginxMetric&, json::Writer&);
template void serialize_report_point(const entity::RedisMetric&, json::Writer&);
template void serialize_report_point(const entity::PhpfpmMetric&, json::Writer&);
template void serialize_report_point(const entity::K3sMetric&, json::Writer&);
template void serialize_report_point(const entity::K3sNode&, json::Writer&);
template void serialize_report_point(const entity::K3sPod&, json::Writer&);
template void serialize_report_point(const entity::K3sEvent&, json::Writer&);

SslCertificateResponse ssl_certificate_response(entity::SslCertificate row) {
  SslCertificateResponse item;
  item.id = row.id;
  item.hostname = std::move(row.hostname);
  // A certificate without a known expiry keeps the field empty; last_checked is not optional and
  // is always formatted.
  if (row.expires_at) item.expires_at = format_rfc3339_offset(*row.expires_at);
  item.issuer = std::move(row.issuer);
  item.subject = std::move(row.subject);
  item.days_remaining = row.days_remaining;
  item.is_valid = row.is_valid;
  item.error = std::move(row.error);
  item.last_checked = format_rfc3339_offset(row.last_checked);
  return item;
}

ServerInsightResponse server_insight_response(entity::ServerInsight row) {
  // Positional initialisation: the five texts from insight_type to category share one type, so
  // swapping two would compile and mislabel the answer.
  return ServerInsightResponse{row.id,
                               std::move(row.insight_type),
                               std::move(row.severity),
                               std::move(row.title),
                               std::move(row.description),
                               std::move(row.category),
                               std::move(row.metadata),
                               format_rfc3339_offset(row.created_at),
                               format_rfc3339_offset(row.updated_at)};
}

NginxHostnameItem nginx_hostname_item(entity::NginxHostname row) {
  return NginxHostnameItem{std::move(row.hostname), format_rfc3339_offset(row.last_seen)};
}

}  // namespace quorindale::monitoring
