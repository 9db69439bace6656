// The e-mail sender: one message per recipient, a text and an HTML part, over SMTP (libcurl) with
// STARTTLS required when the settings ask for TLS.
#include <curl/curl.h>

#include <boost/describe.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "alerting/senders.hpp"
#include "state/config.hpp"
#include "core/blocking.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace quorindale::alerting {

namespace asio = boost::asio;

// Turns an alert into e-mail and hands it to an SMTP relay through libcurl. make_email_sender
// checks the sender address and copies the settings once; each send then reads the channel's
// EmailConfig, renders the subject, text and HTML one time, and for each recipient parses the
// address, builds a MIME message and runs smtp_send through run_blocking. Line breaks are refused
// when addresses are parsed and headers encoded, since they would start new header lines. The
// first recipient that fails ends the send.
struct EmailConfig {
  std::vector<std::string> recipients;
  // When absent, email_subject puts "[Quorindale]" in its place.
  std::optional<std::string> subject_prefix;
};
BOOST_DESCRIBE_STRUCT(EmailConfig, (), (recipients, subject_prefix))

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Looks at each input character once, so the ampersand of an entity just written is not escaped
  // again. Apostrophes pass unchanged: the result belongs in element text or in attributes with
  // double quotes.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Formats in UTC, whatever the server's time zone; fractions of a second are dropped. The result
// must fit in 64 bytes with its terminator: the longest pattern in use gives 31 characters, as in
// "Thu, 01 Jan 1970 00:00:00 +0000". Day and month names follow the process's C locale, and the
// Date header needs the English ones.
std::string format_time(Timestamp t, const char* pattern) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

// Puts label and value into the markup as they are, because some values are markup themselves,
// such as the code element of the process row. The caller must escape plain text before passing
// it.
std::string html_row(std::string_view label, std::string_view value) {
  return "<tr>\n    <td style=\"padding:10px 16px;border-bottom:1px solid #f3f4f6;color:#6b7280;font-size:13px;width:140px;"
         "vertical-align:top;\">" +
         std::string(label) +
         "</td>\n    <td style=\"padding:10px 16px;border-bottom:1px solid #f3f4f6;color:#111827;font-size:14px;"
         "font-weight:500;\">" +
         std::string(value) + "</td>\n</tr>";
}

}  // namespace

// With no prefix, severity "critical", rule "High CPU" and server "web-1", the subject is
// "[Quorindale] [CRITICAL] High CPU on web-1". A line break in one of the names is not caught here
// but makes build_email_message fail.
std::string email_subject(const AlertNotification& n, const std::optional<std::string>& prefix) {
  return (prefix ? *prefix : std::string("[Quorindale]")) + " [" + utf8::to_upper(n.severity) + "] " + n.rule_name + " on " +
         n.server_name;
}

std::string email_text_body(const AlertNotification& n) {
  std::string b = std::string("Alert Status: ") + (n.resolved ? "RESOLVED" : "TRIGGERED") + "\n\nRule: " + n.rule_name +
                  "\nServer: " + n.server_name + "\n";
  // For a website alert, the value is a response time in milliseconds and is shown once the site
  // is back; while it is down, the error is shown instead, if there is one.
  if (n.metric_type == "website_down") {
    b += "Domain: " + key_or_unknown(n) + "\n";
    if (n.resolved) {
      b += "Response Time: " + std::to_string(whole_milliseconds(n.value)) + "ms\n";
    } else if (n.error) {
      b += "Error: " + *n.error + "\n";
    }
  } else if (n.metric_type != "reboot") {
    b += "Metric: " + format_metric_label(n) + "\nCurrent Value: " + format_value_text(n) + "\n";
    auto threshold = format_threshold_text(n);
    if (!threshold.empty()) b += "Threshold: " + threshold + "\n";
  }
  b += "\nTime: " + format_time(n.timestamp, "%Y-%m-%d %H:%M:%S UTC") + "\n\n---\nQuorindale Monitoring System\n";
  return b;
}

