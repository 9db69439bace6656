// Log files of a managed server: the live stream over a real WebSocket client following a file
// that grows, its refusals and limits, and the nginx log-file discovery, against a real sshd.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "logs/handlers.hpp"
#include "ssh/client.hpp"
#include "core/blocking_idle.hpp"
#include "support/poll.hpp"
#include "support/time_scale.hpp"
#include "support/ssh_world.hpp"

namespace quorindale::test {
namespace ssh_logs_test {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string stream_target(const std::string& server, const std::string& path, const std::string& token,
                          const std::string& extra = "") {
  std::string t = "/api/v1/servers/" + server + "/logs/stream?path=" + path + extra;
  if (!token.empty()) t += "&token=" + token;
  return t;
}

bool wait_until(const std::function<bool()>& done, int seconds = 15) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct LogWorld : SshWorld {
  std::string sid = add_server("logs");
  std::string log_dir = sshd->root_dir() + "/var/log";
  LogWorld() { fs::create_directories(log_dir); }
  void append(const std::string& name, const std::string& text) {
    std::ofstream(log_dir + "/" + name, std::ios::app) << text << std::flush;
  }
};

TEST(LogStream, RefusalsBeforeTheUpgrade) {
  LogWorld w;
  auto refused = [&](const std::string& target) {
    WsClient ws;
    auto reply = ws.open(w.server->port(), target);
    return reply ? *reply : HttpReply{101, {}, ""};
  };
  // The token comes first, even before the path rule and the server lookup.
  auto missing = refused("/api/v1/servers/5f000000-0000-4000-8000-0000000000ff/logs/stream?path=/etc/passwd");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, "Missing token query parameter");
  auto empty = refused(stream_target(w.sid, "/var/log/syslog", "") + "&token=");
  EXPECT_EQ(empty.status, 401);
  EXPECT_TRUE(empty.body.starts_with("Invalid token: ")) << empty.body;
  EXPECT_EQ(refused(stream_target(w.sid, "/var/log/x", w.admin, "&lines=-1")).status, 400);

  auto stranger = w.user("stranger", "admin", kOtherOrg);
  EXPECT_EQ(refused(stream_target(w.sid, "/var/log/x", stranger)).body, "Server not found");
  EXPECT_EQ(refused(stream_target("5f000000-0000-4000-8000-0000000000ff", "/var/log/x", w.admin)).status, 404);

  struct Case {
    std::string path, text;
  } cases[] = {
      {"/var/log", "Path not allowed: /var/log"},
      {"/var/logs/x", "Path not allowed: /var/logs/x"},
      {"", "Path not allowed: "},
      {"/var/log/../../etc/shadow", "Invalid path"},
      {"/var/log/app..1.log", "Invalid path"},
      {"/home/alice/.ssh/id_ed25519", "Path not allowed: /home/alice/.ssh/id_ed25519"},
      {"/var/www/site/.env", "Path not allowed: /var/www/site/.env"},
  };
  for (const auto& c : cases) {
    auto r = refused(stream_target(w.sid, c.path, w.admin));
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, c.text) << c.path;
  }
  EXPECT_FALSE(api::log_path_refusal("/home/alice/app.log"));
  EXPECT_EQ(api::active_log_streams(Uuid::parse(w.sid).value()), 0u);
}

TEST(LogStream, FollowsAGrowingFileUntilTheClientLeaves) {
  LogWorld w;
  const Uuid id = Uuid::parse(w.sid).value();
  w.append("app.log", "old line\n");
  WsClient ws;
  ASSERT_FALSE(ws.open(w.server->port(), stream_target(w.sid, "/var/log/app.log", w.admin, "&lines=10")));
  EXPECT_EQ(ws.receive(), "old line\n");
  EXPECT_EQ(api::active_log_streams(id), 1u);
  // A text frame from the client is ignored; the stream goes on.
  ws.send_text("hello");
  w.append("app.log", "0123456789");
  EXPECT_EQ(ws.receive(), "0123456789");
  // A long line arrives in frames of at most 4096 bytes.
  w.append("app.log", std::string(10000, 'x') + "\n");
  std::string all;
  while (all.size() < 10001) {
    auto frame = ws.receive();
    ASSERT_TRUE(frame);
    EXPECT_LE(frame->size(), 4096u);
    all += *frame;
  }
  EXPECT_EQ(all, std::string(10000, 'x') + "\n");
  // The file goes quiet and the client leaves: the stream ends and gives its place back.
  ws.close();
  EXPECT_TRUE(wait_until([&] { return api::active_log_streams(id) == 0; }));
}

