// The masker: ends in linear time for every input, masking twice changes nothing, a secret assigned never survives, a JSON text stays valid.
// Time: libFuzzer's -timeout (tests/fuzz/mask/flags) ends an input that takes seconds, as an endless
// loop does. The input is also masked with a password assignment put in front of it, whose value
// must not survive; a JSON text must stay one.
#include <boost/json/parse.hpp>

#include "fuzz.hpp"
#include "llm/mask.hpp"

using namespace quorindale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string masked = llm::mask_secrets(text);
  FUZZ_CHECK(llm::mask_secrets(masked) == masked);

  // A value no text of the input can make part of a word.
  static const std::string kSecret = "Zq7secretValue9Xw";
  const std::string assigned = "password=" + kSecret + "\n" + std::string(text);
  if (text.find(kSecret) == std::string_view::npos) FUZZ_CHECK(llm::mask_secrets(assigned).find(kSecret) == std::string::npos);

  // A JSON text masked as text (a tool's JSON output, say) is still a JSON text.
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  if (!ec) {
    boost::json::parse(masked, ec);
    FUZZ_CHECK(!ec);
  }
  return 0;
}