std::string email_html_body(const AlertNotification& n) {
  const char *accent, *badge_bg, *badge_fg, *label;
  // Resolved is tested before the severity, so a resolved critical alert is green and not red. A
  // severity that is neither critical nor info gets the warning colours. Each branch must set all
  // four pointers, as they start uninitialised.
  if (n.resolved) {
    accent = "#10b981", badge_bg = "#d1fae5", badge_fg = "#065f46", label = "RESOLVED";
  } else if (n.severity == "critical") {
    accent = "#ef4444", badge_bg = "#fee2e2", badge_fg = "#991b1b", label = "CRITICAL";
  } else if (n.severity == "info") {
    accent = "#3b82f6", badge_bg = "#dbeafe", badge_fg = "#1e40af", label = "INFO";
  } else {
    accent = "#f59e0b", badge_bg = "#fef3c7", badge_fg = "#92400e", label = "WARNING";
  }
  const auto& t = n.metric_type;
  const char* icon;
  // The metric type is tested before the state and severity, so a reboot keeps its icon even when
  // resolved, and a process alert does not vary with severity.
  if (t == "reboot") {
    icon = "&#x1F504;";
  } else if (t == "process") {
    icon = n.resolved ? "&#x2705;" : "&#x26D4;";
  } else if (t == "website_down") {
    icon = n.resolved ? "&#x1F310;" : "&#x1F6A8;";
  } else if (n.resolved) {
    icon = "&#x2705;";
  } else if (n.severity == "critical") {
    icon = "&#x1F6A8;";
  } else if (n.severity == "info") {
    icon = "&#x2139;&#xFE0F;";
  } else {
    icon = "&#x26A0;&#xFE0F;";
  }

  // The details table, starting with the server and ending with the time; the rows between them
  // depend on the metric type. Names, keys and error texts are escaped here because html_row does
  // not do it.
  std::string rows = html_row("Server", html_escape(n.server_name));
  if (t == "website_down") {
    rows += html_row("Domain", html_escape(key_or_unknown(n)));
    if (n.resolved) rows += html_row("Response Time", std::to_string(whole_milliseconds(n.value)) + "ms");
    if (!n.resolved && n.error) rows += html_row("Error", html_escape(*n.error));
  } else if (t == "process") {
    rows += html_row("Process", "<code style=\"background:#f3f4f6;padding:2px 6px;border-radius:4px;font-size:13px;\">" +
                                    html_escape(key_or_unknown(n)) + "</code>");
  } else if (t != "reboot") {
    rows += html_row("Metric", html_escape(format_metric_label(n)));
    rows += html_row("Current Value", "<strong>" + format_value_text(n) + "</strong>");
    auto threshold = format_threshold_text(n);
    if (!threshold.empty()) rows += html_row("Threshold", html_escape(threshold));
    // The baseline is a mean with its spread, so the row appears only if both numbers are present.
    if (n.baseline_mean && n.baseline_stddev) {
      rows += html_row("Baseline", fixed(*n.baseline_mean, 1) + " &plusmn; " + fixed(*n.baseline_stddev, 1));
    }
  }
  rows += html_row("Time", format_time(n.timestamp, "%d %b %Y, %H:%M:%S UTC"));

  // Escaped once here and used as they are below; the message goes in twice, as the hidden preview
  // and as the visible description.
  const std::string title = html_escape(format_notification_title(n));
  const std::string message = html_escape(format_notification_message(n));
  // The attributes shared by the layout tables. The role tells screen readers that the table is
  // layout and not data.
  const std::string presentation = "role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"";
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\" xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n";
  h += "  <meta charset=\"utf-8\">\n  <meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  h += "  <meta name=\"color-scheme\" content=\"light\">\n  <meta name=\"supported-color-schemes\" content=\"light\">\n";
  h += "  <title>" + title + "</title>\n";
  h += "  <!--[if mso]><style>table,td{font-family:Arial,Helvetica,sans-serif !important;}</style><![endif]-->\n</head>\n";
  h += "<body style=\"margin:0;padding:0;background-color:#f9fafb;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',"
       "Roboto,'Helvetica Neue',Arial,sans-serif;-webkit-text-size-adjust:100%;-ms-text-size-adjust:100%;\">\n";
  // Hidden in the opened mail, but it comes first in the body, where many mail clients take the
  // preview line of the inbox from.
  h += "  <div style=\"display:none;font-size:1px;color:#f9fafb;line-height:1px;max-height:0;max-width:0;opacity:0;"
       "overflow:hidden;\">" + message + "</div>\n";
  h += "  <table " + presentation + " style=\"background-color:#f9fafb;\">\n    <tr>\n      <td align=\"center\" "
       "style=\"padding:32px 16px;\">\n";
  // The width attribute serves clients that ignore max-width; the style lets the card shrink on
  // narrow screens.
  h += "        <table role=\"presentation\" width=\"560\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
       "style=\"max-width:560px;width:100%;background-color:#ffffff;border-radius:12px;overflow:hidden;"
       "box-shadow:0 1px 3px rgba(0,0,0,0.08);\">\n";
  // Accent, icon, badge colours and label come from the fixed literals chosen above, so they need
  // no escaping.
  h += "          <!-- Accent bar -->\n          <tr>\n            <td style=\"height:4px;background-color:" +
       std::string(accent) + ";font-size:0;line-height:0;\">&nbsp;</td>\n          </tr>\n";
  h += "          <!-- Header -->\n          <tr>\n            <td style=\"padding:28px 32px 20px 32px;\">\n";
  h += "              <table " + presentation + ">\n                <tr>\n";
  h += "                  <td style=\"vertical-align:middle;\"><span style=\"font-size:24px;line-height:1;\">" +
       std::string(icon) + "</span></td>\n";
  h += "                  <td style=\"padding-left:12px;vertical-align:middle;\"><span style=\"display:inline-block;"
       "padding:4px 12px;border-radius:20px;background-color:" + std::string(badge_bg) + ";color:" + badge_fg +
       ";font-size:12px;font-weight:700;letter-spacing:0.5px;\">" + label + "</span></td>\n";
  h += "                </tr>\n              </table>\n            </td>\n          </tr>\n";
  h += "          <!-- Title -->\n          <tr>\n            <td style=\"padding:0 32px 8px 32px;\">\n"
       "              <h1 style=\"margin:0;font-size:20px;font-weight:700;color:#111827;line-height:1.4;\">" +
       html_escape(n.rule_name) + "</h1>\n            </td>\n          </tr>\n";
  h += "          <!-- Description -->\n          <tr>\n            <td style=\"padding:0 32px 24px 32px;\">\n"
       "              <p style=\"margin:0;font-size:15px;color:#4b5563;line-height:1.6;\">" + message +
       "</p>\n            </td>\n          </tr>\n";
  h += "          <!-- Details table -->\n          <tr>\n            <td style=\"padding:0 32px 28px 32px;\">\n"
       "              <table " + presentation + " style=\"background-color:#f9fafb;border-radius:8px;overflow:hidden;\">\n" +
       rows + "\n              </table>\n            </td>\n          </tr>\n";
  h += "          <!-- Footer -->\n          <tr>\n            <td style=\"padding:20px 32px;border-top:1px solid #f3f4f6;\">\n"
       "              <table " + presentation + ">\n                <tr>\n                  <td style=\"color:#9ca3af;"
       "font-size:12px;line-height:1.5;\">Quorindale Monitoring</td>\n                </tr>\n              </table>\n"
       "            </td>\n          </tr>\n";
  h += "        </table>\n      </td>\n    </tr>\n  </table>\n</body>\n</html>\n";
  return h;
}

