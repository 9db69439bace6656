/*
 * Turns JSON text into C++ values and C++ values back into JSON text. Each `Reader` method looks
 * at the next significant byte with `peek` and leaves the syntax to `ReaderCore`, whose functions
 * advance the shared `pos_` or store the error and return false. That false passes straight up,
 * and the containers on the way add their key or index to `path_`, which `take_error` finally
 * joins into a path. A `RecordInfo` table drives both directions for records, reading fields in
 * any order and writing them in table order; `finish_record_info` fills its keys and message
 * texts. `Writer` appends to one string, `out`.
 */
#include "core/json.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quorindale::json {

namespace {

// Marks a `path_` entry as an object key. Any other number in that place is an array index, so one
// list of pairs can hold both kinds of step.
constexpr std::size_t kName = static_cast<std::size_t>(-1);

// Takes an int so that the -1 `peek` gives at the end of the text can be passed in and simply is
// not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) { utf8::append(out, cp); }

}  // namespace


namespace {

// How a string found in place of another type is described: Rust's debug form of the text.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// A float as found in a message: the shortest text that reads back, never with an exponent, and
// with ".0" when it has no decimal point.
std::string float_in_message(double v) {
  char buf[64];
  // The scientific form gives the shortest digits that read back and the exponent separately,
  // which the rest of the function lays out by hand. `v` must be finite: the text for an infinity
  // or a NaN has no exponent to find.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // `from_chars` accepts a minus sign but no plus sign, so a `+` after the `e` is stepped over
  // while a `-` is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (digits == "0") return out + "0.0";
  const int point = exp10 + 1;  // digits before the decimal point
  const int length = static_cast<int>(digits.size());
  // Three places for the decimal point. 0.00123 has digits `123` and point -2, giving `0.` + `00`
  // + `123`. 1500 has digits `15` and point 4, giving `15` + `00` + `.0`. 12.5 has digits `125`
  // and point 2, so the digits are split after the second.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// Builds the "expected" part of a message from the accepted names: `a` alone, `a` or `b` for two,
// and "one of" with a comma list from three on. No names give an empty text, so callers word that
// case themselves.
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return {};
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// A parsed number before it is fitted to a target type; `kind` says which of the three members
// holds it. `ReaderCore::number` uses I64 for negative integers alone, so a non-negative integer
// is U64 even when it would fit a signed type.
struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::I64: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + float_in_message(n.f) + "`";
  }
}

}  // namespace

// The parser proper. Positions follow one rule: an error about what was just read points after it,
// an error about the next byte points at that byte.
struct ReaderCore {
  static std::size_t size(const Reader& r) { return r.text_.size(); }
  static char at(const Reader& r, std::size_t i) { return r.text_[i]; }

  static bool error_at(Reader& r, ErrorCategory category, std::string reason, std::size_t offset) {
    r.error_.category = category;
    r.error_.reason = std::move(reason);
    std::string_view before = r.text_.substr(0, offset);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    r.error_.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    r.error_.column = offset - line_start;
    return false;
  }
  // About what was read.
  static bool here(Reader& r, ErrorCategory c, std::string reason) { return error_at(r, c, std::move(reason), r.pos_); }
  // About the byte that comes next.
  static bool next(Reader& r, ErrorCategory c, std::string reason) {
    // At the end of the text there is no next byte to point at, so the offset stops at the text's
    // size.
    return error_at(r, c, std::move(reason), std::min(r.pos_ + 1, size(r)));
  }
  static bool syntax_next(Reader& r, const char* reason) { return next(r, ErrorCategory::Syntax, reason); }
  static bool eof_next(Reader& r, const char* reason) { return next(r, ErrorCategory::Eof, reason); }
  static bool data(Reader& r, std::string reason) { return here(r, ErrorCategory::Data, std::move(reason)); }

  static bool enter(Reader& r) {
    // The limit is the count at which nesting fails, not the deepest level allowed: starting from
    // 3, two brackets open (2, then 1) and the third brings the count to 0. Callers enter before
    // they consume the bracket, so the error points at the bracket that went too deep. Each
    // `enter` is matched by a `leave` once the container has closed.
    if (--r.remaining_depth_ == 0) return syntax_next(r, "recursion limit exceeded");
    return true;
  }
  static void leave(Reader& r) { ++r.remaining_depth_; }

