// The generic entity layer on small tables made here: row reading by column name with the NULL rule,
// filters with bound values, insert returning the stored row (database keys and defaults), the
// multi-row insert and its 65,535-value limit, updates of the marked columns only, deletes with
// counts, and composite keys.
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cfloat>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/entity.hpp"
#include "entity/all.hpp"
#include "support/database.hpp"

namespace db_entity_layer_test {

namespace {

namespace asio = boost::asio;
namespace db = quorindale::db;
using asio::awaitable;
using quorindale::Error;
using quorindale::Result;
using quorindale::Timestamp;
using quorindale::Uuid;
using quorindale::test::random_text;

struct Widget {
  static constexpr std::string_view kTable = "widgets";
  static constexpr std::string_view kPrimaryKey[] = {"id"};
  Uuid id;
  std::string name;
  std::optional<std::string> note;
  std::string type_;  // column "type"
  std::int32_t size = 0;
  std::optional<std::vector<std::string>> labels;
  std::optional<boost::json::value> data;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(Widget, (), (id, name, note, type_, size, labels, data, created_at))

struct Counter {
  static constexpr std::string_view kTable = "counters";
  static constexpr std::string_view kPrimaryKey[] = {"id"};
  std::int32_t id = 0;
  std::string label;
};
BOOST_DESCRIBE_STRUCT(Counter, (), (id, label))

struct Link {
  static constexpr std::string_view kTable = "links";
  static constexpr std::string_view kPrimaryKey[] = {"a", "b"};
  Uuid a;
  Uuid b;
  std::int32_t weight = 0;
};
BOOST_DESCRIBE_STRUCT(Link, (), (a, b, weight))

// Columns with limits: texts of varchar(n) and char(n), numbers wider in the record than in the table,
// texts under btree indexes (one alone, one beside another text key column).
struct Limited {
  static constexpr std::string_view kTable = "limited";
  static constexpr std::string_view kPrimaryKey[] = {"id"};
  Uuid id;
  std::string code;
  std::optional<std::string> note;
  std::int32_t small = 0;
  std::int64_t wide = 0;
  double ratio = 0;
  std::string free_text;
  std::string label;
  std::string pair;
};
BOOST_DESCRIBE_STRUCT(Limited, (), (id, code, note, small, wide, ratio, free_text, label, pair))

const char* kSchema = R"sql(
  CREATE TABLE widgets (id uuid PRIMARY KEY, name varchar NOT NULL, note text, "type" text NOT NULL,
                        size integer NOT NULL DEFAULT 7, labels text[], data jsonb,
                        created_at timestamptz NOT NULL DEFAULT now());
  CREATE TABLE counters (id serial PRIMARY KEY, label text NOT NULL UNIQUE);
  CREATE TABLE links (a uuid NOT NULL, b uuid NOT NULL, weight integer NOT NULL, PRIMARY KEY (a, b));
  CREATE TABLE limited (id uuid PRIMARY KEY, code varchar(4) NOT NULL, note char(3), small smallint NOT NULL,
                        wide integer NOT NULL, ratio real NOT NULL, free_text text NOT NULL,
                        label text NOT NULL, pair varchar NOT NULL);
  CREATE INDEX ON limited USING hash (free_text);
  CREATE UNIQUE INDEX ON limited (label, id);
  CREATE INDEX ON limited (pair, code);
)sql";

class EntityLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = quorindale::test::empty_database();
    quorindale::test::sql(url_, kSchema);
  }

  // Runs `body` with a pool on the test database.
  template <class F>
  auto with_db(F body) {
    return quorindale::test::run([](std::string u, F f) -> decltype(f(std::declval<db::Db&>())) {
      auto r = co_await db::connect_database(u, 3);
      if (!r) throw std::runtime_error(r.error().message);
      db::Db pool = *r;
      co_return co_await f(pool);
    }(url_, std::move(body)));
  }

  static Widget widget(std::string name, std::string type) {
    Widget w;
    w.id = Uuid::random();
    w.name = std::move(name);
    w.type_ = std::move(type);
    w.size = 1;
    w.created_at = quorindale::now_utc();
    return w;
  }

  std::string url_;
};

