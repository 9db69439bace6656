// The pass phrase check of an uploaded key reads a PEM key's encryption header as OpenSSL does:
// an encrypted traditional PEM key whose "Proc-Type" line is spelled with generated blanks, case,
// line endings and folding is refused at upload whenever OpenSSL itself reads it as an encrypted
// key (decrypts it with its pass phrase), so that no such key is stored to fail only when used.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz.hpp"
#include "ssh_keys/key_form.hpp"

using namespace quorindale;

namespace {

const std::string& work_dir() {
  static const std::string dir = fuzz::temp_dir("pem");
  return dir;
}

// An RSA key in the traditional PEM form, encrypted with the pass phrase "x", made once.
const std::string& encrypted_key() {
  static const std::string key = [] {
    const std::string path = work_dir() + "/key.pem";
    const auto made = fuzz::run({"openssl", "genrsa", "-traditional", "-aes128", "-passout", "pass:x", "-out", path, "1024"});
    FUZZ_CHECK(made.status == 0);
    const auto text = fuzz::run({"cat", path});
    FUZZ_CHECK(text.out.find("Proc-Type: 4,ENCRYPTED\n") != std::string::npos);
    return text.out;
  }();
  return key;
}

std::string blanks(FuzzedDataProvider& in) {
  return in.PickValueInArray<std::string_view>({"", "", " ", "  ", "\t", " \t", "\n ", "\r"}).data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string line = in.PickValueInArray<std::string_view>({"Proc-Type:", "Proc-Type:", "proc-type:", "Proc-Type :"}).data();
  line += blanks(in) + in.PickValueInArray<std::string_view>({"4", "4", "04", "4 "}).data() + ",";
  line += blanks(in) + in.PickValueInArray<std::string_view>({"ENCRYPTED", "ENCRYPTED", "encrypted", "Encrypted", "ENCRYPTEDX"}).data();
  line += blanks(in);
  std::string key = encrypted_key();
  key.replace(key.find("Proc-Type: 4,ENCRYPTED"), 22, line);
  if (in.ConsumeBool()) {
    for (std::size_t at = key.find('\n'); at != std::string::npos; at = key.find('\n', at + 2)) key.insert(at, "\r");
  }
  const std::string path = work_dir() + "/variant.pem";
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  std::fwrite(key.data(), 1, key.size(), f);
  std::fclose(f);
  const bool read_encrypted = fuzz::run({"openssl", "pkey", "-in", path, "-passin", "pass:x", "-noout"}).status == 0;
  if (read_encrypted) FUZZ_CHECK(ssh_keys::needs_passphrase(key));
  return 0;
}
