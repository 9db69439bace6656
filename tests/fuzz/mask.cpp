// The masker: ends in linear time for every input, masking twice changes nothing, a secret assigned never survives, a JSON text stays valid.
// The checks of linear steps, idempotence and JSON are the ones the masker's property test runs
// (tests/support/mask_properties.hpp). libFuzzer's -timeout (tests/fuzz/mask/flags) also ends an
// input that takes seconds, as an endless loop does. The input is masked once more with a password
// assignment put in front of it, whose value must not survive.
#include <cstdio>

#include "fuzz.hpp"
#include "llm/mask.hpp"
#include "support/mask_properties.hpp"

using namespace quorindale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto violation = test::mask_property_violation(text)) {
    std::fprintf(stderr, "%s\n", violation->c_str());
    FUZZ_CHECK(!violation);
  }
  // A value no text of the input can make part of a word.
  static const std::string kSecret = "Zq7secretValue9Xw";
  const std::string assigned = "password=" + kSecret + "\n" + std::string(text);
  if (text.find(kSecret) == std::string_view::npos) FUZZ_CHECK(llm::mask_secrets(assigned).find(kSecret) == std::string::npos);
  return 0;
}
