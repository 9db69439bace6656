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
  Kind kind = Kind::Other;
  std::string message;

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