// Accepts a bare address or a display name followed by the address in angle brackets, and checks
// every byte that later goes into SMTP commands and headers. The checks are stricter than the mail
// grammar: quoted local parts and bracketed IP domains are refused.
tl::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  Mailbox box;
  std::string_view address = trim(text);
  auto open = address.find('<');
  auto close = address.find('>');
  // One bracket requires the other, in the right order, with the closing one as the last
  // character. Text after the closing bracket is therefore an error and is not dropped.
  if (open != std::string_view::npos || close != std::string_view::npos) {
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close != address.size() - 1) {
      return tl::unexpected(std::string("Unbalanced angle bracket"));
    }
    std::string_view name = trim(address.substr(0, open));
    // Removes one pair of surrounding quotes, since mailbox_header adds its own. The size test
    // keeps a name that is a single quote character from counting as a pair.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    box.name = std::string(name);
    address = trim(address.substr(open + 1, close - open - 1));
  }
  if (address.empty()) return tl::unexpected(std::string("Invalid input"));
  // Splits at the last @. A text with two of them leaves the first in the user part, where the
  // loop below refuses it.
  auto at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return tl::unexpected(std::string("Missing domain or user"));
  }
  std::string_view user = address.substr(0, at), domain = address.substr(at + 1);
  for (char c : user) {
    // The unsigned comparison refuses spaces and control characters, line breaks included, while
    // the bytes of non-ASCII characters pass. Without the cast they could be negative and be
    // refused as well.
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == ':' || c == '\\' || c == '"' || c == '[' || c == ']' || c == '@') {
      return tl::unexpected(std::string("Invalid email user"));
    }
  }
  for (char c : domain) {
    // std::isalnum is undefined for negative values, hence the cast. Bytes from 0x80 up are let
    // through for international domain names.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80)) {
      return tl::unexpected(std::string("Invalid email domain"));
    }
  }
  for (char c : box.name) {
    // A line break in the name would end the From or To line early and turn the rest into a header
    // of its own.
    if (c == '\r' || c == '\n') return tl::unexpected(std::string("Invalid input"));
  }
  box.address = std::string(address);
  return box;
}

