// Bulk agent updates with an SSH key file configured: each server's update runs at once over the
// real sshd (a fake apt-get first on its PATH) instead of waiting in the agents' queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "support/ssh_world.hpp"

namespace quorindale::test {
namespace ssh_bulk_update_test {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A key file that exists (its content plays no part in the choice), or a path that does not.
config::Config with_key_file(bool exists) {
  auto config = test_config();
  // The process id keeps concurrently running test processes off each other's file. Tests within
  // one process share this path, so a file left by an earlier test is still there when a later one
  // asks for no key.
  const fs::path path = fs::temp_directory_path() / ("quorindale-bulk-key-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the config is returned. The removal below does not fail when there is nothing to
  // remove.
  if (exists) std::ofstream(path) << "key";
  else fs::remove(path);
  config.ssh.private_key_path = path.string();
  return config;
}

// A file that is missing gives an empty string, so a log that was never written shows up as a
// failed search in the test and not as an exception.
std::string read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The payload is spliced in as raw JSON, so callers pass an object or null, not a quoted string.
// The ids are not escaped.
std::string bulk_body(const std::string& payload, const std::vector<std::string>& ids) {
  std::string list;
  // The separator is chosen before the append, while the list is still empty for the first id: a
  // and b become "a","b".
  for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
  return R"({"command_type":"update","payload":)" + payload + R"(,"target":{"type":"servers","ids":[)" + list + "]}}";
}

TEST(BulkSshUpdate, RunsEachUpdateOverSshAndReportsTheServersItCannotReach) {
  SshWorld w(with_key_file(true));
  const std::string calls = w.sshd->dir() + "/calls.log";
  for (const char* name : {"systemctl", "dpkg"}) w.sshd->add_program(name, "exit 0");
  // Appending keeps the lines of both bulk calls in one log, each line holding the arguments of
  // one apt-get run.
  w.sshd->add_program("apt-get", "echo \"apt-get $*\" >> '" + calls + "'");
  const std::string web = w.add_server("web"), bare = w.add_server("bare", kSshOrg, "");

  auto reply = w.call("POST", "/api/v1/admin/commands/bulk", w.admin, bulk_body(R"({"version":"1.4.2"})", {web, bare}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = bj::parse(reply.body).as_object();
  // Only web counts as created. The server bare is reported under errors without counting as
  // skipped, although a failed row is stored for it.
  EXPECT_EQ(answer.at("created").as_int64(), 1);
  EXPECT_EQ(answer.at("skipped").as_int64(), 0);
  auto command = answer.at("commands").as_array().at(0).as_object();
  EXPECT_EQ(command.at("status").as_string(), "executing");
  EXPECT_EQ(command.at("signature").as_string(), "ssh-executed");
  const std::string id(command.at("id").as_string());
  auto errors = answer.at("errors").as_array();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.at(0).at("hostname").as_string(), "bare");
  // Kept to compare with the message stored in the failed row below.
  const std::string no_key(errors.at(0).at("error").as_string());
  EXPECT_NE(no_key.find("No SSH key assigned to server"), std::string::npos) << no_key;

  // The reply arrives while the command is still executing, so the log is read only after the row
  // reaches its final status.
  EXPECT_EQ(w.wait_for("SELECT status FROM commands WHERE id = '" + id + "'", "completed"), "completed");
  // The leading space and the newline pin the package as a whole, last argument.
  EXPECT_NE(read(calls).find(" quorindale-agent=1.4.2\n"), std::string::npos) << read(calls);
  // Joining with || gives null if any part is null, so a missing detail fails the comparison too.
  EXPECT_EQ(w.column("SELECT action || ',' || new_status || ',' || actor_id || ',' || (details->>'bulk') || ',' || "
                     "(details->>'host' <> '') FROM command_audit_log WHERE command_id = '" + id +
                     "' AND action = 'ssh_update_started'"),
            "ssh_update_started,executing,admin,true,true");
  // The unreachable server's row failed with the same message and left no audit entry.
  EXPECT_EQ(w.column("SELECT status || '|' || result_message || '|' || signature FROM commands WHERE server_id = '" +
                     bare + "'"),
            "failed|" + no_key + "|ssh-executed");
  EXPECT_EQ(w.column("SELECT count(*) FROM command_audit_log WHERE server_id = '" + bare + "'"), "0");

  // While an update is executing the server is skipped; the payload without a text version
  // installs the package without one.
  w.column("UPDATE commands SET status = 'executing' WHERE id = '" + id + "' RETURNING 1");
  const std::string other = w.add_server("other");
  reply = w.call("POST", "/api/v1/admin/commands/bulk", w.admin, bulk_body(R"({"version":7})", {web, other}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = bj::parse(reply.body).as_object();
  EXPECT_EQ(answer.at("created").as_int64(), 1);
  // Unlike bare above, a busy server is counted as skipped and also listed under errors.
  EXPECT_EQ(answer.at("skipped").as_int64(), 1);
  EXPECT_EQ(answer.at("errors").at(0).at("error").as_string(), "An update is already executing");
  const std::string second(answer.at("commands").at(0).at("id").as_string());
  EXPECT_EQ(w.wait_for("SELECT status FROM commands WHERE id = '" + second + "'", "completed"), "completed");
  // The newline right after the name rules out the first call's line, where =1.4.2 follows it.
  EXPECT_NE(read(calls).find(" quorindale-agent\n"), std::string::npos) << read(calls);
}

TEST(BulkSshUpdate, WithoutTheKeyFileTheUpdateIsQueued) {
  SshWorld w(with_key_file(false));
  // Added the same way as web in the test above, so the absent key file is what changes the
  // outcome.
  const std::string web = w.add_server("web");
  auto reply = w.call("POST", "/api/v1/admin/commands/bulk", w.admin, bulk_body("null", {web}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto command = bj::parse(reply.body).at("commands").at(0).as_object();
  EXPECT_EQ(command.at("status").as_string(), "pending");
  EXPECT_NE(command.at("signature").as_string(), "ssh-executed");
  EXPECT_EQ(w.column("SELECT action FROM command_audit_log WHERE command_id = '" +
                     std::string(command.at("id").as_string()) + "'"),
            "created");
}

}  // namespace ssh_bulk_update_test
}  // namespace quorindale::test
