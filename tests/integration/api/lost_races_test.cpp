// Writes that race the delete of their row, or of the row that owns it: each round stores fresh
// rows, then sends the delete and the writes at the same moment. A write that came first answers
// as it always does; one that came after answers as its route answers the missing row, with that
// route's own text, whichever step of the write the delete landed in. Never 500, and never a
// second text for the same loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "support/agent_reports.hpp"
#include "support/api_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace api_lost_races_test {

namespace bj = boost::json;

constexpr const char* kOrg = "0a000000-0000-4000-8000-00000000000a";
constexpr int kRounds = 60;

// One request, as a user (bearer token) or as an agent (X-API-Key).
struct Call {
  std::string method;
  std::string target;
  std::string token;
  std::string body;
  std::string agent_key;
};

// A write of the round and what it may answer: one of `done` when it came first, else exactly
// `gone_status` and `gone_text`.
struct Write {
  Call call;
  std::vector<int> done;
  int gone_status = 404;
  std::string gone_text;
};

struct Round {
  Call remove;
  int removed = 204;
  std::vector<Write> writes;
};

// A race: `round` stores the rows of round n and names the delete and the writes.
struct Race {
  std::string name;
  std::function<Round(int)> round;
};

struct World : ApiWorld {
  std::string editor;

  World() {
    exec(std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrg + "', 'org')");
    editor = user("editor", {{kOrg, "editor", {}}});
  }

  // Stores one row; yields its id.
  std::string insert(const std::string& statement) { return column(statement + " RETURNING id"); }
  std::string add_server() {
    return insert(std::string("INSERT INTO servers (id, hostname, api_key, organization_id) VALUES (gen_random_uuid(), "
                              "'race-' || gen_random_uuid(), 'race-key-' || gen_random_uuid(), '") + kOrg + "')");
  }
  std::string api_key(const std::string& server_id) {
    return column("SELECT api_key FROM servers WHERE id = '" + server_id + "'");
  }
  // The id of the row a route created.
  std::string created(const Call& c, int status = 200) {
    auto reply = send(c);
    EXPECT_EQ(reply.status, status) << c.method << " " << c.target << ": " << reply.body;
    return std::string(bj::parse(reply.body).at("id").as_string());
  }

  HttpReply send(const Call& c) {
    HttpCall call{c.method, c.target, {}, c.body};
    if (!c.token.empty()) call.headers.emplace_back("Authorization", "Bearer " + c.token);
    if (!c.agent_key.empty()) call.headers.emplace_back("X-API-Key", c.agent_key);
    if (!c.body.empty()) call.headers.emplace_back("Content-Type", "application/json");
    return http_request(server->port(), call);
  }

  void run(const std::vector<Race>& races) {
    for (const auto& race : races) {
      int done = 0, gone = 0, wrong = 0;
      for (int n = 0; n < kRounds && wrong < 5; ++n) {
        const Round round = race.round(n);
        std::vector<std::function<HttpReply()>> calls{[&] { return send(round.remove); }};
        for (const auto& w : round.writes) calls.emplace_back([&] { return send(w.call); });
        const auto replies = all_at_once(calls);
        EXPECT_EQ(replies[0].status, round.removed) << race.name << ", round " << n << ": " << round.remove.method << " "
                                                    << round.remove.target << ": " << replies[0].body;
        for (std::size_t i = 0; i < round.writes.size(); ++i) {
          const auto& w = round.writes[i];
          const auto& r = replies[i + 1];
          if (std::find(w.done.begin(), w.done.end(), r.status) != w.done.end()) {
            ++done;
          } else if (r.status == w.gone_status && r.body == w.gone_text) {
            ++gone;
          } else {
            ++wrong;
            ADD_FAILURE() << race.name << ", round " << n << ": " << w.call.method << " " << w.call.target << " "
                          << w.call.body << ": " << r.status << " " << r.body;
          }
        }
      }
      // Which end a round takes is the scheduler's; both are seen on any machine, but that is
      // shown rather than asserted.
      std::printf("%s: %d writes first, %d after the delete\n", race.name.c_str(), done, gone);
    }
  }
};