// Makes a text fit for a header: printable ASCII is returned as it is, other text becomes one or
// more base64 encoded words. A line break is refused, not encoded.
tl::expected<std::string, std::string> encode_header_value(std::string_view text) {
  bool plain = true;
  for (char c : text) {
    if (c == '\r' || c == '\n') return tl::unexpected(std::string("header value holds a line break"));
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20) plain = false;
  }
  if (plain) return std::string(text);
  // Encoded words of at most 45 input bytes each, never splitting a UTF-8 sequence.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // 45 bytes become 60 base64 characters, and the 12 characters around them make 72, within the
    // 75 allowed for an encoded word. If a two-byte character occupies bytes 44 and 45, the end
    // moves back from 45 to 44 and the character starts the next word.
    std::size_t end = std::min(text.size(), i + 45);
    while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Further words go on a continuation line, which must start with white space. Readers drop the
    // white space between adjacent encoded words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + crypto::base64_encode(crypto::as_bytes(text.substr(i, end - i))) + "?=";
    i = end;
  }
  return out;
}

namespace {

std::string mailbox_header(const Mailbox& m) {
  if (m.name.empty()) return "<" + m.address + ">";
  auto name = encode_header_value(m.name);
  std::string shown = name ? *name : std::string();
  // Encoded words must stand outside quotes, since readers do not decode them inside a quoted
  // string. Plain names are quoted, so that a comma in one does not split the address list.
  bool encoded = shown.starts_with("=?");
  return (encoded ? shown : "\"" + shown + "\"") + " <" + m.address + ">";
}

// Breaks base64 into lines of 76 characters, the MIME limit. A body of 100 bytes gives 136
// characters, thus lines of 76 and 60. The last line ends with a break too, so the boundary that
// follows starts on a line of its own.
std::string base64_lines(std::string_view body) {
  std::string b = crypto::base64_encode(crypto::as_bytes(body));
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

}  // namespace

// Assembles the complete message. The HTML part comes after the text part because in
// multipart/alternative the last part a reader can display is the preferred one. With both bodies
// in base64, their long lines and non-ASCII text do not matter to the relay.
tl::expected<std::string, std::string> build_email_message(const Mailbox& from, const Mailbox& to,
                                                           std::string_view subject, std::string_view text_body,
                                                           std::string_view html_body, Timestamp date) {
  auto encoded_subject = encode_header_value(subject);
  if (!encoded_subject) return tl::unexpected("Invalid subject: " + encoded_subject.error());
  auto random = crypto::random_bytes(12);
  if (!random) return tl::unexpected(random.error().message);
  // Two characters and 24 hex digits. The underscore does not occur in base64, so the boundary
  // cannot appear inside a part.
  std::string boundary = "=_" + crypto::hex_encode(*random);
  std::string m;
  m += "From: " + mailbox_header(from) + "\r\n";
  m += "To: " + mailbox_header(to) + "\r\n";
  m += "Subject: " + *encoded_subject + "\r\n";
  // The offset can be a literal because format_time works in UTC.
  m += "Date: " + format_time(date, "%a, %d %b %Y %H:%M:%S +0000") + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
  m += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += base64_lines(text_body);
  m += "--" + boundary + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += base64_lines(html_body);
  m += "--" + boundary + "--\r\n";
  return m;
}

namespace {

// Reading position of one upload. It only views the message, which must outlive the transfer;
// offset stays within the size of data, which the subtraction in read_upload relies on.
struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

// The read callback libcurl calls until it returns 0, which marks the end of the message. With a
// 16384-byte buffer, a message of 40000 bytes goes out as 16384, 16384 and 7232 bytes, then 0.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, up->data.size() - up->offset);
  std::memcpy(buffer, up->data.data() + up->offset, n);
  up->offset += n;
  return n;
}

// The whole exchange with the relay, from the connection to the end of QUIT: libcurl's own time-out
// does not cover the wait for the answer to the end of DATA nor the QUIT of a closing connection
// (each may add the SMTP client's two-minute response time-out), so a progress callback ends any
// wait once the exchange has taken this long.
constexpr std::chrono::seconds kSmtpExchangeLimit{60};

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. The steady clock keeps a
// change of the system time from shortening or stretching the limit.
int past_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return std::chrono::steady_clock::now() >= *static_cast<const std::chrono::steady_clock::time_point*>(user) ? 1 : 0;
}

