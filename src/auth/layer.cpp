/*
 * Turns a credential on a request into an AuthContext, or into a refusal answer. Both entry points
 * share one token check, which verifies the token, reads the user's row and loads the memberships,
 * and reports failure as a variant. Each entry point has its own translation of that variant into
 * a response. The middleware stores the context in the request before running the next handler and
 * can fall back to an API key; the query token path returns the context to its caller and has no
 * fallback.
 */
#include "auth/layer.hpp"

#include <spdlog/spdlog.h>

#include "api/kit.hpp"
#include "auth/jwt.hpp"
#include "core/crypto.hpp"
#include "core/principal.hpp"
#include "core/text.hpp"
#include "db/entity.hpp"
#include "entity/user.hpp"
#include "auth/log.hpp"

namespace quorindale::api {

namespace asio = boost::asio;

namespace {

// Matched exactly, case and single space included; a header starting with "bearer " does not
// match, and the request goes on to the key check.
constexpr std::string_view kBearerPrefix = "Bearer ";

// Accepts tab and the printable ASCII range 0x20 to 0x7E; other control characters, 0x7F and every
// byte from 0x80 up are refused. An empty value passes.
bool admissible(std::string_view value) {
  for (unsigned char c : value) {
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Converts a single alternative such as BadSubject{} into the whole variant, so that each
// co_return in authenticate_token has the error type it declares.
tl::unexpected<TokenRefusal> refuse(TokenRefusal why) { return tl::unexpected<TokenRefusal>(std::move(why)); }

// The layer's answer to a refused token, with its log line where it has one.
http::Response layer_refusal(const TokenRefusal& why) {
  using namespace token_refusal;
  // The branch is picked at compile time for each alternative. The last else takes whatever is not
  // named above it, so an alternative added to the variant gets a silent 401 until it has its own
  // branch.
  return std::visit(
      [](const auto& r) -> http::Response {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Invalid>) {
          auth_log()->info("JWT decode failed: {}", text::log_safe(r.description));
          return http::empty(401);
        } else if constexpr (std::is_same_v<R, BadSubject>) {
          auth_log()->info("JWT sub is not a valid UUID");
          return http::empty(401);
        } else if constexpr (std::is_same_v<R, UserLookupFailed>) {
          auth_log()->error("DB error fetching user: {}", r.error.message);
          return http::empty(500);
        } else if constexpr (std::is_same_v<R, MembershipsFailed>) {
          auth_log()->error("Failed to load memberships: {}", r.error.message);
          return http::empty(500);
        } else if constexpr (std::is_same_v<R, Pending>) {
          // 403 and not 401: the token is genuine and current, but its user still owes the second
          // factor.
          return http::empty(403);
        } else {
          return http::empty(401);  // unknown user, inactive, revoked: nothing logged
        }
      },
      why);
}

// The stream check's answer: a status with a text; only a database failure is logged (its cause
// stays out of the answer).
http::Response stream_refusal(const TokenRefusal& why) {
  using namespace token_refusal;
  return std::visit(
      [](const auto& r) -> http::Response {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Invalid>) {
          // Here the decode description is part of the answer, whereas the middleware only logs it
          // and answers with an empty body.
          return http::error(401, "Invalid token: " + r.description);
        } else if constexpr (std::is_same_v<R, BadSubject>) {
          return http::error(401, "Invalid token");
        } else if constexpr (std::is_same_v<R, UserLookupFailed>) {
          return database_failure(kAuthLogTarget, "DB error fetching user", r.error);
        } else if constexpr (std::is_same_v<R, MembershipsFailed>) {
          return database_failure(kAuthLogTarget, "Failed to load memberships", r.error);
        } else if constexpr (std::is_same_v<R, UnknownUser>) {
          return http::error(401, "User not found");
        } else if constexpr (std::is_same_v<R, Pending>) {
          return http::error(403, "");
        } else {
          return http::error(401, "Token revoked");  // inactive or an older token_version
        }
      },
      why);
}

}  // namespace

// Null when there is no auth section or its secret is empty; callers treat both as tokens being
// switched off. The pointer refers into `config` and is valid only as long as that is.
const config::AuthConfig* token_auth(const config::Config& config) {
  if (!config.auth || config.auth->jwt_secret.empty()) return nullptr;
  return &*config.auth;
}

// A missing header and one with refused characters give the same nullopt, so the middleware treats
// an Authorization value with such bytes as if none had been sent.
std::optional<std::string_view> admissible_header(const http::Request& req, std::string_view name) {
  auto value = req.header(name);
  if (!value || !admissible(*value)) return std::nullopt;
  return value;
}

// The order of the checks decides the answer: a pending token of an inactive user is refused as
// Inactive, not as Pending. `token` is taken by value, so the coroutine owns its text.
asio::awaitable<tl::expected<AuthContext, TokenRefusal>> authenticate_token(AppState& state,
                                                                           const config::AuthConfig& auth,
                                                                           std::string token) {
  using namespace token_refusal;
  auto claims = decode_jwt_claims(token, auth.jwt_secret);
  if (!claims) co_return refuse(Invalid{std::move(claims.error().description)});
  auto user_id = Uuid::parse(claims->sub);
  if (!user_id) co_return refuse(BadSubject{});
  // The signature holds: only the server could have issued the token, so the request works for
  // its user from here on, whichever of their tokens it carries, the user's own read included. A
  // flood of requests from addresses (credentials not checked yet) never stands ahead of it.
  auto user_principal = principal::user_key(user_id->to_string());
  co_await principal::become(std::move(user_principal));

  auto user = co_await db::find_by_key<entity::User>(state.db, *user_id);
  // Two layers to open: the outer one fails on a database error, the inner one is empty when no
  // row has this id.
  if (!user) co_return refuse(UserLookupFailed{std::move(user.error())});
  if (!*user) co_return refuse(UnknownUser{});
  const entity::User& row = **user;
  if (!row.is_active) co_return refuse(Inactive{});
  // Any difference refuses the token: one issued at version 3 stops working once the row says 4.
  // As the row is read on each call, raising the number there takes effect on the next request.
  if (row.token_version != claims->token_version) co_return refuse(StaleVersion{});
  if (claims->requires_2fa) co_return refuse(Pending{});

  // Only the memberships come through the cache. `row` refers into `user`, which must stay in
  // place across this wait because it is read again below.
  auto memberships = co_await load_auth_context_cached(*state.auth_cache, state.db, row.id);
  if (!memberships) co_return refuse(MembershipsFailed{std::move(memberships.error())});

  AuthContext ctx;
  // Name and admin flag come from the row, not the claims, so a change to either applies without a
  // new token.
  ctx.user_id = row.id;
  ctx.username = row.username;
  ctx.is_global_admin = row.is_global_admin;
  ctx.memberships = **memberships;
  co_return ctx;
}

asio::awaitable<http::Response> jwt_auth_middleware(AppState& state, http::Request& req, const http::Handler& next) {
  // When tokens are switched off, a bearer header is not looked at and the key alone decides.
  if (const auto* auth = token_auth(*state.config)) {
    auto header = admissible_header(req, "authorization");
    if (header && header->starts_with(kBearerPrefix)) {
      // Once a bearer token is offered it alone decides: a failing token is never rescued by the key.
      std::string token(header->substr(kBearerPrefix.size()));
      auto ctx = co_await authenticate_token(state, *auth, std::move(token));
      if (!ctx) co_return layer_refusal(ctx.error());
      // The context must be in place before `next` runs, since that is how it is handed on with
      // the request.
      req.extensions.insert(std::move(*ctx));
      co_return co_await next(req);
    }
  }

  const auto& configured = state.config->server.admin_api_key;
  // An empty configured key counts as none; otherwise an empty header would equal it and be let
  // in.
  if (!configured || configured->empty()) co_return http::empty(401);
  auto key = admissible_header(req, "x-api-key");
  if (!key || !crypto::constant_time_equal(*key, *configured)) co_return http::empty(401);
  auth_log()->warn("Request authenticated via legacy X-API-Key \u2014 deprecated");
  auto legacy = legacy_api_key_auth_context();
  // Reads the id before `legacy` is moved into the request below.
  auto legacy_principal = principal::user_key(legacy.user_id.to_string());
  co_await principal::become(std::move(legacy_principal));
  req.extensions.insert(std::move(legacy));
  co_return co_await next(req);
}

// Without token settings the answer is 500, not 401, as there is no other credential to try here.
asio::awaitable<tl::expected<AuthContext, http::Response>> authenticate_query_token(AppState& state,
                                                                                   std::string token) {
  const auto* auth = token_auth(*state.config);
  if (!auth) co_return tl::unexpected(http::error(500, std::string(kAuthNotConfigured)));
  auto ctx = co_await authenticate_token(state, *auth, std::move(token));
  if (!ctx) co_return tl::unexpected(stream_refusal(ctx.error()));
  co_return std::move(*ctx);
}

}  // namespace quorindale::api
