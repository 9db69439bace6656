#pragma once
// The generic entity layer: one implementation of select, count, insert, update and delete for every
// table, driven by the record's description.
//
// An entity is a struct described with BOOST_DESCRIBE_STRUCT whose described members, in order, are
// the table's columns, plus two constants:
//
//   struct Tag {
//     Uuid id;
//     Uuid organization_id;
//     std::string name;
//     std::string color;
//     Timestamp created_at;
//     static constexpr std::string_view kTable = "tags";
//     static constexpr std::string_view kPrimaryKey[] = {"id"};   // several names for a composite key
//   };
//   BOOST_DESCRIBE_STRUCT(Tag, (), (id, organization_id, name, color, created_at))
//
// A member whose name ends in one underscore maps to the column without it (`namespace_` is the
// column "namespace"), as in the JSON layer.
//
// Member types for PostgreSQL column types (std::optional<T> where the column may hold NULL; a NULL
// in a member that is not optional fails the reading with "A null value was encountered while
// decoding \"col\""):
//
//   uuid                          quorindale::Uuid
//   timestamptz (and timestamp)   quorindale::Timestamp (UTC, microseconds)
//   date                          quorindale::Date
//   text, varchar, char           std::string
//   bool                          bool
//   smallint / integer / bigint   std::int16_t / std::int32_t / std::int64_t (a narrower column also
//                                 fills a wider member; a wider one never fills a narrower member)
//   real / double precision       float / double (numeric also reads into double, e.g. for AVG)
//   json, jsonb                   boost::json::value
//   bytea                         std::vector<std::uint8_t> (a text column holding "\x..." hex too)
//   text[], varchar[]             std::vector<std::string>
//
// Other types (inet, interval, numeric as exact decimal) have no mapping: no record needs them. A
// module can add one by declaring `Param to_param(const T&)` and `Result<void> decode(const Cell&, T&)`
// in T's own namespace.
//
// Identifiers in every statement come from the description (quoted, each qualified by its table);
// every value is a bound parameter.
//
// Before an insert or an update sends its statement, each value it writes is held against its
// column as the schema declares it (read from the catalog on the entity's first write, then kept):
// a text longer than its varchar(n) or char(n), a number outside its smallint or integer column, a
// double too large for its real column is refused with a value_refused error that names the column
// and the limit ("`display_name` must be at most 128 characters"), and nothing is sent. So is a text
// longer in bytes than its share of a btree index's key ("`token` must be at most 2000 bytes"), which
// PostgreSQL would refuse only with an error of its own, and only for text that does not compress.
#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "db/pool.hpp"

