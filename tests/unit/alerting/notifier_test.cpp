// Building the notifier: which senders it registers, in which order, and what it logs.
#include <gtest/gtest.h>

#include "alerting/notifier.hpp"
#include "state/config.hpp"
#include "support/database.hpp"

using namespace quorindale;
using namespace quorindale::alerting;

namespace {
// Lists the channel types in registration order, so that a comparison checks the order as well as
// the set.
std::vector<std::string> types(const Notifier& n) {
  std::vector<std::string> out;
  for (const auto& s : n.senders) out.push_back(s->channel_type);
  return out;
}
}  // namespace

// A sender that cannot be set up is logged and left out, while the remaining ones are still
// registered.
TEST(BuildNotifier, SendersInOrderAndSetUpFailuresLeaveKindsOut) {
  test::ScopedLogCapture log(kNotifierLogTarget);
  auto bare = build_notifier(db::Db{}, config::NotificationsConfig{});
  // The webhook sender needs no settings, so it is there even with an empty configuration.
  EXPECT_EQ(types(*bare), std::vector<std::string>{"webhook"});
  EXPECT_EQ(log->messages(), std::vector<std::string>{"APNs not configured, mobile push notifications disabled"});

  // Emptied so that the three lines counted below come from the second build alone.
  log->clear();
  config::NotificationsConfig settings;
  // The from address has no "@", which makes the e-mail set-up fail. It is corrected further down,
  // and "email" then appears between "webhook" and "pushover".
  settings.email = config::SmtpConfig{"smtp.example.org", 587, std::nullopt, std::nullopt, "no-at-sign", true};
  settings.pushover = config::PushoverConfig{"token"};
  settings.apns = config::ApnsConfig{"/nonexistent/key.p8", "K", "T", "com.quorindale.mobile", "Sandbox"};
  auto partial = build_notifier(db::Db{}, settings);
  EXPECT_EQ(types(*partial), (std::vector<std::string>{"webhook", "pushover"}));
  auto lines = log->messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Failed to initialize email notifier: Configuration error: Invalid from address: Missing domain or user");
  EXPECT_EQ(lines[1], "Pushover notification channel enabled");
  EXPECT_EQ(lines[2].rfind("Failed to initialize APNs notifier: Configuration error: Failed to open APNs key file: ", 0), 0u);

  settings.email->from_address = "Alerts <alerts@example.org>";
  EXPECT_EQ(types(*build_notifier(db::Db{}, settings)), (std::vector<std::string>{"webhook", "email", "pushover"}));
  // A freshly built notifier starts with an empty rule channel cache.
  EXPECT_EQ(partial->rule_channel_cache.lookup(Uuid::random()), std::nullopt);
}
