#include "core/password.hpp"

#include <argon2.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/crypto.hpp"
#include "core/principal.hpp"

#include <boost/asio/this_coro.hpp>

namespace quorindale::password {

Result<std::string> hash_password(std::string_view password) {
  auto salt = crypto::random_bytes(kSaltBytes);
  if (!salt) return fail(salt.error());
  std::size_t encoded_len =
      argon2_encodedlen(kIterations, kMemoryKiB, kParallelism, static_cast<std::uint32_t>(kSaltBytes),
                        static_cast<std::uint32_t>(kHashBytes), Argon2_id);
  std::string encoded(encoded_len, '\0');
  int rc = argon2id_hash_encoded(kIterations, kMemoryKiB, kParallelism, password.data(), password.size(),
                                 salt->data(), salt->size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail(fmt::format("password hashing failed: {}", argon2_error_message(rc)));
  encoded.resize(encoded.find('\0'));  // the length estimate includes the terminator
  return encoded;
}

Result<bool> verify_password(std::string_view password, std::string_view phc) {
  argon2_type type;
  if (phc.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (phc.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (phc.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return fail(Error::Kind::Parse, "password hash is not an Argon2 PHC string");
  }
  // libargon2 reads a C string: a NUL inside would silently cut the text.
  if (phc.find('\0') != std::string_view::npos) {
    return fail(Error::Kind::Parse, "password hash is not an Argon2 PHC string");
  }
  std::string encoded(phc);
  int rc = argon2_verify(encoded.c_str(), password.data(), password.size(), type);
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_DECODING_FAIL || rc == ARGON2_INCORRECT_TYPE) {
    return fail(Error::Kind::Parse, fmt::format("invalid password hash: {}", argon2_error_message(rc)));
  }
  return false;  // a mismatch, or parameters the verification cannot use
}

namespace {
FairLimits hashing_limits() {
  FairLimits l;
  l.capacity = std::max(1u, std::thread::hardware_concurrency());
  l.principal_cap = 2;
  l.engines_cap = l.capacity;
  const std::size_t kept = l.capacity >= 2 ? std::max<std::size_t>(1, l.capacity / 4) : 0;
  l.addresses_cap = l.capacity - kept;
  return l;
}

// The place of the calling task's principal, waited for until `deadline`.
boost::asio::awaitable<FairPlaces::Permit> hashing_place(FairPlaces::Clock::time_point deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto who = principal::key_of(ex);
  co_return co_await hashing_places().acquire(std::move(who), deadline);
}
}  // namespace

FairPlaces& hashing_places() {
  // Never destroyed: a request still waiting at exit must not find it gone.
  static auto* places = new FairPlaces(hashing_limits());
  return *places;
}

boost::asio::awaitable<Result<std::string>> hash_password_async(std::string password) {
  auto place = co_await hashing_place(FairQueue<int>::kNoDeadline);
  auto hash = [&] { return hash_password(password); };
  co_return co_await run_blocking(hash);
}

boost::asio::awaitable<Result<bool>> verify_password_async(std::string password, std::string phc) {
  auto place = co_await hashing_place(FairQueue<int>::kNoDeadline);
  auto verify = [&] { return verify_password(password, phc); };
  co_return co_await run_blocking(verify);
}

boost::asio::awaitable<std::optional<Result<bool>>> verify_password_if_wanted(std::string password, std::string phc,
                                                                              std::function<bool()> wanted) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto deadline = principal::deadline_of(ex).value_or(FairQueue<int>::kNoDeadline);
  auto place = co_await hashing_place(deadline);
  if (wanted && !wanted()) co_return std::nullopt;
  if (!place) co_return Result<bool>(fail(Error::Kind::Timeout, "no password check place by the request's deadline"));
  auto verify = [&] { return verify_password(password, phc); };
  Result<bool> verified = co_await run_blocking(verify);
  co_return verified;
}

}  // namespace quorindale::password