// `n` copies of one write.
std::vector<Write> times(int n, const Write& w) { return std::vector<Write>(static_cast<std::size_t>(n), w); }
std::vector<Write> join(std::vector<Write> a, const std::vector<Write>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- groups, tags and their assignment ---------------------------------------------------------------

TEST(LostRaces, GroupsTagsAndTheirAssignment) {
  World w;
  const auto& admin = w.admin;
  auto group = [&](int n) {
    return w.insert(fmt::format("INSERT INTO server_groups (id, name, color, organization_id) VALUES "
                                "(gen_random_uuid(), 'g{}', '#111', '{}')", n, kOrg));
  };
  auto tag = [&](int n) {
    return w.insert(fmt::format("INSERT INTO tags (id, name, color, organization_id) VALUES "
                                "(gen_random_uuid(), 't{}', '#111', '{}')", n, kOrg));
  };
  w.run({
      {"tag changed while deleted",
       [&](int n) {
         const auto t = tag(n);
         const Write change{{"PUT", "/api/v1/tags/" + t, admin, R"({"color":"#222222"})"}, {200}, 404, "Tag not found"};
         const Write nothing{{"PUT", "/api/v1/tags/" + t, admin, "{}"}, {200}, 404, "Tag not found"};
         return Round{{"DELETE", "/api/v1/tags/" + t, admin}, 204, join(times(2, change), times(2, nothing))};
       }},
      {"group changed while deleted",
       [&](int n) {
         const auto g = group(n);
         const Write change{{"PUT", "/api/v1/groups/" + g, admin, R"({"color":"#222222"})"}, {200}, 404, "Group not found"};
         const Write nothing{{"PUT", "/api/v1/groups/" + g, admin, "{}"}, {200}, 404, "Group not found"};
         return Round{{"DELETE", "/api/v1/groups/" + g, admin}, 204, join(times(2, change), times(2, nothing))};
       }},
      {"server put into a group being deleted",
       [&](int n) {
         const auto s = w.add_server();
         const auto g = group(n);
         const Write put{{"PUT", "/api/v1/servers/" + s + "/group", w.editor, R"({"group_id":")" + g + "\"}"},
                         {200}, 404, "Group not found"};
         return Round{{"DELETE", "/api/v1/groups/" + g, admin}, 204, times(3, put)};
       }},
      {"server given a tag being deleted",
       [&](int n) {
         const auto s = w.add_server();
         const auto t = tag(n);
         const Write put{{"PUT", "/api/v1/servers/" + s + "/tags", w.editor, R"({"tag_ids":[")" + t + "\"]}"},
                         {200}, 404, "Tag not found"};
         return Round{{"DELETE", "/api/v1/tags/" + t, admin}, 204, times(3, put)};
       }},
  });
}

// ---- firewall plans and rules ------------------------------------------------------------------------

TEST(LostRaces, FirewallPlansAndTheirRules) {
  World w;
  const auto& admin = w.admin;
  auto plan = [&](int n) {
    return w.insert(fmt::format("INSERT INTO firewall_plans (id, name, created_at, updated_at) VALUES "
                                "(gen_random_uuid(), 'p{}', now(), now())", n));
  };
  auto rule = [&](const std::string& p, int position) {
    return w.insert(fmt::format("INSERT INTO firewall_rules (id, firewall_plan_id, port, direction, action, position, "
                                "created_at) VALUES (gen_random_uuid(), '{}', '22', 'in', 'accept', {}, now())",
                                p, position));
  };
  const std::string port = R"({"port":"3333"})";
  w.run({
      {"plan changed while deleted",
       [&](int n) {
         const auto p = plan(n);
         const std::string path = "/api/v1/firewall-plans/" + p;
         const Write change{{"PUT", path, admin, R"({"name":"renamed"})"}, {200}, 404, "Plan not found"};
         const Write nothing{{"PUT", path, admin, "{}"}, {200}, 404, "Plan not found"};
         return Round{{"DELETE", path, admin}, 204, join(times(2, change), times(2, nothing))};
       }},
      {"rule changed while deleted",
       [&](int n) {
         const auto p = plan(n);
         const std::string path = "/api/v1/firewall-plans/" + p + "/rules/" + rule(p, 1);
         return Round{{"DELETE", path, admin}, 204, times(6, {{"PUT", path, admin, port}, {200}, 404, "Rule not found"})};
       }},
      {"rule changed while its plan is deleted",
       [&](int n) {
         const auto p = plan(n);
         const std::string path = "/api/v1/firewall-plans/" + p + "/rules/" + rule(p, 1);
         return Round{{"DELETE", "/api/v1/firewall-plans/" + p, admin}, 204,
                      times(6, {{"PUT", path, admin, port}, {200}, 404, "Rule not found"})};
       }},
      {"rules added, removed and reordered while their plan is deleted",
       [&](int n) {
         const auto p = plan(n);
         const std::string rules = "/api/v1/firewall-plans/" + p + "/rules";
         const auto first = rule(p, 1);
         const auto second = rule(p, 2);
         const std::vector<Write> writes{
             {{"POST", rules, admin, R"({"direction":"in","action":"accept","port":"80"})"}, {201}, 404, "Plan not found"},
             {{"POST", rules, admin, R"({"direction":"in","action":"drop"})"}, {201}, 404, "Plan not found"},
             {{"DELETE", rules + "/" + first, admin}, {204}, 404, "Rule not found"},
             {{"PUT", rules + "/" + second, admin, "{}"}, {200}, 404, "Rule not found"},
             // A reordering names no row it needs: gone rules use up their places.
             {{"PUT", rules + "/reorder", admin, R"({"rule_ids":[")" + second + "\"]}"}, {204}, 0, ""},
         };
         return Round{{"DELETE", "/api/v1/firewall-plans/" + p, admin}, 204, writes};
       }},
  });
}

// ---- alert rules, channels and their links -------------------------------------------------------

TEST(LostRaces, AlertRulesChannelsAndTheirLinks) {
  World w;
  const auto& admin = w.admin;
  auto alert_rule = [&](int n) {
    return w.insert(fmt::format(
        "INSERT INTO alert_rules (id, enabled, created_at, name, organization_id, metric_type, operator, threshold, "
        "duration_seconds, severity, re_notify_interval_seconds, use_anomaly_detection) VALUES "
        "(gen_random_uuid(), TRUE, now(), 'r{}', '{}', 'cpu', '>', 90, 0, 'warning', 0, FALSE)", n, kOrg));
  };
  auto channel = [&](int n) {
    return w.insert(fmt::format("INSERT INTO notification_channels (id, organization_id, name, channel_type, config, "
                                "enabled, created_at) VALUES (gen_random_uuid(), '{}', 'c{}', 'webhook', "
                                "'{{\"url\":\"http://127.0.0.1:9/hook\"}}', TRUE, now())", kOrg, n));
  };
  auto link = [&](const std::string& r, const std::string& c) {
    w.exec("INSERT INTO alert_rule_channels (rule_id, channel_id) VALUES ('" + r + "', '" + c + "')");
  };
  const std::string spare_server = w.add_server();
  w.run({
      {"rule changed while deleted",
       [&](int n) {
         const std::string path = "/api/v1/alerts/rules/" + alert_rule(n);
         const Write change{{"PUT", path, w.editor, R"({"threshold":91})"}, {200}, 404, "Alert rule not found"};
         const Write nothing{{"PUT", path, w.editor, "{}"}, {200}, 404, "Alert rule not found"};
         return Round{{"DELETE", path, admin}, 204, join(times(2, change), times(2, nothing))};
       }},
      {"channel changed while deleted",
       [&](int n) {
         const std::string path = "/api/v1/channels/" + channel(n);
         const Write change{{"PUT", path, w.editor, R"({"name":"renamed"})"}, {200}, 404, "Channel not found"};
         const Write nothing{{"PUT", path, w.editor, "{}"}, {200}, 404, "Channel not found"};
         return Round{{"DELETE", path, admin}, 204, join(times(2, change), times(2, nothing))};
       }},
      {"links changed while their rule is deleted",
       [&](int n) {
         const auto r = alert_rule(n);
         const auto linked = channel(n);
         const auto other = channel(1000 + n);
         link(r, linked);
         const std::string links = "/api/v1/alerts/rules/" + r + "/channels";
         const std::string both = R"({"channel_ids":[")" + linked + "\",\"" + other + "\"]}";
         const std::vector<Write> writes{
             {{"PUT", links, w.editor, both}, {200}, 404, "Rule not found"},
             {{"POST", links + "/" + other, w.editor}, {201}, 404, "Rule not found"},
             {{"DELETE", links + "/" + linked, w.editor}, {204}, 404, "Rule not found"},
         };
         return Round{{"DELETE", "/api/v1/alerts/rules/" + r, admin}, 204, writes};
       }},
      {"links changed while their channel is deleted",
       [&](int n) {
         const auto r = alert_rule(2000 + n);
         const auto c = channel(2000 + n);
         link(r, c);
         const std::string links = "/api/v1/alerts/rules/" + r + "/channels";
         const std::vector<Write> writes{
             {{"PUT", links, w.editor, R"({"channel_ids":[")" + c + "\"]}"}, {200}, 400, "Channel " + c + " not found"},
             {{"POST", links + "/" + c, w.editor}, {201}, 404, "Channel not found"},
             // The rule is there: the link went with its channel.
             {{"DELETE", links + "/" + c, w.editor}, {204}, 404, "Link not found"},
         };
         return Round{{"DELETE", "/api/v1/channels/" + c, admin}, 204, writes};
       }},
      {"events marked while their rule is deleted",
       [&](int n) {
         const auto r = alert_rule(3000 + n);
         const auto e = w.insert("INSERT INTO alert_events (id, rule_id, server_id, triggered_at, trigger_value, notified) "
                                 "VALUES (gen_random_uuid(), '" + r + "', '" + spare_server + "', now(), 95, TRUE)");
         const std::string path = "/api/v1/alerts/" + e;
         const std::vector<Write> writes{
             {{"POST", path + "/acknowledge", admin, "{}"}, {200}, 404, "Alert event not found"},
             {{"POST", path + "/snooze", admin, R"({"duration_minutes":5})"}, {200}, 404, "Alert event not found"},
         };
         return Round{{"DELETE", "/api/v1/alerts/rules/" + r, admin}, 204, writes};
       }},
  });
}

