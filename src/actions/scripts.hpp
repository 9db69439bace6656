#pragma once
// The shell scripts that the actions run on a managed server, sent on the standard input of
// "bash -s" (actions/frame.hpp), never on a command line: a password inside one does not show in
// the managed server's process list. Every value from a request is checked by the handler and goes
// in through shell::quote.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorindale::actions {

// Finds or creates an nginx status page and points the agent's nginx collector at it.
std::string_view nginx_status_script();
// Publishes the PHP-FPM status page (through an nginx proxy on PHP 7) and points the agent at it.
std::string_view phpfpm_status_script();

// Creates ("create": `password` is root's) or verifies ("reuse": `password` is the account's) the
// MySQL monitoring account and writes host, port, user and password into the agent's
// configuration. `host` and `user` have passed their checks.
std::string mysql_configure_script(std::string_view mode, std::string_view password, std::string_view host,
                                   std::uint16_t port, std::string_view user);

// Reads sessions, variables, status counters, the largest tables and the swappiness (read only).
std::string mysql_diagnosis_script(std::string_view root_password, std::string_view host, std::uint16_t port);

// Captures slow statements for `duration` seconds with the threshold `long_query_time`, restoring
// the slow-log settings on every way out, and explains the slowest.
std::string slow_query_script(std::string_view root_password, std::string_view host, std::uint16_t port,
                              std::uint32_t duration, double long_query_time);

// "qm {action} {vmid}" for a checked action word and VM id.
std::string proxmox_command(std::string_view action, std::int64_t vmid);

// The shortest decimal text that reads back as `v`, without an exponent (0.1 -> "0.1", 2 -> "2").
std::string plain_decimal(double v);

}  // namespace quorindale::actions
