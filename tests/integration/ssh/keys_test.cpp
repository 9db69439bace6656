// The SSH key store and the key of a server over HTTP: import, generation, list, deletion,
// assignment, the info route and the connection test against a real sshd.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/crypto.hpp"
#include "core/secret_crypto.hpp"
#include "ssh_keys/handlers.hpp"
#include "support/database.hpp"
#include "support/process.hpp"
#include "support/ssh_world.hpp"

namespace quorindale::test {
namespace ssh_keys_test {

namespace bj = boost::json;

std::string key_body(const std::string& name, const std::string& key) {
  bj::object o;
  o["name"] = name;
  o["private_key"] = key;
  return bj::serialize(o);
}

const std::string kPem = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

TEST(SshKeyStore, ImportChecksNameSizeMarkersAndDuplicates) {
  SshWorld w;
  struct Case {
    std::string name, key;
    int status;
    std::string text;
  } cases[] = {
      {"   ", kPem, 400, "Key name must be 1-100 characters"},
      {std::string(101, 'n'), kPem, 400, "Key name must be 1-100 characters"},
      {"big", std::string(16385, 'k'), 400, "SSH key too large (max 16384 bytes)"},
      {"no end", "-----BEGIN PRIVATE KEY-----\nabc\n", 400, "Invalid SSH private key format: missing PEM markers"},
  };
  for (const auto& c : cases) {
    auto r = w.call("POST", "/api/v1/ssh-keys", w.admin, key_body(c.name, c.key));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
  }

  // Names are trimmed; 100 characters (also accented ones) fit; the end marker may come first.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
  auto ok = w.call("POST", "/api/v1/ssh-keys", w.admin, key_body("  " + accented + "  ", kPem));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json_at(ok.body, {"name"}), accented);
  EXPECT_EQ(json_at(ok.body, {"key_format"}), "unknown");
  EXPECT_EQ(json_at(ok.body, {"fingerprint"}), crypto::hex_encode(crypto::sha256(crypto::as_bytes(kPem))));
  EXPECT_EQ(ok.body.find("private"), std::string::npos);
  std::string reversed = "-----END X-----\n" + std::string(16384 - 34, 'k') + "-----BEGIN X-----\n";
  ASSERT_EQ(reversed.size(), 16384u);
  EXPECT_EQ(w.call("POST", "/api/v1/ssh-keys", w.admin, key_body("reversed", reversed)).status, 200);

  // The stored key is encrypted and decrypts to the exact text.
  auto id = json_at(ok.body, {"id"});
  auto stored = w.column("SELECT ssh_private_key FROM ssh_keys WHERE id = '" + id + "'");
  EXPECT_TRUE(stored.starts_with("enc:v1:"));
  auto plain = secret_crypto::decrypt_secret(stored, *w.server->state().credential_key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, kPem);

  // The same text twice for one user is refused; another user may store it.
  auto again = w.call("POST", "/api/v1/ssh-keys", w.admin, key_body("again", kPem));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "You already have a key with this fingerprint");
  auto other = w.user("other", "admin");
  EXPECT_EQ(w.call("POST", "/api/v1/ssh-keys", other, key_body("mine", kPem)).status, 200);
}

TEST(SshKeyStore, AKeyWithAPassPhraseIsRefusedAndNothingStored) {
  SshWorld w;
  std::string path = temp_dir() + "/locked";
  ChildProcess keygen({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "secret words", "-f", path});
  ASSERT_EQ(keygen.wait(std::chrono::seconds(30)), 0) << keygen.err();
  auto before = w.column("SELECT count(*) FROM ssh_keys");
  auto r = w.call("POST", "/api/v1/ssh-keys", w.admin, key_body("locked", read_file(path)));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "A key with a pass phrase cannot be used: remove the pass phrase (ssh-keygen -p) and upload the key again");
  EXPECT_EQ(w.column("SELECT count(*) FROM ssh_keys"), before);
}

