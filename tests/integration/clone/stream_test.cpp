// The progress stream's handshake refusals and its answer for a job that is not running.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "clone/broadcast.hpp"
#include "integration/clone/plan_world.hpp"

namespace quorindale::test::clone_run {
namespace clone_stream_test {

// Exercises the clone progress WebSocket against a test server: the answers given before the
// upgrade, then the frames a client receives after it. WsClient::open returns the HTTP reply when
// the upgrade is refused and nothing once the socket is open, so handshake maps the empty case to
// status 101 and the tests assert that open is false. The last test plays the running execution
// itself, registering a progress sender under the job id and sending events through it.
HttpReply handshake(CloneWorld& c, const std::string& target) {
  WsClient ws;
  auto reply = ws.open(c.w.server->port(), target);
  return reply ? *reply : HttpReply{101, {}, ""};
}

TEST(CloneProgressStream, RefusesBeforeTheUpgrade) {
  CloneWorld c;
  auto src = c.w.add_server("src");
  auto job = c.add_job({.source = src});
  const std::string path = "/api/v1/clone-jobs/" + job + "/stream";

  auto missing = handshake(c, path);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, "Missing token");
  auto empty = handshake(c, path + "?token=");
  EXPECT_EQ(empty.status, 401);
  EXPECT_TRUE(empty.body.starts_with("Invalid token: ")) << empty.body;
  EXPECT_EQ(handshake(c, path + "?token=a&token=b").status, 400);

  // An admin of another organisation gets the same 404 and text as for an id that does not exist,
  // so the answer does not reveal the job.
  auto stranger = c.w.user("stranger", "admin", kOtherOrg);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {c.stream_target(job, stranger), 404, "Clone job not found"},
      {c.stream_target(kMissingJob, c.w.admin), 404, "Clone job not found"},
  };
  for (const auto& k : cases) {
    auto r = handshake(c, k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body);
  }
  // A viewer of the organisation may follow the job.
  WsClient viewer;
  EXPECT_FALSE(viewer.open(c.w.server->port(), c.stream_target(job, c.w.user("viewer", "viewer"))));
}

TEST(CloneProgressStream, AJobWithoutARunningExecutionGetsOneStatusFrame) {
  CloneWorld c;
  auto src = c.w.add_server("src");
  auto job = c.add_job({.source = src});
  WsClient ws;
  ASSERT_FALSE(ws.open(c.w.server->port(), c.stream_target(job, c.w.admin)));
  EXPECT_EQ(ws.receive(), R"({"line":"No active execution for this job","stream":"status"})");
  EXPECT_FALSE(ws.receive());
}

TEST(CloneProgressStream, AViewerThatLeavesEndsOnlyItsOwnStream) {
  CloneWorld c;
  auto src = c.w.add_server("src");
  auto job = c.add_job({.source = src});
  const Uuid id = Uuid::parse(job).value();
  // Registering before the sockets open gives the job an active execution; otherwise they would
  // get the single status frame of the previous test.
  auto tx = ::quorindale::clone::register_clone_progress(id);
  WsClient leaving, staying;
  ASSERT_FALSE(leaving.open(c.w.server->port(), c.stream_target(job, c.w.admin)));
  ASSERT_FALSE(staying.open(c.w.server->port(), c.stream_target(job, c.w.admin)));
  // Both are subscribed once an event reaches them.
  for (int i = 0; i < 200 && tx.send({"target", "s", "", "status", "ping"}) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(tx.send({"target", "s", "", "status", "hello"}), 2u);
  leaving.send_text("ignored");
  leaving.close();
  // The server notices the close some time later, so this polls for up to 200 × 20 ms until one
  // subscriber remains.
  for (int i = 0; i < 200 && tx.send({"target", "s", "", "status", "ping"}) > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tx.send({"target", "s", "", "status", "after"}), 1u);
  std::string last;
  // Earlier pings and "hello" are still queued for this socket and must be read past.
  while (auto frame = staying.receive()) {
    last = *frame;
    if (last.find("after") != std::string::npos) break;
  }
  EXPECT_EQ(last, R"({"server":"target","step_name":"s","command":"","stream":"status","line":"after"})");
  ::quorindale::clone::unregister_clone_progress(id);
  // The registration and this sender are both released before the closing frame is expected.
  tx = {};
  EXPECT_EQ(staying.receive(), R"({"line":"Execution finished","stream":"status"})");
  EXPECT_FALSE(staying.receive());
}

}  // namespace clone_stream_test
}  // namespace quorindale::test::clone_run
