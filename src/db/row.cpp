/*
 * Decodes PostgreSQL results in binary format into C++ values. Rows wraps a libpq result,
 * Row::cell describes one field of it as a Cell (type, length, bytes, null flag), and the decode
 * overloads turn that Cell into a member's type. Each overload checks the SQL type, and the length
 * where it is fixed, before it touches the bytes. The overloads do not look at the null flag, so a
 * caller must test it first.
 */
#include "db/row.hpp"

#include <cstring>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "core/json.hpp"

namespace quorindale::db {
namespace {

// Seconds between the Unix epoch and PostgreSQL's (2000-01-01).
constexpr std::int64_t kPgEpochDays = 10957;
// The same distance in microseconds, 946,684,800,000,000, since binary timestamps count
// microseconds from 2000-01-01.
constexpr std::int64_t kPgEpochMicros = kPgEpochDays * 86400LL * 1000000LL;

// Serves error texts only; a type without a case here is shown by its number, such as "type 600".
std::string type_name(Oid t) {
  switch (t) {
    case oid::kBool: return "bool";
    case oid::kBytea: return "bytea";
    case oid::kName: return "name";
    case oid::kInt8: return "int8";
    case oid::kInt2: return "int2";
    case oid::kInt4: return "int4";
    case oid::kText: return "text";
    case oid::kJson: return "json";
    case oid::kFloat4: return "float4";
    case oid::kFloat8: return "float8";
    case oid::kTextArray: return "text[]";
    case oid::kVarcharArray: return "varchar[]";
    case oid::kBpchar: return "bpchar";
    case oid::kVarchar: return "varchar";
    case oid::kDate: return "date";
    case oid::kTimestamp: return "timestamp";
    case oid::kTimestamptz: return "timestamptz";
    case oid::kNumeric: return "numeric";
    case oid::kUuid: return "uuid";
    case oid::kJsonb: return "jsonb";
    default: return fmt::format("type {}", t);
  }
}

// Used when the column's type, or its length for a fixed-size type, does not suit the member;
// malformed is for a fitting type whose contents break its format.
Error mismatch(const Cell& c, std::string_view field_type) {
  return type_error(fmt::format("mismatched types; column \"{}\" of SQL type {} does not decode into {}", c.column,
                                type_name(c.type), field_type));
}

Error malformed(const Cell& c, std::string_view what) {
  return type_error(fmt::format("column \"{}\": malformed {} value", c.column, what));
}

// Reads n bytes in network order, at most eight, whatever the alignment: 00 00 01 2C gives 300.
// The cast to unsigned char keeps a byte such as FF from being sign-extended over the bytes
// already gathered.
std::uint64_t be(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The sign comes from the cast to the width of T: FF FF is -1 as int16_t but 65535 as uint16_t.
template <class T>
T be_int(const char* p) {
  return static_cast<T>(be(p, sizeof(T)));
}

bool is_text_type(Oid t) {
  return t == oid::kText || t == oid::kVarchar || t == oid::kBpchar || t == oid::kName || t == 705 /* unknown */;
}

// Integers widen (an int4 column fills an int64_t member) but never narrow.
template <class T>
Result<void> decode_int(const Cell& c, T& out, std::string_view name) {
  // Each branch reads at the column's own width, so negative values keep their sign when widened.
  // The sizeof tests are what refuse an int8 column for an int32_t member.
  std::int64_t v;
  if (c.type == oid::kInt2 && c.length == 2) {
    v = be_int<std::int16_t>(c.data);
  } else if (c.type == oid::kInt4 && c.length == 4 && sizeof(T) >= 4) {
    v = be_int<std::int32_t>(c.data);
  } else if (c.type == oid::kInt8 && c.length == 8 && sizeof(T) >= 8) {
    v = be_int<std::int64_t>(c.data);
  } else {
    return fail(mismatch(c, name));
  }
  out = static_cast<T>(v);
  return {};
}

// The value is an 8-byte header (digit count, weight, sign, display scale) followed by base 10000
// groups; the display scale is not needed. For 12345.67 the groups are 1, 2345 and 6700 with
// weight 1, giving "0.000123456700e8".
Result<double> numeric_to_double(const Cell& c) {
  if (c.length < 8) return fail(malformed(c, "numeric"));
  auto ndigits = be_int<std::int16_t>(c.data);
  auto weight = be_int<std::int16_t>(c.data + 2);
  auto sign = be_int<std::uint16_t>(c.data + 4);
  // The length must match the digit count exactly, which also keeps the digit loop inside the
  // cell.
  if (c.length != 8 + 2 * ndigits || ndigits < 0) return fail(malformed(c, "numeric"));
  // These three sign codes stand for NaN, infinity and minus infinity, and carry no digits to
  // convert.
  if (sign == 0xC000) return std::nan("");
  if (sign == 0xD000) return HUGE_VAL;
  if (sign == 0xF000) return -HUGE_VAL;
  // Decimal text is the exact way to round once: digits are base 10000 groups.
  std::string text = sign == 0x4000 ? "-0" : "0";
  text += ".";
  std::string digits;
  // Padding to four digits keeps each group in its place: 45 must become "0045", or the later
  // groups would shift.
  for (int i = 0; i < ndigits; ++i) digits += fmt::format("{:04d}", be_int<std::int16_t>(c.data + 8 + 2 * i));
  text += digits.empty() ? "0" : digits;
  // Weight is the power of 10000 of the first group. All groups are written after the point, so
  // the exponent is one group higher, at four decimal digits per group.
  text += fmt::format("e{}", 4 * (weight + 1));
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

Result<void> decode(const Cell& c, bool& out) {
  if (c.type != oid::kBool || c.length != 1) return fail(mismatch(c, "bool"));
  out = c.data[0] != 0;
  return {};
}
Result<void> decode(const Cell& c, std::int16_t& out) { return decode_int(c, out, "int16_t"); }
Result<void> decode(const Cell& c, std::int32_t& out) { return decode_int(c, out, "int32_t"); }
Result<void> decode(const Cell& c, std::int64_t& out) { return decode_int(c, out, "int64_t"); }

Result<void> decode(const Cell& c, float& out) {
  // Only float4 is taken; a float8 or numeric column is refused rather than rounded to fit.
  if (c.type != oid::kFloat4 || c.length != 4) return fail(mismatch(c, "float"));
  auto bits = be_int<std::uint32_t>(c.data);
  std::memcpy(&out, &bits, 4);
  return {};
}

Result<void> decode(const Cell& c, double& out) {
  if (c.type == oid::kFloat8 && c.length == 8) {
    auto bits = be_int<std::uint64_t>(c.data);
    std::memcpy(&out, &bits, 8);
    return {};
  }
  // Going through float is exact, since each float value has an equal double.
  if (c.type == oid::kFloat4 && c.length == 4) {
    float f;
    auto r = decode(c, f);
    out = f;
    return r;
  }
  if (c.type == oid::kNumeric) {
    auto v = numeric_to_double(c);
    if (!v) return fail(v.error());
    out = *v;
    return {};
  }
  return fail(mismatch(c, "double"));
}

Result<void> decode(const Cell& c, std::string& out) {
  if (!is_text_type(c.type)) return fail(mismatch(c, "std::string"));
  // The length comes from the cell and not from a terminator, so an empty text gives an empty
  // string.
  out.assign(c.data, static_cast<std::size_t>(c.length));
  return {};
}

Result<void> decode(const Cell& c, Uuid& out) {
  if (c.type != oid::kUuid || c.length != 16) return fail(mismatch(c, "Uuid"));
  std::memcpy(out.bytes.data(), c.data, 16);
  return {};
}

Result<void> decode(const Cell& c, Timestamp& out) {
  if ((c.type != oid::kTimestamptz && c.type != oid::kTimestamp) || c.length != 8) return fail(mismatch(c, "Timestamp"));
  auto us = be_int<std::int64_t>(c.data);
  // PostgreSQL keeps infinity and -infinity as the two extreme integers. They must be caught
  // before the epoch shift, which would overflow for the largest one.
  if (us == INT64_MAX) {
    out = Timestamp::max();
  } else if (us == INT64_MIN) {
    out = Timestamp::min();
  } else {
    out = Timestamp(std::chrono::microseconds(us + kPgEpochMicros));
  }
  return {};
}

Result<void> decode(const Cell& c, Date& out) {
  if (c.type != oid::kDate || c.length != 4) return fail(mismatch(c, "Date"));
  auto days = be_int<std::int32_t>(c.data);
  // Unlike a timestamp, an infinite date is an error and is not mapped to an extreme value.
  if (days == INT32_MAX || days == INT32_MIN) return fail(type_error(fmt::format("column \"{}\": infinite date", c.column)));
  out = Date(std::chrono::days(days + kPgEpochDays));
  return {};
}

Result<void> decode(const Cell& c, boost::json::value& out) {
  std::string_view text;
  if (c.type == oid::kJson) {
    text = std::string_view(c.data, c.length);
  } else if (c.type == oid::kJsonb) {
    // Binary jsonb starts with a format version byte, which must be 1 and is cut off before
    // parsing; plain json is text from its first byte.
    if (c.length < 1 || c.data[0] != 1) return fail(malformed(c, "jsonb"));
    text = std::string_view(c.data + 1, c.length - 1);
  } else {
    return fail(mismatch(c, "JSON value"));
  }
  // Our own reader: numbers read back correctly rounded, as the same doubles that were stored.
  auto value = json::read_stored_value(text);
  if (!value) return fail(type_error(fmt::format("column \"{}\": {}", c.column, value.error().message())));
  out = std::move(*value);
  return {};
}

Result<void> decode(const Cell& c, std::vector<std::uint8_t>& out) {
  if (c.type == oid::kBytea) {
    out.assign(c.data, c.data + c.length);
    return {};
  }
  // Bytes kept in a text column in bytea's hex text form.
  if (is_text_type(c.type)) {
    std::string_view s(c.data, c.length);
    // The prefix is two characters and each byte takes two more, so a valid length is even.
    // "\x0aFF" gives the bytes 10 and 255, and "\x" alone gives an empty list.
    if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) return fail(malformed(c, "bytea"));
    out.clear();
    out.reserve((s.size() - 2) / 2);
    auto hex = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 2; i < s.size(); i += 2) {
      int hi = hex(s[i]), lo = hex(s[i + 1]);
      // A bad digit can turn up after earlier bytes were stored, so out may be partly filled when
      // this fails.
      if (hi < 0 || lo < 0) return fail(malformed(c, "bytea"));
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return {};
  }
  return fail(mismatch(c, "bytes"));
}

Result<void> decode(const Cell& c, std::vector<std::string>& out) {
  if (c.type != oid::kTextArray && c.type != oid::kVarcharArray) return fail(mismatch(c, "std::vector<std::string>"));
  // Binary array: ndim, has-null flag, element type, then per dimension (size, lower bound), then
  // each element as a length (-1 for NULL) and its bytes.
  const char* p = c.data;
  const char* end = c.data + c.length;
  // Hands out the next n bytes and moves past them, or returns null without moving when fewer are
  // left. n must not be negative.
  auto take = [&](int n) -> const char* {
    if (end - p < n) return nullptr;
    const char* q = p;
    p += n;
    return q;
  };
  const char* h = take(12);
  if (!h) return fail(malformed(c, "array"));
  auto ndim = be_int<std::int32_t>(h);
  out.clear();
  // An empty array has no dimensions at all, so no size follows the header.
  if (ndim == 0) return {};
  if (ndim != 1) return fail(type_error(fmt::format("column \"{}\": a {}-dimensional array is not a list", c.column, ndim)));
  const char* d = take(8);
  if (!d) return fail(malformed(c, "array"));
  auto count = be_int<std::int32_t>(d);
  for (std::int32_t i = 0; i < count; ++i) {
    const char* l = take(4);
    if (!l) return fail(malformed(c, "array"));
    auto len = be_int<std::int32_t>(l);
    // A std::string cannot hold NULL, so a NULL element fails the whole list. The test must
    // precede take, which would step backwards on a length of -1.
    if (len < 0) return fail(null_error(c.column));
    const char* e = take(len);
    if (!e) return fail(malformed(c, "array"));
    out.emplace_back(e, static_cast<std::size_t>(len));
  }
  return {};
}

Rows::Rows(std::shared_ptr<pg_result> result) : result_(std::move(result)) {
  rows_ = PQntuples(result_.get());
  const char* n = PQcmdTuples(result_.get());
  // The command's own count is used when libpq gives one, such as "3" after inserting three rows.
  // For commands without a count the text is empty and the number of returned rows stands in.
  // check_batch_results relies on this figure.
  affected_ = (n && *n) ? std::strtoull(n, nullptr, 10) : static_cast<std::uint64_t>(rows_);
}

int Rows::columns() const { return result_ ? PQnfields(result_.get()) : 0; }
// The index must be from 0 to columns() - 1; the view points into the result and is valid only as
// long as it.
std::string_view Rows::column_name(int i) const { return PQfname(result_.get(), i); }

int Row::columns() const { return rows_->columns(); }

int Row::find(std::string_view column) const {
  // Exact, case-sensitive match (PQfnumber would fold case and strip quotes).
  int n = rows_->columns();
  // If two columns share a name, the leftmost one is found. The caller must handle -1 before
  // passing the index to cell.
  for (int i = 0; i < n; ++i) {
    if (rows_->column_name(i) == column) return i;
  }
  return -1;
}

Cell Row::cell(int column) const {
  auto* r = rows_->raw();
  Cell c;
  c.column = PQfname(r, column);
  c.type = PQftype(r, column);
  // NULL and an empty text both have length 0, so only this flag tells them apart.
  c.null = PQgetisnull(r, index_, column) != 0;
  // The pointer leads into the libpq result, so the Cell must not be used after that result is
  // freed.
  c.data = PQgetvalue(r, index_, column);
  c.length = PQgetlength(r, index_, column);
  return c;
}

}  // namespace quorindale::db