TEST(SshKeyStore, FormatsFromArmourAndKeyNames) {
  SshWorld w;
  const std::string openssh = w.sshd->private_key();
  EXPECT_EQ(api::detect_key_format(openssh), "openssh");
  EXPECT_EQ(api::detect_key_format(openssh + "ssh-ed25519 AAAA test\n"), "ed25519");
  EXPECT_EQ(api::detect_key_format("-----BEGIN RSA PRIVATE KEY-----\n"), "rsa");
  EXPECT_EQ(api::detect_key_format("-----BEGIN EC PRIVATE KEY-----\n"), "ecdsa");
  EXPECT_EQ(api::detect_key_format("-----BEGIN DSA PRIVATE KEY-----\n"), "dsa");
  EXPECT_EQ(api::detect_key_format(kPem), "unknown");
  // The world stored the sshd key for the admin already: the key with its public line is another text.
  auto with_pub = w.call("POST", "/api/v1/ssh-keys", w.admin, key_body("with pub", openssh + "ssh-ed25519 AAAA test\n"));
  ASSERT_EQ(with_pub.status, 200) << with_pub.body;
  EXPECT_EQ(json_at(with_pub.body, {"key_format"}), "ed25519");
}

TEST(SshKeyStore, WithoutCredentialKeyNothingIsStoredOrDecrypted) {
  TestServerOptions options;
  options.adjust_state = [](AppState& st) { st.credential_key.reset(); };
  SshWorld w(test_config(), options);
  auto bad_name = w.call("POST", "/api/v1/ssh-keys", w.admin, key_body("", kPem));
  EXPECT_EQ(bad_name.body, "Key name must be 1-100 characters");
  for (auto [path, body] : {std::pair<std::string, std::string>{"/api/v1/ssh-keys", key_body("k", kPem)},
                            {"/api/v1/ssh-keys/generate", "{}"}}) {
    auto r = w.call("POST", path, w.admin, body);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, "auth.jwt_secret must be configured to store SSH keys");
  }
  EXPECT_EQ(w.column("SELECT count(*) FROM ssh_keys"), "0");

  // A key stored in the clear before encryption existed still needs the credential key.
  auto key = sql(w.url, "INSERT INTO ssh_keys (id, user_id, name, ssh_private_key, ssh_key_fingerprint, "
                        "ssh_key_format, created_at, updated_at) SELECT gen_random_uuid(), id, 'old', 'plain', '', "
                        "'unknown', now(), now() FROM users WHERE username = 'admin' RETURNING id")
                 .at(0)
                 .value();
  auto server = w.add_server("legacy", kSshOrg, key);
  auto r = w.call("POST", "/api/v1/servers/" + server + "/ssh-key/test", w.admin);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Cannot decrypt SSH key: auth.jwt_secret not configured");
}

TEST(SshKeyStore, ListCountsServersAndDeleteUnlinksThem) {
  SshWorld w;
  auto s1 = w.add_server("one");
  auto s2 = w.add_server("two", kOtherOrg);  // a server the key owner's organisations need not include
  auto list = w.call("GET", "/api/v1/ssh-keys", w.admin);
  ASSERT_EQ(list.status, 200);
  auto items = bj::parse(list.body).as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("server_count").as_int64(), 2);
  EXPECT_EQ(list.body.find("private_key"), std::string::npos);

  // Another user sees nothing and cannot delete the admin's key.
  auto other = w.user("other", "admin");
  EXPECT_EQ(w.call("GET", "/api/v1/ssh-keys", other).body, "[]");
  auto foreign = w.call("DELETE", "/api/v1/ssh-keys/" + w.admin_key, other);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "SSH key not found");

  ScopedLogCapture log(api::kSshKeysLogTarget);
  EXPECT_EQ(w.call("DELETE", "/api/v1/ssh-keys/" + w.admin_key, w.admin).status, 204);
  EXPECT_EQ(w.column("SELECT count(*) FROM servers WHERE ssh_key_id IS NOT NULL"), "0");
  EXPECT_EQ(w.call("GET", "/api/v1/ssh-keys", w.admin).body, "[]");
  EXPECT_TRUE(logged(log, "SSH key " + w.admin_key + " deleted by user " + w.user_id("admin")));
  (void)s1;
  (void)s2;
}

