#pragma once
// Failures are values: every operation that can fail returns Result<T>.
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quorindale {

// What went wrong, as one text. `kind` lets callers tell failures apart where the answer differs
// (a unique violation from other database errors, say) without parsing the text.
struct Error {
  enum class Kind { Other, Database, NotFound, UniqueViolation, Config, Io, Timeout, Parse };
  // A store refused the values it was given, not failed: a text too long or a number too large for
  // its column, a key already taken, a reference to a row that does not exist. `refusal_text` is
  // what the caller may be told ("Email already in use"); `message` stays the text for the log.
  enum class Refusal { None, Invalid, Missing, Conflict };
  Kind kind = Kind::Other;
  std::string message;
  Refusal refusal = Refusal::None;
  std::string refusal_text;
  std::string sqlstate;  // the database's SQLSTATE, when the database answered with one

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(Kind k, std::string msg) : kind(k), message(std::move(msg)) {}
  const std::string& what() const { return message; }
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error::Kind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace quorindale
