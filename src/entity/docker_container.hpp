#pragma once
// One container of one agent report.
// JSON form (the container item of the Docker views) differs from the columns: `id` and `server_id`
// are left out and `time` comes last, after `pids`.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct DockerContainer {
  static constexpr std::string_view kTable = "docker_containers";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;  // not in the JSON form
  Timestamp time;  // written last in the JSON form
  Uuid server_id;  // not in the JSON form
  std::string container_id;
  std::string container_name;
  std::optional<std::string> image;
  std::optional<std::string> state;
  std::optional<std::string> status;
  std::optional<double> cpu_percent;
  std::optional<std::int64_t> memory_used;
  std::optional<std::int64_t> memory_limit;
  std::optional<double> memory_percent;
  std::optional<std::int64_t> network_rx;
  std::optional<std::int64_t> network_tx;
  std::optional<std::int64_t> block_read;
  std::optional<std::int64_t> block_write;
  std::optional<std::int64_t> pids;
};

BOOST_DESCRIBE_STRUCT(DockerContainer, (), (id, time, server_id, container_id, container_name,
    image, state, status, cpu_percent, memory_used, memory_limit, memory_percent, network_rx,
    network_tx, block_read, block_write, pids))

}  // namespace quorindale::entity
