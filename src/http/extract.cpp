/*
 * Turns the text parts of a request (content type, path parameters, query string) into typed
 * values, and failures into a Rejection with a status and a message. The record readers first
 * check the raw values, then read_pairs matches each pair to a field and runs that field's parser
 * on the target object. The parsers share one contract: nothing returned means success, and the
 * out parameter is written only then. A failure carries a flag saying whether its reason is a
 * plain primitive one, which the path readers replace with a message of their own, while the query
 * reader keeps the reason.
 */
#include "http/extract.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

#include <charconv>
#include <cmath>

namespace quorindale::http {

namespace {

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a suffix longer than the text the subtraction would wrap.
  return s.size() >= suffix.size() && text::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view trim(std::string_view s) { return text::trim(s, " \t"); }

// True for a non-empty run of visible ASCII without separators. Since "/" is a separator, a media
// type with a second slash fails in its subtype.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

using text::is_valid_utf8;

// The value 0 to 15, or -1 for a character that is no hex digit; form_decode tests for that before
// it combines two digits.
int hex_value(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// Decodes one name or value of a query. An incomplete or malformed escape is kept as written, so
// "%4" and "%zz" come out unchanged. utf8::lossy runs on the finished bytes, not on each escape,
// because one character may span several, as in "%C3%A9".
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8::lossy(out);
}

// Three or more names read "one of `a`, `b`, `c`". An empty list would leave the phrase
// unfinished, so parse_variant handles that case before calling.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

detail::TextError primitive_error(std::string reason, std::string_view type) {
  return detail::TextError{std::move(reason), true, type};
}

// Where the parameter's reason is the type's own message (UUID, time, enumeration).
detail::TextError message_error(std::string reason) { return detail::TextError{std::move(reason), false, {}}; }

// The record's fields from name-value pairs, left to right, then the absent ones in declaration
// order. Returns the failure reason.
std::optional<std::string> read_pairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      const json::RecordInfo& info,
                                      const std::vector<detail::TextFieldParse>& parse, void* obj,
                                      std::optional<detail::TextError>& primitive_failure, std::size_t& failed_at) {
  // parse runs parallel to info.fields: entry i parses field i, so it needs at least n entries. On
  // failure, fields parsed earlier have already been written to obj, so the caller must not use
  // it.
  const std::size_t n = info.fields.size();
  std::vector<bool> seen(n);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const auto& [key, value] = pairs[p];
    std::size_t i = 0;
    while (i < n && info.fields[i].key != key) ++i;
    if (i == n) {
      // Unknown names are skipped before the duplicate test, so they may repeat freely unless the
      // record denies them.
      if (!info.deny_unknown) continue;
      if (n == 0) return "unknown field `" + key + "`, there are no fields";
      return "unknown field `" + key + "`, expected " + info.unknown_expected;
    }
    // Tested before parsing, so a repeated field fails even when both values are equal or the
    // second one is malformed.
    if (seen[i]) return "duplicate field `" + key + "`";
    seen[i] = true;
    if (auto e = parse[i](value, obj)) {
      failed_at = p;
      std::string reason = e->reason;
      // Set for every parser failure, including those that carry their own message, so callers
      // must still look at the flag inside. It stays empty for unknown, duplicate and missing
      // fields, where failed_at means nothing. The reason is copied first because this line moves
      // the error away.
      primitive_failure = std::move(*e);
      return reason;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // An absent optional or defaulted field runs no parser, so obj keeps whatever value it came
    // with.
    if (!seen[i] && !info.fields[i].optional && !info.fields[i].defaulted)
      return "missing field `" + std::string(info.fields[i].key) + "`";
  }
  return std::nullopt;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Covers the whole header value, so a control or non-ASCII byte in the parameters refuses it
  // too, although the parameters are otherwise ignored.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  std::string_view media = trim(value.substr(0, value.find(';')));
  std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (!text::ascii_iequals(type, "application")) return false;
  // Accepts "application/json; charset=utf-8" and "application/problem+json". The size test
  // refuses a bare "+json", whose 5 characters leave no name before the suffix.
  return text::ascii_iequals(subtype, "json") || (subtype.size() > 5 && ends_with_ci(subtype, "+json"));
}

Rejection unsupported_media_type() { return {415, "Expected request with `Content-Type: application/json`"}; }

Rejection body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

Rejection body_read_failed(std::string_view reason) {
  return {400, "Failed to buffer the request body: " + std::string(reason)};
}

// The tests run in order, NUL first. A mismatch with the target type answers 422, while a NUL and
// everything else answer 400.
Rejection json_rejection(const json::ReadError& e) {
  if (e.is_nul()) return {400, "Invalid text in the JSON body: " + e.message_with_path()};
  if (e.is_data()) return {422, "Failed to deserialize the JSON body into the target type: " + e.message_with_path()};
  return {400, "Failed to parse the request body as JSON: " + e.message_with_path()};
}

// Splits before decoding, so an escaped "&" or "=" stays part of its name or value. Only the first
// "=" separates: "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y). Order and duplicates are
// kept for read_pairs to judge.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_decode(name), form_decode(value));
  }
  return out;
}