TEST(EntityMeta, NamesAndStatementsComeFromTheDescription) {
  EXPECT_EQ(db::table_name<Widget>(), "widgets");
  EXPECT_EQ(db::table_name<Widget>('"'), "\"widgets\"");
  EXPECT_EQ(db::column_name_at<Widget>(3), "type");
  EXPECT_EQ(db::column_name_at<Widget>(3, '"'), "\"type\"");
  EXPECT_EQ(db::column_ref(&Widget::created_at), "\"widgets\".\"created_at\"");
  EXPECT_EQ(db::primary_key_names<Link>(), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(db::quote_identifier("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(db::quote_identifier("name", '`'), "`name`");
  EXPECT_EQ(db::meta<Widget>().select_list,
            "\"widgets\".\"id\", \"widgets\".\"name\", \"widgets\".\"note\", \"widgets\".\"type\", \"widgets\".\"size\", "
            "\"widgets\".\"labels\", \"widgets\".\"data\", \"widgets\".\"created_at\"");
  EXPECT_EQ(db::column_name("namespace_"), "namespace");
  EXPECT_EQ(db::column_name("a__"), "a__");
}

// Rows read by name: NULL rule, missing columns, extra columns and another order, type mismatches.
TEST_F(EntityLayer, RowReadingByColumnName) {
  struct Case {
    std::string select;
    std::string error;  // empty: reads
  };
  const std::string id = "'0b4b2c1e-93a4-4c5e-9d1f-6a7b8c9d0e1f'::uuid AS id";
  std::vector<Case> cases = {
      {"SELECT " + id + ", 'n'::text AS name, NULL::text AS note, 't' AS type, 3 AS size, NULL::text[] AS labels, "
                        "NULL::jsonb AS data, now() AS created_at",
       ""},
      // Another order, extra columns, optional columns missing altogether.
      {"SELECT now() AS created_at, 1 AS extra, 3 AS size, 't' AS type, 'n' AS name, " + id, ""},
      // The first NULL in column order is named, in double quotes.
      {"SELECT " + id + ", NULL::text AS name, 'x' AS note, NULL::text AS type, 3 AS size, now() AS created_at",
       "A null value was encountered while decoding \"name\""},
      {"SELECT " + id + ", 'n' AS name, 't' AS type, NULL::int4 AS size, now() AS created_at",
       "A null value was encountered while decoding \"size\""},
      {"SELECT " + id + ", 'n' AS name, 3 AS size, now() AS created_at", "Type Error: no column found for name: \"type\""},
      {"SELECT " + id + ", 'n' AS name, 't' AS type, 3::int8 AS size, now() AS created_at",
       "Type Error: mismatched types; column \"size\" of SQL type int8 does not decode into int32_t"},
      {"SELECT 'not-a-uuid'::text AS id, 'n' AS name, 't' AS type, 3 AS size, now() AS created_at",
       "Type Error: mismatched types; column \"id\" of SQL type text does not decode into Uuid"},
  };
  auto results = with_db([&](db::Db& pool) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& c : cases) {
      auto r = co_await db::fetch_one<Widget>(pool, c.select);
      out.push_back(r ? std::string() : r.error().message);
    }
    co_return out;
  });
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].error) << cases[i].select;
}

TEST_F(EntityLayer, InsertReturnsTheStoredRowWithDatabaseValues) {
  auto r = with_db([&](db::Db& pool) -> awaitable<std::string> {
    auto w = widget("first", "gear");
    w.note = "a note";
    w.labels = std::vector<std::string>{"x", "y, z"};
    w.data = boost::json::parse(R"({"k":[1,2]})");
    // size and created_at are left to their defaults.
    auto stored = co_await db::insert(pool, w, db::columns(&Widget::size, &Widget::created_at));
    if (!stored) co_return stored.error().message;
    std::string out = fmt::format("{} {} {} {} ", stored->name, stored->size, *stored->note, (*stored->labels)[1]);
    out += boost::json::serialize(*stored->data);
    if (stored->id != w.id) out += " wrong id";
    if (quorindale::now_utc() - stored->created_at > std::chrono::minutes(1)) out += " wrong time";
    // A database-numbered key is read back from the stored row.
    // Named records: g++ 12 mishandles aggregate temporaries inside co_await expressions.
    Counter one{0, "one"}, two{0, "two"};
    auto c1 = co_await db::insert(pool, one, db::columns(&Counter::id));
    auto c2 = co_await db::insert(pool, two, db::columns(&Counter::id));
    out += fmt::format(" {} {}", c1->id, c2->id);
    // A composite key comes back whole.
    Link l{Uuid::random(), Uuid::random(), 5};
    auto link = co_await db::insert(pool, l);
    out += link && link->a == l.a && link->b == l.b ? " link" : " no link";
    // A refused insert is the database's error.
    auto dup = co_await db::insert(pool, one, db::columns(&Counter::id));
    out += dup ? " duplicate stored" : " " + dup.error().message;
    co_return out;
  });
  EXPECT_EQ(r,
            "first 7 a note y, z {\"k\":[1,2]} 1 2 link Query Error: duplicate key value violates unique constraint "
            "\"counters_label_key\"");
}

