// The second series of migrations against real PostgreSQL: the steps that move data are run on a
// database brought up to just before them and seeded with rows of the old shape; the downs run in
// reverse. Each test gets its own empty database.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "migration/migration.hpp"

namespace migration_data_test {

namespace {

using quorindale::migration::all_migrations;
using quorindale::migration::Migration;

using Row = std::vector<std::optional<std::string>>;

// Fixture that gives a test its own PostgreSQL database. admin_ is a session on the "postgres"
// database and creates and drops the test's database; db_ is the session the test works in. Test
// bodies call up_to_before() to reach the old schema, seed rows with exec(), then run one step
// with up() or try_down(). exec() and up() throw on an SQL error, which GoogleTest reports as a
// test failure, while the try_ variants return the error text so that a refusal can itself be the
// expected result.
class MigrationData : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves SetUp at once. GoogleTest then skips the test body but still runs
    // TearDown, so TearDown has to cope with connections that were not opened.
    const char* url = std::getenv("QUORINDALE_TEST_DATABASE_URL");
    ASSERT_NE(url, nullptr) << "QUORINDALE_TEST_DATABASE_URL is not set";
    url_ = url;
    // The process id keeps parallel test processes apart and the counter keeps tests within one
    // process apart: process 4711 uses qmig_4711_0, then qmig_4711_1. The counter is static
    // because GoogleTest builds a new fixture object for each test.
    static std::atomic<int> counter{0};
    name_ = "qmig_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    admin_ = connect("postgres");
    // connect() records only a non-fatal failure when it returns null, so this assertion is what
    // stops the test from going on without a session.
    ASSERT_NE(admin_, nullptr);
    // Process ids get reused, so a run that died before TearDown may have left a database of this
    // name. The drop and the create go out as separate calls because PostgreSQL refuses both
    // statements inside a transaction block, and a joint script would form one.
    exec_on(admin_, "DROP DATABASE IF EXISTS " + name_);
    exec_on(admin_, "CREATE DATABASE " + name_);
    db_ = connect(name_);
    ASSERT_NE(db_, nullptr);
  }

  void TearDown() override {
    // The test's own session has to end before the drop, since PostgreSQL does not drop a database
    // that is in use. FORCE ends other sessions that still linger there. The drop runs through
    // admin_, as a session cannot drop the database it is connected to.
    if (db_) PQfinish(db_);
    if (admin_) {
      if (!name_.empty()) PQclear(PQexec(admin_, ("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").c_str()));
      PQfinish(admin_);
    }
  }