namespace detail {

TextResult parse_bool(std::string_view s, bool& out) {
  if (s == "true") {
    out = true;
  } else if (s == "false") {
    out = false;
  } else {
    return primitive_error("provided string was not `true` or `false`", "bool");
  }
  return std::nullopt;
}

// Integers as the standard integer parsers read them: an optional sign ('-' only for signed
// types), then decimal digits; overflow is reported at the digit where it happens.
TextResult parse_signed(std::string_view s, std::int64_t min, std::int64_t max, std::string_view name,
                        std::int64_t& out) {
  if (s.empty()) return primitive_error("cannot parse integer from empty string", name);
  bool negative = false;
  // Without this test a lone sign would leave no digits to loop over and would read as 0.
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return primitive_error("invalid digit found in string", name);
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return primitive_error("invalid digit found in string", name);
    int d = c - '0';
    // Negative numbers are built downwards, because the lowest value of a signed type has no
    // positive counterpart. The limit is tested before v changes: with min -128 and v at -12,
    // digit 8 gives (-128 + 8) / 10 = -12 and passes, while digit 9 gives -119 / 10 = -11 and
    // fails.
    if (negative) {
      if (v < (min + d) / 10 || v * 10 < min + d) return primitive_error("number too small to fit in target type", name);
      v = v * 10 - d;
    } else {
      if (v > (max - d) / 10) return primitive_error("number too large to fit in target type", name);
      v = v * 10 + d;
    }
  }
  out = v;
  return std::nullopt;
}

// A minus sign is not stripped, so "-5" fails as an invalid digit. Because the limit is tested
// digit by digit, "300x" with a max of 255 is reported as too large before the "x" is seen.
TextResult parse_unsigned(std::string_view s, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (s.empty()) return primitive_error("cannot parse integer from empty string", name);
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return primitive_error("invalid digit found in string", name);
  if (s[0] == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return primitive_error("invalid digit found in string", name);
    auto d = static_cast<std::uint64_t>(c - '0');
    // Rearranged from v * 10 + d > max so that nothing overflows. With max 255 and v at 25, digit
    // 5 gives 250 / 10 = 25 and passes, digit 6 gives 249 / 10 = 24 and fails. max must be at
    // least 9, or max - d could wrap.
    if (v > (max - d) / 10) return primitive_error("number too large to fit in target type", name);
    v = v * 10 + d;
  }
  out = v;
  return std::nullopt;
}

TextResult parse_double(std::string_view s, std::string_view name, double& out) {
  if (s.empty()) return primitive_error("cannot parse float from empty string", name);
  // The sign is taken off here and applied at the end, since std::from_chars accepts no leading
  // plus. A second sign, as in "+-1", then fails for want of digits.
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto invalid = [&] { return primitive_error("invalid float literal", name); };
  if (text::ascii_iequals(body, "inf") || text::ascii_iequals(body, "infinity")) {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return std::nullopt;
  }
  if (text::ascii_iequals(body, "nan")) {
    out = std::nan("");
    return std::nullopt;
  }
  // digits [. digits] [e [sign] digits], with at least one digit before the exponent
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point are enough, so "5." and ".5" pass and "." does not.
  if (digits == 0) return invalid();
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return invalid();
  }
  // The whole text must fit the form, because std::from_chars stops quietly at the first character
  // it cannot use and would read "1x" as 1.
  if (i != body.size()) return invalid();
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as the standard parsers do.
    std::size_t e = body.find_first_of("eE");
    bool small = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    v = small ? 0.0 : HUGE_VAL;
  } else if (res.ec != std::errc()) {
    return invalid();
  }
  out = negative ? -v : v;
  return std::nullopt;
}

TextResult parse_uuid(std::string_view s, Uuid& out) {
  if (auto u = Uuid::parse(s)) {
    out = *u;
    return std::nullopt;
  }
  // The detailed reason is worked out only after parsing has failed; the fixed text stands in when
  // uuid_error finds none.
  return message_error("UUID parsing failed: " + uuid_error(s).value_or("failed to parse a UUID"));
}