namespace quorindale::db {

// Identifier writing: the quote character before and after, any quote character inside doubled.
std::string quote_identifier(std::string_view name, char quote = '"');

template <class E>
concept Entity = kIsRecord<E> && requires {
  { E::kTable } -> std::convertible_to<std::string_view>;
  std::size(E::kPrimaryKey);
};

template <class E>
using MembersOf = boost::describe::describe_members<E, boost::describe::mod_public>;

template <class E>
inline constexpr std::size_t kColumnCount = boost::mp11::mp_size<MembersOf<E>>::value;

// What the statements of one entity are built from, computed once per entity.
struct EntityMeta {
  std::string table;                 // "tags"
  std::string quoted_table;          // "\"tags\""
  std::vector<std::string> columns;  // plain names in column order
  std::string select_list;           // "tags"."id", "tags"."name", ...
  std::vector<std::size_t> key;      // positions of the key columns, in key order
};

EntityMeta make_meta(std::string_view table, std::vector<std::string> columns,
                     const std::vector<std::string_view>& key_names);

// The bytes that the text key columns of one btree index share. PostgreSQL refuses an index entry
// of more than about 2,700 bytes (a third of a page) after compression, so random text fails near
// there while a repeated letter passes at any length; a limit well below it, on the text as given,
// is one a client can know. One text key column may take all of it, two take half each, and so on.
inline constexpr std::int64_t kIndexKeyTextBytes = 2000;

// What the schema declares of one column, as far as the values written into it are checked.
struct ColumnFact {
  enum class Type { Other, Text, Smallint, Integer, Real };
  Type type = Type::Other;
  std::int64_t max_chars = 0;  // varchar(n) and char(n); 0: no limit
  std::int64_t max_bytes = 0;  // a text key column of a btree index: its share; 0: no limit
};
using ColumnFacts = std::vector<ColumnFact>;  // in the entity's column order

// The facts of the table's columns from the catalog; every column Other when the table is not
// there (yet).
boost::asio::awaitable<Result<ColumnFacts>> read_column_facts(const Db& db, const EntityMeta& m);
boost::asio::awaitable<Result<ColumnFacts>> read_column_facts(Tx& tx, const EntityMeta& m);
// The same from rows of (column name, data type, character maximum length) already read, and of
// the btree indexes' text key columns: each with the number of text key columns of its index.
struct CatalogColumn {
  std::string name;
  std::string data_type;
  std::optional<std::int32_t> max_length;
};
struct IndexedTextColumn {
  std::string name;
  std::int32_t sharing = 1;
};
ColumnFacts column_facts_from(const EntityMeta& m, const std::vector<CatalogColumn>& rows,
                              const std::vector<IndexedTextColumn>& indexed = {});

// The text of a refused value, or nothing when the value fits its column.
std::optional<std::string> refused_text(std::string_view column, const ColumnFact& fact, std::string_view value);
std::optional<std::string> refused_integer(std::string_view column, const ColumnFact& fact, std::int64_t value);
std::optional<std::string> refused_double(std::string_view column, const ColumnFact& fact, double value);

template <class T>
std::optional<std::string> refused_value(std::string_view column, const ColumnFact& fact, const T& value) {
  if constexpr (requires { value.has_value(); *value; }) {
    if (!value) return std::nullopt;
    return refused_value(column, fact, *value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return refused_text(column, fact, value);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    return refused_integer(column, fact, value);
  } else if constexpr (std::is_same_v<T, double>) {
    return refused_double(column, fact, value);
  } else {
    return std::nullopt;
  }
}

template <Entity E>
const EntityMeta& meta() {
  static const EntityMeta m = [] {
    std::vector<std::string> cols;
    boost::mp11::mp_for_each<MembersOf<E>>([&](auto d) { cols.emplace_back(column_name(d.name)); });
    std::vector<std::string_view> keys(std::begin(E::kPrimaryKey), std::end(E::kPrimaryKey));
    return make_meta(E::kTable, std::move(cols), keys);
  }();
  return m;
}

// The three forms of the table-name and column-name writers.
template <Entity E>
std::string table_name(std::optional<char> quote = std::nullopt) {
  return quote ? quote_identifier(E::kTable, *quote) : std::string(E::kTable);
}
template <Entity E>
std::string column_name_at(std::size_t position, std::optional<char> quote = std::nullopt) {
  const auto& name = meta<E>().columns.at(position);
  return quote ? quote_identifier(name, *quote) : name;
}
template <Entity E>
std::vector<std::string_view> primary_key_names() {
  return std::vector<std::string_view>(std::begin(E::kPrimaryKey), std::end(E::kPrimaryKey));
}

// Position of a member in the column list.
template <class E, class M>
std::size_t column_position(M E::*member) {
  std::size_t i = 0, found = static_cast<std::size_t>(-1);
  boost::mp11::mp_for_each<MembersOf<E>>([&](auto d) {
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(d.pointer)>, M E::*>) {
      if (d.pointer == member) found = i;
    }
    ++i;
  });
  return found;
}

// The column reference "table"."column" of a member.
template <Entity E, class M>
std::string column_ref(M E::*member) {
  const auto& m = meta<E>();
  return m.quoted_table + "." + quote_identifier(m.columns.at(column_position(member)));
}

// A set of columns, named by members: db::columns(&Tag::name, &Tag::color).
template <class E>
struct ColumnSet {
  std::bitset<64> bits;
  bool has(std::size_t i) const { return bits.test(i); }
  bool empty() const { return bits.none(); }
};
template <class E, class... Ms>
ColumnSet<E> columns(Ms E::*... members) {
  static_assert(kColumnCount<E> <= 64, "an entity has at most 64 columns");
  ColumnSet<E> s;
  (s.bits.set(column_position(members)), ...);
  return s;
}

enum class Order { Asc, Desc };

// Conditions joined with AND, an ordering and a limit, for select, count and delete.
template <Entity E>
class Filter {
 public:
  template <class M, class V>
  Filter& eq(M E::*member, const V& value) {
    return add(column_ref(member) + " = $" + std::to_string(params_.add(value)));
  }
  template <class M, class V>
  Filter& ne(M E::*member, const V& value) {
    return add(column_ref(member) + " <> $" + std::to_string(params_.add(value)));
  }
  // Membership in a list, bound as one array value however long the list (a list of one value
  // per element would meet the 65,535 values a statement may carry); an empty list matches no row.
  template <class M, class V>
  Filter& in(M E::*member, const std::vector<V>& values) {
    if (values.empty()) return add("FALSE");
    std::vector<Param> elements;
    elements.reserve(values.size());
    for (const auto& v : values) elements.push_back(to_param(v));
    return add(column_ref(member) + " = ANY($" + std::to_string(params_.add_param(array_param(elements))) + ")");
  }
  template <class M>
  Filter& is_null(M E::*member) {
    return add(column_ref(member) + " IS NULL");
  }
  template <class M>
  Filter& not_null(M E::*member) {
    return add(column_ref(member) + " IS NOT NULL");
  }
  template <class M>
  Filter& order_by(M E::*member, Order order = Order::Asc) {
    order_ += order_.empty() ? " ORDER BY " : ", ";
    order_ += column_ref(member) + (order == Order::Asc ? " ASC" : " DESC");
    return *this;
  }
  Filter& limit(std::int64_t n) {
    limit_ = n;
    return *this;
  }
  Filter& offset(std::int64_t n) {
    offset_ = n;
    return *this;
  }

