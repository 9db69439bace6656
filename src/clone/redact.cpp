#include "clone/redact.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

#include <re2/re2.h>

namespace quorindale::clone {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A name that speaks of a secret: one of the words below anywhere in it, or a word of its own that
// is "key" or ends in "key" ("api_key", "APIKEY", "secret-key"; not "keyboard" or "monkey_bars").
bool is_secret_name(std::string_view name) {
  auto n = lower(name);
  for (std::string_view word : {"password", "passwd", "pwd", "pass", "secret", "token", "credential"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  std::size_t i = 0;
  while (i < n.size()) {
    while (i < n.size() && !std::isalnum(static_cast<unsigned char>(n[i]))) ++i;
    std::size_t start = i;
    while (i < n.size() && std::isalnum(static_cast<unsigned char>(n[i]))) ++i;
    std::string_view part(n.data() + start, i - start);
    if (part.size() >= 3 && part.substr(part.size() - 3) == "key") return true;
  }
  return false;
}

// The groups of one match: [0] the whole match, [1...] its capture groups (empty when a group took
// no part).
using Match = std::vector<re2::StringPiece>;

// Replaces every match of `re` by what `replace` makes of it. RE2 matches in time linear in the text
// and without recursion, so one enormous word or line costs no more than its length.
std::string replace_each(std::string_view text, const re2::RE2& re,
                         const std::function<std::string(const Match&)>& replace) {
  std::string out;
  out.reserve(text.size());
  const int groups = re.NumberOfCapturingGroups() + 1;
  Match m(static_cast<std::size_t>(groups));
  std::size_t last = 0;
  std::size_t pos = 0;
  // The whole text stays the context of each search, so `^` still means its start.
  while (pos <= text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, m.data(), groups)) {
    const auto begin = static_cast<std::size_t>(m[0].data() - text.data());
    out.append(text.substr(last, begin - last));
    out += replace(m);
    last = begin + m[0].size();
    // None of the patterns matches the empty text; step on regardless, so no match repeats.
    pos = m[0].empty() ? last + 1 : last;
  }
  out.append(text.substr(std::min(last, text.size())));
  return out;
}

std::string str(re2::StringPiece s) { return std::string(s.data(), s.size()); }

// A quoted value keeps its quotes, so the line still reads as the same kind of assignment.
std::string masked(const std::string& value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.front() + std::string(kRedacted) + value.back();
  }
  return std::string(kRedacted);
}

// Byte-wise, as the texts are: a configuration file need not be valid UTF-8.
re2::RE2::Options byte_options() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const re2::RE2& url_credentials() {
  static const re2::RE2 re(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s/:@'"]*):([^\s/@'"]+)@)", byte_options());
  return re;
}
const re2::RE2& assignment() {
  static const re2::RE2 re(
      R"(([A-Za-z0-9_.\-\[\]]*[A-Za-z0-9_\]])(["']?[ \t]*(?:=>|=|:)[ \t]*)("[^"\n]*"|'[^'\n]*'|[^\s;,'"]+))", byte_options());
  return re;
}
const re2::RE2& directive() {
  static const re2::RE2 re(
      R"(((?:^|[\s;])(?:fastcgi_param|uwsgi_param|proxy_set_header|SetEnv|env)[ \t]+)([A-Za-z0-9_.\-]+)([ \t]+)("[^"\n]*"|'[^'\n]*'|[^\s;'"]+))", byte_options());
  return re;
}
const re2::RE2& mysql_password_option() {
  static const re2::RE2 re(R"(((?:^|\s)-p)("[^"\n]*"|'[^'\n]*'|[^\s'"]+))", byte_options());
  return re;
}

}  // namespace

std::string redact_secrets(std::string_view input) {
  std::string text = replace_each(input, url_credentials(),
                                  [](const Match& m) { return str(m[1]) + ":" + std::string(kRedacted) + "@"; });
  text = replace_each(text, assignment(), [](const Match& m) {
    if (!is_secret_name(m[1]) || std::string_view(m[3]).starts_with(kRedacted)) return str(m[0]);
    return str(m[1]) + str(m[2]) + masked(str(m[3]));
  });
  text = replace_each(text, directive(), [](const Match& m) {
    if (!is_secret_name(m[2])) return str(m[0]);
    return str(m[1]) + str(m[2]) + str(m[3]) + masked(str(m[4]));
  });
  // A MySQL client's password glued to -p, on the lines that call a MySQL client.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.find("mysql") != std::string_view::npos) {
      out += replace_each(line, mysql_password_option(), [](const Match& m) { return str(m[1]) + masked(str(m[2])); });
    } else {
      out += line;
    }
    if (nl == std::string::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

CloneManifest redact_manifest(CloneManifest manifest) {
  for (auto& site : manifest.nginx_vhosts) site.config = redact_secrets(site.config);
  for (auto& pool : manifest.phpfpm_pools) pool.config = redact_secrets(pool.config);
  for (auto& cron : manifest.crons) cron.command = redact_secrets(cron.command);
  return manifest;
}

boost::json::value redact_manifest_value(const boost::json::value& stored) {
  if (!stored.is_object()) return stored;
  boost::json::value out = stored;
  auto& object = out.get_object();
  auto mask_member = [](boost::json::value& list, std::string_view key) {
    if (!list.is_array()) return;
    for (auto& item : list.get_array()) {
      if (!item.is_object()) continue;
      auto* field = item.get_object().if_contains(key);
      if (field && field->is_string()) *field = redact_secrets(std::string_view(field->get_string()));
    }
  };
  if (auto* v = object.if_contains("nginx_vhosts")) mask_member(*v, "config");
  if (auto* v = object.if_contains("phpfpm_pools")) mask_member(*v, "config");
  if (auto* v = object.if_contains("crons")) mask_member(*v, "command");
  return out;
}

}  // namespace quorindale::clone
