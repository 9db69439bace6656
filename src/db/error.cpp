/*
 * Turns the details of a failed database operation into an Error carrying two texts: a prefixed
 * one for logs and, where the caller's own values were refused, a short one fit to show them.
 * Statement failures pass through classify_refusal, which picks the refusal by SQLSTATE and uses
 * the string helpers to pull column names, table names or length limits out of the server's
 * wording. When that wording does not parse, the helpers return empty and a generic sentence is
 * used instead. Failures without a SQLSTATE skip classification. Nothing here keeps state between
 * calls.
 */
#include "db/error.hpp"

#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace quorindale::db {
namespace {

// The kind depends on the SQLSTATE alone, so leaving it out gives Kind::Database.
Error make(std::string text, std::string_view sqlstate = {}) {
  auto kind = sqlstate == kUniqueViolation ? Error::Kind::UniqueViolation : Error::Kind::Database;
  Error e(kind, std::move(text));
  e.sqlstate = std::string(sqlstate);
  return e;
}

// An unrecognised SQLSTATE leaves the refusal at None with an empty refusal_text; the kind set by
// make stands either way.
Error statement(std::string text, std::string_view message, std::string_view sqlstate, std::string_view detail) {
  Error e = make(std::move(text), sqlstate);
  auto facts = classify_refusal(sqlstate, message, detail);
  e.refusal = facts.refusal;
  e.refusal_text = std::move(facts.text);
  return e;
}

// "api_key" as "API key": words split at underscores, the usual abbreviations in capitals.
std::string words(std::string_view name) {
  static constexpr std::string_view kCapitals[] = {"id", "api", "ip", "url", "ssh", "dns", "vm", "totp", "vat"};
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive because start moves to one past each separator. For "api_key" the words
  // are [0,3) and [4,7); start then becomes 8, past the size of 7, and the loop ends.
  while (start <= name.size()) {
    auto end = name.find('_', start);
    if (end == std::string_view::npos) end = name.size();
    std::string word(name.substr(start, end - start));
    bool capital = false;
    for (auto c : kCapitals) capital = capital || word == c;
    if (capital) {
      // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
      // plain char can hold for non-ASCII bytes.
      for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // Leading, trailing or doubled underscores give empty words; skipping them avoids stray
    // spaces.
    if (!word.empty()) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    start = end + 1;
  }
  return out;
}

std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// The column names of a key line "Key (a, b)=(...) ...", without quotes; nothing when the key is an
// expression ("lower(email)") or the line has another form.
std::vector<std::string> key_columns(std::string_view detail) {
  constexpr std::string_view kHead = "Key (";
  if (detail.substr(0, kHead.size()) != kHead) return {};
  auto end = detail.find(")=(");
  if (end == std::string_view::npos) return {};
  std::string_view list = detail.substr(kHead.size(), end - kHead.size());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    // For the list "a, b" the comma is at 1, so start becomes 3 and the last name runs to the end.
    auto comma = list.find(", ", start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view name = list.substr(start, comma - start);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    // One unusable name discards the whole list, so the caller gets the generic text rather than a
    // partial set of columns. Brackets catch function calls and colons catch casts such as
    // "email::text".
    if (name.empty() || name.find_first_of("()\":") != std::string_view::npos) return {};
    out.emplace_back(name);
    start = comma + 2;
  }
  return out;
}

// The quoted table name that follows `marker` in the detail line ("... in table \"servers\".").
std::string table_after(std::string_view detail, std::string_view marker) {
  // Searching from the end matters because the key's values come earlier in the line and could
  // themselves contain the marker's words.
  auto at = detail.rfind(marker);
  if (at == std::string_view::npos) return {};
  auto name = detail.substr(at + marker.size());
  auto close = name.find('"');
  return close == std::string_view::npos ? std::string() : std::string(name.substr(0, close));
}

// "notification_channels" as "Notification channel".
std::string one_row_of(std::string_view table) {
  std::string t(table);
  // The order of the endings matters: "policies" becomes "policy", "addresses" loses two letters
  // to give "address", and only then does a plain "s" go, as in "tags". A name ending in "ss" is
  // left alone.
  if (t.size() > 3 && t.ends_with("ies")) t = t.substr(0, t.size() - 3) + "y";
  else if (t.ends_with("sses")) t.resize(t.size() - 2);
  else if (t.size() > 1 && t.ends_with('s') && !t.ends_with("ss")) t.pop_back();
  return capitalised(words(t));
}

// The n of "... character varying(n)" or "character(n)".
std::string type_length(std::string_view message) {
  auto open = message.rfind('(');
  auto close = message.rfind(')');
  // Rejects missing or reversed brackets and an empty pair. The digits stay text, so no length can
  // overflow.
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return {};
  auto n = message.substr(open + 1, close - open - 1);
  for (char c : n) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(n);
}

}  // namespace

RefusalFacts classify_refusal(std::string_view sqlstate, std::string_view message, std::string_view detail) {
  using R = Error::Refusal;
  if (sqlstate == kUniqueViolation) {
    auto cols = key_columns(detail);
    std::string what;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      // The last name is joined with "and", the earlier ones with commas: three columns read "A, b
      // and c", two read "A and b".
      if (i) what += i + 1 == cols.size() ? " and " : ", ";
      what += words(cols[i]);
    }
    return {R::Conflict, what.empty() ? "Value already in use" : capitalised(what) + " already in use"};
  }
  if (sqlstate == "23503") {
    // The same code for both sides of a foreign key: a new row naming a missing one, or a deletion
    // of a row that others still name.
    auto referencing = table_after(detail, "is still referenced from table \"");
    // The table name stays plural here, since many rows may hold the reference:
    // "notification_channels" gives "Still in use by notification channels".
    if (!referencing.empty()) return {R::Conflict, "Still in use by " + words(referencing)};
    auto referenced = table_after(detail, "is not present in table \"");
    return {R::Missing, referenced.empty() ? "Referenced record not found" : one_row_of(referenced) + " not found"};
  }
  if (sqlstate == "22001") {
    auto n = type_length(message);
    return {R::Invalid, n.empty() ? "Text too long" : "Text too long: at most " + n + " characters"};
  }
  if (sqlstate == "22003") {
    // The limits are chosen by how the message starts, so a message that names the type later on
    // gets the text without limits.
    if (message.starts_with("smallint")) return {R::Invalid, "Number out of range: -32768 to 32767"};
    if (message.starts_with("integer")) return {R::Invalid, "Number out of range: -2147483648 to 2147483647"};
    if (message.starts_with("bigint")) {
      return {R::Invalid, "Number out of range: -9223372036854775808 to 9223372036854775807"};
    }
    return {R::Invalid, "Number out of range"};
  }
  if (sqlstate == "22008") return {R::Invalid, "Date out of range"};
  if (sqlstate == "22021" || sqlstate == "22P05") return {R::Invalid, "Text holds a character that cannot be stored"};
  return {};
}