  const std::string& where() const { return where_; }
  const std::string& order() const { return order_; }
  const Params& params() const { return params_; }
  std::optional<std::int64_t> limit_value() const { return limit_; }
  std::optional<std::int64_t> offset_value() const { return offset_; }

 private:
  Filter& add(const std::string& condition) {
    where_ += where_.empty() ? " WHERE " : " AND ";
    where_ += condition;
    return *this;
  }
  std::string where_;
  std::string order_;
  Params params_;
  std::optional<std::int64_t> limit_, offset_;
};

namespace detail {

template <Entity E>
std::string select_sql(const Filter<E>& f, Params& params, std::optional<std::int64_t> default_limit = std::nullopt) {
  const auto& m = meta<E>();
  params = f.params();
  std::string sql = "SELECT " + m.select_list + " FROM " + m.quoted_table + f.where() + f.order();
  auto limit = f.limit_value() ? f.limit_value() : default_limit;
  if (limit) sql += " LIMIT $" + std::to_string(params.add(*limit));
  if (f.offset_value()) sql += " OFFSET $" + std::to_string(params.add(*f.offset_value()));
  return sql;
}

// Binds every member of `rec` whose position passes `take`, in column order.
template <Entity E, class Take>
void bind_members(const E& rec, Params& params, Take take) {
  std::size_t i = 0;
  boost::mp11::mp_for_each<MembersOf<E>>([&](auto d) {
    if (take(i)) params.add(rec.*d.pointer);
    ++i;
  });
}

// "AND"-joined key condition with the key values of `rec` bound, in key order.
template <Entity E>
std::string key_condition(const E& rec, Params& params) {
  const auto& m = meta<E>();
  std::string c;
  for (std::size_t k : m.key) {
    std::size_t i = 0;
    boost::mp11::mp_for_each<MembersOf<E>>([&](auto d) {
      if (i++ != k) return;
      if (!c.empty()) c += " AND ";
      c += m.quoted_table + "." + quote_identifier(m.columns[k]) + " = $" + std::to_string(params.add(rec.*d.pointer));
    });
  }
  return c;
}

bool is_key(const EntityMeta& m, std::size_t position);
std::string insert_head(const EntityMeta& m, const std::vector<std::size_t>& cols);

// The entity's column facts, read from the catalog on first use and kept for the process. A table
// the catalog does not know is not kept, so that it is read again once it exists.
template <Entity E, class Exec>
boost::asio::awaitable<Result<const ColumnFacts*>> column_facts(Exec& ex) {
  static std::atomic<const ColumnFacts*> kept{nullptr};
  if (const ColumnFacts* f = kept.load(std::memory_order_acquire)) co_return f;
  auto read = co_await read_column_facts(ex, meta<E>());
  if (!read) co_return fail(read.error());
  static const ColumnFacts kUnknown;
  bool known = false;
  for (const auto& f : *read) known = known || f.type != ColumnFact::Type::Other;
  if (!known) co_return &kUnknown;
  auto* fresh = new ColumnFacts(std::move(*read));  // kept for the process
  const ColumnFacts* expected = nullptr;
  if (!kept.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    co_return expected;
  }
  co_return fresh;
}

// The refusal of the first member written (`take` of its position) that does not fit its column.
template <Entity E, class Take>
std::optional<Error> refused_member(const E& rec, const ColumnFacts& facts, Take take) {
  const auto& m = meta<E>();
  std::optional<Error> out;
  std::size_t i = 0;
  boost::mp11::mp_for_each<MembersOf<E>>([&](auto d) {
    const std::size_t at = i++;
    if (out || at >= facts.size() || facts[at].type == ColumnFact::Type::Other || !take(at)) return;
    if (auto text = refused_value(m.columns[at], facts[at], rec.*d.pointer)) out = value_refused(std::move(*text));
  });
  return out;
}

template <Entity E, class Exec, class Take>
boost::asio::awaitable<std::optional<Error>> refused_records(Exec& ex, const std::vector<const E*>& records, Take take) {
  auto facts = co_await column_facts<E>(ex);
  if (!facts) co_return facts.error();
  for (const E* rec : records) {
    if (auto bad = refused_member(*rec, **facts, take)) co_return bad;
  }
  co_return std::nullopt;
}

template <Entity E, class Exec>
boost::asio::awaitable<std::optional<Error>> refused_list(Exec& ex, const std::vector<E>& records, const ColumnSet<E>& skip) {
  std::vector<const E*> checked;
  checked.reserve(records.size());
  for (const auto& r : records) checked.push_back(&r);
  auto take = [&](std::size_t i) { return !skip.has(i); };
  co_return co_await refused_records(ex, checked, take);
}

template <Entity E>
std::vector<std::size_t> insert_columns(const ColumnSet<E>& skip) {
  std::vector<std::size_t> cols;
  for (std::size_t i = 0; i < kColumnCount<E>; ++i) {
    if (!skip.has(i)) cols.push_back(i);
  }
  return cols;
}

// The multi-row insert of records [first, first + n): one VALUES tuple per record.
template <Entity E>
std::string insert_many_sql(const std::vector<E>& records, std::size_t first, std::size_t n, const ColumnSet<E>& skip,
                            Params& params, bool returning) {
  const auto& m = meta<E>();
  auto cols = insert_columns<E>(skip);
  std::string sql = insert_head(m, cols) + " VALUES ";
  for (std::size_t r = first; r < first + n; ++r) {
    sql += r > first ? ", (" : "(";
    std::size_t at = params.size();
    bind_members(records[r], params, [&](std::size_t i) { return !skip.has(i); });
    for (std::size_t k = at; k < params.size(); ++k) {
      if (k > at) sql += ", ";
      sql += "$" + std::to_string(k + 1);
    }
    sql += ")";
  }
  if (returning) sql += " RETURNING " + m.select_list;
  return sql;
}

// The inserts of a whole list: one statement while the list's values fit into one, else as many
// statements of as many rows as one may carry, in list order.
template <Entity E>
Result<std::vector<Statement>> insert_many_statements(const std::vector<E>& records, const ColumnSet<E>& skip,
                                                      bool returning) {
  const std::size_t columns = insert_columns<E>(skip).size();
  if (columns == 0) return fail(custom_error("a multi-row insert needs at least one column"));
  const std::size_t per_statement = kMaxParams / columns;
  std::vector<Statement> out;
  for (std::size_t first = 0; first < records.size(); first += per_statement) {
    const std::size_t n = std::min(per_statement, records.size() - first);
    Statement s;
    s.sql = insert_many_sql(records, first, n, skip, s.params, returning);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace detail

// The checks that insert and update make, for a statement of the caller's own that writes `rec`:
// the value_refused error of the first value that does not fit its column, or nothing.
template <Entity E, class Exec>
boost::asio::awaitable<Result<void>> check_values(Exec& ex, const E& rec) {
  const std::vector<const E*> checked{&rec};
  auto refused = co_await detail::refused_records(ex, checked, [](std::size_t) { return true; });
  if (refused) co_return fail(std::move(*refused));
  co_return Result<void>{};
}

// Every matching row, in the filter's order.
template <Entity E, class Exec>
boost::asio::awaitable<Result<std::vector<E>>> select_all(Exec& ex, const Filter<E>& filter = {}) {
  Params params;
  auto sql = detail::select_sql(filter, params);
  co_return co_await fetch_all<E>(ex, sql, params);
}

// The first matching row, or nothing.
template <Entity E, class Exec>
boost::asio::awaitable<Result<std::optional<E>>> select_one(Exec& ex, const Filter<E>& filter = {}) {
  Params params;
  auto sql = detail::select_sql(filter, params, 1);
  co_return co_await fetch_optional<E>(ex, sql, params);
}

// The row with this key (values in key order), or nothing.
template <Entity E, class Exec, class... K>
boost::asio::awaitable<Result<std::optional<E>>> find_by_key(Exec& ex, const K&... key) {
  static_assert(sizeof...(K) == std::size(E::kPrimaryKey), "one value per key column");
  const auto& m = meta<E>();
  Params params;
  std::string where;
  std::size_t n = 0;
  (
      [&] {
        where += where.empty() ? " WHERE " : " AND ";
        where += m.quoted_table + "." + quote_identifier(m.columns[m.key[n++]]) + " = $" +
                 std::to_string(params.add(key));
      }(),
      ...);
  auto sql = "SELECT " + m.select_list + " FROM " + m.quoted_table + where + " LIMIT 1";
  co_return co_await fetch_optional<E>(ex, sql, params);
}

template <Entity E, class Exec>
boost::asio::awaitable<Result<std::uint64_t>> count(Exec& ex, const Filter<E>& filter = {}) {
  auto sql = "SELECT COUNT(*) FROM " + meta<E>().quoted_table + filter.where();
  auto n = co_await fetch_one<std::int64_t>(ex, sql, filter.params());
  if (!n) co_return fail(n.error());
  co_return static_cast<std::uint64_t>(*n);
}

// Stores one row and reads the stored row back (database defaults and keys included). Columns in
// `skip` are left to the database (a serial key, a column default).
template <Entity E, class Exec>
boost::asio::awaitable<Result<E>> insert(Exec& ex, const E& rec, ColumnSet<E> skip = {}) {
  const auto& m = meta<E>();
  auto cols = detail::insert_columns<E>(skip);
  const std::vector<const E*> checked{&rec};
  auto take = [&](std::size_t i) { return !skip.has(i); };
  auto refused = co_await detail::refused_records(ex, checked, take);
  if (refused) co_return fail(std::move(*refused));
  Params params;
  std::string sql;
  if (cols.empty()) {
    sql = "INSERT INTO " + m.quoted_table + " DEFAULT VALUES";
  } else {
    sql = detail::insert_head(m, cols) + " VALUES (";
    detail::bind_members(rec, params, [&](std::size_t i) { return !skip.has(i); });
    for (std::size_t k = 0; k < params.size(); ++k) sql += (k ? ", $" : "$") + std::to_string(k + 1);
    sql += ")";
  }
  sql += " RETURNING " + m.select_list;
  auto row = co_await fetch_optional<E>(ex, sql, params);
  if (!row) co_return fail(row.error());
  if (!*row) co_return fail(records_not_inserted());
  co_return std::move(**row);
}

// Stores every record with one multi-row statement; yields the number stored. An empty list sends
// nothing. A list of more than the 65,535 values one statement may carry goes as several
// statements in one round trip, together one transaction (the caller's, or one of their own), so
// the list is stored whole or not at all.
template <Entity E, class Exec>
boost::asio::awaitable<Result<std::uint64_t>> insert_many(Exec& ex, const std::vector<E>& records,
                                                          ColumnSet<E> skip = {}) {
  if (records.empty()) co_return std::uint64_t{0};
  auto refused = co_await detail::refused_list(ex, records, skip);
  if (refused) co_return fail(std::move(*refused));
  auto statements = detail::insert_many_statements(records, skip, false);
  if (!statements) co_return fail(statements.error());
  if (statements->size() == 1) co_return co_await execute(ex, statements->front().sql, statements->front().params);
  auto results = co_await pipeline(ex, *statements);
  if (!results) co_return fail(results.error());
  std::uint64_t stored = 0;
  for (const auto& rows : *results) stored += rows.affected();
  co_return stored;
}

// The same, reading the stored rows back, in list order.
template <Entity E, class Exec>
boost::asio::awaitable<Result<std::vector<E>>> insert_many_returning(Exec& ex, const std::vector<E>& records,
                                                                     ColumnSet<E> skip = {}) {
  if (records.empty()) co_return std::vector<E>{};
  auto refused = co_await detail::refused_list(ex, records, skip);
  if (refused) co_return fail(std::move(*refused));
  auto statements = detail::insert_many_statements(records, skip, true);
  if (!statements) co_return fail(statements.error());
  if (statements->size() == 1) {
    co_return co_await fetch_all<E>(ex, statements->front().sql, statements->front().params);
  }
  auto results = co_await pipeline(ex, *statements);
  if (!results) co_return fail(results.error());
  std::vector<E> out;
  for (const auto& rows : *results) {
    auto part = read_rows<E>(rows);
    if (!part) co_return fail(part.error());
    for (auto& r : *part) out.push_back(std::move(r));
  }
  co_return out;
}

// Sets the `changed` columns (key columns excepted) of the row with the record's key and reads the
// row back. Nothing to change: the row is read back by its key. No row with that key (also one that
// a delete removed while this write waited for it): the typed not-found of records_not_updated
// (error.hpp), never a failure of the database, and nothing changed.
template <Entity E, class Exec>
boost::asio::awaitable<Result<E>> update(Exec& ex, const E& rec, ColumnSet<E> changed) {
  const auto& m = meta<E>();
  const std::vector<const E*> checked{&rec};
  auto take = [&](std::size_t i) { return changed.has(i) && !detail::is_key(m, i); };
  auto refused = co_await detail::refused_records(ex, checked, take);
  if (refused) co_return fail(std::move(*refused));
  Params params;
  std::string set;
  detail::bind_members(rec, params, [&](std::size_t i) {
    if (!changed.has(i) || detail::is_key(m, i)) return false;
    set += set.empty() ? "" : ", ";
    set += quote_identifier(m.columns[i]) + " = $" + std::to_string(params.size() + 1);
    return true;
  });
  if (set.empty()) {
    Params key_params;
    auto where = detail::key_condition(rec, key_params);
    auto sql = "SELECT " + m.select_list + " FROM " + m.quoted_table + " WHERE " + where + " LIMIT 1";
    auto row = co_await fetch_optional<E>(ex, sql, key_params);
    if (!row) co_return fail(row.error());
    if (!*row) co_return fail(row_gone(m.table, "RecordNotFound Error: Failed to find updated item"));
    co_return std::move(**row);
  }
  auto where = detail::key_condition(rec, params);
  auto sql = "UPDATE " + m.quoted_table + " SET " + set + " WHERE " + where + " RETURNING " + m.select_list;
  auto row = co_await fetch_optional<E>(ex, sql, params);
  if (!row) co_return fail(row.error());
  if (!*row) co_return fail(records_not_updated(m.table));
  co_return std::move(**row);
}

// Steps 1 and 3 of the lock order (pool.hpp): the rows the filter matches, locked FOR KEY SHARE in
// the order of the entity's key, in one statement. Rows deleted meanwhile are not returned.
template <Entity E>
boost::asio::awaitable<Result<std::vector<E>>> lock_rows(Tx& tx, const Filter<E>& which) {
  const auto& m = meta<E>();
  std::string order;
  for (std::size_t k : m.key) order += (order.empty() ? " ORDER BY " : ", ") + m.quoted_table + "." + quote_identifier(m.columns[k]);
  auto sql = "SELECT " + m.select_list + " FROM " + m.quoted_table + which.where() + order + " FOR KEY SHARE";
  co_return co_await fetch_all<E>(tx, sql, which.params());
}

// Removes the row with the record's key; yields the number removed. 0, no such row (or a delete
// that won the race), is no error: the caller answers it as the missing row.
template <Entity E, class Exec>
boost::asio::awaitable<Result<std::uint64_t>> delete_by_key(Exec& ex, const E& rec) {
  Params params;
  auto where = detail::key_condition(rec, params);
  co_return co_await execute(ex, "DELETE FROM " + meta<E>().quoted_table + " WHERE " + where, params);
}

// Removes every row the filter's conditions match (its order and limit do not apply).
template <Entity E, class Exec>
boost::asio::awaitable<Result<std::uint64_t>> delete_where(Exec& ex, const Filter<E>& filter) {
  co_return co_await execute(ex, "DELETE FROM " + meta<E>().quoted_table + filter.where(), filter.params());
}

}  // namespace quorindale::db
