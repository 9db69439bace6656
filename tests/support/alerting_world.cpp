/*
 * Builds the state of an alerting test by writing rows over one open database connection, and
 * reaches the server itself by HTTP. The helpers return what later ones need: a server's id goes
 * into add_metric, a rule's id into add_webhook_channel, a user's token into call. Arguments are
 * pasted into the SQL text as they are, so names must not contain single quotes.
 */
#include "support/alerting_world.hpp"

namespace quorindale::test {

// The server must be running before its database URL can be read, and the organisations must exist
// before the group that names one. `db` is declared last in the struct, so it is destroyed first,
// before the server.
AlertingWorld::AlertingWorld(TestServerOptions options) : server(TestServer::start(test_config(), std::move(options))) {
  url = server->database_url();
  db = std::make_unique<SqlSession>(url);
  db->column(std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'org-a'), ('" + kOrgB + "', 'org-b')");
  db->column(std::string("INSERT INTO server_groups (id, name, color, organization_id) VALUES ('") + kGroupA +
               "', 'ga', '#aaa', '" + kOrgA + "')");
}

// A null group becomes the bare SQL word NULL, any other is quoted. The API key follows from the
// host: "web1" gets "key-web1".
std::string AlertingWorld::add_server(const std::string& host, const char* org, const char* group) {
  std::string g = group ? std::string("'") + group + "'" : "NULL";
  return db->column("INSERT INTO servers (id, hostname, api_key, organization_id, group_id, last_seen) VALUES "
                  "(gen_random_uuid(), '" + host + "', 'key-" + host + "', '" + org + "', " + g + ", now()) RETURNING id")
      .at(0)
      .value();
}

// Each membership is inserted before its scopes because they refer to the id it returns. The
// stored hash is just 'x', so the token comes from the server object and not from a password
// login.
std::string AlertingWorld::user(const std::string& name, const std::vector<Grant>& grants, bool global_admin) {
  auto id = db->column("INSERT INTO users (id, username, password_hash, is_global_admin) VALUES (gen_random_uuid(), '" +
                         name + "', 'x', " + (global_admin ? "TRUE" : "FALSE") + ") RETURNING id")
                .at(0)
                .value();
  for (const auto& g : grants) {
    auto m = db->column("INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES "
                      "(gen_random_uuid(), '" + id + "', '" + g.org + "', '" + g.role + "') RETURNING id")
                 .at(0)
                 .value();
    for (const auto& [type, resource] : g.scopes) {
      db->column("INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) VALUES "
               "(gen_random_uuid(), '" + m + "', '" + type + "', '" + resource + "')");
    }
  }
  return server->token_for(name);
}

std::string AlertingWorld::user_id(const std::string& name) {
  return column("SELECT id FROM users WHERE username = '" + name + "'");
}

// Both lists are spliced in after a comma, so neither may be empty, and they must match in number
// and order. Text values bring their own quotes, as in "a, b" with "'x', 5". id, enabled and
// created_at are already set here.
std::string AlertingWorld::add_rule(const std::string& columns, const std::string& values) {
  return db->column("INSERT INTO alert_rules (id, enabled, created_at, " + columns + ") VALUES (gen_random_uuid(), TRUE, now(), " +
                      values + ") RETURNING id")
      .at(0)
      .value();
}

// A null org stores NULL as the organisation. The link row needs the new channel's id, so it is
// written second, and only when a rule is given.
std::string AlertingWorld::add_webhook_channel(const std::string& name, const std::string& path, const char* org,
                                               const std::string& rule, bool enabled) {
  std::string o = org ? std::string("'") + org + "'" : "NULL";
  auto id = db->column("INSERT INTO notification_channels (id, organization_id, name, channel_type, config, enabled, "
                     "created_at) VALUES (gen_random_uuid(), " + o + ", '" + name + "', 'webhook', '{\"url\":\"" +
                         hook.base_url() + path + "\"}', " + (enabled ? "TRUE" : "FALSE") + ", now()) RETURNING id")
                .at(0)
                .value();
  if (!rule.empty()) {
    db->column("INSERT INTO alert_rule_channels (rule_id, channel_id) VALUES ('" + rule + "', '" + id + "')");
  }
  return id;
}

// PostgreSQL runs the UPDATE in the WITH clause even though the INSERT never reads from it. Only
// the metric is aged: with "10 minutes" its time lies ten minutes back while last_seen still moves
// to now, and GREATEST keeps a later last_seen from going backwards.
std::string AlertingWorld::add_metric(const std::string& server_id, const std::string& columns,
                                      const std::string& values, const std::string& age) {
  // As a stored report does: the server row is written in the same transaction as the rows.
  return db->column("WITH seen AS (UPDATE servers SET last_seen = GREATEST(last_seen, now()) WHERE id = '" + server_id +
             "') INSERT INTO metrics (id, time, server_id, " + columns + ") VALUES (gen_random_uuid(), now() - interval '" +
             age + "', '" + server_id + "', " + values + ") RETURNING id")
      .at(0)
      .value_or("");
}

HttpReply AlertingWorld::call(const std::string& method, const std::string& target, const std::string& token,
                              std::string body) {
  HttpCall c{method, target, {}, std::move(body)};
  if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
  // The test reads c.body because `body` has been moved from by now.
  if (!c.body.empty()) c.headers.emplace_back("Content-Type", "application/json");
  return http_request(server->port(), c);
}

}  // namespace quorindale::test
