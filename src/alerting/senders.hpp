#pragma once
// The channel senders: webhook, e-mail (SMTP), Pushover and APNs. Each builds the ChannelSender
// entry the notifier registers.
#include <string>

#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "alerting/notification.hpp"
#include "alerting/notifier.hpp"
#include "db/pool.hpp"

namespace quorindale::config {
struct SmtpConfig;
struct ApnsConfig;
}  // namespace quorindale::config

namespace quorindale::alerting {

inline constexpr std::chrono::seconds kNotifierHttpTimeout{10};

ChannelSender make_webhook_sender();
// The relay's certificate is verified against the system's roots, or against those of the PEM file
// `trusted_roots` when one is given (tests with a relay of their own).
tl::expected<ChannelSender, NotifierError> make_email_sender(const config::SmtpConfig& settings,
                                                             std::string trusted_roots = {});
ChannelSender make_pushover_sender(std::string api_token, std::string base_url);
tl::expected<ChannelSender, NotifierError> make_apns_sender(db::Db db, const config::ApnsConfig& settings,
                                                            std::string base_url);

// ---- the texts and documents the senders build (unit-tested on their own) ----------------------

boost::json::value build_webhook_payload(const AlertNotification& n);
// RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string webhook_timestamp(Timestamp t);

std::string html_escape(std::string_view s);
std::string email_subject(const AlertNotification& n, const std::optional<std::string>& prefix);
std::string email_text_body(const AlertNotification& n);
std::string email_html_body(const AlertNotification& n);

// A mailbox: an address with an optional display name. The error is the parser's description.
struct Mailbox {
  std::string name;
  std::string address;
};
tl::expected<Mailbox, std::string> parse_mailbox(std::string_view text);
// A header value as RFC 2047 encoded words when it is not plain ASCII; a CR or LF is refused.
tl::expected<std::string, std::string> encode_header_value(std::string_view text);
// The whole message (headers and the multipart/alternative body) for one recipient.
tl::expected<std::string, std::string> build_email_message(const Mailbox& from, const Mailbox& to,
                                                           std::string_view subject, std::string_view text_body,
                                                           std::string_view html_body, Timestamp date);

std::string pushover_message(const AlertNotification& n);
int pushover_priority(const AlertNotification& n, std::optional<std::int32_t> configured);
std::string pushover_form(const std::string& token, const std::string& user, const AlertNotification& n,
                          std::optional<std::int32_t> configured);

// The JSON document of one push.
std::string apns_payload(const AlertNotification& n);

}  // namespace quorindale::alerting
