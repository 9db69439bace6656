#pragma once
// Result rows, read by column name. Results arrive in PostgreSQL's binary form, which does not depend
// on session settings (time zone, date style, bytea output); each decoder checks the column's type
// before reading it, so a value of another type is a "Type Error" naming the column, never a guess.
//
// A described record is read member by member, in declaration order: each member is looked up by its
// column name (the member name without one trailing underscore: `namespace_` reads "namespace"), so
// the row may hold the columns in any order and extra columns are ignored. A NULL or missing column
// gives an absent std::optional member; in a member that is not optional, NULL is the error
// "A null value was encountered while decoding \"col\"" and a missing column is a type error.
#include <cstdint>
#include <memory>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/error.hpp"
#include "db/params.hpp"

struct pg_result;

namespace quorindale::db {

// One value of a row as it came from the server.
struct Cell {
  std::string_view column;
  Oid type = 0;
  bool null = true;
  const char* data = nullptr;
  int length = 0;
};

// Decoders for non-NULL cells; each fails with a type error when the column's type does not fit.
Result<void> decode(const Cell& c, bool& out);
Result<void> decode(const Cell& c, std::int16_t& out);
Result<void> decode(const Cell& c, std::int32_t& out);
Result<void> decode(const Cell& c, std::int64_t& out);
Result<void> decode(const Cell& c, float& out);
Result<void> decode(const Cell& c, double& out);
Result<void> decode(const Cell& c, std::string& out);
Result<void> decode(const Cell& c, Uuid& out);
Result<void> decode(const Cell& c, Timestamp& out);
Result<void> decode(const Cell& c, Date& out);
Result<void> decode(const Cell& c, boost::json::value& out);
Result<void> decode(const Cell& c, std::vector<std::uint8_t>& out);
Result<void> decode(const Cell& c, std::vector<std::string>& out);

// The result of one statement. Cheap to copy (the rows are shared); lives as long as any copy.
class Rows;

class Row {
 public:
  Row(const Rows* rows, int index) : rows_(rows), index_(index) {}
  // Position of the named column, or -1.
  int find(std::string_view column) const;
  Cell cell(int column) const;
  int columns() const;

  // The named column as T (std::optional<T> for a column that may be NULL or missing).
  template <class T>
  Result<T> get(std::string_view column) const {
    T out{};
    auto r = read_column(column, out);
    if (!r) return fail(r.error());
    return out;
  }

  template <class T>
  Result<void> read_column(std::string_view column, T& out) const {
    return read_column_at(find(column), column, out);
  }
  // The same, from the column's position (`find`), for a reader that looks it up once per result.
  template <class T>
  Result<void> read_column_at(int i, std::string_view column, T& out) const {
    if (i < 0) return fail(type_error("no column found for name: \"" + std::string(column) + "\""));
    Cell c = cell(i);
    if (c.null) return fail(null_error(column));
    return decode(c, out);
  }
  template <class T>
  Result<void> read_column_at(int i, std::string_view column, std::optional<T>& out) const {
    out.reset();
    if (i < 0) return {};
    Cell c = cell(i);
    if (c.null) return {};
    T v{};
    auto r = decode(c, v);
    if (!r) return r;
    out = std::move(v);
    return {};
  }

 private:
  const Rows* rows_;
  int index_;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<pg_result> result);

  std::size_t size() const { return static_cast<std::size_t>(rows_); }
  bool empty() const { return rows_ == 0; }
  Row operator[](std::size_t i) const { return Row(this, static_cast<int>(i)); }
  // Rows changed by an INSERT, UPDATE or DELETE (the server's count), else the rows returned.
  std::uint64_t affected() const { return affected_; }
  int columns() const;
  std::string_view column_name(int i) const;
  pg_result* raw() const { return result_.get(); }

 private:
  std::shared_ptr<pg_result> result_;
  int rows_ = 0;
  std::uint64_t affected_ = 0;
};

// Column name of a described member: one trailing underscore dropped (`type_` is "type").
constexpr std::string_view column_name(std::string_view member) {
  if (member.size() > 1 && member.back() == '_' && member[member.size() - 2] != '_') member.remove_suffix(1);
  return member;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsRecord = boost::describe::has_describe_members<T>::value;

template <class T>
using RecordMembers = boost::describe::describe_members<T, boost::describe::mod_public>;

// Where each member of a described record sits in a result (-1: not there), in member order.
template <class T>
std::array<int, boost::mp11::mp_size<RecordMembers<T>>::value> column_positions(const Row& row) {
  std::array<int, boost::mp11::mp_size<RecordMembers<T>>::value> at{};
  std::size_t k = 0;
  boost::mp11::mp_for_each<RecordMembers<T>>([&](auto d) { at[k++] = row.find(column_name(d.name)); });
  return at;
}

// A described record from one row whose columns sit at `at`; the first failing column ends it.
template <class T>
Result<T> read_record_at(const Row& row, const std::array<int, boost::mp11::mp_size<RecordMembers<T>>::value>& at) {
  T rec{};
  Result<void> status{};
  std::size_t k = 0;
  boost::mp11::mp_for_each<RecordMembers<T>>([&](auto d) {
    const int i = at[k++];
    if (!status) return;
    status = row.read_column_at(i, column_name(d.name), rec.*d.pointer);
  });
  if (!status) return fail(status.error());
  return rec;
}

// A described record from one row; the first failing column ends the reading.
template <class T>
Result<T> read_row(const Row& row) {
  if constexpr (kIsRecord<T>) {
    return read_record_at<T>(row, column_positions<T>(row));
  } else {
    // A plain value: the row's first column.
    if (row.columns() < 1) return fail(type_error("the result has no column"));
    T out{};
    Cell c = row.cell(0);
    if constexpr (IsOptional<T>::value) {
      if (c.null) return out;
      typename T::value_type v{};
      auto r = decode(c, v);
      if (!r) return fail(r.error());
      out = std::move(v);
      return out;
    } else {
      if (c.null) return fail(null_error(c.column));
      auto r = decode(c, out);
      if (!r) return fail(r.error());
      return out;
    }
  }
}

// Every row as T; the first row that fails fails the whole list.
template <class T>
Result<std::vector<T>> read_rows(const Rows& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  if constexpr (kIsRecord<T>) {
    // Every row of a result has the same columns: find them once, not once per row and member.
    if (rows.empty()) return out;
    const auto at = column_positions<T>(rows[0]);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto r = read_record_at<T>(rows[i], at);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
  } else {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto r = read_row<T>(rows[i]);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
  }
  return out;
}

}  // namespace quorindale::db