// ---- a server's own row, and the agent's reports ----------------------------------------------

TEST(LostRaces, WritesOnAServerBeingDeleted) {
  World w;
  const auto& admin = w.admin;
  const std::string spare_group = w.insert(std::string("INSERT INTO server_groups (id, name, color, organization_id) "
                                                       "VALUES (gen_random_uuid(), 'spare', '#111', '") + kOrg + "')");
  const std::string spare_tag = w.insert(std::string("INSERT INTO tags (id, name, color, organization_id) VALUES "
                                                     "(gen_random_uuid(), 'spare', '#111', '") + kOrg + "')");
  auto command = [&](const std::string& s) {
    return w.insert("INSERT INTO commands (id, server_id, command_type, signature, created_by, issued_at, expires_at, "
                    "created_at) VALUES (gen_random_uuid(), '" + s + "', 'restart', 's', 'x', now(), now() + "
                    "interval '1 hour', now())");
  };
  const std::string report = reports::report("race", "2025-03-01T12:00:00Z", "{}");
  w.run({
      {"server changed while deleted",
       [&](int n) {
         const auto s = w.add_server();
         const std::string path = "/api/v1/servers/" + s;
         const std::vector<Write> writes{
             {{"PUT", path + "/group", w.editor, R"({"group_id":")" + spare_group + "\"}"}, {200}, 404, "Server not found"},
             {{"PUT", path + "/group", w.editor, R"({"group_id":null})"}, {200}, 404, "Server not found"},
             {{"PUT", path + "/tags", w.editor, R"({"tag_ids":[")" + spare_tag + "\"]}"}, {200}, 404, "Server not found"},
             {{"PUT", path, w.editor, R"({"ssh_port":2222})"}, {200}, 404, "Server not found"},
             {{"PUT", path, w.editor, "{}"}, {200}, 404, "Server not found"},
             {{"PUT", path + "/billing", admin, R"({"revenue_ttc":10})"}, {200}, 404, "Server not found"},
         };
         return Round{{"DELETE", path, admin}, 204, writes};
       }},
      {"agent reports while its server is deleted",
       [&](int n) {
         const auto s = w.add_server();
         const auto key = w.api_key(s);
         const auto acknowledged = command(s);
         const auto reported = command(s);
         const auto cancelled = command(s);
         const std::vector<Write> writes{
             {{"POST", "/api/v1/metrics", "", report, key}, {200}, 401, "Invalid API key"},
             {{"POST", "/api/v1/metrics", "", report, key}, {200}, 401, "Invalid API key"},
             {{"POST", "/api/v1/commands/" + acknowledged + "/ack", "", "", key}, {200}, 401, "Invalid API key"},
             {{"POST", "/api/v1/commands/" + reported + "/status", "", R"({"status":"completed","message":"ok"})", key},
              {200}, 401, "Invalid API key"},
             // An administrator's change of a command of that server is told of the command.
             {{"DELETE", "/api/v1/admin/commands/" + cancelled, w.admin}, {200}, 404, "Command not found"},
         };
         return Round{{"DELETE", "/api/v1/servers/" + s, w.admin}, 204, writes};
       }},
  });
}

