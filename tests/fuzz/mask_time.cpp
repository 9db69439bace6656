// The masker's time is linear in the length of its text, for every text: the steps its scans take
// stay within a bound a byte on inputs of up to 1 MiB (tests/fuzz/mask_time/flags), and a unit of
// the input repeated on one line from 16 KiB to 128 KiB takes no more steps a byte at the larger
// size than twice those at the smaller (a scan that starts again for each value grows eightfold).
#include <cstdio>
#include <string>

#include "fuzz.hpp"
#include "llm/mask.hpp"
#include "support/mask_properties.hpp"

using namespace quorindale;

namespace {

double steps_per_byte(const std::string& text) {
  std::size_t steps = 0;
  (void)llm::mask_secrets(text, steps);
  return static_cast<double>(steps) / static_cast<double>(text.size() + 1);
}

std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const double whole = steps_per_byte(text);
  if (whole > static_cast<double>(test::kMaskStepsPerByte)) {
    std::fprintf(stderr, "masking %zu bytes took %.1f steps a byte\n", size, whole);
    FUZZ_CHECK(whole <= static_cast<double>(test::kMaskStepsPerByte));
  }
  if (size == 0 || size > 64) return 0;
  const double small = steps_per_byte(repeated(text, 16 * 1024));
  const double large = steps_per_byte(repeated(text, 128 * 1024));
  if (large > 2 * small + 4 || large > static_cast<double>(test::kMaskStepsPerByte)) {
    std::fprintf(stderr, "a unit of %zu bytes: %.1f steps a byte at 16 KiB, %.1f at 128 KiB\n", size, small, large);
    FUZZ_CHECK(large <= 2 * small + 4);
  }
  return 0;
}