TEST(SshKeyStore, GenerationMakesAnEd25519KeyInAFolderItRemoves) {
  SshWorld w;
  auto tmp = temp_dir();
  ScopedEnv env("TMPDIR", tmp);
  auto r = w.call("POST", "/api/v1/ssh-keys/generate", w.admin, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_at(r.body, {"name"}), "Generated key");
  auto pub = json_at(r.body, {"public_key"});
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(pub.ends_with(" quorindale-generated"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  auto id = json_at(r.body, {"id"});
  auto stored = w.column("SELECT ssh_private_key FROM ssh_keys WHERE id = '" + id + "'");
  auto plain = secret_crypto::decrypt_secret(stored, *w.server->state().credential_key);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->ends_with("\n"));
  EXPECT_EQ(json_at(r.body, {"fingerprint"}), crypto::hex_encode(crypto::sha256(crypto::as_bytes(*plain))));
  EXPECT_EQ(w.column("SELECT ssh_key_format FROM ssh_keys WHERE id = '" + id + "'"), "ed25519");

  // A generated key works: assign it to a server whose sshd accepts its public key.
  write_file(w.sshd->dir() + "/authorized_keys", w.sshd->private_key().empty() ? "" : pub + "\n");
  auto server = w.add_server("gen", kSshOrg, id);
  auto test = w.call("POST", "/api/v1/servers/" + server + "/ssh-key/test", w.admin);
  EXPECT_EQ(json_at(test.body, {"success"}), "true") << test.body;

  auto blank = w.call("POST", "/api/v1/ssh-keys/generate", w.admin, R"({"name":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "Key name must be 1-100 characters");
}

TEST(SshKeyStore, GenerationFailuresAreReported) {
  SshWorld w;
  {
    ScopedEnv env("TMPDIR", "/nonexistent-quorindale-dir");
    auto r = w.call("POST", "/api/v1/ssh-keys/generate", w.admin, "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("tmpdir: ")) << r.body;
  }
  {
    ScopedEnv env("PATH", "/nonexistent-quorindale-dir");
    auto r = w.call("POST", "/api/v1/ssh-keys/generate", w.admin, "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("ssh-keygen: ")) << r.body;
  }
  EXPECT_EQ(w.column("SELECT count(*) FROM ssh_keys"), "1");  // only the world's own key
}

TEST(ServerSshKey, RolesAssignmentAndInfo) {
  SshWorld w;
  auto server = w.add_server("web", kSshOrg, "");
  auto base = "/api/v1/servers/" + server + "/ssh-key";
  auto viewer = w.user("viewer", "viewer");
  auto stranger = w.user("stranger", "admin", kOtherOrg);

  auto info = w.call("GET", base, viewer);
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"has_key":false,"ssh_key_id":null,"fingerprint":null,"key_name":null,"username":")" +
                           w.sshd->user() + "\"}");
  for (auto [method, path] : {std::pair{"POST", base}, {"DELETE", base}, {"POST", base + "/test"}}) {
    auto r = w.call(method, path, viewer, method == std::string("POST") && path == base ? R"({"ssh_key_id":")" + w.admin_key + "\"}" : "");
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.body, "Permission denied");
    auto hidden = w.call(method, path, stranger, "");
    EXPECT_EQ(hidden.status, 404);
  }
  EXPECT_EQ(w.call("GET", base, stranger).status, 404);

  // No key yet: the test says so without connecting; removing nothing is fine.
  auto none = w.call("POST", base + "/test", w.admin);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "No SSH key assigned to server 'web'. Assign one via the SSH key settings.");
  EXPECT_EQ(w.call("DELETE", base, w.admin).status, 204);

  // Only one's own keys can be assigned, global administrators included.
  auto editor = w.user("editor", "editor");
  auto editor_key = w.call("POST", "/api/v1/ssh-keys", editor, key_body("ed", kPem));
  auto foreign = w.call("POST", base, w.admin, R"({"ssh_key_id":")" + json_at(editor_key.body, {"id"}) + "\"}");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "SSH key not found");

  ScopedLogCapture log(api::kSshKeysLogTarget);
  EXPECT_EQ(w.call("POST", base, w.admin, R"({"ssh_key_id":")" + w.admin_key + "\"}").status, 204);
  EXPECT_TRUE(logged(log, "SSH key " + w.admin_key + " assigned to server " + server + " by user " + w.user_id("admin")));
  auto assigned = w.call("GET", base, viewer);
  EXPECT_EQ(json_at(assigned.body, {"has_key"}), "true");
  EXPECT_EQ(json_at(assigned.body, {"key_name"}), "sshd user key");

  // A key row that is gone reads as no key, and the test names it.
  // (As a key deleted between the read of the server and of its key would leave it.)
  sql(w.url, "DO $$ BEGIN SET LOCAL session_replication_role = replica; UPDATE servers SET ssh_key_id = "
             "gen_random_uuid() WHERE id = '" + server + "'; END $$");
  EXPECT_EQ(json_at(w.call("GET", base, viewer).body, {"has_key"}), "false");
  auto gone = w.call("POST", base + "/test", w.admin);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, "SSH key referenced by server 'web' no longer exists.");
}

