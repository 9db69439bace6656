#include "integration/clone/plan_world.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "state/endpoints.hpp"
#include "support/database.hpp"

namespace quorindale::test::clone_run {

namespace {

std::string literal(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char c : *v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

config::Config clone_config(bool with_ai) {
  auto c = test_config();
  if (with_ai) {
    c.ai = config::AiConfig{"test-llm-key", "test-model"};
    c.cloudflare = config::CloudflareConfig{"test-cf-token"};
  }
  return c;
}

TestServerOptions pointing_at(const FakeHttpServer& llm, const FakeHttpServer& cloudflare) {
  TestServerOptions o;
  o.adjust_state = [llm_url = llm.base_url(), cf_url = cloudflare.base_url() + "/client/v4"](AppState& st) {
    auto e = std::make_shared<OutsideEndpoints>();
    e->llm_api = llm_url;
    e->cloudflare_api = cf_url;
    st.endpoints = std::move(e);
  };
  return o;
}

}  // namespace

std::string manifest_with_secrets() {
  return R"({"os":{"id":"debian","version":"12","pretty_name":"Debian 12"},"packages":["nginx"],)"
         R"("nginx_vhosts":[{"filename":"site.conf","server_names":["a.test"],"root":"/var/www/a","php_version":"8.2",)"
         R"("ssl":false,"config":"server {\n fastcgi_param DB_PASSWORD hunter2;\n}"}],"phpfpm_pools":[],)"
         R"("php_versions":["8.2"],"mysql_version":null,"databases":[],"db_users":[],"mysql_auth":null,)"
         R"("crons":[{"user":"root","schedule":"* * * * *","command":"curl https://u:cronpass@x.test/hook"}],)"
         R"("services":[],"ssl_certs":[],"firewall_rules":[],"site_sizes":[]})";
}

std::string step(int id, const std::string& name, const std::string& category,
                 const std::vector<std::string>& commands, bool critical) {
  boost::json::array cmds;
  for (const auto& c : commands) cmds.emplace_back(c);
  boost::json::object o;
  o["id"] = id;
  o["name"] = name;
  o["description"] = name + " step";
  o["category"] = category;
  o["commands"] = std::move(cmds);
  o["critical"] = critical;
  o["status"] = "pending";
  return boost::json::serialize(o);
}

std::string plan_of(const std::vector<std::string>& steps) {
  std::string s = R"({"steps":[)";
  for (std::size_t i = 0; i < steps.size(); ++i) s += (i ? "," : "") + steps[i];
  return s + R"(],"warnings":["check disk"],"estimated_duration_minutes":5})";
}

CloneWorld::CloneWorld(bool with_ai) : w(clone_config(with_ai), pointing_at(*llm, *cloudflare)) {}

std::string CloneWorld::add_job(const JobRow& r) {
  return sql(w.url,
             "INSERT INTO clone_jobs (id, organization_id, source_server_id, target_server_id, mode, source_hostname, "
             "target_hostname, status, options, manifest, plan, steps, created_by, created_at, updated_at) "
             "SELECT gen_random_uuid(), organization_id, id, " +
                 (r.target ? "'" + *r.target + "'" : std::string("NULL")) + ", " + literal(r.mode) + ", " +
                 literal(r.source_hostname) + ", " + literal(r.target_hostname) + ", " + literal(r.status) + ", " +
                 literal(r.options) + "::jsonb, " + literal(r.manifest) + "::jsonb, " + literal(r.plan) +
                 "::jsonb, '[]', 'admin', now(), now() FROM servers WHERE id = '" + r.source + "' RETURNING id")
      .at(0)
      .value();
}

std::string CloneWorld::column(const std::string& job, const std::string& col) {
  return w.column("SELECT " + col + " FROM clone_jobs WHERE id = '" + job + "'");
}

std::string CloneWorld::status(const std::string& job) { return column(job, "status"); }

std::string CloneWorld::wait_status(const std::string& job, const std::string& expected, int seconds) {
  return w.wait_for("SELECT status FROM clone_jobs WHERE id = '" + job + "'", expected, seconds);
}

std::string CloneWorld::stream_target(const std::string& job, const std::string& token) {
  return "/api/v1/clone-jobs/" + job + "/stream?token=" + token;
}

}  // namespace quorindale::test::clone_run
