#pragma once
// A configured CrowdSec installation: its local API, the machine login and how `cscli`
// is reached. Holds stored credentials: never written into a JSON answer. `machine_password` is in
// the encrypted-secret form
// (a value without the prefix is a legacy plain value).
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct CrowdsecServer {
  static constexpr std::string_view kTable = "crowdsec_servers";
  static constexpr std::string_view kPrimaryKey[] = {"id"};
  // Values of `cscli_mode`.
  static constexpr std::string_view kCscliLocal = "local";
  static constexpr std::string_view kCscliSsh = "ssh";

  Uuid id;
  std::string name;
  std::string lapi_url;
  std::string machine_id;
  std::string machine_password;  // encrypted-secret form; never in JSON
  bool verify_tls{};
  std::optional<std::string> ssh_host;
  std::int32_t ssh_port{};
  std::optional<std::string> ssh_username;
  bool enabled{};
  std::string cscli_mode;  // kCscliLocal or kCscliSsh
  std::string cscli_path;
  Timestamp created_at;
  Timestamp updated_at;
};

BOOST_DESCRIBE_STRUCT(CrowdsecServer, (), (id, name, lapi_url, machine_id, machine_password,
    verify_tls, ssh_host, ssh_port, ssh_username, enabled, cscli_mode, cscli_path, created_at,
    updated_at))

}  // namespace quorindale::entity