TEST(ServerSshKey, ConnectionTestOverSsh) {
  SshWorld w;
  auto server = w.add_server("web");
  w.column("UPDATE servers SET ssh_username = '" + w.sshd->user() + "' WHERE id = '" + server + "' RETURNING 1");
  auto ok = w.call("POST", "/api/v1/servers/" + server + "/ssh-key/test", w.admin);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The message names the configured default user, not the one used.
  EXPECT_EQ(ok.body, R"J({"success":true,"message":"SSH connection successful (root@web)"})J");
  // The host key was recorded on first use.
  EXPECT_EQ(w.column("SELECT value->>'key' FROM app_settings WHERE key = 'ssh_host_key:[127.0.0.1]:" +
                     std::to_string(w.sshd->port()) + "'"),
            w.sshd->host_key_base64());

  // A key the server refuses.
  auto stranger = w.call("POST", "/api/v1/ssh-keys", w.admin, key_body("stranger", w.sshd->stranger_key()));
  auto stranger_id = json_at(stranger.body, {"id"});
  w.call("POST", "/api/v1/servers/" + server + "/ssh-key", w.admin, R"({"ssh_key_id":")" + stranger_id + "\"}");
  auto refused = w.call("POST", "/api/v1/servers/" + server + "/ssh-key/test", w.admin);
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(json_at(refused.body, {"success"}), "false");
  EXPECT_TRUE(json_at(refused.body, {"message"}).starts_with("SSH authentication failed for ")) << refused.body;

  // A changed host key is refused before authentication.
  w.call("POST", "/api/v1/servers/" + server + "/ssh-key", w.admin, R"({"ssh_key_id":")" + w.admin_key + "\"}");
  w.column("UPDATE app_settings SET value = '{\"type\":\"ssh-ed25519\",\"key\":\"AAAAchanged\"}' WHERE key LIKE "
           "'ssh_host_key:%' RETURNING 1");
  auto changed = w.call("POST", "/api/v1/servers/" + server + "/ssh-key/test", w.admin);
  EXPECT_EQ(json_at(changed.body, {"message"}),
            "SSH host key check failed for 127.0.0.1:" + std::to_string(w.sshd->port()) +
                ": the host key does not match the recorded one");
}

