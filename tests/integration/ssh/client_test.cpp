// The SSH client against a real sshd on 127.0.0.1: output, exit statuses and signals, standard
// input, host keys on first use and after a change, refused keys, unreachable and silent hosts, and
// streamed output that stops on request.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/client.hpp"
#include "ssh/host_keys.hpp"
#include "support/poll.hpp"
#include "support/sshd.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace ssh_client_test {

// Trust on first use in memory, as the database store does it.
struct MemoryHostKeys {
  std::mutex m;
  std::map<std::string, std::string> known;
  ssh::HostKeyCheck check() {
    return [this](const std::string& host, std::uint16_t port, const std::string&, const std::string& key)
               -> std::optional<std::string> {
      std::lock_guard g(m);
      auto [it, fresh] = known.emplace(host + ":" + std::to_string(port), key);
      if (fresh || it->second == key) return std::nullopt;
      return std::string(ssh::kHostKeyMismatch);
    };
  }
};

// The bound of the calls that are not about bounds.
const ssh::RunOptions kWhole = ssh::whole_output(1 << 20);

struct SshClient : ::testing::Test {
  // Started for each test: a failure to start fails the test (it is never skipped).
  std::unique_ptr<Sshd> sshd = Sshd::start();

  MemoryHostKeys keys;
  ssh::Target target() const { return {"127.0.0.1", sshd->port(), sshd->user(), sshd->private_key()}; }
  std::string address() const { return "127.0.0.1:" + std::to_string(sshd->port()); }
  ssh::SessionPtr connect() {
    auto s = ssh::connect_with_key(target(), 10, keys.check());
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }
};

TEST_F(SshClient, CommandsGiveTheirOutputExitStatusAndSignal) {
  auto session = connect();
  auto out = ssh::run_command(*session, "echo hello; echo oops >&2; exit 3", 10, std::nullopt, kWhole);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "hello\n");
  EXPECT_EQ(out->stderr_text, "oops\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->exit_signal);

  // The same session runs the next command; a signal leaves the status at 0 and names the signal.
  auto killed = ssh::run_command(*session, "kill -TERM $$", 10, std::nullopt, kWhole);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->exit_code, 0);
  EXPECT_EQ(killed->exit_signal, "TERM");

  auto quiet = ssh::run_command(*session, "true", 10, std::nullopt, kWhole);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->stdout_text, "");
  EXPECT_EQ(quiet->stderr_text, "");
  EXPECT_EQ(quiet->exit_code, 0);

  // Standard input reaches the command and ends with end-of-file; a script runs from it.
  auto counted = ssh::run_command(*session, "wc -c", 10, std::string(200000, 'x'), kWhole);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->stdout_text, "200000\n");
  auto script = ssh::run_command(*session, "sh -s", 10, "secret='s3cr3t'\necho \"$((1 + 2)) ${#secret}\"\n", kWhole);
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->stdout_text, "3 6\n");
}

TEST_F(SshClient, OutputThatIsNotUtf8) {
  auto session = connect();
  auto bad_out = ssh::run_command(*session, "printf 'a\\377b'", 10, std::nullopt, kWhole);
  ASSERT_FALSE(bad_out);
  EXPECT_EQ(bad_out.error(), "Failed to read stdout: stream did not contain valid UTF-8");
  auto bad_err = ssh::run_command(*session, "printf 'a\\377b' >&2; echo fine", 10, std::nullopt, kWhole);
  ASSERT_TRUE(bad_err) << bad_err.error();
  EXPECT_EQ(bad_err->stdout_text, "fine\n");
  EXPECT_EQ(bad_err->stderr_text, "");
}

TEST_F(SshClient, CommandTimeOutIsAnError) {
  auto session = connect();
  auto slow = ssh::run_command(*session, "sleep 20", 1, std::nullopt, kWhole);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Failed to read stdout: [Session(-9)] API timeout expired");
  // The time-out bounds the whole command, not each wait: output every half second does not
  // keep a command alive past it.
  auto trickling = ssh::run_command(*session, "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo $i; sleep 0.5; done", 2, std::nullopt, kWhole);
  ASSERT_FALSE(trickling);
  EXPECT_EQ(trickling.error(), "Failed to read stdout: [Session(-9)] API timeout expired");
  // The session still serves the next command.
  auto next = ssh::run_command(*session, "echo again", 10, std::nullopt, kWhole);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->stdout_text, "again\n");
}