  PGconn* connect(const std::string& dbname) {
    // dbname appears twice on purpose. With the last argument of PQconnectdbParams set to 1, libpq
    // expands the first dbname as a connection string or URI, which supplies host, user and
    // password. The second one is then taken as a plain database name and overrides the database
    // in the URL. Swapping the two would connect to the URL's own database.
    const char* keys[] = {"dbname", "dbname", nullptr};
    const char* values[] = {url_.c_str(), dbname.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    // libpq hands back a connection object even when connecting failed. Its error text must be
    // read before PQfinish frees it, and PQfinish is needed on this path too, or the object leaks.
    if (PQstatus(conn) != CONNECTION_OK) {
      ADD_FAILURE() << "cannot connect: " << PQerrorMessage(conn);
      PQfinish(conn);
      return nullptr;
    }
    // Hides NOTICE messages, such as those from DROP ... IF EXISTS on something absent, which
    // libpq would otherwise print to stderr between the test results.
    PQclear(PQexec(conn, "SET client_min_messages = warning"));
    return conn;
  }

  // The database's error text, or nothing on success. A script of several statements runs as one
  // implicit transaction: a failure leaves none of it in effect.
  static std::optional<std::string> try_exec_on(PGconn* conn, const std::string& sql) {
    // For a script of several statements PQexec returns the result of the last one executed.
    // Processing stops at the first error, so a failure anywhere in the script is the result seen
    // here.
    PGresult* res = PQexec(conn, sql.c_str());
    ExecStatusType st = PQresultStatus(res);
    std::optional<std::string> error;
    // An empty query counts as success, so a migration whose up or down holds no statement passes.
    // Tuples are accepted as well because a script may end in a SELECT.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
      error = PQresultErrorMessage(res);
    // The message belongs to the result object, so it is copied into the string above before the
    // result is freed.
    PQclear(res);
    return error;
  }
  static void exec_on(PGconn* conn, const std::string& sql) {
    // libpq ends its error messages with a newline, so "in: " and the SQL start on a line of their
    // own.
    if (auto e = try_exec_on(conn, sql)) throw std::runtime_error(*e + "in: " + sql);
  }
  std::optional<std::string> try_exec(const std::string& sql) { return try_exec_on(db_, sql); }
  void exec(const std::string& sql) { exec_on(db_, sql); }

  // Runs a query and copies its result out of libpq. Values arrive in PostgreSQL's text form, so
  // tests compare with "t" for a true boolean and "3" for a count. SQL NULL becomes nullopt and
  // stays distinct from an empty string. A statement that returns no result set, such as a plain
  // INSERT, throws here and belongs in exec().
  std::vector<Row> rows(const std::string& sql) {
    PGresult* res = PQexec(db_, sql.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      std::string e = PQresultErrorMessage(res);
      PQclear(res);
      throw std::runtime_error(e + "in: " + sql);
    }
    std::vector<Row> out;
    for (int r = 0; r < PQntuples(res); ++r) {
      Row row;
      for (int c = 0; c < PQnfields(res); ++c)
        row.push_back(PQgetisnull(res, r, c) ? std::nullopt : std::optional<std::string>(PQgetvalue(res, r, c)));
      out.push_back(std::move(row));
    }
    PQclear(res);
    return out;
  }
  // The single value of a one-row, one-column query ("NULL" for NULL).
  std::string one(const std::string& sql) {
    // A query that finds no row throws instead of reading as "NULL", so a test that expects "NULL"
    // also proves that the row is there.
    auto r = rows(sql);
    if (r.size() != 1 || r[0].size() != 1) throw std::runtime_error("expected one value from: " + sql);
    return r[0][0].value_or("NULL");
  }
  // to_regclass yields NULL for an unknown name where a cast to regclass would raise an error. It
  // finds indexes as well as tables, and the tests use it for both.
  bool exists(const std::string& regclass) { return one("SELECT to_regclass('" + regclass + "') IS NOT NULL") == "t"; }
  // A missing table also gives count 0 and thus false, so a negative check says something about
  // the column only while the table is known to exist.
  bool has_column(const std::string& table, const std::string& column) {
    return one("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + table +
               "' AND column_name = '" + column + "'") == "1";
  }

  // Returns the zero-based index in the list, which is not the number inside the name:
  // m20260514_000044_default_client stands at index 42. An unknown name throws, so a renamed
  // migration fails its tests with a clear message and no wrong index is used.
  static std::size_t position(std::string_view name) {
    const auto& list = all_migrations();
    auto it = std::find_if(list.begin(), list.end(), [&](const Migration& m) { return m.name == name; });
    if (it == list.end()) throw std::runtime_error("no migration " + std::string(name));
    return static_cast<std::size_t>(it - list.begin());
  }
  // Applies the ups of every migration before `name`, in list order.
  void up_to_before(std::string_view name) {
    const auto& list = all_migrations();
    // The bound is exclusive, so the named migration itself has not run when this returns and the
    // caller can seed rows of the old shape. Each up is sent on its own, in its own transaction.
    // Call this on the fresh database, since it starts from the first entry.
    for (std::size_t i = 0; i < position(name); ++i) exec(std::string(list[i].up));
  }
  // Runs the up of this one migration and nothing before it. The schema must already stand just
  // before it, through up_to_before() or through a down that succeeded.
  void up(std::string_view name) { exec(std::string(all_migrations()[position(name)].up)); }
  // Runs a single down and returns its error instead of throwing, because some tests expect the
  // down to refuse. Nullopt means success, which is why callers write ASSERT_FALSE for a down that
  // must work.
  std::optional<std::string> try_down(std::string_view name) {
    return try_exec(std::string(all_migrations()[position(name)].down));
  }

  std::string url_;
  std::string name_;
  // Null means not opened. TearDown relies on these initial values when SetUp stops early.
  PGconn* admin_ = nullptr;
  PGconn* db_ = nullptr;
};

constexpr std::string_view kDefaultClient = "m20260514_000044_default_client";
constexpr std::string_view kOrganizations = "m20260615_000046_rename_clients_to_organizations";
constexpr std::string_view kUserSshKeys = "m20260817_000050_user_ssh_keys";
constexpr std::string_view kBouncerNameKey = "m20260509_000038_crowdsec_bouncers_name_key";
constexpr std::string_view kZoneServers = "m20260821_000054_cloudflare_zone_servers";

// ---------------------------------------------------------------------------------------------
// The whole list, and the downs of the second series in reverse.

TEST_F(MigrationData, SecondSeriesHasItsTwentyEightEntriesInOrder) {
  const auto& list = all_migrations();
  // Fatal on purpose: the fixed indexes below, up to 56, would run past the end of a shorter list.
  // Adding a migration means changing this count.
  ASSERT_EQ(list.size(), 57u);
  EXPECT_EQ(list[29].name, "m20260401_000031_drop_ip_threat_tables");
  EXPECT_EQ(list[42].name, kDefaultClient);
  EXPECT_EQ(list[44].name, kOrganizations);
  EXPECT_EQ(list[48].name, kUserSshKeys);
  EXPECT_EQ(list[54].name, "m20260823_000056_clone_jobs");
  EXPECT_EQ(list[55].name, "m20260824_000057_push_subscription_owner");
  EXPECT_EQ(list[56].name, "m20261218_000058_report_receipts");
  // From position 30 on, each sequence number is the position plus one.
  for (std::size_t i = 29; i < list.size(); ++i) {
    // Six digits and the terminator fit into the eight bytes. For i = 29 the text is "000031", and
    // for the last index, 56, it is "000058".
    char expected[8];
    std::snprintf(expected, sizeof expected, "%06zu", i + 2);
    // The sequence number starts at offset 10, after the letter m, eight date digits and an
    // underscore: in "m20260401_000031_drop_ip_threat_tables" the six characters from there are
    // "000031".
    EXPECT_EQ(list[i].name.substr(10, 6), expected) << list[i].name;
  }
}

TEST_F(MigrationData, DownsRunInReverseAndTheUpsApplyAgain) {
  const auto& list = all_migrations();
  for (const auto& m : list) exec(std::string(m.up));
  EXPECT_TRUE(exists("clone_jobs"));
  EXPECT_TRUE(exists("ssh_keys"));
  EXPECT_FALSE(exists("uptime_monitors"));

  // Down to just after the first series' insights table is widened back.
  for (std::size_t i = list.size(); i-- > position("m20260509_000034_widen_insight_type");) {
    // The decrement in the loop condition happens after the comparison, so the body also runs for
    // the boundary itself. With 57 entries and the widening step at index 32, i goes from 56 down
    // to 32. The assertion is fatal because an earlier step's down expects the schema that the
    // later downs leave behind.
    auto e = try_exec(std::string(list[i].down));
    ASSERT_FALSE(e) << list[i].name << ": " << *e;
  }
  // The checks from here on show the schema as it stood before index 32: what the undone steps had
  // added is gone, and what they had renamed carries its former name again.
  EXPECT_FALSE(exists("users"));
  EXPECT_FALSE(exists("crowdsec_decisions"));
  EXPECT_TRUE(exists("clients"));
  EXPECT_TRUE(has_column("servers", "client_id"));
  EXPECT_FALSE(has_column("servers", "billing_notes"));
  // The rename's down moved crowdsec_servers to the old name, as the older builds had it.
  EXPECT_TRUE(exists("crowd_sec_servers"));
  // A column length of 100 shows that the down of the widening step itself ran, so the loop
  // reached its lower bound.
  EXPECT_EQ(one("SELECT character_maximum_length FROM information_schema.columns "
                "WHERE table_name = 'server_insights' AND column_name = 'insight_type'"),
            "100");

  // Starts at the same index at which the downs stopped, so each undone step is applied again
  // once, in list order. This fails if a down leaves something behind that its up cannot cope
  // with.
  for (std::size_t i = position("m20260509_000034_widen_insight_type"); i < list.size(); ++i) {
    auto e = try_exec(std::string(list[i].up));
    ASSERT_FALSE(e) << list[i].name << ": " << *e;
  }
  EXPECT_TRUE(exists("crowdsec_servers"));
  EXPECT_TRUE(exists("organizations"));
  EXPECT_TRUE(exists("clone_jobs"));

  // The two table drops do nothing on the way down and nothing more on the way up.
  for (auto name : {"m20260401_000032_drop_uptime_tables", "m20260401_000031_drop_ip_threat_tables"}) {
    // These two sit at indexes 30 and 29, below the range of both loops, so they are exercised
    // here. try_down() must report no error, and up() would throw if dropping tables that are
    // already gone were an error.
    EXPECT_FALSE(try_down(name));
    up(name);
  }
}

// ---------------------------------------------------------------------------------------------
// Default client: servers without one get the oldest; NULL is then refused.

TEST_F(MigrationData, DefaultClientIsCreatedWhenThereIsNoneAndTakesTheOrphanServers) {
  up_to_before(kDefaultClient);
  // The base schema brings a client of its own, which has to go before the case with no client can
  // arise.
  exec("DELETE FROM clients");
  // client_id is left out and so is NULL, which the schema still permits at this point.
  exec("INSERT INTO servers (id, hostname, api_key) VALUES "
       "('00000000-0000-0000-0000-000000000001', 'a', 'k1'),"
       "('00000000-0000-0000-0000-000000000002', 'b', 'k2'),"
       "('00000000-0000-0000-0000-000000000003', 'c', 'k3')");
  up(kDefaultClient);

  auto clients = rows("SELECT id, name, retention_days FROM clients");
  // Fatal because the lines below index the first row.
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0][1], "__default__");
  EXPECT_EQ(clients[0][2], "30");
  EXPECT_EQ(one("SELECT count(*) FROM servers WHERE client_id = '" + *clients[0][0] + "'"), "3");
  // Host name and key are both new, so the missing client_id is what gets this row refused. The
  // same INSERT is repeated after the down, where it has to pass.
  EXPECT_TRUE(try_exec("INSERT INTO servers (id, hostname, api_key) VALUES (gen_random_uuid(), 'd', 'k4')"));

  ASSERT_FALSE(try_down(kDefaultClient));
  exec("INSERT INTO servers (id, hostname, api_key) VALUES (gen_random_uuid(), 'd', 'k4')");
  // The down lifts the ban on NULL but keeps the client that the up created. Servers were assigned
  // to it, so it cannot simply go.
  EXPECT_EQ(one("SELECT count(*) FROM clients WHERE name = '__default__'"), "1");
}

