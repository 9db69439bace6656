// Refusals of a real PostgreSQL server, as the database layer hands them on: which are the caller's
// values (too long, out of range, taken, naming a missing row), with the text the caller is shown,
// and which are failures of the database; the log text never quotes the refused values.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "support/database.hpp"

namespace db_refusal_test {

namespace {

namespace asio = boost::asio;
namespace db = quorindale::db;
using quorindale::Error;

// Runs a table of statements that PostgreSQL must reject and compares the error of each with the
// SQLSTATE, refusal kind and caller text listed beside it. The schema supplies the rules to break,
// and its seeded rows supply the taken key, alias and pair and the parent still in use. One
// coroutine runs the statements in table order and returns their errors as a vector, which the
// checks then match to the cases by index.
const char* kSchema = R"sql(
  CREATE TABLE parents (id integer PRIMARY KEY);
  INSERT INTO parents VALUES (1);
  CREATE TABLE items (id serial PRIMARY KEY, code varchar(4), api_key text UNIQUE, alias text, small smallint,
                      wide integer, ratio real, at timestamptz, doc jsonb, parent_id integer REFERENCES parents (id));
  CREATE UNIQUE INDEX items_alias ON items (lower(alias));
  INSERT INTO items (api_key, alias, parent_id) VALUES ('secret-key', 'Secret-Alias', 1);
  CREATE TABLE pairs (rule_id integer, channel_id integer, PRIMARY KEY (rule_id, channel_id));
  INSERT INTO pairs VALUES (1, 2);
)sql";

TEST(DbRefusal, RealServerRefusalsAreNamedAndKeepValuesOutOfTheLogText) {
  using R = Error::Refusal;
  struct Case {
    std::string sql;
    // Bound as $1 when set; without it the statement runs with no parameters.
    std::optional<std::string> param;
    std::string sqlstate;
    R refusal;
    std::string text;
  };
  // The same SQLSTATE can mean different refusals: 23503 is Missing when an insert names parent 7,
  // but Conflict when a delete hits parent 1, which the seeded item references. The alias case
  // collides through lower(alias), as 'secret-alias' equals the lowered 'Secret-Alias'. The
  // explicit length 3 keeps the zero byte inside the string.
  const std::vector<Case> cases = {
      {"INSERT INTO items (code) VALUES ('abcde')", {}, "22001", R::Invalid, "Text too long: at most 4 characters"},
      {"INSERT INTO items (small) VALUES (40000)", {}, "22003", R::Invalid, "Number out of range: -32768 to 32767"},
      {"INSERT INTO items (wide) VALUES (3000000000)", {}, "22003", R::Invalid,
       "Number out of range: -2147483648 to 2147483647"},
      {"INSERT INTO items (ratio) VALUES (1e300)", {}, "22003", R::Invalid, "Number out of range"},
      {"INSERT INTO items (at) VALUES ('300000-01-01')", {}, "22008", R::Invalid, "Date out of range"},
      {"INSERT INTO items (doc) VALUES ('\"\\u0000\"')", {}, "22P05", R::Invalid,
       "Text holds a character that cannot be stored"},
      {"INSERT INTO items (code) VALUES ($1)", std::string("a\0b", 3), "22021", R::Invalid,
       "Text holds a character that cannot be stored"},
      {"INSERT INTO items (api_key) VALUES ($1)", "secret-key", "23505", R::Conflict, "API key already in use"},
      {"INSERT INTO items (alias) VALUES ($1)", "secret-alias", "23505", R::Conflict, "Value already in use"},
      {"INSERT INTO pairs VALUES (1, 2)", {}, "23505", R::Conflict, "Rule ID and channel ID already in use"},
      {"INSERT INTO items (parent_id) VALUES (7)", {}, "23503", R::Missing, "Parent not found"},
      {"DELETE FROM parents WHERE id = 1", {}, "23503", R::Conflict, "Still in use by items"},
      {"DELETE FROM nowhere", {}, "42P01", R::None, ""},
  };
  auto url = quorindale::test::empty_database();
  quorindale::test::sql(url, kSchema);
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns them
  // across suspensions.
  auto errors = quorindale::test::run([](std::string u, std::vector<Case> cs) -> asio::awaitable<std::vector<Error>> {
    auto pool = co_await db::connect_database(u, 2);
    // ASSERT macros contain a plain return, which a coroutine does not allow, hence the throw.
    if (!pool) throw std::runtime_error(pool.error().message);
    std::vector<Error> out;
    for (const auto& c : cs) {
      const db::Params params = c.param ? db::Params(*c.param) : db::Params();
      auto r = co_await db::execute(*pool, c.sql, params);
      // A statement that succeeds still adds an entry, otherwise later errors would be compared
      // with the wrong cases.
      out.push_back(r ? Error("no refusal") : r.error());
    }
    co_return out;
  }(url, cases));
  ASSERT_EQ(errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& e = errors[i];
    EXPECT_EQ(e.sqlstate, c.sqlstate) << c.sql << ": " << e.message;
    EXPECT_EQ(e.refusal, c.refusal) << c.sql;
    EXPECT_EQ(e.refusal_text, c.text) << c.sql;
    // The api_key and alias values contain "secret", so finding it here means a value was quoted.
    EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
  }
  // Nothing refused was stored.
  EXPECT_EQ(quorindale::test::sql(url, "SELECT count(*) FROM items").at(0), "1");
}

}  // namespace

}  // namespace db_refusal_test