// A bounded call reads standard output only up to its limit (a character that straddles it is left
// out) and says it was cut; a call that needs the whole output fails one byte past its limit. Both
// keep only the limit of standard error, however much it sends.
TEST_F(SshClient, OutputLimitCutsOrFailsAndBoundsStandardError) {
  auto session = connect();
  struct Case {
    std::string command;
    bool whole;
    std::string out, err;
    bool cut;
    bool fails = false;
  };
  const std::string flood_err = "head -c 1000000 /dev/zero | tr '\\0' e >&2; echo done";
  const std::vector<Case> cases{
      {"printf 0123456789a", false, "0123456789", "", true},
      {"printf 0123456789", false, "0123456789", "", false},  // the limit itself is read whole
      {"printf 012345678", false, "012345678", "", false},
      {"printf 'aaaaaaaaa\\303\\251rest'", false, "aaaaaaaaa", "", true},
      {"yes", false, "y\ny\ny\ny\ny\n", "", true},
      {flood_err, false, "done\n", std::string(10, 'e'), false},
      {"printf 0123456789", true, "0123456789", "", false},
      {"printf 0123456789a", true, "", "", false, true},
      {"yes", true, "", "", false, true},
      {flood_err, true, "done\n", std::string(10, 'e'), false},
  };
  for (const auto& c : cases) {
    const auto options = c.whole ? ssh::whole_output(10) : ssh::bounded(10);
    auto out = ssh::run_command(*session, c.command, 10, std::nullopt, options);
    if (c.fails) {
      ASSERT_FALSE(out) << c.command;
      EXPECT_EQ(out.error(), "Output of the command passed 10 bytes; it was stopped there") << c.command;
      continue;
    }
    ASSERT_TRUE(out) << c.command << ": " << out.error();
    EXPECT_EQ(out->stdout_text, c.out) << c.command;
    EXPECT_EQ(out->stderr_text, c.err) << c.command;
    EXPECT_EQ(out->output_cut, c.cut) << c.command;
    // A cut command's end is unknown; one read whole tells its own.
    EXPECT_EQ(out->exit_code, c.cut ? ssh::kUnknownExit : 0) << c.command;
  }
  // A file is read whole or not at all.
  const std::string path = sshd->dir() + "/eleven";
  { std::ofstream(path) << "0123456789\n"; }
  EXPECT_EQ(ssh::read_file(*session, path, 10, 11).value_or("failed"), "0123456789\n");
  auto longer = ssh::read_file(*session, path, 10, 10);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), ssh::output_limit_error(10));

  // Every call with a time-out runs under `timeout`, and one that would not fit a remote shell so
  // wrapped is refused before it is sent.
  auto parent = ssh::run_command(*session, "ps -o comm= -p $PPID", 10, std::nullopt, ssh::bounded(100));
  ASSERT_TRUE(parent) << parent.error();
  EXPECT_EQ(parent->stdout_text, "timeout\n");
  // "timeout -k 5 10 sh -c '...'" adds 24 bytes.
  auto just = ssh::run_command(*session, ": " + std::string(ssh::kMaxCommandBytes - 26, 'x'), 10, std::nullopt, kWhole);
  EXPECT_TRUE(just) << just.error();
  auto too_long = ssh::run_command(*session, ": " + std::string(ssh::kMaxCommandBytes - 25, 'x'), 10, std::nullopt, kWhole);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "Failed to execute command: Command too long: a remote shell takes at most 131071 bytes");
  // The routes count what the remote shell gets: the wrapping, and each quote as four bytes.
  EXPECT_EQ(ssh::remote_command_bytes(std::string(100, 'x'), 10), 124u);
  EXPECT_EQ(ssh::remote_command_bytes(std::string(100, '\''), 600), 425u);
  EXPECT_EQ(ssh::remote_bound_secs(std::uint64_t{1} << 40), 4294967295u);
}