TEST(LogStream, ThreeStreamsPerServer) {
  LogWorld w;
  w.append("a.log", "a\n");
  auto other = w.add_server("other");
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<WsClient>());
    ASSERT_FALSE(open.back()->open(w.server->port(), stream_target(w.sid, "/var/log/a.log", w.admin)));
    EXPECT_EQ(open.back()->receive(), "a\n");
  }
  WsClient fourth;
  auto refused = fourth.open(w.server->port(), stream_target(w.sid, "/var/log/a.log", w.admin));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "Max 3 concurrent log streams per server");
  WsClient elsewhere;
  EXPECT_FALSE(elsewhere.open(w.server->port(), stream_target(other, "/var/log/a.log", w.admin)));
}

TEST(LogStream, ResolvedPathMustStayAllowedAndEndedCommandsCloseTheStream) {
  LogWorld w;
  fs::create_symlink("/etc/shadow", w.log_dir + "/link.log");
  fs::create_directories(w.log_dir + "/hidden");
  const Uuid id = Uuid::parse(w.sid).value();
  for (const std::string& path : {"/var/log/link.log", "/var/log/missing.log", "/var/log/hidden"}) {
    WsClient ws;
    ASSERT_FALSE(ws.open(w.server->port(), stream_target(w.sid, path, w.admin))) << path;
    // The Close frame as soon as the remote command has ended, nothing of the file.
    EXPECT_EQ(ws.receive(std::chrono::seconds(15)), std::nullopt) << path;
    EXPECT_TRUE(ws.closed_by_server()) << path;
    EXPECT_TRUE(wait_until([&] { return api::active_log_streams(id) == 0; })) << path;
  }
}

TEST(LogStream, ARemoteEndDeliversWhatCameThenTheCloseFrame) {
  LogWorld w;
  w.append("app.log", "x\n");
  // The managed server's tail prints its last lines and ends.
  w.sshd->add_program("tail", "printf 'one\\ntwo\\n'; sleep 0.2; printf 'three\\n'");
  WsClient ws;
  ASSERT_FALSE(ws.open(w.server->port(), stream_target(w.sid, "/var/log/app.log", w.admin)));
  std::string all;
  while (auto frame = ws.receive(std::chrono::seconds(15))) all += *frame;
  EXPECT_EQ(all, "one\ntwo\nthree\n");
  EXPECT_TRUE(ws.closed_by_server());
}

// A log file name of this test process's own: live_tails_of looks at every process on the machine,
// and another run of these tests beside this one follows files of the same names.
std::string own_log(const std::string& stem) { return stem + "-" + std::to_string(::getpid()) + ".log"; }

// Processes on this machine that follow `name` (a zombie has no command line left).
int live_tails_of(const std::string& name) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline;
    try {
      std::ifstream f(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while its command line was read
    }
    if (cmdline.rfind("tail", 0) == 0 && cmdline.find(name) != std::string::npos) ++found;
  }
  return found;
}