TEST_F(MigrationData, DefaultClientGivesOrphanServersTheOldestExistingClient) {
  up_to_before(kDefaultClient);
  exec("DELETE FROM clients");
  // The newer client is inserted first, so a step that took the first stored row and ignored
  // created_at would pick the wrong one.
  exec("INSERT INTO clients (id, name, created_at) VALUES "
       "('00000000-0000-0000-0000-0000000000b0', 'newer', '2025-06-01T00:00:00Z'),"
       "('00000000-0000-0000-0000-0000000000a0', 'older', '2025-01-01T00:00:00Z')");
  // One orphan and one server that already belongs to the newer client. The second must not be
  // moved to the oldest client along with the first.
  exec("INSERT INTO servers (id, hostname, api_key, client_id) VALUES "
       "('00000000-0000-0000-0000-000000000001', 'orphan', 'k1', NULL),"
       "('00000000-0000-0000-0000-000000000002', 'kept', 'k2', '00000000-0000-0000-0000-0000000000b0')");
  up(kDefaultClient);

  // Still two: no __default__ client is added when there is one to use.
  EXPECT_EQ(one("SELECT count(*) FROM clients"), "2");
  EXPECT_EQ(one("SELECT client_id FROM servers WHERE hostname = 'orphan'"), "00000000-0000-0000-0000-0000000000a0");
  EXPECT_EQ(one("SELECT client_id FROM servers WHERE hostname = 'kept'"), "00000000-0000-0000-0000-0000000000b0");
}

