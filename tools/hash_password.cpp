// quorindale-hash-password: reads a password on standard input and prints the Argon2id PHC string
// the server itself would store for it, so an operator can fill `auth.admin_password_hash`. It
// calls the server's own hashing, so its parameters are the build's and cannot drift from the
// server's (an account whose hash had other parameters could be told apart by login timing).
//
//   printf '%s' 'the password' | quorindale-hash-password
//   quorindale-hash-password < file-with-the-password
//
// One line end at the end of the input (what `echo` or a prompt leaves) is not part of the password.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "core/password.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fputs("usage: quorindale-hash-password < password\n"
               "Reads a password on standard input and prints its Argon2id hash.\n",
               stderr);
    return 2;
  }
  std::string password{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (password.ends_with("\r\n")) {
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  if (password.empty()) {
    std::fputs("quorindale-hash-password: no password on standard input\n", stderr);
    return 1;
  }
  auto phc = quorindale::password::hash_password(password);
  if (!phc) {
    std::fprintf(stderr, "quorindale-hash-password: %s\n", phc.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", phc->c_str());
  return 0;
}
