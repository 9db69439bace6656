#include "auth/handlers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "auth/guards.hpp"
#include "auth/jwt.hpp"
#include "auth/layer.hpp"
#include "core/blocking.hpp"
#include "core/password.hpp"
#include "core/principal.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "db/entity.hpp"
#include "auth/queries.hpp"
#include "api/kit.hpp"
#include "http/client_address.hpp"
#include "http/extract.hpp"
#include "auth/log.hpp"

namespace quorindale::api {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMinPasswordChars = 8;

http::Response invalid_credentials() { return http::error(401, "Invalid credentials"); }

http::Response retry_later(int status, std::string text, std::chrono::seconds after) {
  auto answer = http::error(status, std::move(text));
  answer.headers.set("Retry-After", std::to_string(std::max<std::int64_t>(1, after.count())));
  return answer;
}

// A place among the password checks of the process, held until the login's answer.
class CheckTicket {
 public:
  CheckTicket(PasswordCheckGate& gate, std::string address, bool usual)
      : gate_(gate), address_(std::move(address)), usual_(usual), entry_(gate_.enter(address_, usual_)) {}
  ~CheckTicket() {
    if (entry_ == PasswordCheckGate::Entry::Admitted) gate_.leave(address_, usual_);
  }
  CheckTicket(const CheckTicket&) = delete;
  CheckTicket& operator=(const CheckTicket&) = delete;
  PasswordCheckGate::Entry entry() const { return entry_; }

 private:
  PasswordCheckGate& gate_;
  std::string address_;
  bool usual_;
  PasswordCheckGate::Entry entry_;
};

// The lane of a name past its threshold, held until the check's verdict.
class LaneTicket {
 public:
  LaneTicket(NameLanes& lanes, std::string key) : lanes_(lanes), key_(std::move(key)) {}
  ~LaneTicket() { lanes_.leave(key_); }
  LaneTicket(const LaneTicket&) = delete;
  LaneTicket& operator=(const LaneTicket&) = delete;

