#pragma once
// One virtual machine of a Proxmox host in one agent report.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct ProxmoxVm {
  static constexpr std::string_view kTable = "proxmox_vms";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::int64_t vmid{};  // bigint: may exceed the 32-bit range
  std::string name;
  std::optional<std::string> status;
  std::optional<std::int32_t> cpus;
  std::optional<double> cpu_percent;
  std::optional<std::int64_t> memory_max;
  std::optional<std::int64_t> memory_used;
  std::optional<double> memory_percent;
  std::optional<std::int64_t> disk_max;
  std::optional<std::int64_t> disk_used;
  std::optional<std::int64_t> net_in;
  std::optional<std::int64_t> net_out;
  std::optional<std::int64_t> uptime;
  std::optional<std::string> tags;
};

BOOST_DESCRIBE_STRUCT(ProxmoxVm, (), (id, time, server_id, vmid, name, status, cpus, cpu_percent,
    memory_max, memory_used, memory_percent, disk_max, disk_used, net_in, net_out, uptime, tags))

}  // namespace quorindale::entity
