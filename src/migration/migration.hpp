#pragma once
// A schema migration: its stored name and the SQL of its up and down steps. Each step is a script of
// one or more statements; logic that plain statements cannot express goes into a DO block.
#include <string_view>
#include <vector>

namespace quorindale::migration {

struct Migration {
  std::string_view name;
  std::string_view up;
  std::string_view down;
};

// Every migration of the program, in the order they are applied.
const std::vector<Migration>& all_migrations();

}  // namespace quorindale::migration
