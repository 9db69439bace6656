#include "db/entity.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/describe/class.hpp>
#include <fmt/format.h>

namespace quorindale::db {

BOOST_DESCRIBE_STRUCT(CatalogColumn, (), (name, data_type, max_length))
BOOST_DESCRIBE_STRUCT(IndexedTextColumn, (), (name, sharing))

namespace {

constexpr std::string_view kCatalogSql =
    "SELECT column_name::text AS name, data_type::text AS data_type, character_maximum_length::int4 AS max_length "
    "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name::text = $1";

// Every text key column of the table's btree indexes (expressions and included columns are no key
// columns here), with the number of text key columns of that index; a column in several indexes
// comes once per index.
constexpr std::string_view kIndexedTextSql = R"sql(
SELECT a.attname::text AS name,
       (SELECT COUNT(*) FROM pg_attribute b
         WHERE b.attrelid = i.indrelid AND b.attnum = ANY((i.indkey::int2[])[0:i.indnkeyatts - 1])
           AND b.atttypid IN ('text'::regtype, 'varchar'::regtype, 'bpchar'::regtype))::int4 AS sharing
FROM pg_index i
JOIN pg_class ic ON ic.oid = i.indexrelid
JOIN pg_am am ON am.oid = ic.relam AND am.amname = 'btree'
JOIN pg_class t ON t.oid = i.indrelid
JOIN pg_namespace ns ON ns.oid = t.relnamespace
JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY((i.indkey::int2[])[0:i.indnkeyatts - 1])
WHERE ns.nspname = current_schema() AND t.relname = $1
  AND a.atttypid IN ('text'::regtype, 'varchar'::regtype, 'bpchar'::regtype)
)sql";

template <class Exec>
boost::asio::awaitable<Result<ColumnFacts>> read_facts(Exec& ex, const EntityMeta& m) {
  const Params params(m.table);
  auto rows = co_await fetch_all<CatalogColumn>(ex, kCatalogSql, params);
  if (!rows) co_return fail(rows.error());
  auto indexed = co_await fetch_all<IndexedTextColumn>(ex, kIndexedTextSql, params);
  if (!indexed) co_return fail(indexed.error());
  co_return column_facts_from(m, *rows, *indexed);
}

// Whether the text fits n characters as PostgreSQL counts them in UTF-8 (every byte that does not
// continue a sequence starts one); like PostgreSQL, excess characters that are all spaces fit, as
// they are cut off when stored.
bool fits_characters(std::string_view s, std::int64_t n) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (++count > n) return s.find_first_not_of(' ', i) == std::string_view::npos;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<Result<ColumnFacts>> read_column_facts(const Db& db, const EntityMeta& m) {
  co_return co_await read_facts(db, m);
}
boost::asio::awaitable<Result<ColumnFacts>> read_column_facts(Tx& tx, const EntityMeta& m) {
  co_return co_await read_facts(tx, m);
}

ColumnFacts column_facts_from(const EntityMeta& m, const std::vector<CatalogColumn>& rows,
                              const std::vector<IndexedTextColumn>& indexed) {
  ColumnFacts facts(m.columns.size());
  auto position = [&](std::string_view name) {
    std::size_t at = 0;
    while (at < m.columns.size() && m.columns[at] != name) ++at;
    return at;
  };
  for (const auto& row : rows) {
    const std::size_t at = position(row.name);
    if (at == m.columns.size()) continue;
    auto& f = facts[at];
    if (row.data_type == "character varying" || row.data_type == "character" || row.data_type == "text") {
      f.type = ColumnFact::Type::Text;
      f.max_chars = row.max_length.value_or(0);
    } else if (row.data_type == "smallint") {
      f.type = ColumnFact::Type::Smallint;
    } else if (row.data_type == "integer") {
      f.type = ColumnFact::Type::Integer;
    } else if (row.data_type == "real") {
      f.type = ColumnFact::Type::Real;
    }
  }
  // The tightest share of all the column's indexes.
  for (const auto& key : indexed) {
    const std::size_t at = position(key.name);
    if (at == m.columns.size() || facts[at].type != ColumnFact::Type::Text) continue;
    const std::int64_t share = kIndexKeyTextBytes / std::max<std::int32_t>(key.sharing, 1);
    auto& limit = facts[at].max_bytes;
    if (limit == 0 || share < limit) limit = share;
  }
  return facts;
}

std::optional<std::string> refused_text(std::string_view column, const ColumnFact& fact, std::string_view value) {
  if (fact.type != ColumnFact::Type::Text) return std::nullopt;
  const auto bytes = static_cast<std::int64_t>(value.size());
  // At most four bytes a character: a short text needs no count.
  if (fact.max_chars > 0 && bytes > fact.max_chars && !fits_characters(value, fact.max_chars)) {
    return fmt::format("`{}` must be at most {} characters", column, fact.max_chars);
  }
  if (fact.max_bytes > 0 && bytes > fact.max_bytes) {
    return fmt::format("`{}` must be at most {} bytes", column, fact.max_bytes);
  }
  return std::nullopt;
}

std::optional<std::string> refused_integer(std::string_view column, const ColumnFact& fact, std::int64_t value) {
  std::int64_t low = 0, high = 0;
  if (fact.type == ColumnFact::Type::Smallint) {
    low = std::numeric_limits<std::int16_t>::min();
    high = std::numeric_limits<std::int16_t>::max();
  } else if (fact.type == ColumnFact::Type::Integer) {
    low = std::numeric_limits<std::int32_t>::min();
    high = std::numeric_limits<std::int32_t>::max();
  } else {
    return std::nullopt;
  }
  if (value >= low && value <= high) return std::nullopt;
  return fmt::format("`{}` must be between {} and {}", column, low, high);
}

std::optional<std::string> refused_double(std::string_view column, const ColumnFact& fact, double value) {
  // NaN and the infinities are values of a real column; a finite value past its range is not.
  if (fact.type != ColumnFact::Type::Real || !std::isfinite(value) || std::fabs(value) <= FLT_MAX) return std::nullopt;
  return fmt::format("`{}` must be between {} and {}", column, -FLT_MAX, FLT_MAX);
}

std::string quote_identifier(std::string_view name, char quote) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(quote);
  for (char c : name) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

EntityMeta make_meta(std::string_view table, std::vector<std::string> columns,
                     const std::vector<std::string_view>& key_names) {
  EntityMeta m;
  m.table = std::string(table);
  m.quoted_table = quote_identifier(table);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) m.select_list += ", ";
    m.select_list += m.quoted_table + "." + quote_identifier(columns[i]);
  }
  for (auto k : key_names) {
    std::size_t pos = 0;
    while (pos < columns.size() && columns[pos] != k) ++pos;
    // A key name that is no column is a mistake in the record's declaration, found on first use.
    if (pos == columns.size()) throw std::logic_error("primary key column \"" + std::string(k) + "\" is not a column of " + m.table);
    m.key.push_back(pos);
  }
  m.columns = std::move(columns);
  return m;
}

namespace detail {

bool is_key(const EntityMeta& m, std::size_t position) {
  for (auto k : m.key) {
    if (k == position) return true;
  }
  return false;
}

std::string insert_head(const EntityMeta& m, const std::vector<std::size_t>& cols) {
  std::string sql = "INSERT INTO " + m.quoted_table + " (";
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) sql += ", ";
    sql += quote_identifier(m.columns[cols[i]]);
  }
  return sql + ")";
}

}  // namespace detail
}  // namespace quorindale::db
