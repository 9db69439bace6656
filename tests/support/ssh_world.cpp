#include "support/ssh_world.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "support/database.hpp"

namespace quorindale::test {

namespace bj = boost::json;

SshWorld::SshWorld(config::Config config, TestServerOptions options)
    : sshd(Sshd::start()), server(TestServer::start(std::move(config), std::move(options))), url(server->database_url()) {
  sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kSshOrg + "', 'ssh-org'), ('" + kOtherOrg +
               "', 'other-org')");
  admin = server->admin_token();
  if (server->state().credential_key) {
    bj::object body;
    body["name"] = "sshd user key";
    body["private_key"] = sshd->private_key();
    auto reply = call("POST", "/api/v1/ssh-keys", admin, bj::serialize(body));
    if (reply.status != 200) throw std::runtime_error("storing the sshd key failed: " + reply.body);
    admin_key = json_at(reply.body, {"id"});
  }
}

std::string SshWorld::user(const std::string& name, const std::string& role, const std::string& org) {
  auto id = sql(url, "INSERT INTO users (id, username, password_hash) VALUES (gen_random_uuid(), '" + name +
                         "', 'x') RETURNING id")
                .at(0)
                .value();
  sql(url, "INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES "
           "(gen_random_uuid(), '" + id + "', '" + org + "', '" + role + "')");
  return server->token_for(name);
}

std::string SshWorld::user_id(const std::string& name) {
  return column("SELECT id FROM users WHERE username = '" + name + "'");
}

std::string SshWorld::add_server(const std::string& hostname, const std::string& org, std::string key) {
  if (key == "default") key = admin_key;
  std::string key_sql = key.empty() ? "NULL" : "'" + key + "'";
  return sql(url, "INSERT INTO servers (id, hostname, api_key, organization_id, ssh_host, ssh_port, ssh_username, "
                  "ssh_key_id) VALUES (gen_random_uuid(), '" + hostname + "', 'key-" + hostname + "', '" + org +
                      "', '127.0.0.1', " + std::to_string(sshd->port()) + ", '" + sshd->user() + "', " + key_sql +
                      ") RETURNING id")
      .at(0)
      .value();
}

HttpReply SshWorld::call(const std::string& method, const std::string& target, const std::string& token,
                         std::string body) {
  HttpCall c{method, target, {}, std::move(body)};
  if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
  if (!c.body.empty()) c.headers.emplace_back("Content-Type", "application/json");
  return http_request(server->port(), c, "127.0.0.1", std::chrono::seconds(120));
}

std::string SshWorld::column(const std::string& statement) { return sql(url, statement).at(0).value_or("NULL"); }

std::string SshWorld::wait_for(const std::string& statement, const std::string& expected, int seconds) {
  std::string last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto rows = sql(url, statement);
    last = rows.empty() ? "" : rows[0].value_or("NULL");
    if (last == expected) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

bool logged(const ScopedLogCapture& capture, const std::string& message) {
  for (const auto& m : capture->messages())
    if (m == message) return true;
  return false;
}

bool logged_within(const ScopedLogCapture& capture, const std::string& message, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!logged(capture, message)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string json_at(const std::string& body, const std::vector<std::string>& path) {
  bj::value v = bj::parse(body);
  const bj::value* at = &v;
  for (const auto& key : path) at = &at->as_object().at(key);
  if (at->is_string()) return std::string(at->as_string());
  return bj::serialize(*at);
}

}  // namespace quorindale::test
