#pragma once
// A Kopia repository server that the backup views query. Holds stored credentials: never written
// into a JSON answer.
// `password` is in the encrypted-secret form; answers carry neither it nor `username`.
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct KopiaServer {
  static constexpr std::string_view kTable = "kopia_servers";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::string name;
  std::string url;
  std::string username;  // never in JSON
  std::string password;  // encrypted-secret form; never in JSON
  bool enabled{};
  Timestamp created_at;
  Timestamp updated_at;
};

BOOST_DESCRIBE_STRUCT(KopiaServer, (), (id, name, url, username, password, enabled, created_at,
    updated_at))

}  // namespace quorindale::entity