TEST_F(MigrationData, DefaultClientKeepsServersThatWouldShareAHostNameApart) {
  up_to_before(kDefaultClient);
  // The base schema's "Default" client is the oldest, and already holds a server named "web".
  exec("INSERT INTO servers (id, hostname, api_key, client_id, created_at) "
       "SELECT '00000000-0000-0000-0000-000000000001', 'web', 'k1', id, '2025-01-01' FROM clients");
  // All four are orphans and end up with the client that already has "web". Server 2 is therefore
  // renamed although no other orphan is called "web". Of the two called "db", server 4 is a day
  // older and keeps the name, while server 3 gets its id appended. The lower id belongs to the
  // newer row, so an ordering by id would fail. "solo" clashes with nothing and stays as it is.
  exec("INSERT INTO servers (id, hostname, api_key, created_at) VALUES "
       "('00000000-0000-0000-0000-000000000002', 'web', 'k2', '2025-01-02'),"
       "('00000000-0000-0000-0000-000000000003', 'db', 'k3', '2025-01-03'),"
       "('00000000-0000-0000-0000-000000000004', 'db', 'k4', '2025-01-02'),"
       "('00000000-0000-0000-0000-000000000005', 'solo', 'k5', '2025-01-02')");
  up(kDefaultClient);

  // The older of two orphans sharing a name keeps it; a name the client holds already is never taken.
  EXPECT_EQ(rows("SELECT id::text, hostname FROM servers ORDER BY id"),
            (std::vector<Row>{{"00000000-0000-0000-0000-000000000001", "web"},
                              {"00000000-0000-0000-0000-000000000002", "web (00000000-0000-0000-0000-000000000002)"},
                              {"00000000-0000-0000-0000-000000000003", "db (00000000-0000-0000-0000-000000000003)"},
                              {"00000000-0000-0000-0000-000000000004", "db"},
                              {"00000000-0000-0000-0000-000000000005", "solo"}}));
  // All five servers now share one client, which is what made the renaming necessary. The client
  // count below shows that the existing client was used.
  EXPECT_EQ(one("SELECT count(DISTINCT client_id) FROM servers"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM clients"), "1");
}

// ---------------------------------------------------------------------------------------------
// Clients to organisations: groups and tags join the organisation of their servers.

class OrganizationsData : public MigrationData {
 protected:
  static constexpr const char* A = "00000000-0000-0000-0000-0000000000a0";  // the older organisation
  static constexpr const char* B = "00000000-0000-0000-0000-0000000000b0";

  // Leaves the database just before the rename, so the seed still uses the clients table and
  // client_id. A holds server s1 with group g1 and tag "only-a"; B holds s2 with group g2. Group
  // g3 and the tag "unused" have no server, which leaves their organisation to the fallback rule.
  // Tests add rows of their own before calling up().
  void seed() {
    up_to_before(kOrganizations);
    // Removes the base schema's client, so that A is the oldest one and the fallback result is
    // known.
    exec("DELETE FROM clients");
    exec(std::string("INSERT INTO clients (id, name, created_at) VALUES ('") + A +
         "', 'A', '2025-01-01T00:00:00Z'), ('" + B + "', 'B', '2025-06-01T00:00:00Z')");
    exec("INSERT INTO server_groups (id, name) VALUES "
         "('00000000-0000-0000-0000-000000000901', 'g1'),"
         "('00000000-0000-0000-0000-000000000902', 'g2'),"
         "('00000000-0000-0000-0000-000000000903', 'g3')");
    exec("INSERT INTO tags (id, name) VALUES "
         "('00000000-0000-0000-0000-000000000801', 'only-a'),"
         "('00000000-0000-0000-0000-000000000802', 'unused')");
    exec(std::string("INSERT INTO servers (id, hostname, api_key, client_id, group_id) VALUES "
                     "('00000000-0000-0000-0000-000000000001', 's1', 'k1', '") + A +
         "', '00000000-0000-0000-0000-000000000901'),"
         "('00000000-0000-0000-0000-000000000002', 's2', 'k2', '" + B +
         "', '00000000-0000-0000-0000-000000000902')");
    exec("INSERT INTO server_tags (server_id, tag_id) VALUES "
         "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-000000000801')");
  }
  std::string group_org(const std::string& name) {
    // Joins the organisations of all groups with this name, so comparing the result with a single
    // id also proves that the group was not duplicated. With a copy in both, the result would be
    // the two ids with a comma between them.
    return one("SELECT string_agg(organization_id::text, ',' ORDER BY organization_id) FROM server_groups "
               "WHERE name = '" + name + "'");
  }
};

TEST_F(OrganizationsData, GroupsAndTagsTakeTheirServersOrganisationAndNamesBecomePerOrganisation) {
  seed();
  up(kOrganizations);

  EXPECT_EQ(group_org("g1"), A);
  EXPECT_EQ(group_org("g2"), B);
  EXPECT_EQ(group_org("g3"), A);  // no server: the oldest organisation
  EXPECT_EQ(one("SELECT organization_id FROM tags WHERE name = 'only-a'"), A);
  EXPECT_EQ(one("SELECT organization_id FROM tags WHERE name = 'unused'"), A);

  // The same name may live once per organisation.
  exec(std::string("INSERT INTO server_groups (id, name, organization_id) VALUES (gen_random_uuid(), 'g1', '") + B + "')");
  // A already owns g1, so this fails where the insert for B just passed. The index name is then
  // looked for in the message, so that a refusal for some other reason does not count.
  auto dup = try_exec(std::string("INSERT INTO server_groups (id, name, organization_id) VALUES (gen_random_uuid(), 'g1', '") + A + "')");
  ASSERT_TRUE(dup);
  EXPECT_NE(dup->find("idx_server_groups_org_name"), std::string::npos) << *dup;
  exec(std::string("INSERT INTO tags (id, name, organization_id) VALUES (gen_random_uuid(), 'unused', '") + B + "')");
  dup = try_exec(std::string("INSERT INTO tags (id, name, organization_id) VALUES (gen_random_uuid(), 'unused', '") + A + "')");
  ASSERT_TRUE(dup);
  EXPECT_NE(dup->find("idx_tags_org_name"), std::string::npos) << *dup;

  // Renamed tables, columns and names; deleting an organisation takes its groups and tags along.
  EXPECT_TRUE(exists("user_organization_memberships"));
  // Counts by name because renaming a table or column in PostgreSQL leaves the names of its
  // constraints unchanged; the migration has to rename those itself. The down's test makes the
  // same check for the former names.
  EXPECT_EQ(one("SELECT count(*) FROM pg_constraint WHERE conname IN ('servers_organization_id_fkey', "
                "'user_organization_memberships_role_check', 'fk_uom_organization', 'fk_urs_membership_org')"),
            "4");
  EXPECT_TRUE(exists("idx_servers_organization_hostname"));
  // By now B owns g2, the second g1 and the second "unused", so the zero counts below come from
  // the delete and not from B having had nothing.
  exec(std::string("DELETE FROM organizations WHERE id = '") + B + "'");
  EXPECT_EQ(one(std::string("SELECT count(*) FROM server_groups WHERE organization_id = '") + B + "'"), "0");
  EXPECT_EQ(one(std::string("SELECT count(*) FROM tags WHERE organization_id = '") + B + "'"), "0");
}

TEST_F(OrganizationsData, GroupOrTagSpanningOrganisationsIsSplitSoNoServerCrossesOrganisations) {
  seed();
  // "mixed" holds two servers of A and one of B; "shared" tags s1 (A) and s2 (B).
  exec(std::string("INSERT INTO server_groups (id, name, color, description) VALUES "
                   "('00000000-0000-0000-0000-000000000904', 'mixed', '#123456', 'both')"));
  exec(std::string("INSERT INTO servers (id, hostname, api_key, client_id) VALUES "
                   "('00000000-0000-0000-0000-000000000003', 's3', 'k3', '") + A + "')");
  // Moves all three servers into "mixed", taking s1 and s2 out of g1 and g2. That gives A two
  // servers in the group and B one.
  exec("UPDATE servers SET group_id = '00000000-0000-0000-0000-000000000904'");
  exec("INSERT INTO tags (id, name, color) VALUES ('00000000-0000-0000-0000-000000000803', 'shared', '#abcdef')");
  exec("INSERT INTO server_tags (server_id, tag_id) VALUES "
       "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-000000000803'),"
       "('00000000-0000-0000-0000-000000000002', '00000000-0000-0000-0000-000000000803')");
  // Members of A and B, each restricted to the mixed group.
  exec("INSERT INTO users (id, username, password_hash) VALUES "
       "('00000000-0000-0000-0000-00000000a001', 'ua', 'x'), ('00000000-0000-0000-0000-00000000b001', 'ub', 'x')");
  exec(std::string("INSERT INTO user_client_memberships (id, user_id, client_id, role) VALUES "
                   "('00000000-0000-0000-0000-00000000a002', '00000000-0000-0000-0000-00000000a001', '") + A +
       "', 'viewer'), ('00000000-0000-0000-0000-00000000b002', '00000000-0000-0000-0000-00000000b001', '" + B +
       "', 'viewer')");
  // Both memberships name the same group id. Once the group is split, B's entry would point at a
  // group of A unless the migration redirects it.
  exec("INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) VALUES "
       "(gen_random_uuid(), '00000000-0000-0000-0000-00000000a002', 'server_group', '00000000-0000-0000-0000-000000000904'),"
       "(gen_random_uuid(), '00000000-0000-0000-0000-00000000b002', 'server_group', '00000000-0000-0000-0000-000000000904')");
  up(kOrganizations);

  // No server sits in a group or carries a tag of another organisation.
  EXPECT_EQ(one("SELECT count(*) FROM servers s JOIN server_groups g ON g.id = s.group_id "
                "WHERE g.organization_id <> s.organization_id"),
            "0");
  EXPECT_EQ(one("SELECT count(*) FROM server_tags st JOIN servers s ON s.id = st.server_id "
                "JOIN tags t ON t.id = st.tag_id WHERE t.organization_id <> s.organization_id"),
            "0");
  // The original stays with the organisation holding most of its servers; B gets a copy.
  EXPECT_EQ(one("SELECT organization_id FROM server_groups WHERE id = '00000000-0000-0000-0000-000000000904'"), A);
  auto copy = rows(std::string("SELECT id, color, description FROM server_groups WHERE name = 'mixed' AND organization_id = '") + B + "'");
  // Exactly one copy is expected, and the checks below read its id. Colour and description must
  // have been carried over with the name.
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0][1], "#123456");
  EXPECT_EQ(copy[0][2], "both");
  EXPECT_EQ(one("SELECT group_id FROM servers WHERE hostname = 's2'"), *copy[0][0]);
  // The two are s1 and s3. s2 has moved to the copy, so the split neither lost a server nor left
  // one behind.
  EXPECT_EQ(one("SELECT count(*) FROM servers WHERE group_id = '00000000-0000-0000-0000-000000000904'"), "2");
  // The B member's scope follows B's copy; the A member's stays on the original.
  EXPECT_EQ(one("SELECT resource_id FROM user_resource_scopes WHERE membership_id = '00000000-0000-0000-0000-00000000b002'"),
            *copy[0][0]);
  EXPECT_EQ(one("SELECT resource_id FROM user_resource_scopes WHERE membership_id = '00000000-0000-0000-0000-00000000a002'"),
            "00000000-0000-0000-0000-000000000904");

  // A tie between the organisations goes to the older one.
  EXPECT_EQ(one("SELECT organization_id FROM tags WHERE id = '00000000-0000-0000-0000-000000000803'"), A);
  auto tag_copy = rows(std::string("SELECT id, color FROM tags WHERE name = 'shared' AND organization_id = '") + B + "'");
  ASSERT_EQ(tag_copy.size(), 1u);
  EXPECT_EQ(tag_copy[0][1], "#abcdef");
  // s2 carried no other tag, so one() would throw if the migration had added the copy and left the
  // old link beside it.
  EXPECT_EQ(one("SELECT tag_id FROM server_tags WHERE server_id = '00000000-0000-0000-0000-000000000002'"), *tag_copy[0][0]);
  // s1 also has "only-a" from the seed, hence the filter by name. Two tags are called "shared"
  // now, and the id shows that s1 kept the original.
  EXPECT_EQ(one("SELECT tag_id FROM server_tags WHERE server_id = '00000000-0000-0000-0000-000000000001' "
                "AND tag_id IN (SELECT id FROM tags WHERE name = 'shared')"),
            "00000000-0000-0000-0000-000000000803");
}

