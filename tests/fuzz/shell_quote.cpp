// Shell quoting: whatever the bytes, the quoted word read by a POSIX shell is those bytes again.
// dash (/bin/sh) and bash both read it, as a managed server's login shell may be either. A command
// line cannot hold a NUL byte, so the bytes are taken up to the first one.
#include <cstring>

#include "core/shell.hpp"
#include "fuzz.hpp"

using namespace quorindale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  text = text.substr(0, text.find('\0'));
  const std::string command = "printf %s " + shell::quote(text);
  for (const char* sh : {"/bin/sh", "/bin/bash"}) {
    const auto r = fuzz::run({sh, "-c", command});
    if (r.status != 0 || r.out != text) std::fprintf(stderr, "%s: status %d, printed %zu bytes of %zu\n", sh, r.status, r.out.size(), text.size());
    FUZZ_CHECK(r.status == 0);
    FUZZ_CHECK(r.out == text);
  }
  return 0;
}