 private:
  NameLanes& lanes_;
  std::string key_;
};

// A PHC string of another algorithm ("$scrypt$...") is well-formed: verifying against it is a
// wrong password, not a broken configuration.
bool is_phc_of_other_algorithm(std::string_view phc) {
  if (phc.size() < 2 || phc[0] != '$') return false;
  auto end = phc.find('$', 1);
  std::string_view id = phc.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  if (id.empty() || id.size() > 32 || id.starts_with("argon2")) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

http::Response too_many_account_checks(const CountedAttempt& refused) {
  auto answer = http::error(429, "Too many failed attempts");
  answer.headers.set("Retry-After", std::to_string(refused.retry_after().count()));
  return answer;
}

UserInfo user_info(const entity::User& user, MembershipList memberships) {
  return UserInfo{user.id,           user.username,       user.email, user.display_name, user.is_global_admin,
                  user.must_reset_password, std::move(memberships)};
}

http::Response token_response(const AuthTokenResponse& answer) { return http::json(200, json::write(answer)); }

asio::awaitable<Result<bool>> verify_password_blocking(std::string password, std::string phc) {
  std::string stored = phc;  // kept for the check below
  auto verified = co_await password::verify_password_async(std::move(password), std::move(stored));
  if (!verified && is_phc_of_other_algorithm(phc)) co_return false;
  co_return verified;
}

asio::awaitable<http::Response> login(http::Request& req, AppState& state) {
  // A name holding NUL is an unknown name like any other (refused with 401 and logged escaped):
  // nothing of the body is stored, so it need not be refused as text the database cannot hold.
  auto body = http::json_body<LoginRequest>(req.header("content-type"), req.body, json::Nul::Keep);
  if (!body) co_return rejection(body.error());
  const auto* auth = token_auth(*state.config);
  if (!auth) co_return http::error(500, std::string(kAuthNotConfigured));

  const std::string name = utf8::normalize_username(body->username);
  LoginGuards& guards = *state.login_guards;
  // The client's address (its /64 for IPv6): the peer, or the client a trusted proxy names.
  const std::string address = http::address_key(req.client_address());
  const std::string name_key = password_key(name);
  const auto refused = [&](std::chrono::seconds after) {
    auth_log()->info("Login refused: too many failed attempts for '{}'", text::log_client(name));
    return retry_later(429, "Too many failed login attempts", after);
  };
  // An address or a pair past its limit is refused before any lookup; this counts nothing.
  if (auto wait = guards.logins.refusal(name_key, address)) co_return refused(*wait);
  // An address that logged in as the name lately (its owner's, as a rule): its check has a place
  // and a turn at hashing that a flood of other logins cannot take.
  const bool usual = guards.logins.known_address(name_key, address);
  // Its statements count for the account from here on, not for its address: the addresses' part of
  // the database pool, which a flood of logins from other addresses fills, does not hold them.
  if (usual) {
    auto account = principal::known_login_key(name_key);
    co_await principal::become(std::move(account));
  }
  // PostgreSQL text cannot hold NUL, so no stored name has one: such a name is simply unknown.
  Result<std::optional<entity::User>> found = std::optional<entity::User>{};
  if (name.find('\0') == std::string::npos) {
    auto filter = db::user_username_eq(name);
    found = co_await db::select_one(state.db, filter);
  }
  if (!found) {
    co_return database_failure(kAuthLogTarget, "DB error during login", found.error());
  }
  // Logins that wait or run are bounded per address and in all, whether or not the name has an
  // account: past either bound the answer comes at once, and says nothing about the account.
  CheckTicket check(guards.password_checks, address, usual);
  if (check.entry() == PasswordCheckGate::Entry::AddressFull) {
    co_return retry_later(429, "Too many login attempts in progress", std::chrono::seconds(1));
  }
  if (check.entry() == PasswordCheckGate::Entry::AllFull) {
    co_return retry_later(503, "Too many login attempts in progress", std::chrono::seconds(1));
  }
  // Counted per address, per name and address, and per name before any verdict, for names no
  // account has as well, so that the refusal says nothing about whether the account exists.
  CountedLogin attempt(guards.logins, LoginLimits::Keys{name_key, address});
  if (!attempt.admitted()) co_return refused(attempt.retry_after());
  // The name's checks from every address it is not known at are counted as they are admitted;
  // past the threshold they pass one at a time and one a second, the rest are refused at once. An
  // address that logged in as the name lately is not held by that: its owner always gets in.
  std::optional<LaneTicket> lane;
  if (attempt.name_counted() && attempt.name_count() > kMaxFailedPasswordAttempts) {
    if (auto wait = guards.name_lanes.enter(name_key)) co_return refused(*wait);
    lane.emplace(guards.name_lanes, name_key);
  }
  const auto client_waits = [&req] { return !req.client_gone || !req.client_gone(); };
  // A login whose client has gone before its verdict is neither answered nor counted: its client
  // may only have shut down its sending side, and must not read a wrong password into it.
  const auto dropped = [&] {
    auth_log()->debug("Login dropped: the client of '{}' has gone", text::log_client(name));
    return http::no_answer();
  };

  // At most kPasswordChecksPerAccount checks of the name in progress, from whatever addresses: the
  // others wait in the name's queue, to the request's deadline. A login from an address known for
  // the name goes ahead of the name's other waiting checks: its owner's next check comes first.
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = principal::deadline_of(ex).value_or(FairQueue<int>::kNoDeadline);
  auto account_key = principal::known_login_key(name_key);
  auto account_check = co_await guards.checks_per_account.acquire(std::move(account_key), deadline, usual);
  if (!client_waits()) co_return dropped();
  if (!account_check) co_return retry_later(503, "Too many login attempts in progress", std::chrono::seconds(1));

  // No account, or a disabled one: checked all the same, against a hash no password matches, in
  // the same places and queues, so that its answer comes as a wrong password's of a real name
  // does, under any load, and says nothing about whether the account exists.
  const bool absent = !*found || !(*found)->is_active;
  std::string password = std::move(body->password);
  std::string stored;
  if (absent && guards.absent_account_hash_made()) {
    stored = guards.absent_account_hash();
  } else if (absent) {
    auto make = [&guards] { return guards.absent_account_hash(); };  // the first one only: a hash of its own
    stored = co_await run_blocking(make);
  } else {
    stored = (*found)->password_hash;
  }
  // A check whose client has gone before its turn is dropped unhashed.
  // Its turn among the checks comes in the queue of its principal: the account's, from an address
  // the name is known at (so that address's priority is for the account's own next check), else
  // its client's address.
  auto checked = co_await password::verify_password_if_wanted(std::move(password), stored, client_waits);
  if (!checked) co_return dropped();
  Result<bool> verified = std::move(*checked);
  if (!verified && verified.error().kind == Error::Kind::Timeout) {
    co_return retry_later(503, "Too many login attempts in progress", std::chrono::seconds(1));
  }
  if (absent) {
    attempt.failed();
    if (!*found) {
      auth_log()->info("Login failed: unknown username '{}'", text::log_client(name));
    } else {
      auth_log()->info("Login failed: user '{}' is disabled", text::log_client(name));
    }
    co_return invalid_credentials();
  }
  const entity::User user = std::move(**found);
  if (!verified && is_phc_of_other_algorithm(stored)) verified = false;
  if (!verified) {
    auth_log()->error("User '{}' has invalid password hash: {}", text::log_client(name), verified.error().message);
    co_return http::error(500, "Server configuration error");
  }
  if (!*verified) {
    attempt.failed();
    auth_log()->info("Login failed: bad password for '{}'", text::log_client(name));
    co_return invalid_credentials();
  }
  // The address's and the name's other logins stay counted: one right password must not reopen
  // them to a flood. The address is known for the name from now on.
  attempt.passed();
  // The login time is a convenience, recorded once the password is right, also for a user who
  // still owes a second factor: a failure to store it does not fail the login.
  co_await db::record_login(state.db, user.id, now_utc());

  auto memberships = co_await load_user_memberships(state.db, user.id);
  if (!memberships) {
    co_return database_failure(kAuthLogTarget, "Failed to load memberships", memberships.error());
  }

  auto second_factor = co_await db::user_has_two_factor(state.db, user.id);
  if (!second_factor) {
    co_return database_failure(kAuthLogTarget, "Failed to check 2FA", second_factor.error());
  }

  AuthTokenResponse answer;
  answer.must_reset_password = user.must_reset_password;
  answer.user = user_info(user, std::move(*memberships));

  if (*second_factor) {
    auto methods = co_await db::list_two_factor_methods(state.db, user.id);
    if (!methods) {
      co_return database_failure(kAuthLogTarget, "Failed to get 2FA methods", methods.error());
    }
    auto issued = issue_pending_token(*auth, user);
    if (!issued) co_return http::error(500, issued.error().message);
    auth_log()->info("User '{}' logged in, 2FA required", text::log_client(name));
    answer.token = std::move(issued->token);
    answer.expires_at = std::move(issued->expires_at);
    answer.requires_2fa = true;
    answer.two_factor_methods = std::move(*methods);
    co_return token_response(answer);
  }

  auto issued = issue_access_token(*auth, user);
  if (!issued) co_return http::error(500, issued.error().message);
  auth_log()->info("User '{}' logged in", text::log_client(name));
  answer.token = std::move(issued->token);
  answer.expires_at = std::move(issued->expires_at);
  co_return token_response(answer);
}

asio::awaitable<http::Response> get_current_user(http::Request& req, AppState& state) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  if (is_legacy_api_key_context(*ctx)) {
    UserInfo legacy{Uuid::nil(), ctx->username, std::nullopt, std::string("Legacy API key"), true, false, {}};
    co_return http::json(200, json::write(legacy));
  }
  auto user = co_await db::find_by_key<entity::User>(state.db, ctx->user_id);
  if (!user) {
    co_return database_failure(kAuthLogTarget, "DB error in /auth/me", user.error());
  }
  if (!*user) co_return http::error(401, "User not found");
  co_return http::json(200, json::write(user_info(**user, std::move(ctx->memberships))));
}

asio::awaitable<http::Response> change_password(http::Request& req, AppState& state) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto body = http::json_body<ChangePasswordRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());

  if (is_legacy_api_key_context(*ctx)) co_return http::error(403, "Legacy API key cannot change its password");
  if (code_points(body->new_password) < kMinPasswordChars) {
    co_return http::error(400, "New password must be at least 8 characters");
  }
  const auto* auth = token_auth(*state.config);
  if (!auth) co_return http::error(500, std::string(kAuthNotConfigured));

  auto found = co_await db::find_by_key<entity::User>(state.db, ctx->user_id);
  if (!found) co_return database_failure(kAuthLogTarget, "DB error in /auth/change-password", found.error());
  if (!*found) co_return http::error(401, "User not found");

  auto attempt = co_await admit_after_verdicts(state.login_guards->account_checks, ctx->user_id.to_string());
  if (!attempt->admitted()) co_return too_many_account_checks(*attempt);
  std::string current = std::move(body->current_password);
  std::string stored = (*found)->password_hash;
  auto verified = co_await verify_password_blocking(std::move(current), std::move(stored));
  if (!verified) co_return http::error(500, verified.error().message);
  if (!*verified) {
    attempt->failed();
    co_return http::error(401, "Current password incorrect");
  }
  attempt->passed();

  std::string new_password = std::move(body->new_password);
  auto hashed = co_await password::hash_password_async(std::move(new_password));
  if (!hashed) co_return http::error(500, hashed.error().message);

  std::string new_hash = std::move(*hashed);
  auto updated = co_await db::store_new_password(state.db, ctx->user_id, std::move(new_hash), now_utc());
  if (!updated) {
    co_return database_failure(kAuthLogTarget, "Failed to update password", updated.error());
  }
  co_await invalidate_auth_context(*state.auth_cache, updated->id);
  state.login_guards->forget_account(updated->username, updated->id);

  auto memberships = co_await load_user_memberships(state.db, updated->id);
  if (!memberships) co_return database_failure(kAuthLogTarget, "Failed to load memberships", memberships.error());
  auto issued = issue_access_token(*auth, *updated);
  if (!issued) co_return http::error(500, issued.error().message);
  auth_log()->info("User '{}' changed their password", text::log_client(updated->username));

  AuthTokenResponse answer;
  answer.token = std::move(issued->token);
  answer.expires_at = std::move(issued->expires_at);
  answer.must_reset_password = false;
  answer.user = user_info(*updated, std::move(*memberships));
  answer.user.must_reset_password = false;
  co_return token_response(answer);
}

}  // namespace quorindale::api
