// The table records against the schema that the migrations build on a real PostgreSQL: every record
// names an existing table, has exactly its columns, a member type that each column's SQL type
// decodes into, a nullable column only behind std::optional, and the table's primary key.
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "entity/all.hpp"
#include "support/database.hpp"

namespace quorindale {
namespace entity_schema_test {

struct DbColumn {
  bool nullable = false;
  std::string udt;  // int2, varchar, timestamptz, ...
};
struct DbTable {
  std::map<std::string, DbColumn> columns;
  std::vector<std::string> key;  // primary-key columns in key order
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};
template <class>
inline constexpr bool kUnmapped = false;

// The SQL types whose values a member of type T holds exactly.
template <class T>
std::set<std::string> sql_types_for() {
  if constexpr (std::is_same_v<T, Uuid>) return {"uuid"};
  else if constexpr (std::is_same_v<T, std::string>) return {"text", "varchar", "bpchar"};
  else if constexpr (std::is_same_v<T, bool>) return {"bool"};
  else if constexpr (std::is_same_v<T, std::int16_t>) return {"int2"};
  else if constexpr (std::is_same_v<T, std::int32_t>) return {"int4"};
  else if constexpr (std::is_same_v<T, std::int64_t>) return {"int8"};
  else if constexpr (std::is_same_v<T, float>) return {"float4"};
  else if constexpr (std::is_same_v<T, double>) return {"float8"};
  else if constexpr (std::is_same_v<T, Timestamp>) return {"timestamptz"};
  else if constexpr (std::is_same_v<T, Date>) return {"date"};
  else if constexpr (std::is_same_v<T, boost::json::value>) return {"json", "jsonb"};
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return {"bytea"};
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return {"_text", "_varchar"};
  else static_assert(kUnmapped<T>, "member type outside the entity type mapping");
}

class EntitySchema : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SqlSession db(test::fresh_database());
    for (const auto& row : db.rows("SELECT table_name, column_name, is_nullable, udt_name FROM information_schema.columns"
                                   " WHERE table_schema = 'public'")) {
      tables_[*row[0]].columns[*row[1]] = DbColumn{*row[2] == "YES", *row[3]};
    }
    for (const auto& row : db.rows("SELECT c.conrelid::regclass::text, a.attname FROM pg_constraint c"
                                   " CROSS JOIN LATERAL unnest(c.conkey) WITH ORDINALITY AS k(attnum, n)"
                                   " JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum"
                                   " WHERE c.contype = 'p' AND c.connamespace = 'public'::regnamespace"
                                   " ORDER BY 1, k.n")) {
      tables_[*row[0]].key.push_back(*row[1]);
    }
  }

  std::map<std::string, DbTable> tables_;
};

TEST_F(EntitySchema, RecordsMatchTheMigratedTables) {
  std::set<std::string> mapped;
  boost::mp11::mp_for_each<boost::mp11::mp_transform<std::add_pointer_t, entity::AllRecords>>([&](auto* p) {
    using E = std::remove_pointer_t<decltype(p)>;
    const std::string table(E::kTable);
    SCOPED_TRACE(table);
    mapped.insert(table);
    auto it = tables_.find(table);
    ASSERT_NE(it, tables_.end()) << "no such table";
    const DbTable& t = it->second;

    std::set<std::string> record_columns;
    boost::mp11::mp_for_each<boost::describe::describe_members<E, boost::describe::mod_public>>([&](auto d) {
      using M = std::remove_cvref_t<decltype(std::declval<E&>().*d.pointer)>;
      std::string name = d.name;
      if (name.ends_with('_')) name.pop_back();
      record_columns.insert(name);
      auto col = t.columns.find(name);
      if (col == t.columns.end()) {
        ADD_FAILURE() << "column " << name << " is not in the table";
        return;
      }
      EXPECT_TRUE(sql_types_for<typename Unwrap<M>::type>().count(col->second.udt))
          << "column " << name << " is " << col->second.udt;
      // A nullable column behind a plain member would fail every read of a row holding NULL there;
      // a NOT NULL column behind std::optional is harmless, and some records choose it.
      if (col->second.nullable && !IsOptional<M>::value)
        ADD_FAILURE() << "column " << name << " may be NULL but its member is not optional";
    });
    for (const auto& [name, col] : t.columns)
      EXPECT_TRUE(record_columns.count(name)) << "table column " << name << " has no member";
    EXPECT_EQ(t.key, std::vector<std::string>(std::begin(E::kPrimaryKey), std::end(E::kPrimaryKey)));
  });
  EXPECT_EQ(mapped.size(), 52u);
  for (const auto& [name, t] : tables_) {
    if (name != "seaql_migrations") {
      EXPECT_TRUE(mapped.count(name)) << "table " << name << " has no record";
    }
  }
}

}  // namespace entity_schema_test
}  // namespace quorindale