TEST_F(EntityLayer, SelectCountAndDeleteWithFilters) {
  auto r = with_db([&](db::Db& pool) -> awaitable<std::string> {
    std::vector<Widget> ws = {widget("a", "gear"), widget("b", "gear"), widget("c", "cog"), widget("d", "gear")};
    ws[1].note = "noted";
    auto n = co_await db::insert_many(pool, ws);
    if (!n) co_return n.error().message;
    std::string out = std::to_string(*n);
    using F = db::Filter<Widget>;
    auto names = [&](const Result<std::vector<Widget>>& rows) {
      std::string s = " ";
      if (!rows) return " " + rows.error().message;
      for (const auto& w : *rows) s += w.name;
      return s;
    };
    out += names(co_await db::select_all(pool, F().eq(&Widget::type_, "gear").order_by(&Widget::name, db::Order::Desc)));
    std::vector<Uuid> some_ids = {ws[0].id, ws[2].id, Uuid::random()};
    out += names(co_await db::select_all(pool, F().in(&Widget::id, some_ids).order_by(&Widget::name)));
    out += names(co_await db::select_all(pool, F().in(&Widget::id, std::vector<Uuid>{})));
    out += names(co_await db::select_all(pool, F().not_null(&Widget::note)));
    out += names(co_await db::select_all(pool, F().order_by(&Widget::name).limit(2).offset(1)));
    // A value that looks like SQL is only ever a value.
    out += names(co_await db::select_all(pool, F().eq(&Widget::name, "a' OR '1'='1")));
    auto one = co_await db::select_one(pool, F().eq(&Widget::type_, "cog"));
    out += " " + (one && *one ? (*one)->name : "none");
    auto found = co_await db::find_by_key<Widget>(pool, ws[3].id);
    out += " " + (found && *found ? (*found)->name : "none");
    auto missing = co_await db::find_by_key<Widget>(pool, Uuid::random());
    out += missing && !*missing ? " absent" : " ?";
    auto count = co_await db::count(pool, F().eq(&Widget::type_, "gear"));
    auto all = co_await db::count<Widget>(pool);
    out += fmt::format(" {} {}", *count, *all);
    auto d1 = co_await db::delete_by_key(pool, ws[0]);
    auto d2 = co_await db::delete_by_key(pool, ws[0]);
    auto d3 = co_await db::delete_where(pool, F().eq(&Widget::type_, "gear"));
    auto left = co_await db::count<Widget>(pool);
    out += fmt::format(" {} {} {} {}", *d1, *d2, *d3, *left);
    co_return out;
  });
  EXPECT_EQ(r, "4 dba ac  b bc  c d absent 3 4 1 0 2 1");
}

TEST_F(EntityLayer, MultiRowInsertPastTheParameterLimitIsStoredWholeOrNotAtAll) {
  auto make = [](std::size_t n) {
    std::vector<Link> links(n);
    for (std::size_t i = 0; i < n; ++i) links[i] = Link{Uuid::random(), Uuid::random(), static_cast<std::int32_t>(i)};
    return links;
  };
  auto r = with_db([&](db::Db& pool) -> awaitable<std::string> {
    std::string out;
    auto empty = co_await db::insert_many(pool, std::vector<Link>{});
    out += std::to_string(*empty);
    // Three columns a row: 21,845 rows are 65,535 values, one statement; one row more goes as two.
    auto most = co_await db::insert_many(pool, make(21845));
    out += " " + (most ? std::to_string(*most) : most.error().message);
    auto over = co_await db::insert_many(pool, make(21846));
    out += " " + (over ? std::to_string(*over) : over.error().message);
    auto count = co_await db::count<Link>(pool);
    out += " " + std::to_string(*count);
    auto back = co_await db::insert_many_returning(pool, make(21847));
    out += " " + (back ? std::to_string(back->size()) : back.error().message);
    // One bad row fails the list, also when it lies in a later statement than the rows before it:
    // no row of it is stored.
    auto rows = make(21850);
    rows.push_back(rows[0]);
    auto dup = co_await db::insert_many(pool, rows);
    auto after = co_await db::count<Link>(pool);
    out += (dup ? std::string(" stored") : " refused") + " " + std::to_string(*after);
    co_return out;
  });
  EXPECT_EQ(r, "0 21845 21846 43691 21847 refused 65538");
}

