#pragma once
// Password hashes are Argon2 PHC strings. New hashes: Argon2id, version 19, 19456 KiB, 2 passes,
// 1 lane, 16-byte random salt, 32-byte output. Both functions are CPU- and memory-heavy and block;
// handlers use the awaited forms below, which bound how many run at once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/fair_places.hpp"
#include "core/result.hpp"
#include "core/semaphore.hpp"

namespace quorindale::password {

inline constexpr unsigned kMemoryKiB = 19456;
inline constexpr unsigned kIterations = 2;
inline constexpr unsigned kParallelism = 1;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" for the UTF-8 bytes of `password` as given.
Result<std::string> hash_password(std::string_view password);

// Verifies with the variant, version and parameters recorded in `phc` (argon2id, argon2i or
// argon2d); the comparison of outputs is constant-time. true: match; false: mismatch or a failure
// of the verification itself; error: `phc` is not an Argon2 PHC string (the text says why).
Result<bool> verify_password(std::string_view password, std::string_view phc);

// The same on the blocking pool, at most hashing_places().places() at a time in the whole process
// (about one per core): each run holds its hash's memory cost (19 MiB for ours, whatever a stored
// PHC string asks for), so an unbounded number of concurrent logins could exhaust memory. Callers
// wait in the scheduler of shared places for the principal their task works for (its request's:
// a user, a login from an address its name is known at, or a client's address), at most 2 of
// each principal's checks running at once; a caller cancelled while waiting leaves its queue.
boost::asio::awaitable<Result<std::string>> hash_password_async(std::string password);
boost::asio::awaitable<Result<bool>> verify_password_async(std::string password, std::string phc);
// The same, but asked at its turn whether anybody still waits for the answer: when `wanted` says
// no (the client has gone), nothing is hashed and the result is nullopt. A check whose turn has
// not come by its request's deadline is not run: an error of Kind::Timeout.
boost::asio::awaitable<std::optional<Result<bool>>> verify_password_if_wanted(std::string password, std::string phc,
                                                                              std::function<bool()> wanted);

// The places shared by every hashing and verification of the process: one per core, at most 2
// for any principal, and the principals known by their address together leave a quarter of them
// (at least one, with two or more) to the others; the engines may take them all.
FairPlaces& hashing_places();

}  // namespace quorindale::password
