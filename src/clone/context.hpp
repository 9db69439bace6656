#pragma once
// Where and how an approved clone plan runs: built once by the execute route, then only read by
// the executor and its DNS step until the run ends.
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "clone/job.hpp"
#include "core/uuid.hpp"
#include "ssh/client.hpp"

namespace quorindale::clone {

// The outcome of one step: nothing, or the error text the step failed with.
using StepOutcome = tl::expected<void, std::string>;

struct CloneExecutionContext {
  ssh::Target source_ssh;
  // Absent when the job has no target server, or when its target is the source itself: then every
  // step runs on the source.
  std::optional<ssh::Target> target_ssh;
  std::optional<std::string> source_hostname;  // as stored; an empty text is present
  std::optional<std::string> target_hostname;
  CloneOptions options;
  Uuid source_server_id;
  bool dry_run = false;  // options.dry_run
};

}  // namespace quorindale::clone
