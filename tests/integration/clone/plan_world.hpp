#pragma once
// The world of the plan, execute and stream tests: the test server with a real sshd, a loopback fake
// of the LLM's Messages API and one of the Cloudflare API, and clone jobs written straight into
// `clone_jobs` in the state each test starts from.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/ssh_world.hpp"

namespace quorindale::test::clone_run {

inline constexpr const char* kMissingJob = "5f000000-0000-4000-8000-0000000000ff";

// What a new job row holds; JSON columns as SQL literals' contents.
struct JobRow {
  std::string source;
  std::optional<std::string> target;
  std::string status = "awaiting_approval";
  std::string mode = "server_to_server";
  std::optional<std::string> source_hostname;
  std::optional<std::string> target_hostname;
  std::string options = "{}";
  std::optional<std::string> manifest;
  std::optional<std::string> plan;
};

// A manifest whose configuration file and cron line carry secrets.
std::string manifest_with_secrets();
// A plan of steps given as JSON objects.
std::string plan_of(const std::vector<std::string>& steps);
// One step object.
std::string step(int id, const std::string& name, const std::string& category,
                 const std::vector<std::string>& commands, bool critical = false);

struct CloneWorld {
  std::unique_ptr<FakeHttpServer> llm = std::make_unique<FakeHttpServer>();
  std::unique_ptr<FakeHttpServer> cloudflare = std::make_unique<FakeHttpServer>();
  SshWorld w;

  // `with_ai`: the configuration has an [ai] section (and a [cloudflare] one).
  explicit CloneWorld(bool with_ai = true);

  std::string add_job(const JobRow& row);
  std::string status(const std::string& job);
  std::string column(const std::string& job, const std::string& column);
  std::string wait_status(const std::string& job, const std::string& expected, int seconds = 60);
  // The stream path of a job with the token.
  std::string stream_target(const std::string& job, const std::string& token);
};

}  // namespace quorindale::test::clone_run