TEST_F(EntityLayer, UpdateChangesOnlyTheMarkedColumns) {
  auto r = with_db([&](db::Db& pool) -> awaitable<std::string> {
    auto w = widget("before", "gear");
    w.note = "old note";
    auto stored = co_await db::insert(pool, w);
    if (!stored) co_return stored.error().message;
    Widget changed = *stored;
    changed.name = "after";
    changed.note = "new note (not marked)";
    changed.size = 99;
    auto updated = co_await db::update(pool, changed, db::columns(&Widget::name, &Widget::size));
    if (!updated) co_return updated.error().message;
    auto reread = co_await db::find_by_key<Widget>(pool, w.id);
    std::string out = fmt::format("{} {} {} | {} {}", updated->name, *updated->note, updated->size, (*reread)->name,
                                  *(*reread)->note);
    // Setting an optional column to NULL.
    changed.note.reset();
    auto cleared = co_await db::update(pool, changed, db::columns(&Widget::note));
    out += cleared && !cleared->note ? " cleared" : " not cleared";
    // No row with the key: the typed not-found, refused as the missing row, and nothing changes.
    auto missing = [](const Error& e) {
      return e.message + (db::is_not_found(e) && e.refusal == Error::Refusal::Missing ? " / " + e.refusal_text : "");
    };
    Widget ghost = changed;
    ghost.id = Uuid::random();
    auto none = co_await db::update(pool, ghost, db::columns(&Widget::name));
    out += " | " + (none ? std::string("updated") : missing(none.error()));
    // Nothing to change: the row is read back, or a missing row is the same not-found.
    auto same = co_await db::update(pool, changed, db::ColumnSet<Widget>{});
    out += " | " + (same ? same->name : same.error().message);
    auto gone = co_await db::update(pool, ghost, db::columns(&Widget::id));  // key columns are never set
    out += " | " + (gone ? gone->name : missing(gone.error()));
    // Composite key.
    Link l{Uuid::random(), Uuid::random(), 1};
    (void)co_await db::insert(pool, l);
    l.weight = 8;
    auto lu = co_await db::update(pool, l, db::columns(&Link::weight));
    out += " | " + (lu ? std::to_string(lu->weight) : lu.error().message);
    auto lf = co_await db::find_by_key<Link>(pool, l.a, l.b);
    out += lf && *lf ? " " + std::to_string((*lf)->weight) : " none";
    auto count = co_await db::count<Widget>(pool);
    out += " " + std::to_string(*count);
    co_return out;
  });
  EXPECT_EQ(r,
            "after old note 99 | after old note cleared | None of the records are updated / Widget not found | after | "
            "RecordNotFound Error: Failed to find updated item / Widget not found | 8 8 1");
}

TEST_F(EntityLayer, OperationsJoinTheCallersTransaction) {
  auto r = with_db([&](db::Db& pool) -> awaitable<std::string> {
    auto w = widget("in tx", "gear");
    auto failed = co_await db::transaction(pool, [&](db::Tx& tx) -> awaitable<Result<int>> {
      auto s = co_await db::insert(tx, w);
      if (!s) co_return quorindale::fail(s.error());
      auto n = co_await db::count<Widget>(tx);  // sees its own row
      if (!n || *n != 1) co_return quorindale::fail("row not visible in its transaction");
      co_return quorindale::fail("undo");
    });
    auto after = co_await db::count<Widget>(pool);
    co_return (failed ? std::string("committed") : failed.error().message) + " " + std::to_string(*after);
  });
  EXPECT_EQ(r, "undo 0");
}