struct SmtpSettings {
  std::string url;  // smtp://host:port/localhost
  bool require_tls;
  // Set together or not at all, by make_email_sender.
  std::optional<std::string> username, password;
  std::string trusted_roots;  // a PEM file; empty: the system's roots
};

// Delivers one message to one recipient; the error is libcurl's text.
tl::expected<void, std::string> smtp_send(const SmtpSettings& s, const std::string& from, const std::string& to,
                                          const std::string& message) {
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return tl::unexpected(std::string("could not create an SMTP client handle"));
  // Libcurl writes into this buffer during the transfer, so it must live as long as the handle is
  // in use. It starts empty so that an error without a text of its own can be told apart below.
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
  // Libcurl does not copy the recipient list, so it has to stay alive until the transfer has
  // ended.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcpt_owner(rcpt, curl_slist_free_all);
  Upload up{message};
  std::string mail_from = "<" + from + ">";
  curl_easy_setopt(h.get(), CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "smtp");
  // Keeps libcurl from using signals for its time-outs, which would not work reliably in a process
  // with several threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error_text);
  const auto deadline = std::chrono::steady_clock::now() + kSmtpExchangeLimit;
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, static_cast<long>(kSmtpExchangeLimit.count()));
  // The progress callback is off by default; without this line the deadline below would not be
  // checked.
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &past_deadline);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &deadline);
  // Closed at the end of this exchange, inside it: a connection kept for reuse would be closed
  // (with its QUIT) when the handle is cleaned up, outside the deadline.
  curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L);
  // CURLUSESSL_ALL makes the transfer fail if the relay does not offer STARTTLS, so the login and
  // the message do not go out in the clear. CURLUSESSL_NONE does not try TLS even if it is
  // offered.
  curl_easy_setopt(h.get(), CURLOPT_USE_SSL, s.require_tls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
  if (!s.trusted_roots.empty()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, s.trusted_roots.c_str());
  if (s.username && s.password) {
    curl_easy_setopt(h.get(), CURLOPT_USERNAME, s.username->c_str());
    curl_easy_setopt(h.get(), CURLOPT_PASSWORD, s.password->c_str());
  }
  curl_easy_setopt(h.get(), CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h.get(), CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(h.get(), CURLOPT_READDATA, &up);
  // Makes libcurl send the data from the read callback as a mail.
  curl_easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
  CURLcode code = curl_easy_perform(h.get());
  // One text for the limit, in whichever phase it struck: libcurl's own time-out (a stall before the
  // end of DATA) or the progress callback (a stall after it).
  if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_OPERATION_TIMEDOUT) {
    return tl::unexpected("SMTP exchange timed out after " + std::to_string(kSmtpExchangeLimit.count()) + " seconds");
  }
  // Libcurl does not fill the buffer for every error; the generic text for the code stands in when
  // it is empty.
  if (code != CURLE_OK) return tl::unexpected(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)));
  return {};
}

}  // namespace