// ---- accounts, keys and the registries of outside services -----------------------------------------

TEST(LostRaces, AccountsAndMemberships) {
  World w;
  const auto& admin = w.admin;
  auto account = [&](int n) {
    return w.insert(fmt::format("INSERT INTO users (id, username, password_hash) VALUES (gen_random_uuid(), 'u{}', 'x')", n));
  };
  auto membership = [&](const std::string& u) {
    return w.insert("INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES "
                    "(gen_random_uuid(), '" + u + "', '" + kOrg + "', 'viewer')");
  };
  w.run({
      {"user changed while deleted",
       [&](int n) {
         const std::string path = "/api/v1/admin/users/" + account(n);
         const std::vector<Write> writes{
             {{"PUT", path, admin, R"({"display_name":"renamed"})"}, {200}, 404, "User not found"},
             {{"PUT", path, admin, R"({"is_active":false})"}, {200}, 404, "User not found"},
             {{"POST", path + "/reset-password", admin, R"({"new_temp_password":"temporary-123"})"}, {204}, 404,
              "User not found"},
         };
         return Round{{"DELETE", path, admin}, 204, writes};
       }},
      {"membership changed while it or its user is deleted",
       [&](int n) {
         const auto u = account(1000 + n);
         const std::string path = "/api/v1/admin/users/" + u + "/memberships/" + membership(u);
         const std::vector<Write> writes{
             {{"PUT", path, admin, R"({"role":"editor"})"}, {200}, 404, "Membership not found"},
             {{"PUT", path + "/scopes", admin, R"({"scopes":[]})"}, {200}, 404, "Membership not found"},
         };
         const Call remove = n % 2 ? Call{"DELETE", path, admin} : Call{"DELETE", "/api/v1/admin/users/" + u, admin};
         return Round{remove, 204, writes};
       }},
  });
}

