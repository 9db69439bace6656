// Whether an uploaded key needs a pass phrase, over any text: it never fails, a marker of an
// encrypted PEM or PKCS#8 key anywhere is always refused, and text after an OpenSSH key's end
// marker changes nothing about that key.
#include "fuzz.hpp"
#include "ssh_keys/key_form.hpp"

using namespace quorindale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const bool needs = ssh_keys::needs_passphrase(text);
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos ||
      text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos)
    FUZZ_CHECK(needs);
  FUZZ_CHECK(ssh_keys::needs_passphrase(text + "\nProc-Type: 4,ENCRYPTED\n"));
  const std::string end = "-----END OPENSSH PRIVATE KEY-----";
  if (text.find(end) != std::string::npos)
    FUZZ_CHECK(ssh_keys::needs_passphrase(text + "\n" + end + "\ntrailing words\n") == needs);
  return 0;
}