tl::expected<ChannelSender, NotifierError> make_email_sender(const config::SmtpConfig& settings, std::string trusted_roots) {
  // Parsed when the sender is made, so a bad address in the settings shows up as a configuration
  // error then and not at the first alert.
  auto from = parse_mailbox(settings.from_address);
  if (!from) return tl::unexpected(NotifierError{NotifierError::Kind::Configuration, "Invalid from address: " + from.error()});
  auto smtp = std::make_shared<SmtpSettings>();
  // For SMTP, libcurl takes the path of the URL as the name to greet the relay with, here
  // localhost.
  smtp->url = "smtp://" + settings.host + ":" + std::to_string(settings.port) + "/localhost";
  smtp->require_tls = settings.tls;
  smtp->trusted_roots = std::move(trusted_roots);
  if (settings.username && settings.password) {
    smtp->username = settings.username;
    smtp->password = settings.password;
  }
  ChannelSender s;
  s.channel_type = "email";
  // The coroutine reads smtp and from through the closure, and n by reference across its awaits,
  // so both the ChannelSender and the notification must live until the send has finished.
  s.send = [smtp, from = *from](const AlertNotification& n, const boost::json::value& config) -> asio::awaitable<SendResult> {
    auto cfg = json::from_value<EmailConfig>(config);
    if (!cfg) co_return send_failure(NotifierError::Kind::Configuration, cfg.error().message());
    if (cfg->recipients.empty()) co_return send_failure(NotifierError::Kind::Configuration, "No recipients configured");
    const std::string subject = email_subject(n, cfg->subject_prefix);
    const std::string text = email_text_body(n);
    const std::string html = email_html_body(n);
    // Recipients are served one after the other. If the second of three fails, the first already
    // has the mail and the third is not tried. Each exchange may take up to 60 seconds, so three
    // slow ones can add up to three minutes.
    for (const auto& recipient : cfg->recipients) {
      auto to = parse_mailbox(recipient);
      if (!to) co_return send_failure(NotifierError::Kind::Configuration, "Invalid recipient: " + to.error());
      // Built anew for each recipient, since the To header differs. The Date header carries the
      // time of the alert, not of the sending, and so agrees with the time shown in the body.
      auto message = build_email_message(from, *to, subject, text, html, n.timestamp);
      if (!message) co_return send_failure(NotifierError::Kind::Send, message.error());
      std::string body = std::move(*message);
      std::string address = to->address;
      // Captures by reference, which works because this coroutine stays suspended, with its locals
      // alive, until the delivery has returned.
      auto deliver = [&] { return smtp_send(*smtp, from.address, address, body); };
      auto sent = co_await run_blocking(deliver);
      if (!sent) co_return send_failure(NotifierError::Kind::Send, sent.error());
    }
    co_return SendResult{};
  };
  return s;
}

}  // namespace quorindale::alerting
