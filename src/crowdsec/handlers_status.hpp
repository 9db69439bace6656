#pragma once
// The CrowdSec status of managed servers: whether the active CrowdSec installation knows a server
// as a machine (matched by one of its addresses, else by host name) and whether the CrowdSec
// process runs there. The fleet answer is held for 10 seconds in the state's one-entry cache.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "core/cache.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crowdsec/route_queries.hpp"

namespace quorindale::crowdsec {

// The matched machine, copied from its row.
using ServerCrowdSecMachine = StatusMachineRow;

struct ServerCrowdSecStatus {
  bool registered = false;
  std::optional<ServerCrowdSecMachine> machine;
  std::optional<std::string> matched_ip;
  std::optional<bool> process_running;
  std::optional<Timestamp> process_last_check;
};
BOOST_DESCRIBE_STRUCT(ServerCrowdSecStatus, (), (registered, machine, matched_ip, process_running, process_last_check))

// One server's status with what decides who may see it.
struct ServerCrowdSecStatusEntry {
  Uuid server_id;
  Uuid organization_id;
  std::optional<Uuid> group_id;
  ServerCrowdSecStatus status;
};
using ServerCrowdSecStatusList = std::vector<ServerCrowdSecStatusEntry>;

// The matching itself, over rows already read: for each server, the machine with the newest
// heartbeat among those under its addresses in order (the earlier address wins a tie), else among
// those whose machine id is its host name.
ServerCrowdSecStatusList match_server_crowdsec_status(const std::vector<ServerProcessRow>& servers,
                                                      const std::vector<StatusMachineRow>& machines);

// Reads the servers (all, or the one of `server_id`) and the machines of the active CrowdSec
// server (none without one), then matches them.
boost::asio::awaitable<Result<ServerCrowdSecStatusList>> build_server_crowdsec_status(
    const db::Db& db, std::optional<Uuid> crowdsec_server_id, std::optional<Uuid> server_id);

// One fixed key: the cache holds at most the one fleet answer, 10 seconds from its insertion.
struct CrowdSecStatusCache : TtlCache<int, std::shared_ptr<const ServerCrowdSecStatusList>> {
  using TtlCache::TtlCache;
};
inline constexpr std::chrono::seconds kCrowdSecStatusTtl{10};
std::shared_ptr<CrowdSecStatusCache> build_crowdsec_status_cache(CrowdSecStatusCache::Now now = {});

}  // namespace quorindale::crowdsec
