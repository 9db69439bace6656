// Keys protected by a pass phrase are told from their own form: real keys from ssh-keygen in every
// form it writes, and generated OpenSSH key heads for every cipher name.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cstdlib>
#include <string>

#include "core/crypto.hpp"
#include "ssh_keys/key_form.hpp"
#include "support/process.hpp"

namespace quorindale::test {
namespace {

// A key made by ssh-keygen of `type`, in `form` ("" for OpenSSH's own, "PEM", "PKCS8"), with the
// pass phrase given ("" for none).
std::string keygen(const std::string& type, const std::string& form, const std::string& passphrase) {
  std::string path = temp_dir() + "/key";
  std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-f", path};
  if (!form.empty()) argv.insert(argv.end(), {"-m", form});
  if (type == "rsa") argv.insert(argv.end(), {"-b", "1024"});
  ChildProcess p(argv);
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.err();
  return read_file(path);
}

TEST(KeyForm, RealKeysWithAPassPhraseAreToldFromThoseWithout) {
  struct Case {
    std::string type, form;
  } cases[] = {{"ed25519", ""}, {"ecdsa", ""}, {"rsa", ""}, {"rsa", "PEM"}, {"ecdsa", "PEM"}, {"rsa", "PKCS8"}};
  for (const auto& c : cases) {
    auto plain = keygen(c.type, c.form, "");
    auto locked = keygen(c.type, c.form, "a pass phrase");
    ASSERT_NE(plain.find("-----BEGIN"), std::string::npos) << c.type << c.form;
    EXPECT_FALSE(ssh_keys::needs_passphrase(plain)) << c.type << " " << c.form << "\n" << plain;
    EXPECT_TRUE(ssh_keys::needs_passphrase(locked)) << c.type << " " << c.form << "\n" << locked;
    // Windows line ends and surrounding text change nothing.
    std::string crlf;
    for (char ch : locked) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_TRUE(ssh_keys::needs_passphrase("pasted:\r\n" + crlf)) << c.type << c.form;
  }
  EXPECT_FALSE(ssh_keys::needs_passphrase("-----BEGIN OPENSSH PRIVATE KEY-----\n!!\n-----END OPENSSH PRIVATE KEY-----"));
  EXPECT_FALSE(ssh_keys::needs_passphrase(""));
}

// A PEM header spelled the ways OpenSSL still reads as an encrypted key is refused; spellings
// OpenSSL does not read as one are judged as before (the fuzz target pem_header checks the first
// against OpenSSL itself).
TEST(KeyForm, ProcTypeLinesAreReadAsOpensslReadsThem) {
  auto key = [](const std::string& line) {
    return "-----BEGIN RSA PRIVATE KEY-----\n" + line + "\nDEK-Info: AES-128-CBC,00\n\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  };
  for (const auto* line : {"Proc-Type:4,ENCRYPTED", "Proc-Type:  4,ENCRYPTED", "Proc-Type: 4, ENCRYPTED",
                           "Proc-Type:\t4,ENCRYPTED", "Proc-Type: 4,ENCRYPTED \t", "Proc-Type:\t \t4,\t ENCRYPTED\r"}) {
    EXPECT_TRUE(ssh_keys::needs_passphrase(key(line))) << line;
  }
  for (const auto* line : {"Proc-Type:4,ENCRYPTEDX", "X-Proc-Type:4,ENCRYPTED", "Proc-Type: 04,ENCRYPTED"}) {
    EXPECT_FALSE(ssh_keys::needs_passphrase(key(line))) << line;
  }
}

// An OpenSSH key head with the given cipher name, armoured in lines of 70 symbols.
std::string openssh_armour(const std::string& cipher, const std::string& rest) {
  std::string blob("openssh-key-v1\0", 15);
  for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<char>((cipher.size() >> shift) & 0xFF));
  blob += cipher + rest;
  auto b64 = crypto::base64_encode(crypto::as_bytes(blob));
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

TEST(KeyForm, AnOpensshKeyNeedsAPassPhraseExactlyWhenItsCipherIsNotNone) {
  const bool ok = rc::check([] {
    const bool none = *rc::gen::arbitrary<bool>();
    const std::string cipher =
        none ? std::string("none") : *rc::gen::suchThat(rc::gen::container<std::string>(rc::gen::inRange<char>(' ', '~')),
                                                         [](const std::string& s) { return s != "none"; });
    const std::string rest = *rc::gen::container<std::string>(rc::gen::arbitrary<char>());
    RC_ASSERT(ssh_keys::needs_passphrase(openssh_armour(cipher, rest)) == !none);
  });
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace quorindale::test
