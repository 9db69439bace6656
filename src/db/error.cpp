#include "db/error.hpp"

#include <fmt/format.h>

namespace quorindale::db {
namespace {

Error make(std::string text, std::string_view sqlstate = {}) {
  auto kind = sqlstate == kUniqueViolation ? Error::Kind::UniqueViolation : Error::Kind::Database;
  return Error(kind, std::move(text));
}

}  // namespace

Error query_error(std::string_view message, std::string_view sqlstate) {
  return make(fmt::format("Query Error: {}", message), sqlstate);
}
Error execution_error(std::string_view message, std::string_view sqlstate) {
  return make(fmt::format("Execution Error: {}", message), sqlstate);
}
Error acquire_error(std::string_view message) {
  return make(fmt::format("Failed to acquire connection from pool: {}", message));
}
Error connection_error(std::string_view message) { return make(fmt::format("Connection Error: {}", message)); }
Error type_error(std::string_view message) { return make(fmt::format("Type Error: {}", message)); }
Error null_error(std::string_view column) {
  return make(fmt::format("A null value was encountered while decoding \"{}\"", column));
}
Error record_not_found(std::string_view message) { return make(fmt::format("RecordNotFound Error: {}", message)); }
Error records_not_inserted() { return make("None of the records are inserted"); }
Error records_not_updated() { return make("None of the records are updated"); }
Error json_error(std::string_view message) { return make(fmt::format("Json Error: {}", message)); }
Error custom_error(std::string_view message) { return make(fmt::format("Custom Error: {}", message)); }

bool is_database_error(const Error& e) {
  return e.kind == Error::Kind::Database || e.kind == Error::Kind::UniqueViolation;
}

}  // namespace quorindale::db
