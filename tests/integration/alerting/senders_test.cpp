// Each sender against a loopback peer: webhooks and Pushover against the fake HTTP server, e-mail
// against a real SMTP server, APNs against an HTTP/2 endpoint with devices seeded in the database.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "alerting/notifier.hpp"
#include "alerting/senders.hpp"
#include "state/config.hpp"
#include "support/alerting_world.hpp"
#include "support/apns_key.hpp"
#include "support/fake_h2_server.hpp"
#include "support/process.hpp"
#include "support/smtp_sink.hpp"

namespace quorindale::test {
namespace alerting_senders_test {

namespace bj = boost::json;
using namespace quorindale::alerting;

AlertNotification sample(std::string severity = "warning") {
  AlertNotification n = test_notification();
  n.severity = std::move(severity);
  return n;
}

SendResult send_with(const ChannelSender& sender, const AlertNotification& n, const std::string& config) {
  bj::value cfg = bj::parse(config);
  return run([&]() -> boost::asio::awaitable<SendResult> { co_return co_await sender.send(n, cfg); }());
}

TEST(WebhookSenderPeer, PostsTheDocumentAndReportsRefusals) {
  FakeHttpServer peer;
  peer.on("POST", "/ok", FakeReply{204, {}, "", {}});
  peer.on("POST", "/missing", FakeReply::text("nope", 404));
  peer.on("POST", "/moved", FakeReply{301, {{"Location", "/ok"}}, "", {}});
  auto sender = make_webhook_sender();
  auto n = sample();
  ASSERT_TRUE(send_with(sender, n, "{\"url\":\"" + peer.base_url() + "/ok\",\"extra\":1}"));
  auto req = peer.requests().at(0);
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(bj::parse(req.body).at("embeds").at(0).at("title").as_string(), "Quorindale - Alert Triggered");
  EXPECT_EQ(req.body.find(' ' + std::string("\"")), std::string::npos);

  auto missing = send_with(sender, n, "{\"url\":\"" + peer.base_url() + "/missing\"}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Send error: Webhook returned error 404 Not Found: nope");
  // A redirect is an answer, not an invitation: the hook behind it is not called.
  auto moved = send_with(sender, n, "{\"url\":\"" + peer.base_url() + "/moved\"}");
  ASSERT_FALSE(moved);
  EXPECT_EQ(peer.requests().size(), 3u);

  for (const char* bad : {"{}", "{\"url\":5}", "[]"}) {
    auto r = send_with(sender, n, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, NotifierError::Kind::Configuration) << bad;
  }
  auto refused = send_with(sender, n, "{\"url\":\"http://127.0.0.1:1/x\"}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NotifierError::Kind::Network);
}

TEST(PushoverSenderPeer, FormAndErrors) {
  FakeHttpServer peer;
  peer.on("POST", "/1/messages.json", [](const RecordedRequest& r) {
    return r.body.find("user=bad") != std::string::npos ? FakeReply::json("{\"errors\":[\"user invalid\"]}", 400)
                                                          : FakeReply::json("{\"status\":1}");
  });
  auto sender = make_pushover_sender("app-token", peer.base_url());
  ASSERT_TRUE(send_with(sender, sample("critical"), R"({"user_key":"u1"})"));
  auto req = peer.requests().at(0);
  EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.body.substr(0, 23), "token=app-token&user=u1");
  EXPECT_NE(req.body.find("&priority=2&retry=60&expire=3600"), std::string::npos);

  auto bad = send_with(sender, sample(), R"({"user_key":"bad"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Send error: Pushover API error 400 Bad Request: {\"errors\":[\"user invalid\"]}");
  for (const char* cfg : {"{}", R"({"user_key":"u","priority":"1"})", R"({"user_key":"u","priority":3000000000})"}) {
    auto r = send_with(sender, sample(), cfg);
    ASSERT_FALSE(r) << cfg;
    EXPECT_EQ(r.error().kind, NotifierError::Kind::Configuration);
  }
  EXPECT_EQ(peer.requests().size(), 2u);
}

config::SmtpConfig smtp_settings(unsigned short port, bool tls = false) {
  config::SmtpConfig s;
  s.host = "127.0.0.1";
  s.port = port;
  s.from_address = "Quorindale <alerts@example.org>";
  s.tls = tls;
  return s;
}

TEST(EmailSenderPeer, OneMessagePerRecipientOverSmtp) {
  SmtpSink smtp;
  auto sender = make_email_sender(smtp_settings(smtp.port()));
  ASSERT_TRUE(sender);
  auto n = sample();
  n.server_name = "caf\xc3\xa9-1";  // non-ASCII, from the agent
  auto sent = send_with(*sender, n, R"({"recipients":["ops@example.org","Bob <bob@example.org>"],"subject_prefix":"[Ops]"})");
  ASSERT_TRUE(sent) << sent.error().display();
  auto mails = smtp.messages(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].mail_from, "alerts@example.org");
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"ops@example.org"});
  EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"bob@example.org"});
  EXPECT_NE(mails[0].message.find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_NE(mails[1].message.find("To: \"Bob\" <bob@example.org>"), std::string::npos);
  EXPECT_NE(mails[0].message.find("multipart/alternative"), std::string::npos);

  // The second recipient is no mailbox: the first still has its message, then the send fails.
  auto invalid = send_with(*sender, sample(), R"({"recipients":["ops@example.org","nobody"]})");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "Configuration error: Invalid recipient: Missing domain or user");
  EXPECT_EQ(smtp.messages(3).size(), 3u);

  auto refused = send_with(*sender, sample(), R"({"recipients":["reject@example.org"]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NotifierError::Kind::Send);

  auto empty = send_with(*sender, sample(), R"({"recipients":[]})");
  EXPECT_EQ(empty.error().display(), "Configuration error: No recipients configured");
  EXPECT_EQ(send_with(*sender, sample(), R"({"recipients":[1]})").error().kind, NotifierError::Kind::Configuration);

  // A rule name with a line break never becomes a header of its own.
  auto injected = sample();
  injected.rule_name = "CPU\r\nBcc: victim@example.org";
  auto header = send_with(*sender, injected, R"({"recipients":["ops@example.org"]})");
  ASSERT_FALSE(header);
  EXPECT_EQ(smtp.messages().size(), 3u);
}

