#include "ssh_keys/handlers.hpp"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "api/kit.hpp"
#include "state/config.hpp"
#include "api/context.hpp"
#include "core/blocking.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/secret_crypto.hpp"
#include "core/utf8.hpp"
#include "ssh/access.hpp"
#include "ssh/client.hpp"
#include "ssh/host_keys.hpp"
#include "ssh_keys/key_form.hpp"
#include "ssh_keys/keygen.hpp"
#include "ssh_keys/queries.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using entity::SshKey;

namespace {

struct CreateSshKeyRequest {
  std::string name;
  std::string private_key;
};
BOOST_DESCRIBE_STRUCT(CreateSshKeyRequest, (), (name, private_key))

struct GenerateSshKeyRequest {
  std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(GenerateSshKeyRequest, (), (name))

struct AssignSshKeyRequest {
  Uuid ssh_key_id;
};
BOOST_DESCRIBE_STRUCT(AssignSshKeyRequest, (), (ssh_key_id))

struct SshKeyListItem {
  Uuid id;
  std::string name;
  std::string fingerprint;
  std::string key_format;
  Timestamp created_at;
  std::uint64_t server_count = 0;
};
BOOST_DESCRIBE_STRUCT(SshKeyListItem, (), (id, name, fingerprint, key_format, created_at, server_count))

struct SshKeyResponse {
  Uuid id;
  std::string name;
  std::string fingerprint;
  std::string key_format;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(SshKeyResponse, (), (id, name, fingerprint, key_format, created_at))

struct GeneratedSshKeyResponse {
  Uuid id;
  std::string name;
  std::string public_key;
  std::string fingerprint;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(GeneratedSshKeyResponse, (), (id, name, public_key, fingerprint, created_at))

struct ServerSshKeyInfo {
  bool has_key = false;
  std::optional<Uuid> ssh_key_id;
  std::optional<std::string> fingerprint;
  std::optional<std::string> key_name;
  std::optional<std::string> username;
};
BOOST_DESCRIBE_STRUCT(ServerSshKeyInfo, (), (has_key, ssh_key_id, fingerprint, key_name, username))

struct KeyTestAnswer {
  bool success = false;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(KeyTestAnswer, (), (success, message))

constexpr std::size_t kMaxKeyBytes = 16384;
constexpr std::string_view kPassphraseRefusal =
    "A key with a pass phrase cannot be used: remove the pass phrase (ssh-keygen -p) and upload the key again";

// The trimmed name, or the refusal of a name outside 1 to 100 characters.
tl::expected<std::string, http::Response> checked_name(std::string_view raw) {
  std::string_view name = utf8::trim(raw);
  std::size_t chars = 0;
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  if (chars < 1 || chars > 100) return tl::unexpected(http::error(400, "Key name must be 1-100 characters"));
  return std::string(name);
}

tl::expected<crypto::Key, http::Response> require_credential_key(const AppState& st) {
  if (!st.credential_key)
    return tl::unexpected(http::error(400, "auth.jwt_secret must be configured to store SSH keys"));
  return *st.credential_key;
}

SshKey new_key_record(const AuthContext& ctx, std::string name, std::string encrypted, std::string fingerprint,
                      std::string format) {
  SshKey key{};
  key.id = Uuid::random();
  key.user_id = ctx.user_id;
  key.name = std::move(name);
  key.ssh_private_key = std::move(encrypted);
  key.ssh_key_fingerprint = std::move(fingerprint);
  key.ssh_key_format = std::move(format);
  key.created_at = now_utc();
  key.updated_at = key.created_at;
  return key;
}

bool is_duplicate(const Error& e) {
  return e.kind == Error::Kind::UniqueViolation || e.what().find("duplicate") != std::string::npos ||
         e.what().find("unique") != std::string::npos;
}

}  // namespace

std::string fingerprint_private_key(std::string_view key_text) {
  auto digest = crypto::sha256(crypto::as_bytes(key_text));
  return crypto::hex_encode(digest);
}

std::string detect_key_format(std::string_view t) {
  auto has = [&](std::string_view s) { return t.find(s) != std::string_view::npos; };
  if (has("-----BEGIN OPENSSH PRIVATE KEY-----")) {
    if (has("ssh-ed25519")) return "ed25519";
    if (has("ssh-rsa")) return "rsa";
    if (has("ecdsa-")) return "ecdsa";
    if (has("ssh-dss")) return "dsa";
    return "openssh";
  }
  if (has("-----BEGIN RSA PRIVATE KEY-----")) return "rsa";
  if (has("-----BEGIN EC PRIVATE KEY-----")) return "ecdsa";
  if (has("-----BEGIN DSA PRIVATE KEY-----")) return "dsa";
  return "unknown";
}

// ---- the key store ------------------------------------------------------------------------------

asio::awaitable<http::Response> list_ssh_keys(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto keys = co_await db::list_user_ssh_keys(st.db, ctx->user_id);
  if (!keys) co_return database_failure(kSshKeysLogTarget, "Database error", keys.error());
  std::vector<Uuid> ids;
  for (const auto& k : *keys) ids.push_back(k.id);
  auto used = co_await db::server_key_ids(st.db, ids);
  if (!used) co_return database_failure(kSshKeysLogTarget, "Database error", used.error());
  std::unordered_map<Uuid, std::uint64_t> counts;
  for (const auto& id : *used) ++counts[id];
  std::vector<SshKeyListItem> items;
  for (auto& k : *keys) {
    auto it = counts.find(k.id);
    items.push_back({k.id, std::move(k.name), std::move(k.ssh_key_fingerprint), std::move(k.ssh_key_format),
                     k.created_at, it == counts.end() ? 0 : it->second});
  }
  co_return http::json(200, json::write(items));
}

asio::awaitable<http::Response> create_ssh_key(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto body = http::json_body<CreateSshKeyRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto name = checked_name(body->name);
  if (!name) co_return std::move(name.error());
  const std::string& key_text = body->private_key;
  if (key_text.size() > kMaxKeyBytes) co_return http::error(400, fmt::format("SSH key too large (max {} bytes)", kMaxKeyBytes));
  if (key_text.find("-----BEGIN") == std::string::npos || key_text.find("-----END") == std::string::npos)
    co_return http::error(400, "Invalid SSH private key format: missing PEM markers");
  if (ssh_keys::needs_passphrase(key_text))
    co_return http::error(400, std::string(kPassphraseRefusal));
  auto key = require_credential_key(st);
  if (!key) co_return std::move(key.error());
  std::string fingerprint = fingerprint_private_key(key_text);
  std::string format = detect_key_format(key_text);
  auto encrypted = secret_crypto::encrypt_secret(key_text, *key);
  if (!encrypted) co_return http::error(500, "Encryption failed: " + encrypted.error().what());
  auto record = new_key_record(*ctx, std::move(*name), std::move(*encrypted), fingerprint, format);
  auto stored = co_await db::insert_ssh_key(st.db, record);
  if (!stored) {
    if (is_duplicate(stored.error())) co_return http::error(409, "You already have a key with this fingerprint");
    co_return database_failure(kSshKeysLogTarget, "Database error", stored.error());
  }
  logging::logger(kSshKeysLogTarget)
      ->info("SSH key created by user {} (fingerprint: {})", ctx->user_id.to_string(), fingerprint.substr(0, 12));
  SshKeyResponse answer{stored->id, stored->name, stored->ssh_key_fingerprint, stored->ssh_key_format, stored->created_at};
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> generate_ssh_key(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto body = http::json_body<GenerateSshKeyRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto name = checked_name(body->name ? *body->name : std::string("Generated key"));
  if (!name) co_return std::move(name.error());
  auto key = require_credential_key(st);
  if (!key) co_return std::move(key.error());
  tl::expected<ssh_keys::KeyPair, std::string> pair;
  try {
    auto work = [] { return ssh_keys::generate_ed25519_key_pair(); };
    pair = co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return http::error(500, fmt::format("Task panicked: {}", e.what()));
  }
  if (!pair) co_return http::error(500, pair.error());
  std::string fingerprint = fingerprint_private_key(pair->private_key);
  auto encrypted = secret_crypto::encrypt_secret(pair->private_key, *key);
  if (!encrypted) co_return http::error(500, "Encryption failed: " + encrypted.error().what());
  auto record = new_key_record(*ctx, std::move(*name), std::move(*encrypted), fingerprint, "ed25519");
  auto stored = co_await db::insert_ssh_key(st.db, record);
  if (!stored) co_return database_failure(kSshKeysLogTarget, "Database error", stored.error());
  logging::logger(kSshKeysLogTarget)
      ->info("SSH key generated by user {} (fingerprint: {})", ctx->user_id.to_string(), fingerprint.substr(0, 12));
  GeneratedSshKeyResponse answer{stored->id, stored->name, pair->public_key, stored->ssh_key_fingerprint,
                                 stored->created_at};
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> delete_ssh_key(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());
  auto found = co_await db::find_user_ssh_key(st.db, *id, ctx->user_id);
  if (!found) co_return database_failure(kSshKeysLogTarget, "Database error", found.error());
  if (!*found) co_return not_found("SSH key not found");
  auto removed = co_await db::delete_ssh_key(st.db, (*found)->id);
  if (!removed) co_return database_failure(kSshKeysLogTarget, "Database error", removed.error());
  logging::logger(kSshKeysLogTarget)
      ->info("SSH key {} deleted by user {}", (*found)->id.to_string(), ctx->user_id.to_string());
  co_return http::empty(204);
}

// ---- the key of a server ------------------------------------------------------------------------

asio::awaitable<http::Response> get_server_ssh_key(http::Request& req, AppState& st) {
  auto call = co_await ssh::open_server_call(req, st, ssh::AccessLevel::View);
  if (!call) co_return std::move(call.error());
  ServerSshKeyInfo info;
  info.username = call->server.ssh_username;
  if (call->server.ssh_key_id) {
    auto key = co_await db::find_ssh_key_by_id(st.db, *call->server.ssh_key_id);
    if (!key) co_return database_failure(kSshKeysLogTarget, "Database error", key.error());
    if (*key) {
      info.has_key = true;
      info.ssh_key_id = (*key)->id;
      info.fingerprint = (*key)->ssh_key_fingerprint;
      info.key_name = (*key)->name;
    }
  }
  co_return http::json(200, json::write(info));
}

asio::awaitable<http::Response> assign_server_ssh_key(http::Request& req, AppState& st) {
  auto call = co_await ssh::open_server_call(req, st, ssh::AccessLevel::Edit);
  if (!call) co_return std::move(call.error());
  auto body = http::json_body<AssignSshKeyRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto key = co_await db::find_user_ssh_key(st.db, body->ssh_key_id, call->ctx.user_id);
  if (!key) co_return database_failure(kSshKeysLogTarget, "Database error", key.error());
  if (!*key) co_return not_found("SSH key not found");
  auto set = co_await db::set_server_ssh_key(st.db, call->server.id, (*key)->id);
  if (!set) co_return database_failure(kSshKeysLogTarget, "Database error", set.error());
  logging::logger(kSshKeysLogTarget)
      ->info("SSH key {} assigned to server {} by user {}", (*key)->id.to_string(), call->server.id.to_string(),
             call->ctx.user_id.to_string());
  co_return http::empty(204);
}

asio::awaitable<http::Response> unassign_server_ssh_key(http::Request& req, AppState& st) {
  auto call = co_await ssh::open_server_call(req, st, ssh::AccessLevel::Edit);
  if (!call) co_return std::move(call.error());
  auto set = co_await db::set_server_ssh_key(st.db, call->server.id, std::nullopt);
  if (!set) co_return database_failure(kSshKeysLogTarget, "Database error", set.error());
  logging::logger(kSshKeysLogTarget)
      ->info("SSH key unassigned from server {} by user {}", call->server.id.to_string(), call->ctx.user_id.to_string());
  co_return http::empty(204);
}

// What the key test keeps of the remote output: a login banner or a noisy rc file passing it leaves
// the command's exit status unknown.
constexpr std::size_t kKeyTestOutputLimit = 4096;

asio::awaitable<http::Response> test_server_ssh_key(http::Request& req, AppState& st) {
  auto call = co_await ssh::open_server_call(req, st, ssh::AccessLevel::Edit);
  if (!call) co_return std::move(call.error());
  auto target = co_await ssh::resolve_server_ssh_access(st, call->server);
  if (!target) co_return rejection(target.error());
  auto check = co_await ssh::host_key_check(st.db);
  const std::uint64_t connect_timeout = st.config->ssh.timeout_seconds;
  ssh::CommandResult out;
  try {
    auto work = [t = std::move(*target), check, connect_timeout]() -> ssh::CommandResult {
      auto session = ssh::connect_with_key(t, connect_timeout, check);
      if (!session) return tl::unexpected(session.error());
      return ssh::run_command(**session, "echo OK", 10, std::nullopt, ssh::bounded(kKeyTestOutputLimit));
    };
    out = co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return http::error(500, fmt::format("Task panicked: {}", e.what()));
  }
  KeyTestAnswer answer;
  if (!out) {
    answer.message = out.error();
  } else if (out->output_cut) {
    // Its exit status is unknown, and only a known 0 is success.
    answer.message = ssh::output_cut_note(kKeyTestOutputLimit);
  } else if (out->exit_code != 0) {
    answer.message = fmt::format("Command failed (exit {}): {}", out->exit_code, utf8::trim(out->stderr_text));
  } else if (out->exit_signal) {
    // The remote side reported no status, so exit_code is 0: a command a signal ended did not succeed.
    answer.message = fmt::format("Command failed (signal {})", *out->exit_signal);
  } else {
    answer.success = true;
    answer.message =
        fmt::format("SSH connection successful ({}@{})", st.config->ssh.default_username, call->server.hostname);
  }
  co_return http::json(200, json::write(answer));
}

}  // namespace quorindale::api
