// The caller's texts for the database's refusals, from the forms of primary and detail lines that
// PostgreSQL writes; the same refusals from a real server are in the integration tests.
#include <gtest/gtest.h>

#include <string>

#include "db/error.hpp"

namespace {

using quorindale::Error;
namespace db = quorindale::db;

// Each row passes an SQLSTATE, a primary line and a detail line through `classify_refusal` and
// pins both the kind of refusal and the exact text. In these rows the 23xxx codes take their text
// from the detail line, the 22xxx codes from the primary line or from the code alone. A line that
// is empty or in an unknown form still gives a refusal, with a general text.
TEST(DbRefusal, TextsNameWhatIsTakenMissingOrTooLarge) {
  using R = Error::Refusal;
  struct Case {
    // The rows are filled by position and these three are all strings, so a swapped pair would
    // still compile.
    std::string sqlstate, message, detail;
    R refusal;
    std::string text;
  };
  // The key's columns end at the first `)=(`: the `api_key` row has another inside its value,
  // which must not reach the text. A key that is an expression, such as `lower(name::text)`, names
  // no column and becomes "Value". Code 23503 covers two cases that only the detail tells apart:
  // "is not present" is Missing, "is still referenced" is Conflict, and an empty detail counts as
  // Missing.
  const Case cases[] = {
      {"23505", "duplicate key value violates unique constraint \"users_email_key\"",
       "Key (email)=(a@example.org) already exists.", R::Conflict, "Email already in use"},
      {"23505", "", "Key (api_key)=(k, with )=( inside) already exists.", R::Conflict, "API key already in use"},
      {"23505", "", "Key (rule_id, channel_id)=(1, 2) already exists.", R::Conflict, "Rule ID and channel ID already in use"},
      {"23505", "", "Key (a, b, c)=(1, 2, 3) already exists.", R::Conflict, "A, b and c already in use"},
      {"23505", "", "Key (\"order\")=(1) already exists.", R::Conflict, "Order already in use"},
      {"23505", "", "Key (lower(name::text))=(x) already exists.", R::Conflict, "Value already in use"},
      {"23505", "", "", R::Conflict, "Value already in use"},
      {"23503", "", "Key (server_id)=(x) is not present in table \"servers\".", R::Missing, "Server not found"},
      {"23503", "", "Key (channel_id)=(x) is not present in table \"notification_channels\".", R::Missing,
       "Notification channel not found"},
      {"23503", "", "Key (x)=(1) is not present in table \"categories\".", R::Missing, "Category not found"},
      {"23503", "", "Key (x)=(1) is not present in table \"addresses\".", R::Missing, "Address not found"},
      {"23503", "", "Key (id)=(x) is still referenced from table \"alert_events\".", R::Conflict,
       "Still in use by alert events"},
      {"23503", "", "", R::Missing, "Referenced record not found"},
      {"22001", "value too long for type character varying(16)", "", R::Invalid, "Text too long: at most 16 characters"},
      {"22001", "value too long for type character(3)", "", R::Invalid, "Text too long: at most 3 characters"},
      {"22001", "something else", "", R::Invalid, "Text too long"},
      {"22003", "smallint out of range", "", R::Invalid, "Number out of range: -32768 to 32767"},
      {"22003", "integer out of range", "", R::Invalid, "Number out of range: -2147483648 to 2147483647"},
      {"22003", "value out of range: overflow", "", R::Invalid, "Number out of range"},
      {"22008", "timestamp out of range", "", R::Invalid, "Date out of range"},
      {"22021", "invalid byte sequence for encoding \"UTF8\": 0x00", "", R::Invalid,
       "Text holds a character that cannot be stored"},
      {"22P05", "unsupported Unicode escape sequence", "", R::Invalid, "Text holds a character that cannot be stored"},
      // Failures of the database itself are no refusal.
      {"42P01", "relation \"nowhere\" does not exist", "", R::None, ""},
      {"40001", "could not serialize access", "", R::None, ""},
      {"", "server closed the connection unexpectedly", "", R::None, ""},
  };
  for (const auto& c : cases) {
    auto got = db::classify_refusal(c.sqlstate, c.message, c.detail);
    EXPECT_EQ(got.refusal, c.refusal) << c.sqlstate << " " << c.detail;
    EXPECT_EQ(got.text, c.text) << c.sqlstate << " " << c.detail;
  }
}

TEST(DbRefusal, ErrorsCarryTheRefusalAndKeepTheirLogText) {
  // Here the message comes before the SQLSTATE, the reverse of `classify_refusal`.
  auto e = db::execution_error("duplicate key value violates unique constraint \"users_email_key\"", "23505",
                               "Key (email)=(secret@example.org) already exists.");
  EXPECT_EQ(e.kind, Error::Kind::UniqueViolation);
  EXPECT_EQ(e.sqlstate, "23505");
  EXPECT_EQ(e.refusal, Error::Refusal::Conflict);
  EXPECT_EQ(e.refusal_text, "Email already in use");
  EXPECT_EQ(e.message, "Execution Error: duplicate key value violates unique constraint \"users_email_key\"");
  // A value refused with a ready text carries it to the caller unchanged.
  auto checked = db::value_refused("`name` must be at most 4 characters");
  EXPECT_TRUE(db::is_database_error(checked));
  EXPECT_EQ(checked.refusal, Error::Refusal::Invalid);
  EXPECT_EQ(checked.refusal_text, "`name` must be at most 4 characters");
  // A timed-out wait for the pool is not the caller's mistake, so it carries no refusal.
  EXPECT_EQ(db::acquire_error(db::kPoolTimedOut).refusal, Error::Refusal::None);
}

// A write that found no row is no failure of the database: typed, and refused as the row missing.
TEST(DbRefusal, AWriteThatFoundNoRowIsTheRowMissing) {
  // The text comes from the table's name made singular: `firewall_rules` gives "Firewall rule",
  // `ssh_keys` gives "SSH key". Without a name it is "Record".
  const struct {
    Error e;
    const char* text;
  } cases[] = {
      {db::records_not_updated("firewall_rules"), "Firewall rule not found"},
      {db::records_not_updated("servers"), "Server not found"},
      {db::records_not_updated(), "Record not found"},
      {db::row_gone("ssh_keys", "gone"), "SSH key not found"},
  };
  for (const auto& c : cases) {
    // Both predicates hold for these errors, so a caller that treats the two differently must ask
    // `is_not_found` first.
    EXPECT_TRUE(db::is_not_found(c.e)) << c.text;
    EXPECT_TRUE(db::is_database_error(c.e)) << c.text;
    EXPECT_EQ(c.e.refusal, Error::Refusal::Missing) << c.text;
    EXPECT_EQ(c.e.refusal_text, c.text);
  }
  // The log message stays the same whichever table is named; only the refusal text varies.
  EXPECT_EQ(db::records_not_updated("tags").message, "None of the records are updated");
  // A missing table is a failed query, not a missing row, although its message says "does not
  // exist".
  EXPECT_FALSE(db::is_not_found(db::query_error("relation \"tags\" does not exist", "42P01")));
  // A read that returned no rows is kept apart from a write that found none: `is_not_found` is
  // false for it.
  EXPECT_FALSE(db::is_not_found(db::record_not_found("no rows returned")));
}

}  // namespace