TEST_F(OrganizationsData, DownRestoresTheClientNamesAndRefusesNamesSharedAcrossOrganisations) {
  seed();
  up(kOrganizations);
  // The seeded names are all different across A and B, so this first down has no conflict to
  // settle.
  ASSERT_FALSE(try_down(kOrganizations));
  EXPECT_TRUE(exists("clients"));
  EXPECT_TRUE(exists("user_client_memberships"));
  EXPECT_TRUE(exists("idx_ucm_user_client"));
  EXPECT_TRUE(has_column("servers", "client_id"));
  EXPECT_FALSE(has_column("server_groups", "organization_id"));
  EXPECT_EQ(one("SELECT count(*) FROM pg_constraint WHERE conname IN ('servers_client_id_fkey', "
                "'user_client_memberships_role_check', 'fk_ucm_client', 'fk_urs_membership')"),
            "4");
  // Global name uniqueness is back, as a unique index.
  EXPECT_TRUE(exists("tags_name_key"));
  // "unused" is still there from the seed, so a second one is refused whatever organisation its
  // owner had belonged to.
  EXPECT_TRUE(try_exec("INSERT INTO tags (id, name) VALUES (gen_random_uuid(), 'unused')"));

  // Up again, then two tags of one name in two organisations: the down stops and changes nothing.
  up(kOrganizations);
  // This index covers the name alone, so while it exists "unused" could not be stored a second
  // time even for B. It has to go before the conflict below can be set up.
  exec("DROP INDEX tags_name_key");
  exec(std::string("INSERT INTO tags (id, name, organization_id) VALUES (gen_random_uuid(), 'unused', '") + B + "')");
  auto e = try_down(kOrganizations);
  ASSERT_TRUE(e);
  // The down runs as one implicit transaction, so its failure also undoes the renames it had
  // already made. Finding the table under its new name shows that.
  EXPECT_TRUE(exists("organizations"));
}

// ---------------------------------------------------------------------------------------------
// SSH keys move from servers into the users' key store.

class SshKeysData : public MigrationData {
 protected:
  static constexpr const char* A = "00000000-0000-0000-0000-0000000000a0";
  static constexpr const char* B = "00000000-0000-0000-0000-0000000000b0";
  static constexpr const char* C = "00000000-0000-0000-0000-0000000000c0";  // has no member

  // Runs every step before the key move, the rename among them, so this fixture uses the
  // organisation names. The three rows get rising dates, and the tests decide which organisations
  // have members.
  void organisations() {
    up_to_before(kUserSshKeys);
    exec("DELETE FROM organizations");
    exec(std::string("INSERT INTO organizations (id, name, created_at) VALUES ('") + A + "', 'A', '2025-01-01T00:00:00Z'), ('" +
         B + "', 'B', '2025-02-01T00:00:00Z'), ('" + C + "', 'C', '2025-03-01T00:00:00Z')");
  }
  // Host and organisation are quoted here, but key, fingerprint and added_at are pasted in as SQL
  // expressions. The caller writes "'fp-one'" with its own quotes, or "NULL" for no value. The
  // api_key is built from the host name, so it differs from server to server.
  void server(const std::string& host, const char* org, const std::string& key, const std::string& fingerprint,
              const std::string& added_at = "NULL") {
    exec("INSERT INTO servers (id, hostname, api_key, organization_id, ssh_username, ssh_private_key, "
         "ssh_key_fingerprint, ssh_key_added_at) VALUES (gen_random_uuid(), '" + host + "', 'key-" + host + "', '" +
         org + "', 'root', " + key + ", " + fingerprint + ", " + added_at + ")");
  }
  // Follows the link a server has after the move. The inner join yields no row for a server
  // without a key, and one() then throws, so tests for an absent key read ssh_key_id directly.
  std::string key_of(const std::string& host) {
    return one("SELECT k.ssh_private_key FROM servers s JOIN ssh_keys k ON k.id = s.ssh_key_id "
               "WHERE s.hostname = '" + host + "'");
  }
  std::string owner_of(const std::string& host) {
    return one("SELECT u.username FROM servers s JOIN ssh_keys k ON k.id = s.ssh_key_id "
               "JOIN users u ON u.id = k.user_id WHERE s.hostname = '" + host + "'");
  }
};