// A value that does not fit its column is refused before the statement, naming the column and the
// limit, on insert, multi-row insert and update alike; a value that fits is stored whole.
TEST_F(EntityLayer, ValuesBeyondTheirColumnAreRefusedWithTheLimitNamed) {
  struct Case {
    std::string what;
    std::function<void(Limited&)> change;
    std::optional<std::string> refusal;  // none: stored
  };
  const std::vector<Case> cases = {
      {"four characters in eight bytes", [](Limited& l) { l.code = "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"; }, {}},
      {"long free text", [](Limited& l) { l.free_text = std::string(100000, 'x'); }, {}},
      // As PostgreSQL does, excess spaces are cut off rather than refused.
      {"excess spaces", [](Limited& l) { l.code = "abcd   "; }, {}},
      {"limits exactly", [](Limited& l) { l.note = "abc"; l.small = -32768; l.wide = 2147483647; l.ratio = 3.4e38; }, {}},
      {"five characters", [](Limited& l) { l.code = "abcd\xc3\xa9"; }, "`code` must be at most 4 characters"},
      {"char(3)", [](Limited& l) { l.note = "abcd"; }, "`note` must be at most 3 characters"},
      {"smallint", [](Limited& l) { l.small = 32768; }, "`small` must be between -32768 and 32767"},
      {"integer", [](Limited& l) { l.wide = -2147483649LL; }, "`wide` must be between -2147483648 and 2147483647"},
      {"real", [](Limited& l) { l.ratio = 1e39; }, fmt::format("`ratio` must be between {} and {}", -FLT_MAX, FLT_MAX)},
      // Random text does not compress: past its share of the index key, PostgreSQL itself would fail.
      {"indexed text at its share", [](Limited& l) { l.label = random_text(2000); l.pair = random_text(1000); }, {}},
      {"indexed text", [](Limited& l) { l.label = random_text(2001); }, "`label` must be at most 2000 bytes"},
      {"index shared with a text", [](Limited& l) { l.pair = random_text(1001); }, "`pair` must be at most 1000 bytes"},
  };
  auto r = with_db([&](db::Db& pool) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto fits = [](const Result<Limited>& stored) { return stored ? std::string("stored") : stored.error().refusal_text; };
    for (const auto& c : cases) {
      Limited l{Uuid::random(), "ok", std::nullopt, 1, 1, 1.5, "", "", ""};
      Limited changed = l;
      changed.id = Uuid::random();
      c.change(changed);
      auto inserted = co_await db::insert(pool, changed);
      std::string got = fits(inserted);
      if (inserted) {
        auto back = co_await db::find_by_key<Limited>(pool, changed.id);
        std::string code = changed.code;
        code.erase(code.find_last_not_of(' ') + 1);
        if (!back || !*back || (*back)->code != code || (*back)->free_text != changed.free_text) got = "changed";
      } else if (inserted.error().refusal != Error::Refusal::Invalid) {
        got = "not a refusal: " + inserted.error().message;
      }
      // The same value as an update of its column, and in the second row of a multi-row insert.
      auto base = co_await db::insert(pool, l);
      if (!base) co_return std::vector<std::string>{c.what + ": " + base.error().message};
      changed.id = l.id;
      auto updated = co_await db::update(pool, changed, db::columns(&Limited::code, &Limited::note, &Limited::small,
                                                                    &Limited::wide, &Limited::ratio, &Limited::free_text,
                                                                    &Limited::label, &Limited::pair));
      std::string via_update = fits(updated);
      Limited first = l, second = changed;
      first.id = Uuid::random();
      second.id = Uuid::random();
      std::vector<Limited> rows{first, second};
      auto many = co_await db::insert_many(pool, rows);
      std::string via_many = many ? "stored" : many.error().refusal_text;
      // An update that does not write the column is not refused.
      auto other = co_await db::update(pool, l, db::columns(&Limited::free_text));
      out.push_back(c.what + ": " + got + " | " + via_update + " | " + via_many + (other ? "" : " | other refused"));
    }
    auto count = co_await db::count<Limited>(pool);
    out.push_back("rows " + std::to_string(count ? *count : 0));
    co_return out;
  });
  ASSERT_EQ(r.size(), cases.size() + 1);
  std::size_t stored = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string expected = cases[i].refusal.value_or("stored");
    stored += !cases[i].refusal;
    EXPECT_EQ(r[i], cases[i].what + ": " + expected + " | " + expected + " | " + expected);
  }
  // Each case stored its base row; a case whose value fits stored it once more, and two by the list.
  EXPECT_EQ(r.back(), "rows " + std::to_string(cases.size() + stored * 3));
}

// Every record of the program selects from the migrated schema: each column of its list exists in
// its table, and the key names are columns.
TEST(ProgramEntities, EveryRecordSelectsFromTheMigratedSchema) {
  auto url = quorindale::test::fresh_database();
  auto failures = quorindale::test::run([](std::string u) -> awaitable<std::vector<std::string>> {
    auto r = co_await db::connect_database(u, 2);
    if (!r) throw std::runtime_error(r.error().message);
    db::Db pool = *r;
    std::vector<std::string> out;
    std::vector<std::function<awaitable<std::optional<std::string>>()>> checks;
    boost::mp11::mp_for_each<boost::mp11::mp_transform<std::type_identity, quorindale::entity::AllRecords>>(
        [&](auto t) {
          using E = typename decltype(t)::type;
          checks.push_back([&pool]() -> awaitable<std::optional<std::string>> {
            auto rows = co_await db::select_all<E>(pool, db::Filter<E>().limit(1));
            if (rows) co_return std::nullopt;
            co_return std::string(E::kTable) + ": " + rows.error().message;
          });
        });
    for (auto& check : checks) {
      if (auto f = co_await check()) out.push_back(*f);
    }
    co_return out;
  }(url));
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace

}  // namespace db_entity_layer_test
