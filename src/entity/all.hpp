#pragma once
// Every table record of the server, for code that needs them all (tests, schema checks).
#include <boost/mp11/list.hpp>

#include "entity/server.hpp"
#include "entity/server_group.hpp"
#include "entity/tag.hpp"
#include "entity/server_tag.hpp"
#include "entity/nginx_hostname.hpp"
#include "entity/app_settings.hpp"
#include "entity/billing_overhead.hpp"
#include "entity/organization.hpp"
#include "entity/user.hpp"
#include "entity/user_organization_membership.hpp"
#include "entity/user_resource_scope.hpp"
#include "entity/user_recovery_code.hpp"
#include "entity/user_passkey.hpp"
#include "entity/user_whitelist_ip.hpp"
#include "entity/ssh_key.hpp"
#include "entity/alert_rule.hpp"
#include "entity/alert_event.hpp"
#include "entity/alert_rule_channel.hpp"
#include "entity/notification_channel.hpp"
#include "entity/push_subscription.hpp"
#include "entity/expo_push_token.hpp"
#include "entity/server_insight.hpp"
#include "entity/ssl_certificate.hpp"
#include "entity/command.hpp"
#include "entity/command_audit_log.hpp"
#include "entity/crowdsec_server.hpp"
#include "entity/crowdsec_decision.hpp"
#include "entity/crowdsec_alert.hpp"
#include "entity/crowdsec_machine.hpp"
#include "entity/crowdsec_bouncer.hpp"
#include "entity/firewall_plan.hpp"
#include "entity/firewall_rule.hpp"
#include "entity/cloudflare_zone.hpp"
#include "entity/cloudflare_zone_server.hpp"
#include "entity/kopia_server.hpp"
#include "entity/clone_job.hpp"
#include "entity/metric.hpp"
#include "entity/disk_metric.hpp"
#include "entity/network_metric.hpp"
#include "entity/process_metric.hpp"
#include "entity/docker_container.hpp"
#include "entity/mysql_metric.hpp"
#include "entity/nginx_metric.hpp"
#include "entity/phpfpm_metric.hpp"
#include "entity/postgres_metric.hpp"
#include "entity/redis_metric.hpp"
#include "entity/proxmox_vm.hpp"
#include "entity/k3s_metric.hpp"
#include "entity/k3s_node.hpp"
#include "entity/k3s_pod.hpp"
#include "entity/k3s_event.hpp"
#include "entity/report_receipt.hpp"

namespace quorindale::entity {

// One entry per table.
using AllRecords = boost::mp11::mp_list<Server, ServerGroup, Tag, ServerTag, NginxHostname,
    AppSettings, BillingOverhead, Organization, User, UserOrganizationMembership, UserResourceScope,
    UserRecoveryCode, UserPasskey, UserWhitelistIp, SshKey, AlertRule, AlertEvent, AlertRuleChannel,
    NotificationChannel, PushSubscription, ExpoPushToken, ServerInsight, SslCertificate, Command,
    CommandAuditLog, CrowdsecServer, CrowdsecDecision, CrowdsecAlert, CrowdsecMachine,
    CrowdsecBouncer, FirewallPlan, FirewallRule, CloudflareZone, CloudflareZoneServer, KopiaServer,
    CloneJob, Metric, DiskMetric, NetworkMetric, ProcessMetric, DockerContainer, MysqlMetric,
    NginxMetric, PhpfpmMetric, PostgresMetric, RedisMetric, ProxmoxVm, K3sMetric, K3sNode, K3sPod,
    K3sEvent, ReportReceipt>;

}  // namespace quorindale::entity