TEST_F(SshKeysData, KeysMoveToTheFirstAdminOrMemberAndSharedFingerprintsShareARow) {
  organisations();
  exec("INSERT INTO users (id, username, password_hash, created_at) VALUES "
       "('00000000-0000-0000-0000-00000000e001', 'editor-a', 'x', '2025-01-01T00:00:00Z'),"
       "('00000000-0000-0000-0000-00000000e002', 'admin-a', 'x', '2025-01-02T00:00:00Z'),"
       "('00000000-0000-0000-0000-00000000e003', 'viewer-b1', 'x', '2025-01-03T00:00:00Z'),"
       "('00000000-0000-0000-0000-00000000e004', 'viewer-b2', 'x', '2025-01-04T00:00:00Z')");
  // In A the editor's membership is four days older than the admin's, so age alone would pick the
  // wrong user. In B both are viewers, and the later membership is inserted first, so insertion
  // order would pick viewer-b2.
  exec(std::string("INSERT INTO user_organization_memberships (id, user_id, organization_id, role, created_at) VALUES "
                   "(gen_random_uuid(), '00000000-0000-0000-0000-00000000e001', '") + A + "', 'editor', '2025-01-01T00:00:00Z'),"
       "(gen_random_uuid(), '00000000-0000-0000-0000-00000000e002', '" + A + "', 'admin', '2025-01-05T00:00:00Z'),"
       "(gen_random_uuid(), '00000000-0000-0000-0000-00000000e004', '" + B + "', 'viewer', '2025-01-06T00:00:00Z'),"
       "(gen_random_uuid(), '00000000-0000-0000-0000-00000000e003', '" + B + "', 'viewer', '2025-01-02T00:00:00Z')");
  // a1 and a2 repeat one key within one organisation. b1 has the same fingerprint but another key
  // text and, being in B, another owner. If rows were shared by fingerprint alone, b1 would end up
  // with A's key.
  server("a1", A, "'key-one'", "'fp-one'", "'2025-03-03T10:00:00Z'");
  server("a2", A, "'key-one'", "'fp-one'");
  server("b1", B, "'key-two'", "'fp-one'");
  server("nokey", A, "NULL", "NULL");
  up(kUserSshKeys);

  EXPECT_EQ(owner_of("a1"), "admin-a");  // an admin before an earlier editor
  EXPECT_EQ(owner_of("b1"), "viewer-b1");  // only viewers: the earliest membership
  EXPECT_EQ(one("SELECT ssh_key_id FROM servers WHERE hostname = 'a1'"),
            one("SELECT ssh_key_id FROM servers WHERE hostname = 'a2'"));
  EXPECT_EQ(one("SELECT count(*) FROM ssh_keys"), "2");  // one per owner for fp-one
  // The date is compared inside SQL, so the result is a plain "t" and does not depend on how the
  // session's time zone prints it.
  auto a = rows("SELECT k.name, k.ssh_key_format, k.created_at = '2025-03-03T10:00:00Z', k.ssh_key_fingerprint "
                "FROM ssh_keys k JOIN servers s ON s.ssh_key_id = k.id WHERE s.hostname = 'a1'");
  ASSERT_EQ(a.size(), 1u);
  // The key takes its name from a server's host name and its date from ssh_key_added_at. Both come
  // from a1 here, though a2 shares the row and has no date.
  EXPECT_EQ(a[0], (Row{"a1", "unknown", "t", "fp-one"}));
  // A key added at an unknown time is dated at the copy.
  EXPECT_EQ(one("SELECT k.created_at > now() - interval '1 minute' FROM ssh_keys k JOIN servers s "
                "ON s.ssh_key_id = k.id WHERE s.hostname = 'b1'"),
            "t");
  EXPECT_EQ(one("SELECT ssh_key_id FROM servers WHERE hostname = 'nokey'"), "NULL");
  EXPECT_FALSE(has_column("servers", "ssh_private_key"));
  EXPECT_FALSE(has_column("servers", "ssh_key_fingerprint"));
  EXPECT_FALSE(has_column("servers", "ssh_key_added_at"));
  // Of the four SSH columns on servers, the user name is the one that stays, and it does so for
  // the server without a key too.
  EXPECT_EQ(one("SELECT count(*) FROM servers WHERE ssh_username = 'root'"), "4");
  EXPECT_FALSE(exists("ssh_keys_unowned"));

  // Deleting the owner removes the key and unlinks its servers.
  exec("DELETE FROM users WHERE username = 'admin-a'");
  // a1 and a2 lose their link along with admin-a's key, and "nokey" never had one. The one left is
  // b1, whose key belongs to viewer-b1.
  EXPECT_EQ(one("SELECT count(*) FROM servers WHERE ssh_key_id IS NOT NULL"), "1");
}

TEST_F(SshKeysData, KeysWithoutFingerprintStayApart) {
  organisations();
  exec("INSERT INTO users (id, username, password_hash) VALUES ('00000000-0000-0000-0000-00000000e001', 'owner', 'x')");
  exec(std::string("INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES "
                   "(gen_random_uuid(), '00000000-0000-0000-0000-00000000e001', '") + A + "', 'admin')");
  server("three", A, "'key-three'", "NULL");
  server("four", A, "'key-four'", "''");
  server("three-again", A, "'key-three'", "NULL");
  // A fingerprint is worked out from the key text where there is no stored one. "three" and
  // "three-again" hold the same text, get the same digest and share a row; "four" has other text
  // and gets its own. That makes two rows for three servers.
  up(kUserSshKeys);

  // Each server reaches its own key text; only the identical text is shared.
  EXPECT_EQ(key_of("three"), "key-three");
  EXPECT_EQ(key_of("four"), "key-four");
  EXPECT_EQ(key_of("three-again"), "key-three");
  EXPECT_EQ(one("SELECT count(*) FROM ssh_keys"), "2");
  // The stand-in fingerprint is the key store's: SHA-256 of the key text in hex.
  EXPECT_EQ(one("SELECT k.ssh_key_fingerprint FROM ssh_keys k JOIN servers s ON s.ssh_key_id = k.id "
                "WHERE s.hostname = 'four'"),
            "01dc1c0039e7e15dd898177d9bcc9d162dccdc9050d9fea7ace4ab5e5db583bc");
  EXPECT_EQ(one("SELECT k.ssh_key_fingerprint FROM ssh_keys k JOIN servers s ON s.ssh_key_id = k.id "
                "WHERE s.hostname = 'three'"),
            "2f06bcf4e8d96d66f0b8d972e1d9351a255f82ff4cf1a12b63c8d3642206547e");
}

TEST_F(SshKeysData, KeysOfOrganisationsWithoutMembersAreKept) {
  organisations();
  // A global administrator, with no membership anywhere, takes the key over.
  exec("INSERT INTO users (id, username, password_hash, is_global_admin) VALUES "
       "('00000000-0000-0000-0000-00000000e001', 'root-admin', 'x', TRUE),"
       "('00000000-0000-0000-0000-00000000e002', 'plain', 'x', FALSE)");
  // No organisation has a member in this test, so the search for a member finds nobody. "plain" is
  // there to show that an ordinary user is not picked in place of the global administrator.
  server("c1", C, "'key-c'", "'fp-c'");
  up(kUserSshKeys);
  EXPECT_EQ(owner_of("c1"), "root-admin");
  EXPECT_EQ(key_of("c1"), "key-c");
}