// Whether anything but the test sshd's own processes still runs on the managed server.
bool only_sshd_runs(const Sshd& sshd) {
  auto names = sshd.programs_running();
  return std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "sshd"; });
}

// A command that ignores TERM is still ended on the managed server within its time-out and the
// KILL grace, whether its call ended by the local time-out or by its output reaching the limit.
TEST_F(SshClient, NothingOfACallOutlivesItsTimeOutAndGrace) {
  auto session = connect();
  const auto bound = std::chrono::seconds(2 + ssh::kRemoteKillGraceSecs + 3);
  auto slow = ssh::run_command(*session, "trap '' TERM; echo started; sleep 61", 2, std::nullopt, kWhole);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Failed to read stdout: [Session(-9)] API timeout expired");
  EXPECT_TRUE(eventually([&] { return only_sshd_runs(*sshd); }, bound)) << "the timed-out command was left running";
  auto cut = ssh::run_command(*session, "trap '' TERM; yes | head -c 100000; sleep 61", 2, std::nullopt, ssh::bounded(10));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->output_cut);
  EXPECT_TRUE(eventually([&] { return only_sshd_runs(*sshd); }, bound)) << "the cut command was left running";
}

// One step of a generated command: bytes on one stream, a stall, or the close of one stream.
struct Step {
  enum Kind { out, err, stall, close_out, close_err } kind;
  std::size_t bytes = 0;
};

// Whatever the two streams send (sizes around the limit and far past it, in any order, with stalls
// between, streams closed early, the command ending by its exit or by KILL), a call holds at most
// the limit of each stream: a bounded call keeps standard output whole up to the limit and is
// marked cut exactly when it reached it, a call that needs the whole output fails exactly when it
// passed it, standard error is a prefix of what was sent and whole when nothing was stopped, and
// once the call has returned nothing of its command keeps running on the managed server.
TEST_F(SshClient, NoCallHoldsMoreThanItsLimitOrLeavesItsCommandRunning) {
  auto session = connect();
  const bool ok = rc::check([&] {
    const auto limit = *rc::gen::inRange<std::size_t>(1, 70000);
    const bool whole = *rc::gen::arbitrary<bool>();
    // A stream's total: anywhere up to three times the largest limit, or within two bytes of this one.
    auto total = [&] {
      return *rc::gen::oneOf(rc::gen::inRange<std::size_t>(0, 200000),
                             rc::gen::map(rc::gen::inRange<int>(-2, 3), [limit](int d) {
                               return static_cast<std::size_t>(std::max<long>(0, static_cast<long>(limit) + d));
                             }));
    };
    std::vector<Step> steps;
    for (auto kind : {Step::out, Step::err}) {
      std::size_t rest = total();
      const auto pieces = *rc::gen::inRange<std::size_t>(1, 4);
      for (std::size_t i = 0; i < pieces; ++i) {
        const auto bytes = i + 1 == pieces ? rest : *rc::gen::inRange<std::size_t>(0, rest + 1);
        steps.push_back({kind, bytes});
        rest -= bytes;
      }
    }
    const auto stalls = *rc::gen::inRange<std::size_t>(0, 3);
    for (std::size_t i = 0; i < stalls; ++i) steps.push_back({Step::stall});
    if (*rc::gen::inRange(0, 4) == 0) steps.push_back({Step::close_out});
    if (*rc::gen::inRange(0, 4) == 0) steps.push_back({Step::close_err});
    // Any order of the steps.
    for (std::size_t i = steps.size(); i > 1; --i) std::swap(steps[i - 1], steps[*rc::gen::inRange<std::size_t>(0, i)]);
    const bool killed = *rc::gen::arbitrary<bool>();

    std::string command;
    std::size_t out_bytes = 0, err_bytes = 0;
    bool out_open = true, err_open = true;
    for (const auto& s : steps) {
      switch (s.kind) {
        case Step::out:
          if (!out_open) break;
          command += "head -c " + std::to_string(s.bytes) + " /dev/zero | tr '\\0' a; ";
          out_bytes += s.bytes;
          break;
        case Step::err:
          if (!err_open) break;
          command += "head -c " + std::to_string(s.bytes) + " /dev/zero | tr '\\0' e >&2; ";
          err_bytes += s.bytes;
          break;
        case Step::stall: command += "sleep 0.2; "; break;
        case Step::close_out: command += "exec >&-; "; out_open = false; break;
        case Step::close_err: command += "exec 2>&-; "; err_open = false; break;
      }
    }
    command += killed ? "kill -KILL $$" : "exit 3";
    RC_TAG(whole ? "whole" : "cut");

    auto out = ssh::run_command(*session, command, 20, std::nullopt, whole ? ssh::whole_output(limit) : ssh::bounded(limit));
    if (whole && out_bytes > limit) {
      RC_ASSERT(!out.has_value());
      RC_ASSERT(out.error() == ssh::output_limit_error(limit));
    } else {
      RC_ASSERT(out.has_value());
      const bool cut = !whole && out_bytes > limit;
      RC_ASSERT(out->output_cut == cut);
      RC_ASSERT(out->stdout_text == std::string(std::min(out_bytes, limit), 'a'));
      RC_ASSERT(out->stderr_text.size() <= std::min(err_bytes, limit));
      RC_ASSERT(out->stderr_text == std::string(out->stderr_text.size(), 'e'));
      if (cut) RC_ASSERT(out->exit_code == ssh::kUnknownExit);
      if (!cut) {
        RC_ASSERT(out->stderr_text.size() == std::min(err_bytes, limit));
        if (killed) {
          // The signal, or the status a shell gives a child it ended.
          RC_ASSERT(out->exit_signal == std::optional<std::string>("KILL") || out->exit_code == 137);
        } else {
          RC_ASSERT(out->exit_code == 3);
        }
      }
    }
    // Stopped or ended, the command is gone well before its time-out.
    RC_ASSERT(eventually([&] { return only_sshd_runs(*sshd); }, std::chrono::seconds(5)));
  });
  EXPECT_TRUE(ok);
}