TEST(EmailSenderPeer, TlsIsRequiredWhenAskedFor) {
  SmtpSink smtp;  // offers no STARTTLS
  auto sender = make_email_sender(smtp_settings(smtp.port(), true));
  ASSERT_TRUE(sender);
  auto r = send_with(*sender, sample(), R"({"recipients":["ops@example.org"]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NotifierError::Kind::Send);
  EXPECT_TRUE(smtp.messages().empty());
  auto bad_from = smtp_settings(smtp.port());
  bad_from.from_address = "no-at-sign";
  EXPECT_EQ(make_email_sender(bad_from).error().display(), "Configuration error: Invalid from address: Missing domain or user");
}

// A 2xx head is the delivery: a hook that answers 200 and then holds its body back, or sends more
// than the client would ever read, still counts as sent, at once and with one request.
TEST(WebhookSenderPeer, ASuccessHeadIsDeliveryWhateverTheBodyDoes) {
  FakeHttpServer peer;
  std::promise<void> sent;
  std::shared_future<void> sent_done = sent.get_future().share();
  peer.on_streamed("POST", "/held", [sent_done](const RecordedRequest&) {
    FakeHttpServer::Streamed s;
    s.pieces = {"{\"ok\":", "true}"};
    // Nothing past the first piece until the sender has returned (bounded, so a fault fails, not hangs).
    s.before_piece = [sent_done](std::size_t i) {
      if (i == 1) sent_done.wait_for(std::chrono::seconds(60));
    };
    return s;
  });
  peer.on("POST", "/flood", FakeReply::text(std::string(17 * 1024 * 1024, 'x')));
  auto sender = make_webhook_sender();
  const auto started = std::chrono::steady_clock::now();
  auto held = send_with(sender, sample(), "{\"url\":\"" + peer.base_url() + "/held\"}");
  const auto took = std::chrono::steady_clock::now() - started;
  sent.set_value();
  EXPECT_TRUE(held) << held.error().display();
  EXPECT_LT(took, std::chrono::seconds(10));
  auto flood = send_with(sender, sample(), "{\"url\":\"" + peer.base_url() + "/flood\"}");
  EXPECT_TRUE(flood) << flood.error().display();
  EXPECT_EQ(peer.requests().size(), 2u);
}

// A relay that stalls: one that accepts and never greets, or one that takes the whole message and
// never answers its end (nor the QUIT after it). Each connection is served until the client closes
// it or the relay is destroyed.
class StallingRelay {
 public:
  enum class Stall { Greeting, EndOfData };
  explicit StallingRelay(Stall stall) : stall_(stall) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("the stalling relay could not listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  unsigned short port() const { return port_; }

 private:
  // Waits up to 100 ms for `fd` to be readable; false once the relay stops.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (readable(listener_)) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      converse(c);
      ::close(c);
    }
  }
  void say(int c, std::string_view line) { (void)::send(c, line.data(), line.size(), MSG_NOSIGNAL); }
  void converse(int c) {
    if (stall_ == Stall::EndOfData) say(c, "220 relay ready\r\n");
    std::string in;
    bool in_data = false, stalled = stall_ == Stall::Greeting;
    char buf[4096];
    while (readable(c)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      for (std::size_t eol; !stalled && (eol = in.find("\r\n")) != std::string::npos;) {
        const std::string line = in.substr(0, eol);
        in.erase(0, eol + 2);
        if (in_data) {
          stalled = line == ".";
        } else if (line == "DATA") {
          in_data = true;
          say(c, "354 go on\r\n");
        } else {
          say(c, "250 ok\r\n");
        }
      }
    }
  }
  Stall stall_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each exchange is bounded as a whole (60 s), also where libcurl's own time-out stops counting:
// the answer to the end of DATA and the QUIT of the closing connection; the failure says so in one
// text for every phase.
TEST(EmailSenderPeer, AStallingRelayIsGivenUpWithinTheMinute) {
  StallingRelay silent(StallingRelay::Stall::Greeting), mute_after_data(StallingRelay::Stall::EndOfData);
  auto attempt = [](unsigned short port) {
    auto sender = make_email_sender(smtp_settings(port));
    const auto started = std::chrono::steady_clock::now();
    auto sent = send_with(*sender, sample(), R"({"recipients":["ops@example.org"]})");
    return std::make_pair(std::move(sent), std::chrono::steady_clock::now() - started);
  };
  // Side by side, so the test takes one minute, not two.
  auto greeting = std::async(std::launch::async, attempt, silent.port());
  auto end_of_data = std::async(std::launch::async, attempt, mute_after_data.port());
  for (auto* stall : {&greeting, &end_of_data}) {
    auto [sent, took] = stall->get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, NotifierError::Kind::Send);
    // One text whichever phase stalled.
    EXPECT_TRUE(sent.error().message.ends_with("SMTP exchange timed out after 60 seconds")) << sent.error().message;
    EXPECT_LT(took, std::chrono::seconds(65)) << sent.error().display();
  }
}

