#pragma once
// A stored SSH private key of a user. Holds stored credentials: never written into a JSON answer.
// `ssh_private_key` is in the encrypted-secret form; `ssh_key_format` stays out of answers too.
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct SshKey {
  static constexpr std::string_view kTable = "ssh_keys";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid user_id;
  std::string name;
  std::string ssh_private_key;  // encrypted-secret form; never in JSON
  std::string ssh_key_fingerprint;
  std::string ssh_key_format;  // never in JSON
  Timestamp created_at;
  Timestamp updated_at;
};

BOOST_DESCRIBE_STRUCT(SshKey, (), (id, user_id, name, ssh_private_key, ssh_key_fingerprint,
    ssh_key_format, created_at, updated_at))

}  // namespace quorindale::entity
