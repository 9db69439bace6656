/*
 * Turns C++ values into the type number and text form in which PostgreSQL takes a bound parameter.
 * Numbers are written by std::to_chars, and both kinds of array share one literal writer that
 * quotes and escapes their elements. An absent text means SQL NULL, which stays distinct from an
 * empty string, array or byte string.
 */
#include "db/params.hpp"

#include <charconv>
#include <cstdio>
#include <string>
#include <cmath>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/text.hpp"

namespace quorindale::db {
namespace {

template <class T>
std::string number_text(T v) {
  // 64 characters hold every result, so r.ec is not read: a 64-bit integer takes at most 20, the
  // shortest form of a double at most 24.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

template <class T>
std::string float_text(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return number_text(v);  // shortest text that reads back as the same value
}

}  // namespace

Param to_param(std::nullopt_t) { return Param{oid::kUnknown, std::nullopt}; }
Param to_param(bool v) { return Param{oid::kBool, std::string(v ? "t" : "f")}; }
Param to_param(std::int16_t v) { return Param{oid::kInt2, number_text(v)}; }
Param to_param(std::int32_t v) { return Param{oid::kInt4, number_text(v)}; }
Param to_param(std::int64_t v) { return Param{oid::kInt8, number_text(v)}; }
Param to_param(float v) { return Param{oid::kFloat4, float_text(v)}; }
Param to_param(double v) { return Param{oid::kFloat8, float_text(v)}; }
Param to_param(std::string_view v) { return Param{oid::kUnknown, std::string(v)}; }
Param to_param(const Uuid& v) { return Param{oid::kUuid, v.to_string()}; }
Param to_param(Timestamp v) {
  std::string text = format_rfc3339(v);
  // PostgreSQL reads no year 0 and no minus sign: years up to 0 go as 1 BC, 2 BC, ...
  if (text[0] == '-' || text.starts_with("0000-")) {
    // The search starts at 1 to skip a minus sign: "-0043-03-15" gives year_end 5 and year -43, so
    // the text becomes "0044-03-15" with " BC" after the time. Year 0 becomes 0001 BC.
    const std::size_t year_end = text.find('-', 1);
    const long year = std::stol(text.substr(0, year_end));
    char bc[24];
    std::snprintf(bc, sizeof bc, "%04ld", 1 - year);
    text.replace(0, year_end, bc);
    text += " BC";
  }
  return Param{oid::kTimestamptz, std::move(text)};
}
Param to_param(Date v) { return Param{oid::kDate, format_date(v)}; }
// A JSON null is sent as the text null, not as SQL NULL.
Param to_param(const boost::json::value& v) { return Param{oid::kUnknown, boost::json::serialize(v)}; }

Param to_param(const std::vector<std::uint8_t>& v) {
  constexpr const char* kHex = text::kHexDigits;
  std::string s = "\\x";
  s.reserve(2 + v.size() * 2);
  // High half first: 0xA7 gives the digits for 10 and 7. An empty vector leaves just the prefix,
  // an empty bytea.
  for (auto b : v) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return Param{oid::kBytea, std::move(s)};
}

namespace {
// Array literal with every element quoted, so that commas, braces, blanks and the word NULL stay
// text; an element without text (`text_of` gives nullptr) is the unquoted NULL.
template <class V, class TextOf>
std::string array_literal(const std::vector<V>& elements, TextOf text_of) {
  // The elements a,b and no text give {"a,b",NULL}; an empty vector gives {}.
  std::string s = "{";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i) s.push_back(',');
    const std::string* text = text_of(elements[i]);
    if (!text) {
      s += "NULL";
      continue;
    }
    s.push_back('"');
    for (char ch : *text) {
      if (ch == '"' || ch == '\\') s.push_back('\\');
      s.push_back(ch);
    }
    s.push_back('"');
  }
  s.push_back('}');
  return s;
}
}  // namespace

Param to_param(const std::vector<std::string>& v) {
  return Param{oid::kTextArray, array_literal(v, [](const std::string& e) { return &e; })};
}

Param array_param(const std::vector<Param>& elements) {
  // Points into the caller's element, so nothing is copied before the literal is built. The
  // elements' own types are dropped.
  auto text_of = [](const Param& e) -> const std::string* { return e.text ? &*e.text : nullptr; };
  return Param{oid::kUnknown, array_literal(elements, text_of)};
}

}  // namespace quorindale::db