TEST_F(SshClient, HostKeyIsRecordedOnFirstUseAndAChangeIsRefused) {
  auto check = keys.check();
  ASSERT_TRUE(ssh::connect_with_key(target(), 10, check));
  EXPECT_EQ(keys.known.begin()->second, sshd->host_key_base64());
  ASSERT_TRUE(ssh::connect_with_key(target(), 10, check));
  keys.known.begin()->second = "AAAAC3NzaC1lZDI1NTE5AAAAIOther";
  auto refused = ssh::connect_with_key(target(), 10, check);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SSH host key check failed for " + address() + ": the host key does not match the recorded one");
}

TEST_F(SshClient, HostKeysLiveInTheDatabase) {
  auto server = TestServer::start();
  auto& db = server->state().db;
  auto check = server->run(ssh::host_key_check(db));
  std::thread worker([&] { EXPECT_TRUE(ssh::connect_with_key(target(), 10, check)); });
  worker.join();
  auto recorded = server->run(ssh::check_or_record_host_key(db, "127.0.0.1", sshd->port(), "ssh-ed25519",
                                                            sshd->host_key_base64()));
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(*recorded);
  // Another key for the same host and port is refused; the same key on another port is recorded.
  auto other = server->run(ssh::check_or_record_host_key(db, "127.0.0.1", sshd->port(), "ssh-ed25519", "AAAAother"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::string(ssh::kHostKeyMismatch));
  auto other_port = server->run(ssh::check_or_record_host_key(db, "127.0.0.1", 1, "ssh-ed25519", "AAAAother"));
  ASSERT_TRUE(other_port);
  EXPECT_FALSE(*other_port);
}

TEST_F(SshClient, RefusedCredentials) {
  auto t = target();
  t.private_key = sshd->stranger_key();
  auto wrong = ssh::connect_with_key(t, 10, keys.check());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().rfind("SSH authentication failed for " + sshd->user() + "@" + address() + ": [Session(-", 0), 0u)
      << wrong.error();

  t = target();
  t.username = std::string("ro\0ot", 5);
  auto nul = ssh::connect_with_key(t, 10, keys.check());
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().find(": [Session(-34)] provided data contained a nul byte and could not be used as as string"),
            std::string::npos);

  auto from_file = ssh::connect_with_key_file("127.0.0.1", sshd->port(), sshd->user(), sshd->private_key_path(), 10,
                                              keys.check());
  ASSERT_TRUE(from_file) << from_file.error();
  auto missing = ssh::connect_with_key_file("127.0.0.1", sshd->port(), sshd->user(), "/nonexistent/key", 10, keys.check());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("SSH authentication failed for ", 0), 0u);
}