TEST_F(SshKeysData, KeysNoUserCanOwnAreHeldAndTheDownPutsThemBack) {
  organisations();
  server("c1", C, "'key-c'", "'fp-c'", "'2025-04-04T00:00:00Z'");
  // There is no user at all here, and the up removes the key column from servers. Without a
  // holding table the only copy of the key would be lost.
  up(kUserSshKeys);

  EXPECT_EQ(one("SELECT ssh_key_id FROM servers WHERE hostname = 'c1'"), "NULL");
  EXPECT_EQ(one("SELECT count(*) FROM ssh_keys"), "0");
  auto held = rows("SELECT k.hostname, k.ssh_private_key, k.ssh_key_fingerprint FROM ssh_keys_unowned k "
                   "JOIN servers s ON s.id = k.server_id");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], (Row{"c1", "key-c", "fp-c"}));

  // The down writes held keys back into the restored columns, the time of adding included. Keys
  // that reached an owner are treated differently, as DownOfTheKeyStoreLeavesTheOldColumnsEmpty
  // shows.
  ASSERT_FALSE(try_down(kUserSshKeys));
  EXPECT_FALSE(exists("ssh_keys_unowned"));
  EXPECT_FALSE(exists("ssh_keys"));
  EXPECT_EQ(rows("SELECT ssh_private_key, ssh_key_fingerprint, ssh_key_added_at = '2025-04-04T00:00:00Z' "
                 "FROM servers WHERE hostname = 'c1'")[0],
            (Row{"key-c", "fp-c", "t"}));

  // With an owner now, the next up places the key.
  exec("INSERT INTO users (id, username, password_hash, is_global_admin) VALUES (gen_random_uuid(), 'late', 'x', TRUE)");
  up(kUserSshKeys);
  EXPECT_EQ(owner_of("c1"), "late");
  // The holding table is there only while some key has no owner, so a run that places them all
  // leaves none behind.
  EXPECT_FALSE(exists("ssh_keys_unowned"));
}

TEST_F(SshKeysData, DownOfTheKeyStoreLeavesTheOldColumnsEmpty) {
  organisations();
  exec("INSERT INTO users (id, username, password_hash) VALUES ('00000000-0000-0000-0000-00000000e001', 'owner', 'x')");
  exec(std::string("INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES "
                   "(gen_random_uuid(), '00000000-0000-0000-0000-00000000e001', '") + A + "', 'admin')");
  server("a1", A, "'key-one'", "'fp-one'");
  up(kUserSshKeys);
  // The key has an owner here, and the down drops it with the key store instead of copying it back
  // to the server. Running this down on real data therefore loses the stored keys.
  ASSERT_FALSE(try_down(kUserSshKeys));
  EXPECT_FALSE(exists("ssh_keys"));
  EXPECT_FALSE(has_column("servers", "ssh_key_id"));
  EXPECT_EQ(one("SELECT count(*) FROM servers WHERE ssh_private_key IS NULL AND ssh_key_fingerprint IS NULL"), "1");
  up(kUserSshKeys);
  // The second up finds empty columns and has nothing to move. The count also shows that the key
  // did not survive the down in some other place.
  EXPECT_EQ(one("SELECT count(*) FROM ssh_keys"), "0");

  // The down of the per-server key columns removes all four.
  ASSERT_FALSE(try_down(kUserSshKeys));
  // Downs have to run newest first: the key store's down brings back the columns that this older
  // step then removes.
  ASSERT_FALSE(try_down("m20260614_000045_server_ssh_keys"));
  EXPECT_FALSE(has_column("servers", "ssh_username"));
  EXPECT_EQ(one("SELECT count(*) FROM servers"), "1");
}

// ---------------------------------------------------------------------------------------------
// Bouncers keyed by name per CrowdSec server.

TEST_F(MigrationData, BouncerNameKeyResolvesDuplicatesKeepingTheNewestRow) {
  up_to_before(kBouncerNameKey);
  exec("INSERT INTO crowdsec_servers (id, name, lapi_url, machine_id, machine_password) VALUES "
       "('00000000-0000-0000-0000-0000000000c1', 'one', 'http://a', 'm', 'p'),"
       "('00000000-0000-0000-0000-0000000000c2', 'two', 'http://b', 'm', 'p')");
  // Server c1 has "fw" twice and two rows without a name; c2 has an "fw" of its own. Names must be
  // unique per server, so 102 wins over 101 by its later fetched_at, 103 wins over 104, and both
  // rows of c2 stay. Row 103 has the lower id of its pair, so keeping the highest id would fail.
  exec("INSERT INTO crowdsec_bouncers (id, server_id, lapi_id, name, fetched_at) VALUES "
       "('00000000-0000-0000-0000-000000000101', '00000000-0000-0000-0000-0000000000c1', 1, 'fw', '2026-01-01T00:00:00Z'),"
       "('00000000-0000-0000-0000-000000000102', '00000000-0000-0000-0000-0000000000c1', 2, 'fw', '2026-02-01T00:00:00Z'),"
       "('00000000-0000-0000-0000-000000000103', '00000000-0000-0000-0000-0000000000c1', 3, NULL, '2026-03-01T00:00:00Z'),"
       "('00000000-0000-0000-0000-000000000104', '00000000-0000-0000-0000-0000000000c1', 4, NULL, '2026-01-01T00:00:00Z'),"
       "('00000000-0000-0000-0000-000000000105', '00000000-0000-0000-0000-0000000000c2', 1, 'fw', '2026-01-01T00:00:00Z'),"
       "('00000000-0000-0000-0000-000000000106', '00000000-0000-0000-0000-0000000000c2', 2, 'web', '2026-01-01T00:00:00Z')");
  up(kBouncerNameKey);

  auto kept = rows("SELECT id::text, name FROM crowdsec_bouncers ORDER BY id");
  // Two rows without a name count as duplicates of each other. The survivor's name is no longer
  // NULL, which a unique index would not treat as equal to another NULL.
  EXPECT_EQ(kept, (std::vector<Row>{{"00000000-0000-0000-0000-000000000102", "fw"},
                                     {"00000000-0000-0000-0000-000000000103", ""},
                                     {"00000000-0000-0000-0000-000000000105", "fw"},
                                     {"00000000-0000-0000-0000-000000000106", "web"}}));

  const std::string c1 = "'00000000-0000-0000-0000-0000000000c1'";
  // These two inserts show what the old key forbade or the column did not allow: a bouncer without
  // a Local API id, and a second one on c1 with id 2, which row 102 already has.
  exec("INSERT INTO crowdsec_bouncers (id, server_id, lapi_id, name) VALUES (gen_random_uuid(), " + c1 + ", NULL, 'x')");
  exec("INSERT INTO crowdsec_bouncers (id, server_id, lapi_id, name) VALUES (gen_random_uuid(), " + c1 + ", 2, 'y')");
  // A missing name is now refused, and so, on the next line, is a second "fw" on c1. Id 9 is
  // unused, so the id cannot be the cause.
  EXPECT_TRUE(try_exec("INSERT INTO crowdsec_bouncers (id, server_id, lapi_id, name) VALUES (gen_random_uuid(), " + c1 + ", 9, NULL)"));
  EXPECT_TRUE(try_exec("INSERT INTO crowdsec_bouncers (id, server_id, lapi_id, name) VALUES (gen_random_uuid(), " + c1 + ", 9, 'fw')"));

  // Applying it again changes nothing.
  up(kBouncerNameKey);
  // Four rows survived the first run and "x" and "y" were added. A second run must not take any of
  // them for duplicates.
  EXPECT_EQ(one("SELECT count(*) FROM crowdsec_bouncers"), "6");

  // The down drops the bouncers without a Local API id; the two sharing id 2 on c1 make its unique
  // index fail, as the down gives no way to choose between them.
  ASSERT_TRUE(try_down(kBouncerNameKey));
  exec("DELETE FROM crowdsec_bouncers WHERE name = 'y'");
  ASSERT_FALSE(try_down(kBouncerNameKey));
  // Six rows less "y", deleted by hand, and less "x", which the down removes because it has no
  // Local API id.
  EXPECT_EQ(one("SELECT count(*) FROM crowdsec_bouncers"), "4");
  // The down brings uniqueness back as a plain index and not as a table constraint, so the next up
  // has to remove an index of that name. The last two lines check that it does.
  EXPECT_EQ(one("SELECT count(*) FROM pg_constraint WHERE conname = 'uq_crowdsec_bouncers_server_lapi'"), "0");
  EXPECT_TRUE(exists("uq_crowdsec_bouncers_server_lapi"));
  up(kBouncerNameKey);
  EXPECT_FALSE(exists("uq_crowdsec_bouncers_server_lapi"));
}