TEST(LogStream, ClientsLeavingQuietStreamsGiveTheirPlacesBack) {
  LogWorld w;
  const Uuid id = Uuid::parse(w.sid).value();
  const std::string quiet = own_log("quiet-release");
  w.append(quiet, "only line\n");
  // Each cycle leaves while the file says nothing: the remote tail, its session and the count go.
  for (int cycle = 0; cycle < 3; ++cycle) {
    WsClient ws;
    ASSERT_FALSE(ws.open(w.server->port(), stream_target(w.sid, "/var/log/" + quiet, w.admin))) << cycle;
    ASSERT_EQ(ws.receive(), "only line\n") << cycle;
    EXPECT_EQ(live_tails_of(quiet), 1);
    ws.close();
    EXPECT_TRUE(wait_until([&] { return api::active_log_streams(id) == 0; })) << cycle;
    EXPECT_TRUE(wait_until([&] { return live_tails_of(quiet) == 0; })) << cycle;
  }
  WsClient fourth;
  ASSERT_FALSE(fourth.open(w.server->port(), stream_target(w.sid, "/var/log/" + quiet, w.admin)));
  EXPECT_EQ(fourth.receive(), "only line\n");
}

// Three clients with a tiny receive buffer stop reading while a burst far larger than every queue
// and window on the way is appended, so the server's writes and its reader's pushes wait; then
// they go, one with a Close frame and no further reading, one closing its socket, one with a
// reset. Within the stated time their places are free, no remote tail is left, no thread of the
// blocking pool is still busy, and three new streams are admitted.
TEST(LogStream, ClientsThatStopReadingInABurstAndGoGiveTheirPlacesBack) {
  LogWorld w;
  const Uuid id = Uuid::parse(w.sid).value();
  const std::string busy = own_log("burst");
  w.append(busy, "first\n");
  std::vector<std::unique_ptr<WsClient>> stopped;
  for (int i = 0; i < 3; ++i) {
    stopped.push_back(std::make_unique<WsClient>());
    stopped.back()->set_receive_buffer(4096);
    ASSERT_FALSE(stopped.back()->open(w.server->port(), stream_target(w.sid, "/var/log/" + busy, w.admin, "&lines=1")));
    ASSERT_EQ(stopped.back()->receive(), "first\n");
  }
  {
    std::ofstream f(w.log_dir + "/" + busy, std::ios::app);
    const std::string line(1023, 'b');
    for (int i = 0; i < 48 * 1024; ++i) f << line << '\n';  // 48 MiB
  }
  // The readers are waiting on their full queues once the queues have stayed full for a while.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(api::active_log_streams(id), 3u);
  EXPECT_EQ(live_tails_of(busy), 3);
  stopped[0]->send_close_frame(1000);
  stopped[1]->drop();
  stopped[2]->reset();
  const auto gone = std::chrono::steady_clock::now();
  const int limit = api::kStreamEndSecs * kTimeScale;
  EXPECT_TRUE(wait_until([&] { return api::active_log_streams(id) == 0; }, limit)) << api::active_log_streams(id);
  EXPECT_TRUE(wait_until([&] { return live_tails_of(busy) == 0; }, limit)) << live_tails_of(busy);
  EXPECT_TRUE(wait_blocking_idle(std::chrono::seconds(limit)));
  std::cerr << "places free after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone).count()
            << " ms\n";
  std::vector<std::unique_ptr<WsClient>> next;
  for (int i = 0; i < 3; ++i) {
    next.push_back(std::make_unique<WsClient>());
    EXPECT_FALSE(next.back()->open(w.server->port(), stream_target(w.sid, "/var/log/" + busy, w.admin, "&lines=0"))) << i;
  }
  stopped[0]->drop();
}