TEST_F(SshClient, UnreachableUnknownAndSilentHosts) {
  // A port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t port = ntohs(addr.sin_port);
  auto refused = ssh::connect_with_key({"127.0.0.1", port, "root", "k"}, 5, keys.check());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to connect to 127.0.0.1:" + std::to_string(port) +
                                 ": Connection refused (os error 111)");

  auto unknown = ssh::connect_with_key({"no-such-host.invalid", 22, "root", "k"}, 5, keys.check());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rfind("Failed to connect to no-such-host.invalid:22: failed to lookup address information: ", 0),
            0u)
      << unknown.error();

  // A host that accepts the connection and then says nothing is bounded by the time-out.
  ASSERT_EQ(::listen(probe, 4), 0);
  auto silent = ssh::connect_with_key({"127.0.0.1", port, "root", "k"}, 1, keys.check());
  ::close(probe);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().rfind("SSH handshake failed with 127.0.0.1:" + std::to_string(port) + ": [Session(", 0), 0u)
      << silent.error();
}

TEST_F(SshClient, ReadFileQuotesThePath) {
  auto session = connect();
  std::string path = sshd->dir() + "/it's here.txt";
  { std::ofstream(path) << "content\n"; }
  auto text = ssh::read_file(*session, path, 10, 1024);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "content\n");
  auto missing = ssh::read_file(*session, sshd->dir() + "/none", 10, 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to read " + sshd->dir() + "/none: ", 0), 0u);
}

TEST_F(SshClient, StreamFollowsOutputAndStopsOnRequest) {
  auto session = connect();
  std::string path = sshd->dir() + "/grow.log";
  { std::ofstream(path) << "first\n"; }
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<std::string> chunks;
  tl::expected<std::int32_t, std::string> result;
  std::thread reader([&] {
    result = ssh::stream_command(*session, "tail -f -n 10 '" + path + "'", stop, [&](std::string c) {
      std::lock_guard g(m);
      chunks.push_back(std::move(c));
      return true;
    });
  });
  auto joined = [&] {
    std::lock_guard g(m);
    std::string all;
    for (auto& c : chunks) all += c;
    return all;
  };
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 200 && joined().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return joined();
  };
  EXPECT_EQ(wait_for("first\n"), "first\n");
  // A character split between two writes arrives whole; a byte that is not UTF-8 arrives as U+FFFD.
  { std::ofstream(path, std::ios::app) << "\xE2\x82" << std::flush; }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  { std::ofstream(path, std::ios::app) << "\xAC \xFF!\n"; }
  EXPECT_EQ(wait_for("!\n"), "first\n\xE2\x82\xAC \xEF\xBF\xBD!\n");
  // A long line arrives in chunks of at most 4096 bytes.
  { std::ofstream(path, std::ios::app) << std::string(10000, 'z') << "\n"; }
  wait_for(std::string(10000, 'z') + "\n");
  {
    std::lock_guard g(m);
    for (auto& c : chunks) EXPECT_LE(c.size(), ssh::kStreamChunkBytes);
  }
  // The file is quiet now: the stop request still ends the reader.
  stop = true;
  reader.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, -1);

  // A command that ends gives its exit status.
  std::atomic<bool> never{false};
  auto ended = ssh::stream_command(*session, "echo done; exit 4", never, [&](std::string) { return true; });
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, 4);
}

}  // namespace ssh_client_test
}  // namespace quorindale::test