// ---------------------------------------------------------------------------------------------
// Cloudflare zone links move into their own table.

TEST_F(MigrationData, ZoneLinksMoveIntoTheLinkTableAndTheDownKeepsOneServerPerZone) {
  up_to_before(kZoneServers);
  // Joins the two literal servers with organizations and so relies on the migrated database
  // holding exactly one organisation. A second one would produce each id twice and break the
  // insert. The ids are cast because VALUES gives them as text.
  exec("INSERT INTO servers (id, hostname, api_key, organization_id) SELECT v.id::uuid, v.host, v.key, o.id "
       "FROM (VALUES ('00000000-0000-0000-0000-000000000001', 's1', 'k1'), "
       "('00000000-0000-0000-0000-000000000002', 's2', 'k2')) v(id, host, key), organizations o");
  // z1 and z2 have one server each and z3 has none. z3 must gain no row in the link table and must
  // still be there after the down.
  exec("INSERT INTO cloudflare_zones (id, zone_id, name, status, plan, server_id, created_at, updated_at) VALUES "
       "(gen_random_uuid(), 'z1', 'one.example', 'active', 'free', '00000000-0000-0000-0000-000000000001', now(), now()),"
       "(gen_random_uuid(), 'z2', 'two.example', 'active', 'free', '00000000-0000-0000-0000-000000000002', now(), now()),"
       "(gen_random_uuid(), 'z3', 'three.example', 'active', 'free', NULL, now(), now())");
  up(kZoneServers);

  EXPECT_EQ(rows("SELECT zone_id, server_id::text FROM cloudflare_zone_servers ORDER BY zone_id"),
            (std::vector<Row>{{"z1", "00000000-0000-0000-0000-000000000001"},
                              {"z2", "00000000-0000-0000-0000-000000000002"}}));
  EXPECT_FALSE(has_column("cloudflare_zones", "server_id"));
  // The pair of z1 and server 1 was already moved over, so it is refused as a duplicate. There is
  // no column list, so the values depend on the table's column order.
  EXPECT_TRUE(try_exec("INSERT INTO cloudflare_zone_servers VALUES (gen_random_uuid(), 'z1', "
                       "'00000000-0000-0000-0000-000000000001', now())"));
  // One zone may now have several servers, which the old single column could not express. This is
  // the case that the down has to reduce.
  exec("INSERT INTO cloudflare_zone_servers VALUES (gen_random_uuid(), 'z1', '00000000-0000-0000-0000-000000000002', now())");
  // "nozone" is in no row of cloudflare_zones, so the link table accepts zone ids it cannot match.
  // The down has no zone to write this link to and must get past it.
  exec("INSERT INTO cloudflare_zone_servers VALUES (gen_random_uuid(), 'nozone', '00000000-0000-0000-0000-000000000002', now())");

  ASSERT_FALSE(try_down(kZoneServers));
  EXPECT_FALSE(exists("cloudflare_zone_servers"));
  auto back = rows("SELECT zone_id, server_id::text FROM cloudflare_zones ORDER BY zone_id");
  ASSERT_EQ(back.size(), 3u);
  // z1 had two links and the column holds one. Either server is accepted, so the test does not fix
  // which link survives.
  EXPECT_TRUE(back[0][1] == "00000000-0000-0000-0000-000000000001" || back[0][1] == "00000000-0000-0000-0000-000000000002");
  EXPECT_EQ(back[1][1], "00000000-0000-0000-0000-000000000002");
  EXPECT_FALSE(back[2][1].has_value());
  // The down restores the column's foreign key and index: a zone cannot name a missing server, and
  // the up, which drops both by name, runs again.
  EXPECT_TRUE(exists("idx_cloudflare_zones_server_id"));
  // A random id matches no server, so the restored foreign key refuses the update.
  EXPECT_TRUE(try_exec("UPDATE cloudflare_zones SET server_id = gen_random_uuid() WHERE zone_id = 'z3'"));
  up(kZoneServers);
  // One link each for z1 and z2. The second link of z1 and the one for "nozone" were lost in the
  // down and do not come back.
  EXPECT_EQ(one("SELECT count(*) FROM cloudflare_zone_servers"), "2");
  EXPECT_FALSE(has_column("cloudflare_zones", "server_id"));
}

TEST_F(MigrationData, ZoneLinksGoWithTheirServer) {
  up_to_before(kZoneServers);
  exec("INSERT INTO servers (id, hostname, api_key, organization_id) "
       "SELECT '00000000-0000-0000-0000-000000000001', 's1', 'k1', id FROM organizations");
  exec("INSERT INTO cloudflare_zones (id, zone_id, name, status, plan, server_id, created_at, updated_at) VALUES "
       "(gen_random_uuid(), 'z1', 'one.example', 'active', 'free', '00000000-0000-0000-0000-000000000001', now(), now())");
  up(kZoneServers);
  exec("DELETE FROM servers");
  // The link goes with its server, while the zone itself stays. Zones are not owned by servers.
  EXPECT_EQ(one("SELECT count(*) FROM cloudflare_zone_servers"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM cloudflare_zones"), "1");
}

}  // namespace

}  // namespace migration_data_test
