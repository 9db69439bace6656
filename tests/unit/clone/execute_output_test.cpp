#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clone/executor.hpp"

namespace quorindale::clone {
namespace {

TEST(CloneStepOutput, FailureTextNamesTheCommandStatusAndError) {
  CloneStep step;
  step.category = CloneStepCategory::nginx;
  ssh::CommandOutput out;
  out.exit_code = 2;
  out.stderr_text = "  no such file \n";
  EXPECT_EQ(command_failure_text(step, "ls /x", out), "Command `ls /x` failed (exit 2): no such file");

  step.category = CloneStepCategory::files;
  out.exit_code = -3;
  EXPECT_EQ(command_failure_text(step, "rsync", out), "Transfer `rsync` failed (exit -3): no such file");

  // Long commands are cut at byte 80, or before the character that spans it.
  const std::string hundred(100, 'c');
  EXPECT_EQ(command_failure_text(step, hundred, out), "Transfer `" + std::string(80, 'c') + "` failed (exit -3): no such file");
  const std::string split = std::string(79, 'c') + "\u00e9" + std::string(20, 'c');  // é spans bytes 79 and 80
  EXPECT_EQ(command_failure_text(step, split, out), "Transfer `" + std::string(79, 'c') + "` failed (exit -3): no such file");

  // A command ended by a signal has no exit status to show; it failed all the same.
  out.exit_code = 0;
  out.exit_signal = "KILL";
  step.category = CloneStepCategory::verify;
  EXPECT_EQ(command_failure_text(step, "sleep 9", out), "Command `sleep 9` failed (signal KILL): no such file");
}

}  // namespace
}  // namespace quorindale::clone