TEST(LostRaces, KeysAndRegistriesOfOutsideServices) {
  World w;
  const auto& admin = w.admin;
  // A key text of its own each time: one user holds a key text once.
  auto key_text = [](const std::string& name) {
    return R"(-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n)" + name + R"(\n-----END OPENSSH PRIVATE KEY-----\n)";
  };
  const std::string spare_server = w.add_server();
  w.run({
      {"overhead item changed while deleted",
       [&](int n) {
         const std::string path =
             "/api/v1/billing/overhead/" + w.created({"POST", "/api/v1/billing/overhead", admin,
                                                      fmt::format(R"({{"name":"o{}","amount_ttc":5}})", n)});
         return Round{{"DELETE", path, admin}, 204,
                      times(3, {{"PUT", path, admin, R"({"amount_ttc":7})"}, {200}, 404, "Overhead item not found"})};
       }},
      {"kopia server changed while deleted",
       [&](int n) {
         const std::string path = "/api/v1/kopia/servers/" +
                                  w.created({"POST", "/api/v1/kopia/servers", admin,
                                             fmt::format(R"({{"name":"k{}","url":"http://kopia:51515","username":"k",)"
                                                         R"("password":"p"}})", n)});
         return Round{{"DELETE", path, admin}, 204,
                      times(3, {{"PUT", path, admin, R"({"enabled":false})"}, {200}, 404, "Kopia server not found"})};
       }},
      {"crowdsec server changed while deleted",
       [&](int n) {
         const std::string path =
             "/api/v1/crowdsec/servers/" +
             w.created({"POST", "/api/v1/crowdsec/servers", admin,
                        fmt::format(R"({{"name":"c{}","lapi_url":"http://lapi:8080","machine_id":"m",)"
                                    R"("machine_password":"p"}})", n)});
         return Round{{"DELETE", path, admin}, 204,
                      times(3, {{"PUT", path, admin, R"({"name":"renamed"})"}, {200}, 404, "CrowdSec server not found"})};
       }},
      {"ssh key assigned while it is deleted",
       [&](int n) {
         const auto key = w.created({"POST", "/api/v1/ssh-keys", admin,
                                     fmt::format(R"({{"name":"k{0}","private_key":"{1}"}})", n, key_text("k" + std::to_string(n)))});
         const std::string assign = "/api/v1/servers/" + spare_server + "/ssh-key";
         return Round{{"DELETE", "/api/v1/ssh-keys/" + key, admin}, 204,
                      times(3, {{"POST", assign, admin, R"({"ssh_key_id":")" + key + "\"}"}, {204}, 404,
                                "SSH key not found"})};
       }},
      {"ssh key assigned to a server being deleted",
       [&](int n) {
         const auto s = w.add_server();
         const auto key = w.created({"POST", "/api/v1/ssh-keys", admin,
                                     fmt::format(R"({{"name":"s{0}","private_key":"{1}"}})", n, key_text("s" + std::to_string(n)))});
         const std::string path = "/api/v1/servers/" + s + "/ssh-key";
         const std::vector<Write> writes{
             {{"POST", path, admin, R"({"ssh_key_id":")" + key + "\"}"}, {204}, 404, "Server not found"},
             {{"DELETE", path, admin}, {204}, 404, "Server not found"},
         };
         return Round{{"DELETE", "/api/v1/servers/" + s, admin}, 204, writes};
       }},
  });
}

}  // namespace api_lost_races_test
}  // namespace quorindale::test