// Close frames: the server's own carries no status code and no reason; its answer to a client's
// echoes the client's code, none for none. A client that sends its Close frame and keeps the
// connection open has its stream ended at once: the connection, the remote tail and the place in
// the count are released, so a fourth stream is admitted. A code nobody may send is answered with
// 1002; a client that does not answer the server's Close frame is not waited for long.
TEST(LogStream, CloseFrames) {
  LogWorld w;
  const Uuid id = Uuid::parse(w.sid).value();
  {
    WsClient ws;
    ASSERT_FALSE(ws.open(w.server->port(), stream_target(w.sid, "/var/log/missing.log", w.admin)));
    EXPECT_EQ(ws.receive(std::chrono::seconds(15)), std::nullopt);
    EXPECT_TRUE(ws.closed_by_server());
    EXPECT_EQ(ws.close_code(), 0);
    EXPECT_EQ(ws.close_reason(), "");
  }
  ASSERT_TRUE(wait_until([&] { return api::active_log_streams(id) == 0; }));

  const std::string closing = own_log("closing");
  w.append(closing, "line\n");
  struct Case {
    const char* name;
    std::optional<std::uint16_t> code;
    std::string answer;
  };
  const Case cases[] = {
      {"without a code", std::nullopt, std::string("\x88\x00", 2)},
      {"normal", 1000, "\x88\x02\x03\xe8"},
      {"going away", 1001, "\x88\x02\x03\xe9"},
  };
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_FALSE(clients.back()->open(w.server->port(), stream_target(w.sid, "/var/log/" + closing, w.admin))) << c.name;
    ASSERT_EQ(clients.back()->receive(), "line\n") << c.name;
  }
  EXPECT_EQ(api::active_log_streams(id), 3u);
  ScopedLogCapture log(api::kLogsLogTarget);
  for (std::size_t i = 0; i < clients.size(); ++i) clients[i]->send_close_frame(cases[i].code);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto answer = clients[i]->read_until_end(std::chrono::seconds(15));
    ASSERT_TRUE(answer) << cases[i].name << ": the connection is still open";
    EXPECT_EQ(*answer, cases[i].answer) << cases[i].name;
  }
  EXPECT_TRUE(wait_until([&] { return api::active_log_streams(id) == 0; }));
  EXPECT_TRUE(wait_until([&] { return live_tails_of(closing) == 0; }));
  EXPECT_TRUE(logged(log, "Log stream closed by client for server " + w.sid));
  WsClient fourth;
  ASSERT_FALSE(fourth.open(w.server->port(), stream_target(w.sid, "/var/log/" + closing, w.admin)));
  EXPECT_EQ(fourth.receive(), "line\n");
  fourth.close();
  ASSERT_TRUE(wait_until([&] { return api::active_log_streams(id) == 0; }));

  // A code nobody may send fails the connection with 1002 instead of being echoed.
  for (std::uint16_t code : {5000, 65535, 999, 1005, 1015, 2999}) {
    WsClient ws;
    ASSERT_FALSE(ws.open(w.server->port(), stream_target(w.sid, "/var/log/" + closing, w.admin))) << code;
    ASSERT_EQ(ws.receive(), "line\n") << code;
    ws.send_close_frame(code);
    auto answer = ws.read_until_end(std::chrono::seconds(15));
    ASSERT_TRUE(answer) << code << ": the connection is still open";
    EXPECT_EQ(*answer, "\x88\x02\x03\xea") << code;
    ASSERT_TRUE(wait_until([&] { return api::active_log_streams(id) == 0; })) << code;
  }

  // After the server's own Close frame, a client that never answers it is dropped well before
  // the half minute a closing handshake used to wait.
  WsClient silent;
  ASSERT_FALSE(silent.open(w.server->port(), stream_target(w.sid, "/var/log/missing.log", w.admin)));
  auto ended = silent.read_until_end(std::chrono::seconds(15));
  ASSERT_TRUE(ended) << "the connection is still open";
  EXPECT_EQ(*ended, std::string("\x88\x00", 2));
}