// Only a known exit status 0 is success. The managed server's `timeout` (the remote bound the test
// command runs under) stands for a command that prints `size` bytes and ends with `how`: an output
// up to the bound is read whole and its status with it; past the bound the status is unknown, and
// the answer says the output was cut.
TEST(ServerSshKey, ConnectionTestTakesOnlyAKnownZeroForSuccess) {
  SshWorld w;
  auto server = w.add_server("noisy");
  const std::string cut = "Output was cut at 4096 bytes; the command was stopped there";
  for (std::size_t size : {0u, 4095u, 4096u, 4097u, 200000u}) {
    for (const std::string how : {"exit 0", "exit 1", "exit 7", "exit 255", "kill -TERM $$"}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << how);
      w.sshd->add_program("timeout", "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' x; " + how);
      auto r = w.call("POST", "/api/v1/servers/" + server + "/ssh-key/test", w.admin);
      ASSERT_EQ(r.status, 200) << r.body;
      const auto message = json_at(r.body, {"message"});
      if (size > 4096) {
        EXPECT_EQ(json_at(r.body, {"success"}), "false");
        EXPECT_EQ(message, cut);
      } else if (how == "exit 0") {
        EXPECT_EQ(json_at(r.body, {"success"}), "true");
        EXPECT_EQ(message, "SSH connection successful (root@noisy)");
      } else if (how.starts_with("kill")) {
        EXPECT_EQ(json_at(r.body, {"success"}), "false");
        EXPECT_EQ(message, "Command failed (signal TERM)");
      } else {
        EXPECT_EQ(json_at(r.body, {"success"}), "false");
        EXPECT_EQ(message, "Command failed (" + how + "): ");
      }
    }
  }
}

// The server offers only what OpenSSH accepts by default: RSA keys must sign with SHA-2.
TEST(ServerSshKey, RsaEcdsaAndEd25519KeysConnect) {
  SshWorld w;
  auto server = w.add_server("keys", kSshOrg, "");
  struct Case {
    std::string name;
    std::vector<std::string> keygen;
    std::string armour;
  } cases[] = {
      {"rsa-pem", {"-t", "rsa", "-b", "3072", "-m", "PEM"}, "-----BEGIN RSA PRIVATE KEY-----"},
      {"rsa-openssh", {"-t", "rsa", "-b", "3072"}, "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"ecdsa", {"-t", "ecdsa", "-b", "256"}, "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"ed25519", {"-t", "ed25519"}, "-----BEGIN OPENSSH PRIVATE KEY-----"},
  };
  const auto dir = temp_dir();
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-N", "", "-C", c.name, "-f", path};
    argv.insert(argv.begin() + 1, c.keygen.begin(), c.keygen.end());
    ChildProcess keygen(argv);
    ASSERT_EQ(keygen.wait(std::chrono::seconds(60)), 0) << c.name << keygen.err();
    const std::string key = read_file(path);
    ASSERT_TRUE(key.starts_with(c.armour)) << c.name;
    write_file(w.sshd->dir() + "/authorized_keys", read_file(path + ".pub"));

    auto stored = w.call("POST", "/api/v1/ssh-keys", w.admin, key_body(c.name, key));
    ASSERT_EQ(stored.status, 200) << c.name << stored.body;
    auto assigned = w.call("POST", "/api/v1/servers/" + server + "/ssh-key", w.admin,
                           R"({"ssh_key_id":")" + json_at(stored.body, {"id"}) + "\"}");
    ASSERT_EQ(assigned.status, 204) << c.name << assigned.body;
    auto test = w.call("POST", "/api/v1/servers/" + server + "/ssh-key/test", w.admin);
    EXPECT_EQ(json_at(test.body, {"success"}), "true") << c.name << " " << test.body;
  }
}

}  // namespace ssh_keys_test
}  // namespace quorindale::test
