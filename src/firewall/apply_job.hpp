#pragma once
// The apply job: puts a server's firewall plan into force over SSH behind the backup and the
// automatic roll-back, and records the outcome on the server's row. At most five jobs run at once;
// the others wait their turn in arrival order.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "core/uuid.hpp"
#include "entity/server.hpp"
#include "ssh/client.hpp"

namespace quorindale::firewall {

inline constexpr std::size_t kApplyPermits = 5;

// The remote steps on one session: the nft check, the upload, the apply script, which arms a
// roll-back `revert_delay` seconds away. `apply_sent` tells whether the apply script went out, after
// which a failure leaves the server's state unknown.
struct RemoteOutcome {
  ssh::CommandResult result;
  bool apply_sent = false;
  std::string directory;  // the run's work directory, once the upload reported it
};
RemoteOutcome run_firewall_apply_over_ssh(const ssh::Target& target, const ssh::HostKeyCheck& check,
                                          const std::string& script, std::uint32_t revert_delay);

// The job of one server. The caller holds the server's slot in apply_jobs() and its claim under
// the id `job` (jobs.hpp); the job renews the claim when its turn comes, gives both back when it
// has written its outcome, and ends without touching the server when another job took the claim
// over meanwhile.
boost::asio::awaitable<void> apply_firewall_to_server(AppState st, entity::Server server, Uuid plan_id, Uuid job);

// Reads back, at start-up, the roll-backs that runs of earlier processes left armed: each is read on
// its managed server at the end of its window (at once when that has passed), and a failed restore
// found there is recorded on the row as the process that armed it would have. The count of them.
boost::asio::awaitable<std::size_t> resume_roll_back_watches(AppState st);

// The roll-back delay the apply script arms on the server: kRevertDelaySeconds, unless a test
// shortened it to see the roll-back happen.
std::uint32_t revert_delay_seconds();
void set_revert_delay_for_tests(std::uint32_t seconds);

}  // namespace quorindale::firewall
