#include "db/entity.hpp"

#include <stdexcept>

namespace quorindale::db {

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