// STARTTLS against a relay whose certificate was made for the test: delivered when the certificate
// is of the relay's host and signed by a trusted authority; refused, with nothing delivered, when
// the authority is not trusted or the certificate names another host.
TEST(EmailSenderPeer, DeliversOverStartTlsOnlyToAVerifiedRelay) {
  struct Case {
    const char* name;
    std::string certificate_name;
    bool trust_authority;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"verified", "127.0.0.1", true, true},
      {"authority not trusted", "127.0.0.1", false, false},
      {"certificate of another host", "mail.example.org", true, false},
  };
  for (const auto& c : cases) {
    SmtpSink smtp(SmtpSink::StartTls{c.certificate_name});
    auto sender = make_email_sender(smtp_settings(smtp.port(), true), c.trust_authority ? smtp.authority_file() : "");
    ASSERT_TRUE(sender) << c.name;
    auto r = send_with(*sender, sample(), R"({"recipients":["ops@example.org"]})");
    EXPECT_EQ(bool(r), c.delivered) << c.name << ": " << (r ? "" : r.error().display());
    if (c.delivered) {
      auto mails = smtp.messages(1);
      ASSERT_EQ(mails.size(), 1u) << c.name;
      EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"ops@example.org"});
      EXPECT_NE(mails[0].message.find("multipart/alternative"), std::string::npos);
    } else {
      EXPECT_EQ(r.error().kind, NotifierError::Kind::Send) << c.name;
      EXPECT_TRUE(smtp.messages().empty()) << c.name;
    }
  }
}