Error value_refused(std::string text) {
  // Formatting copies the text before it is moved into refusal_text below; the move has to stay
  // last.
  Error e(Error::Kind::Database, fmt::format("Value Error: {}", text));
  e.refusal = Error::Refusal::Invalid;
  e.refusal_text = std::move(text);
  return e;
}

Error query_error(std::string_view message, std::string_view sqlstate, std::string_view detail) {
  // The bare message is passed beside the prefixed text because classify_refusal tests how it
  // begins; with "Query Error: " in front, the integer limits would not be found.
  return statement(fmt::format("Query Error: {}", message), message, sqlstate, detail);
}
Error execution_error(std::string_view message, std::string_view sqlstate, std::string_view detail) {
  return statement(fmt::format("Execution Error: {}", message), message, sqlstate, detail);
}
Error acquire_error(std::string_view message) {
  return make(fmt::format("Failed to acquire connection from pool: {}", message));
}
Error connection_error(std::string_view message) { return make(fmt::format("Connection Error: {}", message)); }
Error type_error(std::string_view message) { return make(fmt::format("Type Error: {}", message)); }
Error null_error(std::string_view column) {
  return make(fmt::format("A null value was encountered while decoding \"{}\"", column));
}
Error record_not_found(std::string_view message) { return make(fmt::format("RecordNotFound Error: {}", message)); }
Error records_not_inserted() { return make("None of the records are inserted"); }
Error row_gone(std::string_view table, std::string_view message) {
  // Built directly because make can yield only UniqueViolation or Database.
  Error e(Error::Kind::NotFound, std::string(message));
  e.refusal = Error::Refusal::Missing;
  e.refusal_text = table.empty() ? "Record not found" : one_row_of(table) + " not found";
  return e;
}
Error records_not_updated(std::string_view table) { return row_gone(table, "None of the records are updated"); }
Error json_error(std::string_view message) { return make(fmt::format("Json Error: {}", message)); }
Error custom_error(std::string_view message) { return make(fmt::format("Custom Error: {}", message)); }

bool is_database_error(const Error& e) {
  // NotFound counts as a database error too, so a caller that treats a missing row differently
  // must test is_not_found first.
  return e.kind == Error::Kind::Database || e.kind == Error::Kind::UniqueViolation || e.kind == Error::Kind::NotFound;
}

bool is_not_found(const Error& e) { return e.kind == Error::Kind::NotFound; }

}  // namespace quorindale::db
