#include "clone/redact.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>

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

// Replaces every match of `re` by what `replace` makes of it.
std::string replace_each(const std::string& text, const std::regex& re,
                         const std::function<std::string(const std::smatch&)>& replace) {
  std::string out;
  out.reserve(text.size());
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.cbegin(), text.cend(), re), end; it != end; ++it) {
    const auto& m = *it;
    out.append(last, m[0].first);
    out += replace(m);
    last = m[0].second;
  }
  out.append(last, text.cend());
  return out;
}

// A quoted value keeps its quotes, so the line still reads as the same kind of assignment.
std::string masked(const std::string& value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.front() + std::string(kRedacted) + value.back();
  }
  return std::string(kRedacted);
}

const std::regex& url_credentials() {
  static const std::regex re(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s/:@'"]*):([^\s/@'"]+)@)");
  return re;
}
const std::regex& assignment() {
  static const std::regex re(
      R"(([A-Za-z0-9_.\-\[\]]*[A-Za-z0-9_\]])(["']?[ \t]*(?:=>|=|:)[ \t]*)("[^"\n]*"|'[^'\n]*'|[^\s;,'"]+))");
  return re;
}
const std::regex& directive() {
  static const std::regex re(
      R"(((?:^|[\s;])(?:fastcgi_param|uwsgi_param|proxy_set_header|SetEnv|env)[ \t]+)([A-Za-z0-9_.\-]+)([ \t]+)("[^"\n]*"|'[^'\n]*'|[^\s;'"]+))");
  return re;
}
const std::regex& mysql_password_option() {
  static const std::regex re(R"(((?:^|\s)-p)("[^"\n]*"|'[^'\n]*'|[^\s'"]+))");
  return re;
}

}  // namespace

std::string redact_secrets(std::string_view input) {
  std::string text(input);
  text = replace_each(text, url_credentials(),
                      [](const std::smatch& m) { return m[1].str() + ":" + std::string(kRedacted) + "@"; });
  text = replace_each(text, assignment(), [](const std::smatch& m) {
    if (!is_secret_name(m[1].str()) || m[3].str().starts_with(kRedacted)) return m[0].str();
    return m[1].str() + m[2].str() + masked(m[3].str());
  });
  text = replace_each(text, directive(), [](const std::smatch& m) {
    if (!is_secret_name(m[2].str())) return m[0].str();
    return m[1].str() + m[2].str() + m[3].str() + masked(m[4].str());
  });
  // A MySQL client's password glued to -p, on the lines that call a MySQL client.
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.find("mysql") != std::string::npos) {
      line = replace_each(line, mysql_password_option(),
                          [](const std::smatch& m) { return m[1].str() + masked(m[2].str()); });
    }
    out += line;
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