TEST(LogStream, CommandQuotesThePath) {
  auto cmd = api::log_stream_command("/var/log/it's.log", 0);
  EXPECT_NE(cmd.find("'/var/log/it'\\''s.log'"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("tail -f -n 0 -- \"$p\""), std::string::npos) << cmd;
}

TEST(NginxLogFiles, ParsesTheConfigurationDump) {
  const std::string dump =
      "# configuration file /etc/nginx/nginx.conf:\n"
      "error_log /var/log/nginx/error.log warn;\r\n"
      "http {\n"
      "  server {\n"
      "    server_name example.com www.example.com;\n"
      "    access_log /var/log/nginx/example.access.log combined;\n"
      "    error_log /var/log/nginx/example.access.log;\n"
      "    location / {\n"
      "      access_log off;\n"
      "    }\n"
      "    access_log /var/log/nginx/after.log;;;\n"
      "    server_name _;\n"
      "    access_log syslog:server=10.0.0.1;\n"
      "    error_log stderr;\n"
      "    access_log relative.log;\n"
      "    access_log /dev/null;\n"
      "  }\n"
      "  server {\n"
      "    server_name other.org;\n"
      "    server_name _;\n"
      "    error_log /var/log/nginx/other.error.log;\n"
      "    server_name ;\n"
      "    access_log /var/log/nginx/none.log;\n"
      "  }\n"
      "}\n";
  auto files = api::parse_nginx_log_files(dump);
  ASSERT_EQ(files.size(), 5u);
  auto is = [](const api::LogFileEntry& e, const char* path, const char* type, std::optional<std::string> name) {
    return e.path == path && e.log_type == type && e.server_name == name;
  };
  EXPECT_TRUE(is(files[0], "/var/log/nginx/error.log", "error", std::nullopt));
  EXPECT_TRUE(is(files[1], "/var/log/nginx/example.access.log", "access", "example.com"));
  EXPECT_TRUE(is(files[2], "/var/log/nginx/after.log", "access", std::nullopt));  // after the nested "}"
  EXPECT_TRUE(is(files[3], "/var/log/nginx/other.error.log", "error", "other.org"));
  EXPECT_TRUE(is(files[4], "/var/log/nginx/none.log", "access", std::nullopt));
  EXPECT_TRUE(api::parse_nginx_log_files("events {}\n").empty());
}

TEST(NginxLogFiles, AsksTheServersNginx) {
  LogWorld w;
  auto target = "/api/v1/servers/" + w.sid + "/nginx/log-files";
  // An nginx whose configuration test fails.
  w.sshd->add_program("nginx", "echo 'nginx: [emerg] unexpected end of file' >&2; exit 1");
  auto failing = w.call("GET", target, w.admin);
  EXPECT_EQ(failing.status, 502);
  EXPECT_EQ(failing.body, "nginx -T failed (exit 1)");

  std::ofstream(w.sshd->dir() + "/nginx.conf") << "server {\n server_name a.test;\n access_log /var/log/a.log;\n}\n";
  w.sshd->add_program("nginx", "[ \"$1\" = -T ] && cat '" + w.sshd->dir() + "/nginx.conf'");
  auto ok = w.call("GET", target, w.admin);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"files":[{"path":"/var/log/a.log","log_type":"access","server_name":"a.test"}]})");

  // A configuration past the bound cannot be read whole; a stalled nginx -T is ended on the server
  // too, with what it started.
  w.sshd->add_program("nginx", "head -c 20971520 /dev/zero | tr '\\0' '#'");
  auto huge = w.call("GET", target, w.admin);
  EXPECT_EQ(huge.status, 502);
  EXPECT_EQ(huge.body, "nginx -T: Output was cut at 8388608 bytes; the command was stopped there");
  w.sshd->add_program("nginx", "sleep 300");
  auto stalled = w.call("GET", target, w.admin);
  EXPECT_EQ(stalled.status, 502);
  EXPECT_TRUE(eventually([&] {
    auto names = w.sshd->programs_running();
    return std::count(names.begin(), names.end(), "sleep") == 0;
  }, std::chrono::seconds(3 + ssh::kRemoteKillGraceSecs))) << "the stalled nginx -T was left running";

  w.sshd->add_program("nginx", "[ \"$1\" = -T ] && cat '" + w.sshd->dir() + "/nginx.conf'");
  auto viewer = w.user("viewer", "viewer");
  EXPECT_EQ(w.call("GET", target, viewer).status, 200);
  auto stranger = w.user("stranger", "viewer", kOtherOrg);
  EXPECT_EQ(w.call("GET", target, stranger).body, "Server not found");
}

}  // namespace ssh_logs_test
}  // namespace quorindale::test
