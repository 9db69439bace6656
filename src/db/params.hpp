#pragma once
// Bound values of a statement. Every value that reaches PostgreSQL travels as a parameter ($1, $2,
// ...), never inside the SQL text. Values are sent in PostgreSQL's text form, each with the type that
// its C++ type implies (0, "let the server infer", for text and JSON so that one string can fill a
// varchar, text, jsonb or enum column alike).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::db {

using Oid = unsigned int;

namespace oid {
inline constexpr Oid kUnknown = 0;
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kName = 19;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kJson = 114;
inline constexpr Oid kFloat4 = 700;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kTextArray = 1009;
inline constexpr Oid kVarcharArray = 1015;
inline constexpr Oid kBpchar = 1042;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kDate = 1082;
inline constexpr Oid kTimestamp = 1114;
inline constexpr Oid kTimestamptz = 1184;
inline constexpr Oid kNumeric = 1700;
inline constexpr Oid kUuid = 2950;
inline constexpr Oid kJsonb = 3802;
}  // namespace oid

// One bound value: its type and its text, or no text for SQL NULL.
struct Param {
  Oid type = oid::kUnknown;
  std::optional<std::string> text;
};

// Encoders: the type and the text form of each supported C++ type.
Param to_param(std::nullopt_t);
Param to_param(bool v);
Param to_param(std::int16_t v);
Param to_param(std::int32_t v);
Param to_param(std::int64_t v);
Param to_param(float v);
Param to_param(double v);
Param to_param(std::string_view v);
inline Param to_param(const std::string& v) { return to_param(std::string_view(v)); }
inline Param to_param(const char* v) { return to_param(std::string_view(v)); }
Param to_param(const Uuid& v);
Param to_param(Timestamp v);
Param to_param(Date v);
Param to_param(const boost::json::value& v);
Param to_param(const std::vector<std::uint8_t>& v);
Param to_param(const std::vector<std::string>& v);
// An array of the elements' text forms, of no declared type: the statement decides it, as
// `"col" = ANY($1)` makes it an array of the column's type. One value however long the list.
Param array_param(const std::vector<Param>& elements);

template <class T>
Param to_param(const std::optional<T>& v) {
  if (v) return to_param(*v);
  Param p = to_param(T{});
  p.text.reset();
  return p;
}

// The values of one statement, in parameter order: the first added is $1.
class Params {
 public:
  Params() = default;
  template <class... Ts>
  explicit Params(const Ts&... vs) {
    values_.reserve(sizeof...(Ts));
    (add(vs), ...);
  }

  // Adds a value and returns its placeholder number (1 for the first).
  template <class T>
  std::size_t add(const T& v) {
    values_.push_back(to_param(v));
    return values_.size();
  }
  // Adds an encoded value.
  std::size_t add_param(Param p) {
    values_.push_back(std::move(p));
    return values_.size();
  }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const std::vector<Param>& values() const { return values_; }
  void append(const Params& other) { values_.insert(values_.end(), other.values_.begin(), other.values_.end()); }

 private:
  std::vector<Param> values_;
};

// Most values one statement may carry: PostgreSQL's protocol counts parameters in 16 bits.
inline constexpr std::size_t kMaxParams = 65535;

}  // namespace quorindale::db
