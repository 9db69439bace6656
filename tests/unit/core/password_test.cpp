#include "core/password.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace quorindale;
namespace asio = boost::asio;

namespace {

// "$argon2id$v=19$m=...,t=...,p=..." of a PHC string: everything before the salt.
std::string parameters(std::string_view phc) {
  std::size_t end = 0;
  for (int i = 0; i < 3; ++i) end = phc.find('$', end + 1);
  return std::string(phc.substr(0, end));
}

}  // namespace

TEST(PasswordHashing, WaitsForAPlaceOfTheSharedBound) {
  auto& sem = password::hashing_places();
  EXPECT_GE(sem.places(), 1u);
  asio::io_context io;
  std::vector<FairPlaces::Permit> held;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < sem.places(); ++i) held.push_back(co_await sem.acquire(std::string()));
      },
      asio::detached);
  io.run();
  ASSERT_EQ(held.size(), sem.places());

  const std::string phc = password::hash_password("secret").value();
  std::optional<Result<bool>> verified;
  std::optional<Result<std::string>> hashed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string attempt = "secret", stored = phc, fresh = "other";
        verified = co_await password::verify_password_async(std::move(attempt), std::move(stored));
        hashed = co_await password::hash_password_async(std::move(fresh));
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(sem.waiting(), 1u);
  EXPECT_FALSE(verified);

  held.pop_back();  // one place: the verification, then the hashing, run in it
  io.restart();
  io.run();
  ASSERT_TRUE(verified && *verified);
  EXPECT_TRUE(**verified);
  ASSERT_TRUE(hashed && *hashed);
  EXPECT_TRUE(password::verify_password("other", **hashed).value());
  held.clear();
  EXPECT_EQ(sem.in_use(), 0u);
}

TEST(PasswordHashing, TheOperatorsHelperHashesWithTheServersParameters) {
  // The first administrator's hash comes from this helper (scripts/run and the packaged
  // quorindale-hash-password): a hash of other parameters would make that account stand out by its
  // login time. One line end after the password, as `echo` leaves it, is not part of it.
  for (const char* input : {"printf 'first admin'", "echo 'first admin'"}) {
    const std::string command = std::string(input) + " | " + QUORINDALE_HASH_PASSWORD_BINARY;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0) << out;
    ASSERT_TRUE(out.ends_with('\n')) << out;
    out.pop_back();

    EXPECT_EQ(parameters(out), "$argon2id$v=19$m=19456,t=2,p=1");
    EXPECT_EQ(parameters(out), parameters(password::hash_password("reference").value()));
    EXPECT_TRUE(password::verify_password("first admin", out).value()) << input;
    EXPECT_FALSE(password::verify_password("someone else", out).value());
  }
  // Nothing to hash is refused rather than hashed.
  std::FILE* empty = ::popen((std::string("printf '' | ") + QUORINDALE_HASH_PASSWORD_BINARY + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(empty, nullptr);
  char buf[64];
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, empty), 0u);
  EXPECT_NE(::pclose(empty), 0);
}