TEST(ApnsSenderPeer, PushesToDevicesOfPeopleWhoMaySeeTheServer) {
  AlertingWorld w;
  auto web = w.add_server("web-1", kOrgA, kGroupA);
  w.user("alice", {{kOrgA, "viewer", {}}});
  w.user("bob", {{kOrgB, "admin", {}}});
  w.user("carol", {{kOrgA, "editor", {{"server_group", kGroupA}}}});
  w.user("dave", {{kOrgA, "editor", {{"server", "5f000000-0000-4000-8000-0000000000ff"}}}});
  w.user("root", {}, true);
  auto device = [&](const std::string& user, const std::string& token, const std::string& platform, bool enabled = true) {
    sql(w.url, "INSERT INTO expo_push_tokens (id, token, user_id, platform, enabled, created_at) VALUES (gen_random_uuid(), '" +
                   token + "', '" + w.user_id(user) + "', '" + platform + "', " + (enabled ? "TRUE" : "FALSE") + ", now())");
  };
  device("alice", "alice-token-0000000000000", "ios");
  device("alice", "alice-android", "android");
  device("bob", "bob-token", "ios");
  device("carol", "carol-bad-token", "ios");
  device("dave", "dave-token", "ios");
  device("root", "root-token", "ios");
  device("root", "root-off", "ios", false);

  FakeH2Server apns([](const RecordedRequest& r) {
    if (r.path.find("carol-bad") != std::string::npos) return FakeReply::json("{\"reason\":\"BadDeviceToken\"}", 400);
    return FakeReply{200, {}, "", {}};
  });
  auto key = write_apns_key();
  config::ApnsConfig settings;
  settings.key_path = key;
  settings.key_id = "KEY123";
  settings.team_id = "TEAM456";
  auto sender = make_apns_sender(w.server->state().db, settings, apns.base_url());
  ASSERT_TRUE(sender) << sender.error().display();
  auto n = sample();
  n.server_id = *Uuid::parse(web);
  auto r = w.server->run([&]() -> boost::asio::awaitable<SendResult> { co_return co_await sender->send(n, bj::value()); }());
  ASSERT_TRUE(r) << r.error().display();

  std::vector<std::string> paths;
  for (const auto& req : apns.requests()) {
    EXPECT_EQ(req.version, 20);
    EXPECT_EQ(req.request.header("apns-topic"), "com.quorindale.mobile");
    EXPECT_EQ(req.request.header("apns-priority"), "10");
    auto auth = req.request.header("authorization").value_or("");
    EXPECT_EQ(auth.rfind("bearer ", 0), 0u);
    EXPECT_EQ(std::count(auth.begin(), auth.end(), '.'), 2);
    paths.push_back(req.request.path);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/3/device/alice-token-0000000000000", "/3/device/carol-bad-token",
                                             "/3/device/root-token"}));
  EXPECT_EQ(w.column("SELECT enabled FROM expo_push_tokens WHERE token = 'carol-bad-token'"), "f");
  EXPECT_NE(w.column("SELECT last_used_at FROM expo_push_tokens WHERE token = 'root-token'"), "NULL");
  EXPECT_EQ(w.column("SELECT last_used_at FROM expo_push_tokens WHERE token = 'bob-token'"), "NULL");

  // Every push refused: a failure, so the dispatch queues it for a retry.
  FakeH2Server down([](const RecordedRequest&) { return FakeReply::json("{\"reason\":\"InternalServerError\"}", 500); });
  auto failing = make_apns_sender(w.server->state().db, settings, down.base_url());
  auto all_failed = w.server->run([&]() -> boost::asio::awaitable<SendResult> { co_return co_await failing->send(n, bj::value()); }());
  ASSERT_FALSE(all_failed);
  EXPECT_EQ(all_failed.error().kind, NotifierError::Kind::Send);

  settings.key_path = "/nonexistent/key.p8";
  auto missing = make_apns_sender(w.server->state().db, settings, apns.base_url());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("Failed to open APNs key file: ", 0), 0u);
}

}  // namespace alerting_senders_test
}  // namespace quorindale::test
