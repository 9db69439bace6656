#pragma once
// Reboot detection on each stored agent report: a falling uptime raises one alert event per
// matching "reboot" rule, notified through a notifier of the detection's own and resolved at once.
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"

namespace quorindale {
struct AppState;
}

namespace quorindale::alerting {

inline constexpr std::string_view kRebootLogTarget = "quorindale_server::api::metrics";

// Compares the report whose metrics row is `report_id` (stored already) with the report before
// it. Never fails: every failure is logged and the agent's answer stays the same.
boost::asio::awaitable<void> detect_reboot(AppState& state, std::string_view hostname, std::uint64_t uptime_seconds,
                                           const Uuid& server_id, const Uuid& report_id);

}  // namespace quorindale::alerting
