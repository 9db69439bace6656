// The live schema against its written definition: after the whole migration list has run on an
// empty database, every table's columns (type, nullability, default, order), keys, foreign keys,
// unique and check constraints and indexes are read from PostgreSQL's catalog and compared with
// schema_expected.inc. Each table that differs fails with one message listing all its differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/database.hpp"

namespace quorindale {
namespace migration_schema_catalog_test {

constexpr std::string_view kExpectedSchema =
#include "schema_expected.inc"
    ;

// One table as a set of facts, each one line ("column NAME TYPE ...", "pk NAME (COLS)", ...), and
// its column names in table order.
struct TableFacts {
  std::vector<std::string> columns;
  std::set<std::string> facts;
};
using Schema = std::map<std::string, TableFacts>;

const std::set<std::string_view> kConstraintKinds = {"pk", "fk", "unique", "check", "index"};

std::string collapse_spaces(std::string_view line) {
  std::string out;
  bool space = false;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string first_word(std::string_view line) { return std::string(line.substr(0, line.find(' '))); }

// The kind and name of a fact ("column hostname", "index idx_x"): what pairs an expected fact with
// the one found when only their details differ.
std::string fact_key(std::string_view fact) {
  auto first = fact.find(' ');
  auto second = fact.find(' ', first + 1);
  return std::string(fact.substr(0, second));
}

void add_fact(TableFacts& table, const std::string& fact) {
  if (first_word(fact) == "column") table.columns.push_back(fact_key(fact).substr(7));
  table.facts.insert(fact);
}

Schema parse_expected(std::string_view text) {
  Schema schema;
  TableFacts* current = nullptr;
  std::istringstream in{std::string(text)};
  for (std::string raw; std::getline(in, raw);) {
    auto line = collapse_spaces(raw);
    if (line.empty() || line[0] == '#') continue;
    auto kind = first_word(line);
    if (kind == "table") {
      auto name = line.substr(6);
      if (schema.count(name)) ADD_FAILURE() << "table " << name << " is defined twice in the expectations";
      current = &schema[name];
      continue;
    }
    if (!current) {
      ADD_FAILURE() << "expectation line outside a table: " << line;
      continue;
    }
    add_fact(*current, kConstraintKinds.count(kind) ? line : "column " + line);
  }
  return schema;
}

// Every fact of the public schema as "table<TAB>fact" rows, columns in their table order (triggers,
// which no definition has, show up as unexpected facts). Index
// column lists and predicates come with PostgreSQL's identifier quoting ("time"), which the reader
// strips: every name of this schema is lower case.
constexpr const char* kCatalogQuery = R"sql(
WITH tables AS (
  SELECT c.oid, c.relname FROM pg_class c
   WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('r', 'p')
), columns AS (
  SELECT t.relname, a.attnum AS ord,
         'column ' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
         || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END
         || COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '') AS fact
    FROM tables t
    JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum > 0 AND NOT a.attisdropped
    LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
), constraints AS (
  SELECT t.relname, 0 AS ord,
         CASE con.contype
           WHEN 'p' THEN 'pk ' || con.conname || ' (' || cols.names || ')'
           WHEN 'u' THEN 'unique ' || con.conname || ' (' || cols.names || ')'
           WHEN 'c' THEN 'check ' || con.conname || ' ' || pg_get_constraintdef(con.oid)
           WHEN 'f' THEN 'fk ' || con.conname || ' (' || cols.names || ') -> ' || ref.relname
                         || ' (' || refcols.names || ') ON DELETE ' || del.action
                         || CASE WHEN con.confupdtype <> 'a' THEN ' ON UPDATE ' || upd.action ELSE '' END
           ELSE 'constraint ' || con.conname || ' ' || pg_get_constraintdef(con.oid)
         END AS fact
    FROM tables t
    JOIN pg_constraint con ON con.conrelid = t.oid
    LEFT JOIN pg_class ref ON ref.oid = con.confrelid
    LEFT JOIN LATERAL (
      SELECT string_agg(a.attname, ', ' ORDER BY k.ord) AS names
        FROM unnest(con.conkey) WITH ORDINALITY k(attnum, ord)
        JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum) cols ON true
    LEFT JOIN LATERAL (
      SELECT string_agg(a.attname, ', ' ORDER BY k.ord) AS names
        FROM unnest(con.confkey) WITH ORDINALITY k(attnum, ord)
        JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = k.attnum) refcols ON true
    LEFT JOIN (VALUES ('a', 'NO ACTION'), ('r', 'RESTRICT'), ('c', 'CASCADE'), ('n', 'SET NULL'),
                      ('d', 'SET DEFAULT')) del(code, action) ON del.code = con.confdeltype::text
    LEFT JOIN (VALUES ('a', 'NO ACTION'), ('r', 'RESTRICT'), ('c', 'CASCADE'), ('n', 'SET NULL'),
                      ('d', 'SET DEFAULT')) upd(code, action) ON upd.code = con.confupdtype::text
), indexes AS (
  SELECT t.relname, 0 AS ord,
         replace('index ' || ic.relname || CASE WHEN i.indisunique THEN ' unique' ELSE '' END
                 || ' (' || (SELECT string_agg(pg_get_indexdef(i.indexrelid, k, true)
                                               || CASE WHEN (i.indoption[k - 1] & 1) = 1 THEN ' DESC' ELSE '' END,
                                               ', ' ORDER BY k)
                               FROM generate_series(1, i.indnkeyatts) k) || ')'
                 || CASE WHEN am.amname <> 'btree' THEN ' USING ' || am.amname ELSE '' END
                 || COALESCE(' WHERE ' || pg_get_expr(i.indpred, i.indrelid, true), ''),
                 '"', '') AS fact
    FROM tables t
    JOIN pg_index i ON i.indrelid = t.oid
    JOIN pg_class ic ON ic.oid = i.indexrelid
    JOIN pg_am am ON am.oid = ic.relam
   WHERE NOT EXISTS (SELECT 1 FROM pg_constraint con
                      WHERE con.conindid = i.indexrelid AND con.conrelid = i.indrelid
                        AND con.contype IN ('p', 'u', 'x'))
), triggers AS (
  SELECT t.relname, 0 AS ord, 'trigger ' || tg.tgname || ' ' || pg_get_triggerdef(tg.oid) AS fact
    FROM tables t JOIN pg_trigger tg ON tg.tgrelid = t.oid AND NOT tg.tgisinternal
)
SELECT relname || E'\t' || fact FROM (
  SELECT * FROM columns UNION ALL SELECT * FROM constraints UNION ALL SELECT * FROM indexes
  UNION ALL SELECT * FROM triggers UNION ALL SELECT relname, -1, '' FROM tables
) facts
ORDER BY relname, ord, fact
)sql";

Schema read_catalog(const std::string& url) {
  Schema schema;
  for (const auto& row : test::sql(url, kCatalogQuery)) {
    const std::string& text = row.value();
    auto tab = text.find('\t');
    auto& table = schema[text.substr(0, tab)];
    auto fact = text.substr(tab + 1);
    if (!fact.empty()) add_fact(table, fact);
  }
  return schema;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Every difference of one table, one per line; empty when the table matches.
std::string describe_differences(const TableFacts& expected, const TableFacts& found) {
  std::map<std::string, std::string> missing, unexpected;
  for (const auto& fact : expected.facts)
    if (!found.facts.count(fact)) missing[fact_key(fact)] = fact;
  for (const auto& fact : found.facts)
    if (!expected.facts.count(fact)) unexpected[fact_key(fact)] = fact;

  std::ostringstream out;
  for (const auto& [key, fact] : missing) {
    auto other = unexpected.find(key);
    if (other == unexpected.end()) {
      out << "  missing:    " << fact << "\n";
      continue;
    }
    out << "  differs:    " << key << "\n    expected: " << fact << "\n    found:    " << other->second << "\n";
    unexpected.erase(other);
  }
  for (const auto& [key, fact] : unexpected) out << "  unexpected: " << fact << "\n";

  // The order of the columns that both have.
  auto common = [](const std::vector<std::string>& order, const std::vector<std::string>& other) {
    std::vector<std::string> kept;
    for (const auto& name : order)
      if (std::find(other.begin(), other.end(), name) != other.end()) kept.push_back(name);
    return kept;
  };
  auto want = common(expected.columns, found.columns);
  auto have = common(found.columns, expected.columns);
  if (want != have) out << "  column order:\n    expected: " << join(want) << "\n    found:    " << join(have) << "\n";
  return out.str();
}

TEST(SchemaCatalog, EveryTableIsExactlyAsDefined) {
  const Schema expected = parse_expected(kExpectedSchema);
  ASSERT_GT(expected.size(), 50u) << "the expectations did not parse";
  const Schema found = read_catalog(test::fresh_database());

  for (const auto& [name, table] : expected) {
    auto live = found.find(name);
    if (live == found.end()) {
      ADD_FAILURE() << "Table " << name << " does not exist";
      continue;
    }
    auto differences = describe_differences(table, live->second);
    if (!differences.empty()) ADD_FAILURE() << "Table " << name << " differs from its definition:\n" << differences;
  }
  for (const auto& [name, table] : found) {
    if (expected.count(name)) continue;
    std::string facts;
    for (const auto& fact : table.facts) facts += "  " + fact + "\n";
    ADD_FAILURE() << "Table " << name << " exists but is not defined:\n" << facts;
  }
}

// Besides tables and their indexes the schema holds one relation: the sequence of the one serial
// key. A view, a left-over sequence or a stray relation of any other kind fails here.
TEST(SchemaCatalog, TheOnlyOtherRelationIsTheSerialKeysSequence) {
  auto relations = test::sql(test::fresh_database(), R"sql(
SELECT c.relname || ' kind ' || c.relkind::text || COALESCE(' owned by ' || t.relname || '.' || a.attname, '')
  FROM pg_class c
  LEFT JOIN pg_depend d ON d.classid = 'pg_class'::regclass AND d.objid = c.oid AND d.deptype = 'a'
                       AND d.refclassid = 'pg_class'::regclass
  LEFT JOIN pg_class t ON t.oid = d.refobjid
  LEFT JOIN pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid
 WHERE c.relnamespace = 'public'::regnamespace AND c.relkind NOT IN ('r', 'p', 'i', 'I')
 ORDER BY 1
)sql");
  EXPECT_EQ(relations, (std::vector<std::optional<std::string>>{"nginx_hostname_id_seq kind S owned by nginx_hostname.id"}));
}

// The comparison itself: a table that differs in each kind of fact is reported with every
// difference, paired by name where only the details differ.
TEST(SchemaCatalog, DifferencesAreReportedByKindAndName) {
  auto expected = parse_expected(R"(
table t
  id    uuid NOT NULL
  name  character varying(10) NOT NULL DEFAULT 'x'::character varying
  note  text
  pk t_pkey (id)
  index idx_t_name unique (name)
)");
  auto found = parse_expected(R"(
table t
  id    uuid NOT NULL
  note  text
  name  character varying(10)
  pk t_pkey (id)
  index idx_t_name (name)
  fk t_other_fkey (note) -> other (id) ON DELETE CASCADE
)");
  EXPECT_EQ(describe_differences(expected.at("t"), found.at("t")),
            "  differs:    column name\n"
            "    expected: column name character varying(10) NOT NULL DEFAULT 'x'::character varying\n"
            "    found:    column name character varying(10)\n"
            "  differs:    index idx_t_name\n"
            "    expected: index idx_t_name unique (name)\n"
            "    found:    index idx_t_name (name)\n"
            "  unexpected: fk t_other_fkey (note) -> other (id) ON DELETE CASCADE\n"
            "  column order:\n"
            "    expected: id, name, note\n"
            "    found:    id, note, name\n");
  EXPECT_EQ(describe_differences(expected.at("t"), expected.at("t")), "");
}

}  // namespace migration_schema_catalog_test
}  // namespace quorindale
