#pragma once
// The properties of the masking of what goes to the model vendor (llm/mask.hpp) that hold for any
// input, as one check that a property test and a fuzz target can both call.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "llm/mask.hpp"

namespace quorindale::test {

// Steps the masking may take per byte of its input (and for the empty one): a bound that a
// quadratic scan exceeds on an input of a few kilobytes.
inline constexpr std::size_t kMaskStepsPerByte = 200;

// The first property that `input` violates, as a sentence; nothing when all hold:
// - the masking ends within kMaskStepsPerByte steps a byte (its time is linear in the input);
// - masking the masked text changes nothing, and again takes linear steps;
// - a JSON text stays a JSON text.
inline std::optional<std::string> mask_property_violation(std::string_view input) {
  std::size_t steps = 0;
  const std::string once = llm::mask_secrets(input, steps);
  const std::size_t bound = kMaskStepsPerByte * (input.size() + 1);
  if (steps > bound) return fmt::format("masking {} bytes took {} steps, more than {}", input.size(), steps, bound);
  std::size_t again_steps = 0;
  const std::string twice = llm::mask_secrets(once, again_steps);
  if (again_steps > kMaskStepsPerByte * (once.size() + 1)) {
    return fmt::format("masking the masked {} bytes took {} steps", once.size(), again_steps);
  }
  if (twice != once) return "masking again changed the text:\nonce:  " + once + "\ntwice: " + twice;
  boost::system::error_code ec;
  (void)boost::json::parse(input, ec);
  if (!ec) {
    (void)boost::json::parse(once, ec);
    if (ec) return "a JSON text is no longer one: " + ec.message() + "\nmasked: " + once;
  }
  return std::nullopt;
}

}  // namespace quorindale::test