  // Checks the remaining letters of `null`, `true` or `false` after the caller has consumed the
  // first. The byte that differs is consumed too, so the error points at it. What follows the word
  // is not looked at: in `nullx` the `x` is left for the next step to refuse.
  static bool ident(Reader& r, const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (r.pos_ >= size(r)) return here(r, ErrorCategory::Eof, "EOF while parsing a value");
      if (at(r, r.pos_++) != *p) return here(r, ErrorCategory::Syntax, "expected ident");
    }
    return true;
  }

  // A number starting at pos_ ('-' or a digit). With `skipping`, only its form is checked.
  static bool number(Reader& r, Number& out, bool skipping) {
    std::size_t start = r.pos_;
    std::size_t n = size(r);
    bool negative = false;
    if (at(r, r.pos_) == '-') {
      negative = true;
      ++r.pos_;
    }
    // The category depends on the mode: a text that stops inside a number is an Eof error when the
    // value is read, and a Syntax error when it is skipped. The exponent below follows the same
    // rule.
    if (r.pos_ >= n) return skipping ? here(r, ErrorCategory::Syntax, "invalid number") : here(r, ErrorCategory::Eof, "EOF while parsing a value");
    char c = at(r, r.pos_++);
    std::uint64_t significand = 0;
    bool is_float = false;
    if (c == '0') {
      // A leading zero must stand alone, so `012` is refused with the error at the `1`, while `0`,
      // `0.5` and `0e1` go on.
      if (r.pos_ < n && is_digit(at(r, r.pos_))) return syntax_next(r, "invalid number");
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      while (r.pos_ < n && is_digit(at(r, r.pos_))) {
        auto d = static_cast<std::uint64_t>(at(r, r.pos_) - '0');
        // Tests for overflow before multiplying. The largest value, 18446744073709551615, still
        // passes: its first 19 digits equal (max - 5) / 10. With a last digit of 6 the bound drops
        // by one and the number becomes a float. The remaining digits are still passed over, since
        // the float is later parsed from the text and not from `significand`.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) is_float = true;
        if (!is_float) significand = significand * 10 + d;
        ++r.pos_;
      }
    } else {
      return here(r, ErrorCategory::Syntax, "invalid number");
    }
    if (r.pos_ < n && at(r, r.pos_) == '.') {
      is_float = true;
      ++r.pos_;
      bool digit = false;
      while (r.pos_ < n && is_digit(at(r, r.pos_))) {
        ++r.pos_;
        digit = true;
      }
      if (!digit) {
        if (r.pos_ < n || skipping) return syntax_next(r, "invalid number");
        return eof_next(r, "EOF while parsing a value");
      }
    }
    if (r.pos_ < n && (at(r, r.pos_) == 'e' || at(r, r.pos_) == 'E')) {
      is_float = true;
      ++r.pos_;
      if (r.pos_ < n && (at(r, r.pos_) == '+' || at(r, r.pos_) == '-')) ++r.pos_;
      if (r.pos_ >= n)
        return skipping ? here(r, ErrorCategory::Syntax, "invalid number") : here(r, ErrorCategory::Eof, "EOF while parsing a value");
      if (!is_digit(at(r, r.pos_++))) return here(r, ErrorCategory::Syntax, "invalid number");
      while (r.pos_ < n && is_digit(at(r, r.pos_))) ++r.pos_;
    }
    if (skipping) return true;
    if (!is_float) {
      if (!negative) {
        out.kind = Number::U64;
        out.u = significand;
      } else {
        // Negating in unsigned arithmetic keeps the lowest value exact: 9223372036854775808 wraps
        // to itself and casts to the smallest int64. One more gives 9223372036854775807 after the
        // cast, which is not negative, and so shows that the number does not fit; it is then kept
        // as a double.
        auto neg = static_cast<std::int64_t>(0 - significand);
        if (neg >= 0 && significand != 0) {
          out.kind = Number::F64;
          out.f = -static_cast<double>(significand);
        } else if (significand == 0) {
          // An integer has no negative zero, so `-0` becomes a float to keep its sign. As a result
          // the integer readers refuse `-0` as a floating point number.
          out.kind = Number::F64;
          out.f = -0.0;
        } else {
          out.kind = Number::I64;
          out.i = neg;
        }
      }
      return true;
    }
    // The whole text, sign included, is parsed again, so the double is rounded once from all of
    // its digits rather than built up from `significand`.
    std::string_view text = r.text_.substr(start, r.pos_ - start);
    double value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` has one error code for numbers too large and too small, so the text itself has
    // to tell them apart: `1e400` gives 401 and is an error, `1e-400` gives -399 and reads as zero
    // with its sign kept.
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is an error.
      if (magnitude_exponent(text) > 0) return here(r, ErrorCategory::Syntax, "number out of range");
      value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || !std::isfinite(value)) {
      return here(r, ErrorCategory::Syntax, "number out of range");
    }
    out.kind = Number::F64;
    out.f = value;
    return true;
  }

  // Decimal exponent of the first significant digit of a number text (> 0: at least 10).
  static long magnitude_exponent(std::string_view text) {
    long exp = 0;
    std::size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view ex = text.substr(e + 1);
      bool neg = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      // The exponent is capped while its digits are read, so a long row of them cannot overflow
      // `exp`. The cap is far outside the range of a double.
      for (char c : ex) exp = std::min(exp * 10 + (c - '0'), 100000L);
      if (neg) exp = -exp;
    }
    std::string_view mant = text.substr(0, e);
    if (!mant.empty() && mant[0] == '-') mant.remove_prefix(1);
    std::size_t dot = mant.find('.');
    long int_digits = static_cast<long>(dot == std::string_view::npos ? mant.size() : dot);
    long first = -1;
    long position = 0;
    for (char c : mant) {
      if (c == '.') continue;
      if (c != '0') {
        first = position;
        break;
      }
      ++position;
    }
    if (first < 0) return 0;
    // Each place before the point adds one and each leading zero takes one away. `1e400` gives 400
    // + 1 - 0 = 401; `0.001` has one integer digit and its first nonzero digit at position 3,
    // giving 0 + 1 - 3 = -2. The caller uses the sign alone.
    return exp + int_digits - first;
  }

  static bool hex4(Reader& r, std::uint32_t& out) {
    if (size(r) - r.pos_ < 4) {
      r.pos_ = size(r);
      return here(r, ErrorCategory::Eof, "EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = text::hex_value(at(r, r.pos_ + static_cast<std::size_t>(k)));
      if (h < 0) ok = false;
      v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    r.pos_ += 4;
    if (!ok) return here(r, ErrorCategory::Syntax, "invalid escape");
    out = v;
    return true;
  }

  // `key`: the string is an object key (for the NUL refusal's reason).
  static bool escape(Reader& r, std::string* out, bool key) {
    if (r.pos_ >= size(r)) return here(r, ErrorCategory::Eof, "EOF while parsing a string");
    char c = at(r, r.pos_++);
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t n1;
        if (!hex4(r, n1)) return false;
        // A skipped string (no `out`) is checked as a read one is: only its NUL is not looked at,
        // since nothing of it is kept.
        if (n1 == 0 && (!out || r.nul_ == Nul::Drop)) return true;
        // Reached with a zero only when the string is kept and NUL is not dropped. Under any
        // setting other than Refuse the zero goes on and is appended like another character.
        if (n1 == 0 && r.nul_ == Nul::Refuse)
          return here(r, ErrorCategory::Nul, key ? "NUL character (\\u0000) in a key" : "NUL character (\\u0000) in a string");
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return here(r, ErrorCategory::Syntax, "lone leading surrogate in hex escape");
        if (n1 >= 0xD800 && n1 <= 0xDBFF) {
          for (char expected : {'\\', 'u'}) {
            if (r.pos_ >= size(r)) return here(r, ErrorCategory::Eof, "EOF while parsing a string");
            if (at(r, r.pos_++) != expected) return here(r, ErrorCategory::Syntax, "unexpected end of hex escape");
          }
          std::uint32_t n2;
          if (!hex4(r, n2)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) return here(r, ErrorCategory::Syntax, "lone leading surrogate in hex escape");
          if (out) append_utf8(*out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        } else if (out) {
          append_utf8(*out, n1);
        }
        return true;
      }
      default: return here(r, ErrorCategory::Syntax, "invalid escape");
    }
    if (out) *out += plain;
    return true;
  }

  // The rest of a string whose opening quote was read. Without `out` the string is only checked
  // for its form, as a skipped value is; the form is the same either way (escapes, surrogate
  // pairs, UTF-8), so a text that one reading calls malformed is malformed for every reading.
  static bool string(Reader& r, std::string* out, bool key = false) {
    // Cleared first, so a caller can pass the same string again and again, as `next_key` does with
    // its key. After a failure it holds whatever was decoded up to then.
    if (out) out->clear();
    std::size_t n = size(r);
    bool valid_utf8 = true;
    for (;;) {
      std::size_t start = r.pos_;
      while (r.pos_ < n) {
        auto c = static_cast<unsigned char>(at(r, r.pos_));
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++r.pos_;
      }
      // A run between escapes starts and ends at ASCII bytes, so checking it alone checks the
      // characters of the whole string. Each run is checked as it stands in the text, also when the
      // string is kept: a dropped `\u0000` between two halves of a character must not join them.
      const std::string_view run = r.text_.substr(start, r.pos_ - start);
      if (valid_utf8) valid_utf8 = text::is_valid_utf8(run);
      if (out) out->append(run);
      if (r.pos_ >= n) return here(r, ErrorCategory::Eof, "EOF while parsing a string");
      char c = at(r, r.pos_);
      if (c == '"') {
        ++r.pos_;
        // Bad UTF-8 is reported only once the closing quote is found, so a broken escape, a
        // control character or a missing quote later in the same string is the error that is given
        // instead.
        if (!valid_utf8) return here(r, ErrorCategory::Syntax, "invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        ++r.pos_;
        if (!escape(r, out, key)) return false;
        continue;
      }
      if (out) ++r.pos_;
      return here(r, ErrorCategory::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // The next value does not have the expected type: describe it (reading it when it is a scalar).
  static bool invalid_type(Reader& r, std::string_view expected) {
    // Callers have already ruled out the end of the text. A scalar is read in full, so its own
    // syntax errors come first and the type error points after it; for an array or an object only
    // the opening bracket is looked at and nothing is consumed.
    int c = r.peek();
    std::string found;
    switch (c) {
      case 'n':
        ++r.pos_;
        if (!ident(r, "ull")) return false;
        found = "null";
        break;
      case 't':
        ++r.pos_;
        if (!ident(r, "rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++r.pos_;
        if (!ident(r, "alse")) return false;
        found = "boolean `false`";
        break;
      case '"':
        ++r.pos_;
        if (!string(r, &r.scratch_)) return false;
        found = "string " + debug_string(r.scratch_);
        break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (c == '-' || is_digit(c)) {
          Number num;
          if (!number(r, num, false)) return false;
          found = describe(num);
          break;
        }
        return syntax_next(r, "expected value");
    }
    return data(r, "invalid type: " + found + ", expected " + std::string(expected));
  }

  static bool eof_value(Reader& r) { return eof_next(r, "EOF while parsing a value"); }

  // Reads a number for a numeric member; false with the error set.
  static bool numeric(Reader& r, std::string_view expected, Number& num) {
    // Separates three failures before parsing: no value at all, a value of another type, and a
    // malformed number. The range checks are left to the caller, which knows its type.
    int c = r.peek();
    if (c < 0) return eof_value(r);
    if (c != '-' && !is_digit(c)) return invalid_type(r, expected);
    return number(r, num, false);
  }

  // Object and array steps. `first` starts true; `done` says the closing bracket is next.
  static bool next_key(Reader& r, bool& first, bool& done, std::string& key) {
    // Called before each entry, and it also takes the comma in front of it. The closing brace is
    // left unread when `done` is set, so the caller consumes it. `first` makes `{,` fail as a key
    // that is not a string, while a brace right after a comma is a trailing comma.
    int c = r.peek();
    if (c == '}') {
      done = true;
      return true;
    }
    if (c == ',' && !first) {
      ++r.pos_;
      c = r.peek();
    } else if (c < 0) {
      return eof_next(r, "EOF while parsing an object");
    } else if (!first) {
      return syntax_next(r, "expected `,` or `}`");
    }
    first = false;
    if (c == '"') {
      ++r.pos_;
      return string(r, &key, true);
    }
    if (c == '}') return syntax_next(r, "trailing comma");
    if (c < 0) return eof_value(r);
    return syntax_next(r, "key must be a string");
  }

  static bool colon(Reader& r) {
    int c = r.peek();
    if (c == ':') {
      ++r.pos_;
      return true;
    }
    if (c < 0) return eof_next(r, "EOF while parsing an object");
    return syntax_next(r, "expected `:`");
  }

  // The array counterpart of `next_key`. It returns true without checking what the next byte
  // begins: for `[,` the comma is still there, and the reader of the element is the one that
  // refuses it.
  static bool next_element(Reader& r, bool& first, bool& done) {
    int c = r.peek();
    if (c == ']') {
      done = true;
      return true;
    }
    if (c == ',' && !first) {
      ++r.pos_;
      c = r.peek();
    } else if (c < 0) {
      return eof_next(r, "EOF while parsing a list");
    } else if (!first) {
      return syntax_next(r, "expected `,` or `]`");
    }
    first = false;
    if (c == ']') return syntax_next(r, "trailing comma");
    if (c < 0) return eof_value(r);
    return true;
  }

  // Path entries are added while a failure travels outwards, so the innermost comes first and a
  // successful read costs nothing. The false returned is the caller's own result.
  static bool push_key(Reader& r, std::string key) {
    r.path_.emplace_back(std::move(key), kName);
    return false;
  }
  static bool push_index(Reader& r, std::size_t i) {
    r.path_.emplace_back(std::string(), i);
    return false;
  }

  // Builds a document value by calling itself for each nested one. The depth limit taken through
  // `enter` is what bounds that recursion. A failure leaves the part built so far in `out`.
  static bool value(Reader& r, boost::json::value& out) {
    int c = r.peek();
    switch (c) {
      case -1: return eof_value(r);
      case 'n':
        ++r.pos_;
        if (!ident(r, "ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++r.pos_;
        if (!ident(r, "rue")) return false;
        out = true;
        return true;
      case 'f':
        ++r.pos_;
        if (!ident(r, "alse")) return false;
        out = false;
        return true;
      case '"': {
        ++r.pos_;
        if (!string(r, &r.scratch_)) return false;
        out = boost::json::string(r.scratch_);
        return true;
      }
      case '[': {
        if (!enter(r)) return false;
        ++r.pos_;
        auto& arr = out.emplace_array();
        bool first = true, done = false;
        for (std::size_t i = 0;; ++i) {
          if (!next_element(r, first, done)) return false;
          if (done) break;
          // The element is added as null first and then filled in place, which avoids moving a
          // finished subtree into the array.
          if (!value(r, arr.emplace_back(nullptr))) return push_index(r, i);
        }
        ++r.pos_;
        leave(r);
        return true;
      }
      case '{': {
        if (!enter(r)) return false;
        ++r.pos_;
        auto& obj = out.emplace_object();
        bool first = true, done = false;
        std::string key;
        for (;;) {
          if (!next_key(r, first, done, key)) return false;
          if (done) break;
          if (!colon(r)) return false;
          boost::json::value item;
          if (!value(r, item)) return push_key(r, key);
          // When a key is repeated the last value wins. A record treats the same text differently:
          // there a repeated field is an error.
          obj.insert_or_assign(key, std::move(item));
        }
        ++r.pos_;
        leave(r);
        return true;
      }
      default:
        if (c == '-' || is_digit(c)) {
          Number num;
          if (!number(r, num, false)) return false;
          if (num.kind == Number::U64) {
            // Integers that fit are stored as int64 and only larger ones as uint64, so a
            // non-negative integer has one kind for each value and code that looks at the kind
            // sees int64 for ordinary numbers.
            if (num.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              out = static_cast<std::int64_t>(num.u);
            } else {
              out = num.u;
            }
          } else if (num.kind == Number::I64) {
            out = num.i;
          } else {
            out = num.f;
          }
          return true;
        }
        return syntax_next(r, "expected value");
    }
  }

  // Passes over one value without building it; its form is still checked. Its nesting counts
  // against the same depth limit as a value that is read, unless the reader was told
  // SkipDepth::Unbounded. Either way there is no stack of calls: the open brackets are kept in
  // `stack`, one byte each, so any depth the text can hold is passed over.
  static bool skip(Reader& r) {
    const bool counted = r.skip_depth_ == SkipDepth::Counted;
    std::string stack;
    // The innermost open bracket while a value inside it is being read; `stack` holds just the
    // ones around it. For `[{"a":1}]` the `[` moves to `stack` when the `{` opens, and `{` becomes
    // the enclosing bracket while the 1 is read. The `}` then takes `[` back from `stack`, and the
    // `]` finds it empty and ends the skip.
    int enclosing = 0;
    for (;;) {
      int c = r.peek();
      int frame = 0;
      switch (c) {
        case -1: return eof_value(r);
        case 'n': ++r.pos_; if (!ident(r, "ull")) return false; break;
        case 't': ++r.pos_; if (!ident(r, "rue")) return false; break;
        case 'f': ++r.pos_; if (!ident(r, "alse")) return false; break;
        case '"': ++r.pos_; if (!string(r, nullptr)) return false; break;
        case '[':
        case '{':
          if (counted && !enter(r)) return false;
          if (enclosing) stack += static_cast<char>(enclosing);
          enclosing = 0;
          ++r.pos_;
          frame = c;
          break;
        default:
          if (c == '-' || is_digit(c)) {
            Number unused;
            if (!number(r, unused, true)) return false;
            break;
          }
          return syntax_next(r, "expected value");
      }
      bool accept_comma;
      if (frame) {
        accept_comma = false;
      } else if (enclosing) {
        frame = enclosing;
        enclosing = 0;
        accept_comma = true;
      } else if (!stack.empty()) {
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
      } else {
        return true;
      }
      // Closes as many brackets as follow one another, returning when the outermost is closed. It
      // is left by `break` when another value has to be read. Right after an opening bracket a
      // comma is not accepted, so `[,` ends as a missing value.
      for (;;) {
        int d = r.peek();
        if (d == ',' && accept_comma) {
          ++r.pos_;
          break;
        }
        if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
          ++r.pos_;
          if (counted) leave(r);
          if (stack.empty()) return true;
          frame = stack.back();
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (d < 0) return eof_next(r, frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (accept_comma) return syntax_next(r, frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      // Inside an object another entry starts with its key, which is checked and passed over here
      // so that the outer loop always begins at a value.
      if (frame == '{') {
        int d = r.peek();
        if (d < 0) return eof_next(r, "EOF while parsing an object");
        if (d != '"') return syntax_next(r, "key must be a string");
        ++r.pos_;
        if (!string(r, nullptr)) return false;
        if (!colon(r)) return false;
      }
      enclosing = frame;
    }
  }

  // Reads a record from an object by field name or from an array by field position. Each table
  // entry's `read` gets the untyped `obj`, which therefore must be of the type the table was made
  // for. Fields missing from the input are not touched here, so they keep what `obj` held before.
  static bool record(Reader& r, const RecordInfo& info, void* obj) {
    int c = r.peek();
    if (c < 0) return eof_value(r);
    if (c != '{' && c != '[') return invalid_type(r, info.expected);
    if (!enter(r)) return false;
    ++r.pos_;
    const std::size_t n = info.fields.size();
    if (c == '[') {
      bool first = true, done = false;
      std::size_t i = 0;
      for (; i < n; ++i) {
        if (!next_element(r, first, done)) return false;
        if (done) break;
        if (!info.fields[i].read(r, obj)) return push_index(r, i);
      }
      if (i < n) {
        ++r.pos_;  // the closing bracket
        // The array ended early. Each field left over must be defaulted, or be optional in a
        // record whose table does not ask for the full array; the message gives the count that was
        // found.
        for (std::size_t j = i; j < n; ++j) {
          if (!info.fields[j].defaulted && (info.full_array || !info.fields[j].optional))
            return data(r, "invalid length " + std::to_string(i) + ", expected " + info.array_expected);
        }
        leave(r);
        return true;
      }
      // Every field has been read, so only the closing bracket may follow. A comma is taken just
      // to tell a trailing comma from an extra element.
      int d = r.peek();
      if (d == ']') {
        ++r.pos_;
        leave(r);
        return true;
      }
      if (d < 0) return eof_next(r, "EOF while parsing a list");
      if (d == ',') {
        ++r.pos_;
        if (r.peek() == ']') return syntax_next(r, "trailing comma");
      }
      return syntax_next(r, "trailing characters");
    }
    // One bit per field, kept on the stack for up to 256 fields so that ordinary records need no
    // allocation. Field 70 is bit 6 of word 1. Larger tables use `seen_large` instead.
    std::uint64_t seen_small[4] = {0, 0, 0, 0};
    std::vector<bool> seen_large;
    if (n > 256) seen_large.resize(n);
    auto seen = [&](std::size_t i) -> bool {
      return n > 256 ? static_cast<bool>(seen_large[i]) : ((seen_small[i / 64] >> (i % 64)) & 1) != 0;
    };
    auto mark = [&](std::size_t i) {
      if (n > 256) {
        seen_large[i] = true;
      } else {
        seen_small[i / 64] |= std::uint64_t{1} << (i % 64);
      }
    };
    bool first = true, done = false;
    // This buffer belongs to the reader, so a nested record overwrites it while a field is being
    // read. After a field's `read` the name has to come from the table, as the error path below
    // does; `skip` stores no keys, so `key` is still right after it.
    std::string& key = r.key_scratch_;
    for (;;) {
      if (!next_key(r, first, done, key)) return false;
      if (done) break;
      std::size_t i = 0;
      while (i < n && info.fields[i].key != key) ++i;
      if (i < n) {
        // Checked before the colon and the value, so the error points just after the repeated key
        // and the first value stays in place.
        if (seen(i)) return data(r, "duplicate field `" + key + "`");
        mark(i);
        if (!colon(r)) return false;
        if (!info.fields[i].read(r, obj)) return push_key(r, std::string(info.fields[i].key));
      } else {
        // Without this flag an unknown field is passed over, though its value must still be
        // well-formed JSON.
        if (info.deny_unknown) {
          if (n == 0) return data(r, "unknown field `" + key + "`, there are no fields");
          return data(r, "unknown field `" + key + "`, expected " + info.unknown_expected);
        }
        if (!colon(r)) return false;
        if (!skip(r)) return push_key(r, key);
      }
    }
    ++r.pos_;  // the closing brace
    // Runs after the closing brace because keys may come in any order. The first absent field in
    // table order is reported, whichever others are missing too.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen(i) && !info.fields[i].optional && !info.fields[i].defaulted)
        return data(r, "missing field `" + std::string(info.fields[i].key) + "`");
    }
    leave(r);
    return true;
  }
};

// ---------------------------------------------------------------------------------------------

std::string ReadError::message() const {
  // `error_at` counts lines from 1, so a zero means that the error has no place in a text and the
  // reason stands alone.
  if (line == 0) return reason;
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ReadError::message_with_path() const {
  if (path.empty()) return message();
  return path + ": " + message();
}

// Skips JSON whitespace and returns the next byte without consuming it, or -1 at the end. Going
// through unsigned char keeps the byte 0xFF at 255, where a signed char would make it look like
// the end.
int Reader::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool Reader::read_bool(bool& out) {
  int c = peek();
  if (c < 0) return ReaderCore::eof_value(*this);
  if (c == 't') {
    ++pos_;
    if (!ReaderCore::ident(*this, "rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    ++pos_;
    if (!ReaderCore::ident(*this, "alse")) return false;
    out = false;
    return true;
  }
  return ReaderCore::invalid_type(*this, "a boolean");
}

// `max` is the largest value of the target type, and `out` is written only when the number fits. A
// negative integer is an invalid value, but a number with a fraction or an exponent is an invalid
// type even when it is whole: `1.0` is refused.
bool Reader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  Number num;
  if (!ReaderCore::numeric(*this, expected, num)) return false;
  std::string exp(expected);
  switch (num.kind) {
    case Number::U64:
      if (num.u > max) return ReaderCore::data(*this, "invalid value: " + describe(num) + ", expected " + exp);
      out = num.u;
      return true;
    case Number::I64: return ReaderCore::data(*this, "invalid value: " + describe(num) + ", expected " + exp);
    default: return ReaderCore::data(*this, "invalid type: " + describe(num) + ", expected " + exp);
  }
}

// `max` must not be negative, since it is compared as an unsigned number. An I64 is below zero by
// construction, so it only needs checking against `min`, and a U64 only against `max`.
bool Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out) {
  Number num;
  if (!ReaderCore::numeric(*this, expected, num)) return false;
  std::string exp(expected);
  switch (num.kind) {
    case Number::U64:
      if (num.u > static_cast<std::uint64_t>(max))
        return ReaderCore::data(*this, "invalid value: " + describe(num) + ", expected " + exp);
      out = static_cast<std::int64_t>(num.u);
      return true;
    case Number::I64:
      if (num.i < min) return ReaderCore::data(*this, "invalid value: " + describe(num) + ", expected " + exp);
      out = num.i;
      return true;
    default: return ReaderCore::data(*this, "invalid type: " + describe(num) + ", expected " + exp);
  }
}

// Integers are accepted for a float as well. Beyond 2^53 the conversion may round them to the
// nearest double.
bool Reader::read_float(std::string_view expected, double& out) {
  Number num;
  if (!ReaderCore::numeric(*this, expected, num)) return false;
  out = num.kind == Number::U64 ? static_cast<double>(num.u)
        : num.kind == Number::I64 ? static_cast<double>(num.i)
                                  : num.f;
  return true;
}

bool Reader::read_float(std::string_view expected, double max, double& out) {
  if (!read_float(expected, out)) return false;
  // A finite number too large for the type is refused rather than stored as an infinity, unless
  // the reading narrows such numbers to infinities; one just above the largest float that rounds
  // down to it is still read as that float.
  if (std::isfinite(out) && std::abs(out) > max && std::isinf(static_cast<float>(out))) {
    if (float_overflow_ == FloatOverflow::Infinity) {
      // The sign is carried over, so -1e39 read into a single-precision field becomes minus
      // infinity.
      out = std::copysign(std::numeric_limits<double>::infinity(), out);
      return true;
    }
    return ReaderCore::data(*this, "invalid value: floating point `" + float_in_message(out) + "`, expected " +
                                       std::string(expected));
  }
  return true;
}

bool Reader::read_string(std::string_view expected, std::string& out) {
  int c = peek();
  if (c < 0) return ReaderCore::eof_value(*this);
  if (c != '"') return ReaderCore::invalid_type(*this, expected);
  ++pos_;
  return ReaderCore::string(*this, &out);
}

// Reads a string and hands it to `parse`, which returns nothing on success or the reason it
// refuses the text. The view given to `parse` points into `scratch_`, which the next string read
// overwrites, so a result has to copy what it keeps. A refusal is a data error placed after the
// closing quote.
bool Reader::read_parsed_string(std::string_view expected,
                                FnRef<std::optional<std::string>(std::string_view)> parse) {
  int c = peek();
  if (c < 0) return ReaderCore::eof_value(*this);
  if (c != '"') return ReaderCore::invalid_type(*this, expected);
  ++pos_;
  if (!ReaderCore::string(*this, &scratch_)) return false;
  if (auto reason = parse(scratch_)) return ReaderCore::data(*this, std::move(*reason));
  return true;
}

bool Reader::read_uuid(Uuid& out) {
  return read_parsed_string("a UUID string", [&out](std::string_view s) -> std::optional<std::string> {
    if (auto u = Uuid::parse(s)) {
      out = *u;
      return std::nullopt;
    }
    // The detailed reason is worked out only after parsing has failed, with a general text in case
    // none is found.
    return "UUID parsing failed: " + uuid_error(s).value_or("failed to parse a UUID");
  });
}

bool Reader::read_timestamp(Timestamp& out) {
  return read_parsed_string("an RFC 3339 formatted date and time string",
                            [&out](std::string_view s) -> std::optional<std::string> {
                              auto t = parse_datetime(s);
                              if (!t) return t.error();
                              out = *t;
                              return std::nullopt;
                            });
}

bool Reader::read_date(Date& out) {
  return read_parsed_string("a formatted date string", [&out](std::string_view s) -> std::optional<std::string> {
    auto d = parse_date_text(s);
    if (!d) return d.error();
    out = *d;
    return std::nullopt;
  });
}

bool Reader::read_json(boost::json::value& out) { return ReaderCore::value(*this, out); }

// Tests for null without committing to it: when the next value is something else, or the text has
// ended, it returns true with `was_null` false and leaves that byte for the caller's next read.
// False is returned only for a word that starts with `n` and is not `null`.
bool Reader::read_null(bool& was_null) {
  was_null = false;
  if (peek() != 'n') return true;
  ++pos_;
  if (!ReaderCore::ident(*this, "ull")) return false;
  was_null = true;
  return true;
}

bool Reader::read_seq(std::string_view expected, FnRef<bool(Reader&)> element) {
  int c = peek();
  if (c < 0) return ReaderCore::eof_value(*this);
  if (c != '[') return ReaderCore::invalid_type(*this, expected);
  if (!ReaderCore::enter(*this)) return false;
  ++pos_;
  bool first = true, done = false;
  for (std::size_t i = 0;; ++i) {
    if (!ReaderCore::next_element(*this, first, done)) return false;
    if (done) break;
    // `element` must consume exactly one value; what it leaves behind is then judged as a
    // separator. Its false ends the array, with the index added to the path.
    if (!element(*this)) return ReaderCore::push_index(*this, i);
  }
  ++pos_;
  ReaderCore::leave(*this);
  return true;
}

bool Reader::read_map(std::string_view expected, FnRef<bool(Reader&, std::string&& key)> entry) {
  int c = peek();
  if (c < 0) return ReaderCore::eof_value(*this);
  if (c != '{') return ReaderCore::invalid_type(*this, expected);
  if (!ReaderCore::enter(*this)) return false;
  ++pos_;
  bool first = true, done = false;
  std::string key;
  for (;;) {
    if (!ReaderCore::next_key(*this, first, done, key)) return false;
    if (done) break;
    if (!ReaderCore::colon(*this)) return false;
    // `entry` may move the key away, so a copy is kept for the error path. The emptied string is
    // used again, as `next_key` clears it before filling it. Repeated keys are all passed on, and
    // `entry` decides what they mean.
    std::string name = key;
    if (!entry(*this, std::move(key))) return ReaderCore::push_key(*this, std::move(name));
  }
  ++pos_;
  ReaderCore::leave(*this);
  return true;
}

bool Reader::read_record(const RecordInfo& info, void* record) { return ReaderCore::record(*this, info, record); }

// Matches a string against `names` exactly, case included, and gives the position of the first
// match. `index` is left alone when nothing matches.
bool Reader::read_variant(std::span<const std::string_view> names, std::size_t& index) {
  int c = peek();
  if (c < 0) return ReaderCore::eof_value(*this);
  // A value of another JSON type is well-formed JSON that does not fit, like a number for a text.
  if (c != '"') return ReaderCore::invalid_type(*this, names.empty() ? std::string("a string") : one_of(names));
  ++pos_;
  if (!ReaderCore::string(*this, &scratch_)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == scratch_) {
      index = i;
      return true;
    }
  }
  if (names.empty()) return ReaderCore::data(*this, "unknown variant `" + scratch_ + "`, there are no variants");
  return ReaderCore::data(*this, "unknown variant `" + scratch_ + "`, expected " + one_of(names));
}

bool Reader::skip() { return ReaderCore::skip(*this); }

// Called after the value has been read. With Reject, whitespace may follow it but nothing else;
// otherwise the rest of the text is not looked at.
bool Reader::finish(Trailing trailing) {
  if (trailing == Trailing::Reject && peek() >= 0) return ReaderCore::syntax_next(*this, "trailing characters");
  return true;
}

// Lets a callback refuse a value that was read correctly but does not fit. The error points after
// what was last consumed.
bool Reader::fail_data(std::string reason) { return ReaderCore::data(*this, std::move(reason)); }

// Walks `path_` backwards, because the innermost step was added first. The steps `port`, 0,
// `servers` come out as `servers[0].port`: a dot goes before a name unless it starts the path, and
// never before an index. The error is moved out and the path cleared, so call this once for each
// failure.
ReadError Reader::take_error() {
  ReadError e = std::move(error_);
  e.path.clear();
  bool any_named = false;
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (it->second == kName) {
      if (!e.path.empty()) e.path += '.';
      e.path += it->first;
      any_named = true;
    } else {
      e.path += '[' + std::to_string(it->second) + ']';
    }
  }
  (void)any_named;
  path_.clear();
  return e;
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::integer(std::int64_t v) {
  // The longest int64 has 19 digits and a sign, so the buffer cannot be too small and the result
  // needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes the shortest text that reads back to the same number, plain for middle sizes and with an
// exponent beyond them. `v` must be finite; `f32` and `f64` see to that before they call.
void format_float(std::string& out, double v, bool single) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Converting to float first makes the digits shortest for single precision: 0.1f gives `0.1`,
  // where its double value would need many more digits.
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first digit
  // Number of zeros to add after the digits to reach the decimal point; negative when the point
  // falls inside or before them. For 1500, digits `15` and `kk` 4 give 2; for 12.5, digits `125`
  // and `kk` 2 give -1.
  const int k = kk - length;
  const int max_kk = single ? 13 : 16;
  const int min_kk = single ? -6 : -5;
  // The plain form ends at 16 integer digits for a double and 13 for a float: 1e15 has `kk` 16 and
  // is written in full, 1e16 has 17 and becomes `1e+16`. On the small side, a double of 0.00001
  // has `kk` -4 and stays plain, while 0.000001 has -5 and becomes `1e-6`; a float goes one place
  // further.
  if (k >= 0 && kk <= max_kk) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The exponent always carries its sign (1e+16, 1e-7), as the readers of stored numbers expect.
    out += 'e';
    if (kk - 1 >= 0) out += '+';
    out += std::to_string(kk - 1);
  }
}

void Writer::f32(float v) {
  // JSON has no infinity or NaN, so both are written as null.
  if (!std::isfinite(v)) return null();
  format_float(out, v, true);
}

void Writer::f64(double v) {
  if (!std::isfinite(v)) return null();
  format_float(out, v, false);
}

void Writer::string(std::string_view s) {
  constexpr const char* kHex = text::kHexDigits;
  out += '"';
  // Bytes that need no change are not copied one at a time: `start` marks where the pending run
  // begins, and the run is appended when a byte has to be replaced or the string ends.
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8::sequence_length(s, i);
      if (n) {
        i += n;
        continue;
      }
      // Bytes that are not UTF-8 would make the whole document unreadable: write U+FFFD instead.
      out.append(s.data() + start, i - start);
      out += "\xEF\xBF\xBD";
      // One replacement character is written for each bad byte, and scanning resumes at the very
      // next byte, so a valid character right after it is kept.
      start = ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void Writer::uuid(const Uuid& u) {
  out += '"';
  // Put between the quotes without going through `string`, so the formatted text must not contain
  // anything that needs escaping. The two date writers below rely on the same.
  out += u.to_string();
  out += '"';
}

void Writer::timestamp(Timestamp t) {
  out += '"';
  out += format_rfc3339(t);
  out += '"';
}

void Writer::date(Date d) {
  out += '"';
  out += format_date(d);
  out += '"';
}

// Calls itself for nested values with no depth limit of its own, so the stack has to hold whatever
// nesting the value has. Doubles go through `f64`, which turns those that are not finite into
// null.
void Writer::json(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return integer(v.get_int64());
    case boost::json::kind::uint64: return unsigned_integer(v.get_uint64());
    case boost::json::kind::double_: return f64(v.get_double());
    case boost::json::kind::string: return string(std::string_view(v.get_string()));
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        json(e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        string(std::string_view(kv.key()));
        out += ':';
        json(kv.value());
      }
      out += '}';
      return;
    }
  }
}

void Writer::record(const RecordInfo& info, const void* rec) {
  out += '{';
  bool first = true;
  for (const auto& f : info.fields) {
    // Omitted fields are passed over before the comma is considered, so leaving out the first one
    // does not put a comma at the front.
    if (f.omit && f.omit(rec)) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    // Keys are written as they stand in the table, without escaping.
    out += f.key;
    out += "\":";
    f.write(*this, rec);
  }
  out += '}';
}

// The depth bound only has to exceed what a record can nest around a value read from outside (our
// reader stops such values at 128 levels, records add their own).
tl::expected<boost::json::value, ReadError> read_stored_value(std::string_view text) {
  boost::json::value out;
  Reader r(text);
  r.set_depth_limit(1024);
  // Both steps must succeed: a complete value followed by more text is an error here as well.
  if (r.read_json(out) && r.finish(Trailing::Reject)) return out;
  return tl::unexpected(r.take_error());
}

// The text comes from our own writer, so it is well-formed.
boost::json::value parse_value_unchecked(std::string_view compact_text) {
  auto v = read_stored_value(compact_text);
  // A text that cannot be read gives a JSON null, and the reason is dropped.
  return v ? std::move(*v) : boost::json::value();
}

// ---------------------------------------------------------------------------------------------
// Record tables

namespace detail {

std::string demangled_name(const char* mangled) {
  int status = 0;
  // The demangler allocates its result with malloc, so it has to be released with `free`. If it
  // fails, the mangled name is used as it is.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && d ? std::string(d.get()) : std::string(mangled);
  // Template arguments are cut off before the last `::` is looked for, since they may contain one
  // themselves: `ns::Box<std::string>` first becomes `ns::Box` and then `Box`.
  std::size_t angle = full.find('<');
  if (angle != std::string::npos) full.resize(angle);
  std::size_t colon = full.rfind("::");
  if (colon != std::string::npos) full.erase(0, colon + 2);
  return full;
}

std::string camel_case(std::string_view key) {
  std::string out;
  bool upper = false;
  for (char c : key) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a lowercase ASCII letter right after an underscore is raised: `created_at` gives
    // `createdAt`, and `a_1b` gives `a1b` because the digit uses up the underscore. A leading
    // underscore is dropped too, so `_id` gives `Id`.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    upper = false;
  }
  return out;
}

// Completes a table once its name, keys and fields are in place. `keys` and `fields` run in
// parallel, so there must be a key for every field. The message texts are built here one time, and
// reading a record only appends them.
void finish_record_info(RecordInfo& info) {
  info.expected = "struct " + info.name;
  std::size_t n = info.fields.size();
  info.array_expected = info.expected + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < n; ++i) {
    info.fields[i].key = info.keys[i];
    names.push_back(info.keys[i]);
  }
  info.unknown_expected = one_of(names);
}

std::vector<std::string_view> enum_names_from(std::span<const char* const> names) {
  std::vector<std::string_view> texts;
  // Order is kept, so a position in the result is the same position in `names`.
  for (const char* n : names) texts.push_back(member_key(n));
  return texts;
}

}  // namespace detail

}  // namespace quorindale::json