TextResult parse_timestamp(std::string_view s, Timestamp& out) {
  auto t = parse_datetime(s);
  if (!t) return message_error(t.error());
  out = *t;
  return std::nullopt;
}

TextResult parse_date(std::string_view s, Date& out) {
  auto d = parse_date_text(s);
  if (!d) return message_error(d.error());
  out = *d;
  return std::nullopt;
}

// Names are compared exactly, case included, and index receives the position of the match in
// names.
TextResult parse_variant(std::string_view s, std::span<const std::string_view> names, std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return std::nullopt;
    }
  }
  if (names.empty()) return message_error("unknown variant `" + std::string(s) + "`, there are no variants");
  return message_error("unknown variant `" + std::string(s) + "`, expected " + one_of(names));
}

// Path values that are not valid UTF-8 are refused, whereas query values go through utf8::lossy in
// form_decode. The first bad parameter in order is the one named.
std::optional<Rejection> check_utf8(PathParams params) {
  for (const auto& [name, value] : params) {
    if (!is_valid_utf8(value)) return Rejection{400, "Invalid URL: Invalid UTF-8 in `" + name + "`"};
    if (value.find('\0') != std::string::npos)
      return Rejection{400, "Invalid URL: NUL character (%00) in `" + name + "`"};
  }
  return std::nullopt;
}

// A missing or surplus parameter answers 500 rather than 400, because the count follows from the
// matched route and not from what the client put in the values.
std::optional<Rejection> check_params(PathParams params, std::size_t expected) {
  if (params.empty()) return Rejection{500, "No paths parameters found for matched route"};
  if (params.size() != expected) {
    return Rejection{500, "Wrong number of path arguments for `Path`. Expected " + std::to_string(expected) +
                              " but got " + std::to_string(params.size())};
  }
  return check_utf8(params);
}

std::string cannot_parse_single(std::string_view value, std::string_view type) {
  return "Cannot parse `" + std::string(value) + "` to a `" + std::string(type) + "`";
}

std::string cannot_parse_index(std::size_t index, std::string_view value, std::string_view type) {
  return "Cannot parse value at index " + std::to_string(index) + " with value `" + std::string(value) + "` to a `" +
         std::string(type) + "`";
}

// A primitive reason such as "invalid digit found in string" does not show the value, so the
// caller's message takes its place; other errors keep their own reason.
Rejection path_rejection(const TextError& e, std::string_view message_if_primitive) {
  return {400, "Invalid URL: " + (e.primitive ? std::string(message_if_primitive) : e.reason)};
}

Rejection missing_param(std::string_view name) {
  return {500, "No path parameter named `" + std::string(name) + "` in the matched route"};
}

std::optional<Rejection> read_path_record(PathParams params, const json::RecordInfo& info,
                                          const std::vector<TextFieldParse>& parse, void* obj) {
  if (params.empty()) return Rejection{500, "No paths parameters found for matched route"};
  if (auto r = check_utf8(params)) return r;
  std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
  std::optional<TextError> primitive;
  std::size_t failed_at = 0;
  auto reason = read_pairs(pairs, info, parse, obj, primitive, failed_at);
  if (!reason) return std::nullopt;
  // Only a primitive parser failure is reworded, and only then is failed_at used to quote the name
  // and value. A bad UUID or date, like an unknown, duplicate or missing field, falls through to
  // the plain reason.
  if (primitive && primitive->primitive) {
    return Rejection{400, "Invalid URL: Cannot parse `" + pairs[failed_at].first + "` with value `" +
                              pairs[failed_at].second + "` to a `" + std::string(primitive->type_name) + "`"};
  }
  return Rejection{400, "Invalid URL: " + *reason};
}

std::optional<Rejection> read_query_record(std::string_view raw, const json::RecordInfo& info,
                                           const std::vector<TextFieldParse>& parse, void* obj) {
  const auto pairs = parse_query_pairs(raw);
  // Runs on decoded pairs, so an escaped NUL is found, and before any field is parsed, so obj is
  // still untouched. It also covers parameters that the record would ignore.
  for (const auto& [name, value] : pairs) {
    if (name.find('\0') != std::string::npos)
      return Rejection{400, "Failed to deserialize query string: NUL character (%00) in a parameter name"};
    if (value.find('\0') != std::string::npos)
      return Rejection{400, "Failed to deserialize query string: NUL character (%00) in `" + name + "`"};
  }
  std::optional<TextError> primitive;
  std::size_t failed_at = 0;
  auto reason = read_pairs(pairs, info, parse, obj, primitive, failed_at);
  if (!reason) return std::nullopt;
  return Rejection{400, "Failed to deserialize query string: " + *reason};
}

}  // namespace detail

}  // namespace quorindale::http
