#pragma once
// One membership of a seeded user: organisation, role text ("viewer", "editor" or "admin"), and its
// scopes as (scope type, resource id) pairs; no scopes: the whole organisation.
#include <string>
#include <utility>
#include <vector>

namespace quorindale::test {

struct Grant {
  std::string org;
  std::string role;
  std::vector<std::pair<std::string, std::string>> scopes;
};

}  // namespace quorindale::test
