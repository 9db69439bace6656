#pragma once
// Errors of the database layer. Each is a quorindale::Error whose text starts with the form of its
// kind; callers log or show the text as it stands. A unique violation carries Kind::UniqueViolation so
// that handlers can answer it differently without reading the text; a write whose row is not there
// (any more) carries Kind::NotFound; every other failure is Kind::Database.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorindale::db {

// A statement that returns rows failed (select, insert or update with RETURNING). `message` is the
// database's primary message; `detail` its detail line, read only for the names of a refusal (the
// key's columns, the referenced table), never kept: it quotes the row's values.
Error query_error(std::string_view message, std::string_view sqlstate = {}, std::string_view detail = {});
// A statement without returned rows failed.
Error execution_error(std::string_view message, std::string_view sqlstate = {}, std::string_view detail = {});
// A value refused before any statement was sent (longer than its column, outside its range); the
// text names the column and the limit.
Error value_refused(std::string text);
// No pooled connection could be had (time-out, or the connection attempt failed).
Error acquire_error(std::string_view message);
Error connection_error(std::string_view message);
// A row value that cannot be read into its field.
Error type_error(std::string_view message);
// A non-optional column that holds NULL; the text names the column in double quotes.
Error null_error(std::string_view column);
Error record_not_found(std::string_view message);
Error records_not_inserted();
// A write of one row by its key that found no row: the row was never there, or a delete won the
// race with this write. Not a failure of the database but the answer "no such row", typed as
// Kind::NotFound and refused as Refusal::Missing with "{Row} not found" ("Tag not found", from the
// table's name; "Record not found" without one), so that every handler answers it as the missing
// row it is, and a route with a text of its own for that row (is_not_found) answers with that.
// `message` stays "None of the records are updated" (or `message` as given, for the read-back of a
// write that changed no column).
Error records_not_updated(std::string_view table = {});
Error row_gone(std::string_view table, std::string_view message);
Error json_error(std::string_view message);
Error custom_error(std::string_view message);

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kUniqueViolation = "23505";

// Which refusals of the database are the caller's values rather than a fault, and the caller's text
// for them: 23505 "{Columns} already in use", 23503 "{Referenced row} not found" (or, on a delete,
// "Still in use by {table}"), 22001 "Text too long: at most {n} characters", 22003 a number out of
// range, 22008 a date out of range, 22021 and 22P05 text the database cannot hold. Anything else is
// Refusal::None: a failure of the database itself.
struct RefusalFacts {
  Error::Refusal refusal = Error::Refusal::None;
  std::string text;
};
RefusalFacts classify_refusal(std::string_view sqlstate, std::string_view message, std::string_view detail);

// True for every error this layer returns (so callers can tell database failures from their own).
bool is_database_error(const Error& e);
// True for the write that found no row (records_not_updated, row_gone).
bool is_not_found(const Error& e);

}  // namespace quorindale::db
