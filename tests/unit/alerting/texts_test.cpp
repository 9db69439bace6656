// The wording of notifications: titles, messages, value, metric and threshold texts, and what each
// sender builds from them (webhook document, e-mail subject and bodies, Pushover form, APNs payload).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>

#include "alerting/notification.hpp"
#include "alerting/senders.hpp"

using namespace quorindale;
using namespace quorindale::alerting;

namespace {

// Gives a complete notification in which tests change only what they are about. The timestamp is
// fixed because several expected texts contain it, and 93.456 is chosen so that rounding to two
// decimals is visible.
AlertNotification make(std::string metric_type, std::string severity = "warning", bool resolved = false) {
  AlertNotification n;
  n.rule_name = "CPU high";
  n.server_name = "web-1";
  n.metric_type = std::move(metric_type);
  n.operator_ = ">";
  n.value = 93.456f;
  n.threshold = 90.0f;
  n.severity = std::move(severity);
  n.resolved = resolved;
  n.timestamp = *parse_rfc3339("2025-03-01T08:15:00Z");
  return n;
}

}  // namespace

// Notifications without a metric_key or an error text are included on purpose: the messages then
// say 'unknown' and "Unknown error" instead of leaving a gap.
TEST(NotificationTexts, TitlesAndMessagesByKind) {
  struct Case {
    AlertNotification n;
    const char* title;
    const char* message;
  };
  auto process = make("process");
  auto process_up = make("process", "warning", true);
  process_up.metric_key = "nginx";
  // Marked as resolved, yet the title stays "Server Rebooted": a reboot has no recovered form.
  auto reboot = make("reboot", "critical", true);
  auto site = make("website_down");
  site.metric_key = "example.org";
  // Copied before the changes below, so the down case keeps its own state.
  auto site_up = site;
  site_up.resolved = true;
  // For a site that is back, the value is shown as milliseconds and cut, not rounded: 123.9
  // becomes "123ms".
  site_up.value = 123.9f;
  auto critical = make("cpu", "critical");
  // Severity is compared with its case: "Critical" is not "critical" and gets the general title
  // "Alert Triggered".
  auto capital = make("cpu", "Critical");
  auto info = make("cpu", "info");
  auto resolved = make("cpu", "critical", true);
  Case cases[] = {
      {process, "Quorindale - Process Down", "Process 'unknown' is down on web-1"},
      {process_up, "Quorindale - Process Recovered", "Process 'nginx' is running again on web-1"},
      {reboot, "Quorindale - Server Rebooted", "Server web-1 has rebooted"},
      {site, "Quorindale - Site Down", "example.org is down on server web-1: Unknown error"},
      {site_up, "Quorindale - Site Back Online", "example.org is back online on server web-1 (123ms)"},
      {critical, "Quorindale - CRITICAL Alert", "CPU high threshold exceeded"},
      {capital, "Quorindale - Alert Triggered", "CPU high threshold exceeded"},
      {info, "Quorindale - Info Alert", "CPU high threshold exceeded"},
      {resolved, "Quorindale - Alert Resolved", "CPU high is now back to normal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_notification_title(c.n), c.title) << c.n.metric_type;
    EXPECT_EQ(format_notification_message(c.n), c.message) << c.n.metric_type;
  }
  EXPECT_EQ(format_value_text(site), "Down");
  EXPECT_EQ(format_value_text(site_up), "123ms");
  // A site check is up or down, so there is no threshold to show and the text is empty.
  EXPECT_EQ(format_threshold_text(site), "");
  EXPECT_EQ(format_metric_label(site), "Domain: example.org");
}

TEST(NotificationTexts, NumbersAndAnomalyForms) {
  auto disk = make("disk");
  disk.metric_key = "/var";
  EXPECT_EQ(format_metric_label(disk), "disk (/var)");
  EXPECT_EQ(format_value_text(disk), "93.46");
  // The threshold is written in its shortest form, "90", while the value always has two decimals
  // in these texts: 93.456 gives "93.46".
  EXPECT_EQ(format_threshold_text(disk), "> 90");

  auto anomaly = make("cpu");
  anomaly.value = 72.25f;
  anomaly.baseline_mean = 40.0f;
  anomaly.baseline_stddev = 5.0f;
  anomaly.anomaly_threshold = 55.0f;
  // The multiplier is worked back from the figures: (55 - 40) / 5 = 3. The value 72.25 is exactly
  // halfway between two one-decimal numbers and goes to the even digit, 72.2.
  EXPECT_EQ(format_notification_message(anomaly),
            "cpu at 72.2 \u2014 baseline: 40.0 +/- 5.0, threshold: 55.0 (mean + 3\u03c3)");
  EXPECT_EQ(format_threshold_text(anomaly), "> 55.0 (baseline: 40.0 +/- 5.0)");
  // With a deviation of 0 that division is impossible, and the text shows a multiplier of 0.
  anomaly.baseline_stddev = 0.0f;
  EXPECT_NE(format_notification_message(anomaly).find("(mean + 0\u03c3)"), std::string::npos);

  auto only_threshold = make("cpu");
  only_threshold.anomaly_threshold = 55.0f;
  // An anomaly threshold alone does not select the baseline wording of the message. The threshold
  // text does use it and writes 0.0 for the missing mean and deviation.
  EXPECT_EQ(format_notification_message(only_threshold), "CPU high threshold exceeded");
  EXPECT_EQ(format_threshold_text(only_threshold), "> 55.0 (baseline: 0.0 +/- 0.0)");

  // Converting a float that does not fit into an int is undefined in C++, so the result is held at
  // the largest 32-bit value, and NaN gives 0.
  EXPECT_EQ(whole_milliseconds(1e12f), 2147483647);
  EXPECT_EQ(whole_milliseconds(std::nanf("")), 0);
  EXPECT_EQ(shortest(90.0f), "90");
  EXPECT_EQ(shortest(85.5f), "85.5");
  // The shortest digits that identify the float are written. Widened to double, 0.1f would show as
  // 0.10000000149.
  EXPECT_EQ(shortest(0.1f), "0.1");
  // 2.5 is a tie and goes to the even neighbour 2, as in the 72.25 case above.
  EXPECT_EQ(fixed(2.5f, 0), "2");
  EXPECT_EQ(fixed(2.6f, 0), "3");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

// The serialized body is compared as one string, so the key order, which is alphabetical here, is
// part of the check along with the values. The quarter of a second in the timestamp must appear as
// ".250".
TEST(WebhookSender, PayloadColoursFieldsAndKeyOrder) {
  auto n = make("cpu", "critical");
  n.timestamp = *parse_rfc3339("2025-03-01T08:15:00.250Z");
  std::string body = boost::json::serialize(build_webhook_payload(n));
  EXPECT_EQ(body,
            "{\"content\":null,\"embeds\":[{\"color\":15158332,\"description\":\"CPU high threshold exceeded\","
            "\"fields\":[{\"inline\":true,\"name\":\"Server\",\"value\":\"web-1\"},{\"inline\":true,\"name\":\"Metric\","
            "\"value\":\"cpu\"},{\"inline\":true,\"name\":\"Value\",\"value\":\"93.46\"},{\"inline\":true,\"name\":"
            "\"Threshold\",\"value\":\"> 90\"}],\"timestamp\":\"2025-03-01T08:15:00.250+00:00\",\"title\":"
            "\"Quorindale - CRITICAL Alert\"}]}");
  auto resolved = make("cpu", "critical", true);
  // The resolved state is looked at before the severity, so a resolved critical alert does not get
  // the colour of an open one.
  EXPECT_EQ(build_webhook_payload(resolved).at("embeds").at(0).at("color").as_int64(), 5763719);
  // "Critical" with a capital gets a colour of its own here, neither that of "critical" nor that
  // of "info".
  EXPECT_EQ(build_webhook_payload(make("cpu", "Critical")).at("embeds").at(0).at("color").as_int64(), 16750848);
  EXPECT_EQ(build_webhook_payload(make("cpu", "info")).at("embeds").at(0).at("color").as_int64(), 3447003);

  auto site = make("website_down");
  site.error = "timeout";
  auto fields = build_webhook_payload(site).at("embeds").at(0).at("fields").as_array();
  // A site alert carries an error field and has no value and threshold pair, which makes three
  // fields instead of four. The middle one reads "unknown" because metric_key is not set.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].at("value").as_string(), "unknown");
  EXPECT_EQ(fields[2].at("name").as_string(), "Error");
  EXPECT_FALSE(fields[2].at("inline").as_bool());
  // A whole second is written without a fraction.
  EXPECT_EQ(webhook_timestamp(*parse_rfc3339("2025-03-01T08:15:00Z")), "2025-03-01T08:15:00+00:00");
}

TEST(EmailSender, SubjectBodiesAndEscaping) {
  auto n = make("cpu");
  EXPECT_EQ(email_subject(n, std::nullopt), "[Quorindale] [WARNING] CPU high on web-1");
  // A given prefix replaces the default one completely, so it has to bring its own brackets.
  EXPECT_EQ(email_subject(n, std::string("[Ops]")), "[Ops] [WARNING] CPU high on web-1");
  EXPECT_EQ(email_subject(make("cpu", "Critical"), std::nullopt), "[Quorindale] [CRITICAL] CPU high on web-1");
  // Upper-casing follows Unicode, not just ASCII: é becomes É, and ß becomes the two letters SS,
  // so the text can grow.
  EXPECT_EQ(email_subject(make("cpu", "é-straße"), std::nullopt), "[Quorindale] [É-STRASSE] CPU high on web-1");
  EXPECT_EQ(email_text_body(n),
            "Alert Status: TRIGGERED\n\nRule: CPU high\nServer: web-1\nMetric: cpu\nCurrent Value: 93.46\n"
            "Threshold: > 90\n\nTime: 2025-03-01 08:15:00 UTC\n\n---\nQuorindale Monitoring System\n");
  // A reboot has no measured value, so both bodies leave the metric out.
  auto reboot = make("reboot");
  std::string reboot_text = email_text_body(reboot);
  EXPECT_EQ(reboot_text.find("Metric:"), std::string::npos);
  std::string reboot_html = email_html_body(reboot);
  EXPECT_NE(reboot_html.find("&#x1F504;"), std::string::npos);
  EXPECT_EQ(reboot_html.find(">Metric<"), std::string::npos);
  EXPECT_NE(reboot_html.find("01 Mar 2025, 08:15:00 UTC"), std::string::npos);

  auto capital = make("cpu", "Critical");
  std::string html = email_html_body(capital);
  // The label in the HTML body depends on the exact severity, so "Critical" is shown as WARNING
  // here although the subject line upper-cases it to CRITICAL.
  EXPECT_NE(html.find(">WARNING<"), std::string::npos);
  EXPECT_NE(html.find("&#x26A0;&#xFE0F;"), std::string::npos);
  EXPECT_NE(email_html_body(make("cpu", "critical", true)).find(">RESOLVED<"), std::string::npos);

  auto tricky = make("cpu");
  tricky.rule_name = "A & <b> \"q\" it's";
  // The HTML body escapes &, <, > and the double quote and leaves the apostrophe as it is. The
  // plain text body carries the name unchanged, since escapes would be shown literally there.
  EXPECT_NE(email_html_body(tricky).find("A &amp; &lt;b&gt; &quot;q&quot; it's</h1>"), std::string::npos);
  EXPECT_NE(email_text_body(tricky).find("Rule: A & <b> \"q\" it's"), std::string::npos);
  tricky.baseline_mean = 40.0f;
  tricky.baseline_stddev = 5.0f;
  // The mean and the deviation are enough for the baseline line; anomaly_threshold is not set
  // here.
  EXPECT_NE(email_html_body(tricky).find("40.0 &plusmn; 5.0"), std::string::npos);
}

// Covers the way from a written address to a finished message: parse the mailbox, encode the
// header values, then build the text of the mail.
TEST(EmailSender, MailboxesAndHeaders) {
  EXPECT_EQ(parse_mailbox("ops@example.org")->address, "ops@example.org");
  auto named = parse_mailbox("Ops Team <ops@example.org>");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Ops Team");
  EXPECT_EQ(named->address, "ops@example.org");
  EXPECT_EQ(parse_mailbox("no-at-sign").error(), "Missing domain or user");
  EXPECT_EQ(parse_mailbox("Ops <ops@example.org").error(), "Unbalanced angle bracket");
  EXPECT_EQ(parse_mailbox("a b@example.org").error(), "Invalid email user");
  EXPECT_EQ(parse_mailbox("a@exa_mple.org").error(), "Invalid email domain");

  // A server name comes from the agent: it can never add a header line.
  EXPECT_FALSE(encode_header_value("CPU on web-1\r\nBcc: victim@example.org"));
  // A bare line feed is refused too, not just the CR LF pair.
  EXPECT_FALSE(encode_header_value("x\ny"));
  EXPECT_EQ(*encode_header_value("plain ascii"), "plain ascii");
  // Text beyond ASCII becomes an encoded word as in RFC 2047: the five UTF-8 bytes of the word in
  // Base64 are Y2Fmw6k=.
  EXPECT_EQ(*encode_header_value("caf\xc3\xa9"), "=?UTF-8?B?Y2Fmw6k=?=");

  Mailbox from{"", "alerts@example.org"};
  auto message = build_email_message(from, *named, "[Quorindale] caf\xc3\xa9", "text", "<p>html</p>",
                                     *parse_rfc3339("2025-03-01T08:15:00Z"));
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_NE(message->find("To: \"Ops Team\" <ops@example.org>\r\n"), std::string::npos);
  EXPECT_NE(message->find("MIME-Version: 1.0\r\n"), std::string::npos);
  EXPECT_NE(message->find("Date: Sat, 01 Mar 2025 08:15:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(message->find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  // Mail programs take the last alternative they can show, so the HTML part has to follow the
  // plain text.
  EXPECT_LT(message->find("text/plain"), message->find("text/html"));
  // One header value with a line break fails the whole message, instead of sending it with that
  // header altered.
  EXPECT_FALSE(build_email_message(from, *named, "a\r\nBcc: x@y.z", "t", "h", now_utc()));
}

TEST(PushoverSender, PriorityAndForm) {
  auto critical = make("cpu", "critical");
  // Without an override the priority is 2 for critical, 1 for other severities and 0 for info, and
  // -1 once resolved. A given priority wins even over the resolved state: 0 and not -1 in the last
  // of these checks.
  EXPECT_EQ(pushover_priority(critical, std::nullopt), 2);
  EXPECT_EQ(pushover_priority(make("cpu", "critical", true), std::nullopt), -1);
  EXPECT_EQ(pushover_priority(make("cpu", "Critical"), std::nullopt), 1);
  EXPECT_EQ(pushover_priority(make("cpu", "info"), std::nullopt), 0);
  EXPECT_EQ(pushover_priority(make("cpu", "info", true), 0), 0);
  EXPECT_EQ(pushover_message(critical),
            "[TRIGGERED] CPU high\nServer: web-1\nMetric: cpu\nValue: 93.46 (threshold: > 90)");
  // The form is URL-encoded, with spaces as "+" and line breaks as %0A. Priority 2 brings retry
  // and expire with it, because Pushover requires both for emergency messages.
  EXPECT_EQ(pushover_form("tok", "u k", critical, std::nullopt),
            "token=tok&user=u+k&title=Quorindale+-+CRITICAL+Alert&message=%5BTRIGGERED%5D+CPU+high%0AServer%3A+web-1%0A"
            "Metric%3A+cpu%0AValue%3A+93.46+%28threshold%3A+%3E+90%29&priority=2&retry=60&expire=3600");
  // Takes the text from the last "&" on. As the priority is the last field, this shows that retry
  // and expire are not sent with -2.
  EXPECT_EQ(pushover_form("t", "u", make("cpu"), -2).substr(pushover_form("t", "u", make("cpu"), -2).rfind('&')),
            "&priority=-2");
}

// Resolving removes the badge but does not change the sound, which follows the severity alone. The
// open warning below has badge 1 and the default sound.
TEST(ApnsSender, Payload) {
  auto n = make("cpu", "critical", true);
  auto doc = boost::json::parse(apns_payload(n));
  const auto& aps = doc.at("aps").as_object();
  EXPECT_FALSE(aps.contains("badge"));
  EXPECT_EQ(aps.at("sound").as_string(), "critical.caf");
  EXPECT_EQ(aps.at("mutable-content").as_int64(), 1);
  EXPECT_EQ(aps.at("alert").at("body").as_string(), "web-1\ncpu: 93.46 (threshold: > 90)");
  // The rule id is sent as a UUID in text form, 36 characters, even though this notification does
  // not set one.
  EXPECT_EQ(doc.at("rule_id").as_string().size(), 36u);
  auto alert = boost::json::parse(apns_payload(make("cpu", "warning")));
  EXPECT_EQ(alert.at("aps").at("badge").as_int64(), 1);
  EXPECT_EQ(alert.at("aps").at("sound").as_string(), "default");
}
