/*
 * Serves the administration of accounts, of their memberships in organisations and of the resource
 * scopes of a membership. A handler reads the caller first, then path ids and body, and answers
 * the first failure at once. Rights rest on the caller being a global administrator or holding the
 * admin role in an organisation; for an account they are weighed against its memberships, for a
 * membership against its organisation. Writes that change memberships, scopes or a password, and
 * those that deactivate or delete an account, evict the user from st.auth_cache after the database
 * has accepted them. Scope replacement and membership deletion take the same lock first, so they
 * run one after the other.
 */
#include "auth/users.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "api/kit.hpp"
#include "auth/guards.hpp"
#include "auth/log.hpp"
#include "auth/two_factor.hpp"
#include "core/password.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "db/entity.hpp"
#include "db/error.hpp"
#include "entity/user_organization_membership.hpp"
#include "entity/user_resource_scope.hpp"
#include "http/extract.hpp"
#include "auth/queries.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using entity::User;
using entity::UserOrganizationMembership;
using entity::UserResourceScope;

namespace {

// This limit and the next count bytes, so a letter that takes two bytes in UTF-8 counts twice.
constexpr std::size_t kMinPasswordBytes = 8;
constexpr std::size_t kMaxUsernameBytes = 64;

http::Response forbidden(std::string text = "Forbidden") { return http::error(403, std::move(text)); }

// No membership in the organisation counts as not being its admin. Global administrators are not
// recognised here, so callers test ctx.is_global_admin on their own.
bool is_admin_of(const AuthContext& ctx, const Uuid& organization_id) {
  const Membership* m = membership_in(ctx, organization_id);
  return m && m->role == Role::admin;
}

// May the caller read this account: a global administrator, or the admin of at least one of the
// organisations the account belongs to.
bool may_read(const AuthContext& ctx, const MembershipList& target) {
  if (ctx.is_global_admin) return true;
  // One shared organisation is enough for reading, whereas may_change needs every membership to
  // pass. An account without memberships falls through to false.
  for (const auto& m : target) {
    if (is_admin_of(ctx, m.organization_id)) return true;
  }
  return false;
}

// May the caller change this account. A global administrator may change any. Anyone else only an
// account that is no global administrator, belongs to an organisation, and belongs to none the
// caller does not administer: otherwise an organisation admin could add a stranger to their own
// organisation and then take the account over by resetting its password.
asio::awaitable<tl::expected<void, http::Response>> may_change(AppState& st, const AuthContext& ctx,
                                                               const User& target) {
  if (ctx.is_global_admin) co_return tl::expected<void, http::Response>{};
  if (target.is_global_admin) co_return tl::unexpected(forbidden());
  // Read from the database at the time of the request, since the decision depends on the target's
  // memberships, which the caller's context does not hold.
  auto memberships = co_await load_user_memberships(st.db, target.id);
  if (!memberships) co_return tl::unexpected(map_users_db_error(memberships.error()));
  // Without this test the loop below would have nothing to object to, and an account in no
  // organisation could be changed by anyone signed in.
  if (memberships->empty()) co_return tl::unexpected(forbidden());
  for (const auto& m : *memberships) {
    // A single organisation outside the caller's reach refuses the change: an account in A and B
    // cannot be changed by someone who is admin of A alone.
    if (!is_admin_of(ctx, m.organization_id)) co_return tl::unexpected(forbidden());
  }
  co_return tl::expected<void, http::Response>{};
}

// get_user, update_user and reset_user_password call this before they check rights, so an unknown
// id is 404 to any signed-in caller there.
asio::awaitable<tl::expected<User, http::Response>> load_user(AppState& st, const Uuid& id) {
  auto found = co_await db::find_by_key<User>(st.db, id);
  if (!found) co_return tl::unexpected(map_users_db_error(found.error()));
  if (!*found) co_return tl::unexpected(not_found("User not found"));
  co_return std::move(**found);
}

// The membership named by :mid, owned by the user named by :id. A membership of another user is
// answered as missing: the path names one user's membership, and the rights of that user are the
// ones whose cached copy a change must evict.
asio::awaitable<tl::expected<UserOrganizationMembership, http::Response>> load_membership(AppState& st,
                                                                                          const Uuid& user_id,
                                                                                          const Uuid& membership_id) {
  auto found = co_await db::find_by_key<UserOrganizationMembership>(st.db, membership_id);
  if (!found) co_return tl::unexpected(map_users_db_error(found.error()));
  if (!*found || (*found)->user_id != user_id) co_return tl::unexpected(not_found("Membership not found"));
  co_return std::move(**found);
}

// Takes the rows by value so that their type texts can be moved out. The ids of the rows and of
// the membership are left behind.
std::vector<ResourceScope> to_scopes(std::vector<UserResourceScope> rows) {
  std::vector<ResourceScope> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(ResourceScope{std::move(r.scope_type), r.resource_id});
  return out;
}

// Asks for no order, so callers must not rely on one. The error is returned unmapped, and the
// handlers turn it into a response.
asio::awaitable<Result<std::vector<UserResourceScope>>> scope_rows(AppState& st, const Uuid& membership_id) {
  db::Filter<UserResourceScope> filter;
  filter.eq(&UserResourceScope::membership_id, membership_id);
  co_return co_await db::select_all(st.db, filter);
}

// Any value other than server gives the group text, so a new ScopeType needs its own branch here
// and in parse_scope_type.
std::string_view scope_text(ScopeType t) {
  return t == ScopeType::server ? UserResourceScope::kScopeServer : UserResourceScope::kScopeServerGroup;
}

// The reverse of scope_text. An unknown text gives nothing, and the caller decides what that
// means.
std::optional<ScopeType> parse_scope_type(std::string_view text) {
  if (text == UserResourceScope::kScopeServer) return ScopeType::server;
  if (text == UserResourceScope::kScopeServerGroup) return ScopeType::server_group;
  return std::nullopt;
}

// Lets update_user tell clearing from leaving alone: an empty text in the body becomes a null
// column, while a field that is absent never gets here.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The inputs of a route on one membership, in the order they are taken: the caller, then the
// user id and the membership id of the path.
struct MembershipRoute {
  AuthContext ctx;
  Uuid user_id;
  Uuid membership_id;
};

// Touches no database, and the first failure is the one answered: a bad token is reported before a
// malformed user id, and that before a malformed membership id.
tl::expected<MembershipRoute, http::Response> membership_route(const http::Request& req) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) return tl::unexpected(rejection(ctx.error()));
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) return tl::unexpected(rejection(id.error()));
  auto mid = http::path_param<Uuid>(req.params, "mid");
  if (!mid) return tl::unexpected(rejection(mid.error()));
  return MembershipRoute{std::move(*ctx), *id, *mid};
}

// The route's membership, when the caller may manage it: a global administrator, or the admin of
// the membership's organisation. Looked up first, so an unknown membership is 404 to everyone.
asio::awaitable<tl::expected<UserOrganizationMembership, http::Response>> managed_membership(AppState& st,
                                                                                             const MembershipRoute& r) {
  auto membership = co_await load_membership(st, r.user_id, r.membership_id);
  if (!membership) co_return tl::unexpected(std::move(membership.error()));
  // The organisation is taken from the stored row and not from the request, so a caller cannot
  // name one they administer in order to reach a membership elsewhere.
  if (!r.ctx.is_global_admin && !is_admin_of(r.ctx, membership->organization_id)) co_return tl::unexpected(forbidden());
  co_return std::move(*membership);
}

}  // namespace

// Leaves out password_hash, totp_secret and token_version, which must not reach a client. The
// values are matched by position, so a new or moved member of UserResponse has to be followed
// here; two neighbours of the same type would otherwise be swapped without an error.
UserResponse to_user_response(const User& user) {
  return UserResponse{user.id,           user.username,  user.email,         user.display_name, user.is_global_admin,
                      user.is_active,    user.must_reset_password, user.last_login_at, user.created_at};
}

// create_user and reset_user_password both come through here, so the length rule is the same for
// both. It is tested first, and a password that is too short costs no hashing.
asio::awaitable<tl::expected<std::string, http::Response>> hash_password(std::string password) {
  if (password.size() < kMinPasswordBytes) {
    co_return tl::unexpected(http::error(400, "Password must be at least 8 characters"));
  }
  auto hashed = co_await password::hash_password_async(std::move(password));
  if (!hashed) co_return tl::unexpected(http::error(500, hashed.error().message));
  co_return std::move(*hashed);
}

http::Response map_users_db_error(const Error& e) {
  return database_failure(kUsersLogTarget, "Database error in users handler", e);
}

// ---- accounts ----------------------------------------------------------------------------------

asio::awaitable<http::Response> list_users(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());

  // For a global administrator the filter stays without a condition and selects every account. For
  // others it is narrowed in two steps: the organisations where the caller is admin give
  // membership rows, and those rows give the user ids.
  db::Filter<User> filter;
  if (!ctx->is_global_admin) {
    std::vector<Uuid> organizations;
    for (const auto& m : ctx->memberships) {
      if (m.role == Role::admin) organizations.push_back(m.organization_id);
    }
    // Having no admin role anywhere is a refusal, while administering organisations without
    // members is an empty list further down. Both return early, so no query is made with an empty
    // list of ids.
    if (organizations.empty()) co_return forbidden("Admin role required");
    db::Filter<UserOrganizationMembership> in_orgs;
    in_orgs.in(&UserOrganizationMembership::organization_id, organizations);
    auto rows = co_await db::select_all(st.db, in_orgs);
    if (!rows) co_return map_users_db_error(rows.error());
    if (rows->empty()) co_return http::json(200, "[]");
    std::vector<Uuid> user_ids;
    // Someone who belongs to two of the organisations is added twice. That does no harm, because
    // the ids only serve as an IN list and the account is still selected once.
    for (const auto& r : *rows) user_ids.push_back(r.user_id);
    filter.in(&User::id, user_ids);
  }
  filter.order_by(&User::username);
  auto users = co_await db::select_all(st.db, filter);
  if (!users) co_return map_users_db_error(users.error());
  std::vector<UserResponse> answer;
  answer.reserve(users->size());
  for (const auto& u : *users) answer.push_back(to_user_response(u));
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> create_user(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto body = http::json_body<CreateUserPayload>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());

  if (!ctx->is_global_admin) co_return forbidden("Global admin required");
  // Stored as login looks names up (trimmed, lower case): a name kept in upper case could never log in.
  const std::string username = utf8::normalize_username(body->username);
  // Measured on the normalised name, so a name made only of blanks is trimmed to nothing and
  // refused, and blanks around a name do not count towards the 64.
  if (username.empty() || username.size() > kMaxUsernameBytes) {
    co_return http::error(400, "Username must be 1-64 chars");
  }
  // PostgreSQL text cannot hold NUL, so no stored name has one.
  if (username.find('\0') == std::string::npos) {
    // Asked before the password is hashed, so a taken name is refused without that cost.
    auto filter = db::user_username_eq(username);
    auto taken = co_await db::select_one(st.db, filter);
    if (!taken) co_return map_users_db_error(taken.error());
    if (*taken) co_return http::error(409, "Username already taken");
  }
  auto hashed = co_await hash_password(std::move(body->temp_password));
  if (!hashed) co_return std::move(hashed.error());

  const Timestamp now = now_utc();
  User row;
  row.id = Uuid::random();
  row.username = username;
  row.email = body->email;
  row.display_name = body->display_name;
  row.password_hash = std::move(*hashed);
  row.is_global_admin = body->is_global_admin;
  row.is_active = true;
  // The password was chosen by the administrator and not by the user, so the account starts with
  // the same flag that reset_user_password sets.
  row.must_reset_password = true;
  // The starting value; deactivation and password reset each raise it by one.
  row.token_version = 1;
  row.totp_enabled = false;
  row.created_at = now;
  row.updated_at = now;
  auto stored = co_await db::insert(st.db, row);
  if (!stored) co_return map_users_db_error(stored.error());
  auth_log(AuthLog::users)->info("User '{}' created by {}", text::log_safe(stored->username), text::log_safe(ctx->username));
  co_return http::json(201, json::write(to_user_response(*stored)));
}

asio::awaitable<http::Response> get_user(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());

  // The memberships loaded next serve twice: may_read decides on them, and they then become part
  // of the answer without another query.
  auto user = co_await load_user(st, *id);
  if (!user) co_return std::move(user.error());
  auto memberships = co_await load_user_memberships(st.db, *id);
  if (!memberships) co_return map_users_db_error(memberships.error());
  // There is no exception for one's own account here, unlike in list_memberships.
  if (!may_read(*ctx, *memberships)) co_return forbidden();
  UserDetailResponse answer;
  // The reference to the base part lets to_user_response fill the common fields, and only the
  // memberships remain to be added.
  static_cast<UserResponse&>(answer) = to_user_response(*user);
  answer.memberships = std::move(*memberships);
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> update_user(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());
  auto body = http::json_body<UpdateUserPayload>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());

  auto user = co_await load_user(st, *id);
  if (!user) co_return std::move(user.error());
  // Presence decides, not the value: sending is_active as true for an account that is already
  // active still needs a global administrator. A body with neither field goes through may_change,
  // which lets an organisation admin edit email and display name.
  if (body->is_active || body->is_global_admin) {
    if (!ctx->is_global_admin) co_return forbidden("Global admin required");
  } else {
    auto allowed = co_await may_change(st, *ctx, *user);
    if (!allowed) co_return std::move(allowed.error());
  }

  User change = *user;
  // Starts with updated_at and gains a bit for each field that is to be written. A value set in
  // change without its bit would not be stored, so the two must be kept together. A body without
  // any field still renews updated_at.
  auto columns = db::columns(&User::updated_at);
  if (body->email) {
    change.email = non_empty(*body->email);
    columns.bits.set(db::column_position(&User::email));
  }
  if (body->display_name) {
    change.display_name = non_empty(*body->display_name);
    columns.bits.set(db::column_position(&User::display_name));
  }
  bool revoke = false;
  if (body->is_active) {
    change.is_active = *body->is_active;
    columns.bits.set(db::column_position(&User::is_active));
    if (!*body->is_active) {
      // Built from the loaded row, so 3 becomes 4. Reactivation does not lower it, and the number
      // from before the deactivation does not come back.
      change.token_version = user->token_version + 1;
      columns.bits.set(db::column_position(&User::token_version));
      revoke = true;
    }
  }
  if (body->is_global_admin) {
    change.is_global_admin = *body->is_global_admin;
    columns.bits.set(db::column_position(&User::is_global_admin));
  }
  change.updated_at = now_utc();
  auto stored = co_await db::update(st.db, change, columns);
  if (!stored) co_return map_users_db_error(stored.error());
  // Evicted only after the update has succeeded. If it came earlier, a request in between could
  // load the old row and put it back in the cache.
  if (revoke) co_await invalidate_auth_context(*st.auth_cache, *id);
  // A deactivated account is known at no address any more, should it be reactivated.
  if (revoke) st.login_guards->forget_known_addresses(stored->username);
  // A reactivated account starts without the failed attempts that were counted against it.
  if (body->is_active && *body->is_active && !user->is_active) st.login_guards->forget_account(stored->username, *id);
  co_return http::json(200, json::write(to_user_response(*stored)));
}

asio::awaitable<http::Response> delete_user(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());

  if (!ctx->is_global_admin) co_return forbidden("Global admin required");
  // Only a global administrator gets this far, and they cannot name themselves, so at least the
  // caller's own global administrator account remains after the request.
  if (*id == ctx->user_id) co_return http::error(400, "Cannot delete your own account");
  // The user's recovery-code set lock before the row (the lock order of db/pool.hpp): a
  // regeneration under way ends first.
  const std::vector<db::Statement> statements{
      db::object_lock(kRecoveryCodesLockSpace, *id),
      db::Statement{R"(DELETE FROM "users" WHERE "id" = $1)", db::Params(*id)}};
  auto deleted = co_await db::pipeline(st.db, statements);
  if (!deleted) co_return map_users_db_error(deleted.error());
  // back() is the result of the DELETE, since the lock statement comes first in the list. Zero
  // affected rows takes the place of a separate lookup for an unknown id.
  if (deleted->back().affected() == 0) co_return not_found("User not found");
  // The row is gone by now, and a cached context would otherwise go on describing an account that
  // no longer exists.
  co_await invalidate_auth_context(*st.auth_cache, *id);
  auth_log(AuthLog::users)->info("User {} deleted by {}", id->to_string(), text::log_safe(ctx->username));
  co_return http::empty(204);
}

asio::awaitable<http::Response> reset_user_password(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());
  auto body = http::json_body<ResetPasswordPayload>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());

  auto user = co_await load_user(st, *id);
  if (!user) co_return std::move(user.error());
  // Needs the stricter check of the two, because whoever sets a password can log in as that
  // account.
  auto allowed = co_await may_change(st, *ctx, *user);
  if (!allowed) co_return std::move(allowed.error());
  auto hashed = co_await hash_password(std::move(body->new_temp_password));
  if (!hashed) co_return std::move(hashed.error());

  const Timestamp now = now_utc();
  User change = *user;
  change.password_hash = std::move(*hashed);
  change.must_reset_password = true;
  change.password_changed_at = now;
  change.updated_at = now;
  // Raised together with the password, so what was issued under the earlier version number no
  // longer agrees with the row.
  change.token_version = user->token_version + 1;
  // All five columns go out in one update, so the new hash cannot be stored without the reset flag
  // and the raised version.
  auto columns = db::columns(&User::password_hash, &User::must_reset_password, &User::password_changed_at,
                             &User::updated_at, &User::token_version);
  auto stored = co_await db::update(st.db, change, columns);
  if (!stored) co_return map_users_db_error(stored.error());
  co_await invalidate_auth_context(*st.auth_cache, *id);
  // Clears the failures counted under the old password, which would otherwise hold up the first
  // login with the new one. The stored username is used, as that is the form in which it is kept.
  st.login_guards->forget_account(stored->username, *id);
  // Whoever logged in with the old password is known at no address by the new one.
  st.login_guards->forget_known_addresses(stored->username);
  auth_log(AuthLog::users)->info("Password reset for user {} by {}", text::log_safe(user->username), text::log_safe(ctx->username));
  co_return http::empty(204);
}

// ---- memberships -------------------------------------------------------------------------------

asio::awaitable<http::Response> list_memberships(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());

  // The user itself is not looked up. For an unknown id the list is empty, which a global
  // administrator receives as such and another caller gets as 403.
  auto memberships = co_await load_user_memberships(st.db, *id);
  if (!memberships) co_return map_users_db_error(memberships.error());
  // Users may see their own memberships without being admin anywhere; for someone else's, the rule
  // of may_read applies.
  if (ctx->user_id != *id && !may_read(*ctx, *memberships)) co_return forbidden();
  co_return http::json(200, json::write(*memberships));
}

asio::awaitable<http::Response> create_membership(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());
  auto body = http::json_body<MembershipPayload>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());

  // Decided from the body and the caller's context alone. A caller without rights is refused
  // before the user is looked up, and so does not learn whether the id exists.
  if (!ctx->is_global_admin && !is_admin_of(*ctx, body->organization_id)) {
    co_return forbidden("Must be admin on the target organization");
  }
  auto user = co_await load_user(st, *id);
  if (!user) co_return std::move(user.error());
  // An account in no organisation is placed by a global administrator only: once an organisation
  // admin had placed it in his own organisation, he alone would administer all of its
  // organisations, and the account (its password) would be his.
  if (!ctx->is_global_admin) {
    auto current = co_await load_user_memberships(st.db, *id);
    if (!current) co_return map_users_db_error(current.error());
    if (current->empty()) co_return forbidden("Global admin required to add a first membership");
  }

  UserOrganizationMembership row;
  row.id = Uuid::random();
  row.user_id = *id;
  row.organization_id = body->organization_id;
  // The role is stored as text, while the answer below uses the value from the body.
  row.role = std::string(role_text(body->role));
  row.created_at = now_utc();
  auto stored = co_await db::insert(st.db, row);
  if (!stored) {
    // The statement itself was refused: the pair exists already, or no such organisation.
    if (stored.error().message.starts_with("Query Error: ")) co_return http::error(409, "Membership already exists");
    co_return map_users_db_error(stored.error());
  }
  co_await invalidate_auth_context(*st.auth_cache, *id);
  // A membership just created has no scopes yet, so the empty list is correct without a query.
  Membership answer{stored->id, stored->organization_id, body->role, {}};
  co_return http::json(201, json::write(answer));
}

asio::awaitable<http::Response> update_membership(http::Request& req, AppState& st) {
  auto route = membership_route(req);
  if (!route) co_return std::move(route.error());
  auto body = http::json_body<UpdateMembershipPayload>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  // Gives the current row or the refusal. The row is needed below for its user id, under which the
  // cached rights are evicted.
  auto membership = co_await managed_membership(st, *route);
  if (!membership) co_return std::move(membership.error());

  UserOrganizationMembership change = *membership;
  change.role = std::string(role_text(body->role));
  // Only the role is written, so this route cannot move a membership to another user or
  // organisation.
  const auto columns = db::columns(&UserOrganizationMembership::role);
  auto stored = co_await db::update(st.db, change, columns);
  if (!stored) {
    if (db::is_not_found(stored.error())) co_return not_found("Membership not found");  // deleted meanwhile
    co_return map_users_db_error(stored.error());
  }
  co_await invalidate_auth_context(*st.auth_cache, membership->user_id);
  // A change of role leaves the scopes as they are. They are read because the answer describes the
  // whole membership.
  auto scopes = co_await scope_rows(st, membership->id);
  if (!scopes) co_return map_users_db_error(scopes.error());
  Membership answer{stored->id, stored->organization_id, body->role, to_scopes(std::move(*scopes))};
  co_return http::json(200, json::write(answer));
}

namespace {
// Lock space of a membership's scope set (db::lock_object).
constexpr std::int32_t kScopeSetLockSpace = 0x53636f70;
}  // namespace

asio::awaitable<http::Response> delete_membership(http::Request& req, AppState& st) {
  auto route = membership_route(req);
  if (!route) co_return std::move(route.error());
  auto membership = co_await managed_membership(st, *route);
  if (!membership) co_return std::move(membership.error());
  // The scope set's lock before the row (the lock order of db/pool.hpp): a replacement under way
  // ends first.
  db::Params params;
  // key_condition fills params with the key values while it builds the text. This line must
  // therefore come before params is moved into the statement below.
  const std::string remove =
      "DELETE FROM \"user_organization_memberships\" WHERE " + db::detail::key_condition(*membership, params);
  const std::vector<db::Statement> statements{db::object_lock(kScopeSetLockSpace, membership->id),
                                              db::Statement{remove, std::move(params)}};
  auto deleted = co_await db::pipeline(st.db, statements);
  if (!deleted) co_return map_users_db_error(deleted.error());
  // The number of deleted rows is not looked at: if another request removed the membership first,
  // the answer is still 204, because it is gone either way. The eviction keeps the cached rights
  // from outliving it.
  co_await invalidate_auth_context(*st.auth_cache, membership->user_id);
  co_return http::empty(204);
}

// ---- scopes ------------------------------------------------------------------------------------

asio::awaitable<http::Response> get_membership_scopes(http::Request& req, AppState& st) {
  auto route = membership_route(req);
  if (!route) co_return std::move(route.error());
  auto membership = co_await managed_membership(st, *route);
  if (!membership) co_return std::move(membership.error());
  auto rows = co_await scope_rows(st, membership->id);
  if (!rows) co_return map_users_db_error(rows.error());
  std::vector<ScopePayload> answer;
  for (const auto& r : *rows) {
    // A row whose type is neither of the two known texts is left out, and the rest of the list is
    // still returned.
    if (auto type = parse_scope_type(r.scope_type)) answer.push_back(ScopePayload{*type, r.resource_id});
  }
  co_return http::json(200, json::write(answer));
}

// Replaces the whole set and does not merge: with server A stored and only server B in the body, A
// is gone afterwards. A client that wants to add one scope has to send the existing ones as well.
asio::awaitable<http::Response> set_membership_scopes(http::Request& req, AppState& st) {
  auto route = membership_route(req);
  if (!route) co_return std::move(route.error());
  auto body = http::json_body<SetScopesPayload>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto membership = co_await managed_membership(st, *route);
  if (!membership) co_return std::move(membership.error());

  const Timestamp now = now_utc();
  const std::vector<ScopePayload>& scopes = body->scopes;
  const Uuid mid = membership->id;
  // Built before the transaction begins, so the locks are held for the database work only. The
  // rows share one timestamp, and each gets an id of its own.
  std::vector<UserResourceScope> rows;
  rows.reserve(scopes.size());
  for (const auto& s : scopes) rows.push_back({Uuid::random(), mid, std::string(scope_text(s.scope_type)), s.resource_id, now});
  // mid and rows are captured by reference, which holds because the transaction is awaited before
  // this function goes on.
  auto replaced = co_await db::transaction(st.db, [&](db::Tx& tx) -> asio::awaitable<Result<bool>> {
    // The lock order of db/pool.hpp: the set (replacements of one membership's scopes run one
    // after another), the membership, the scope rows.
    auto locked = co_await db::lock_object(tx, kScopeSetLockSpace, mid);
    if (!locked) co_return fail(locked.error());
    db::Filter<UserOrganizationMembership> the_membership;
    the_membership.eq(&UserOrganizationMembership::id, mid);
    auto held = co_await db::lock_rows(tx, the_membership);
    if (!held) co_return fail(held.error());
    // The membership was found earlier without a lock and may have been deleted since. Returning
    // false here leaves the scope rows untouched and leads to the 404 below.
    if (held->empty()) co_return false;
    db::Filter<UserResourceScope> of_membership;
    of_membership.eq(&UserResourceScope::membership_id, mid);
    // Clearing and inserting share one transaction, so another request does not find the
    // membership between the two with its scopes missing.
    auto cleared = co_await db::delete_where(tx, of_membership);
    if (!cleared) co_return fail(cleared.error());
    auto inserted = co_await db::insert_many(tx, rows);
    if (!inserted) co_return fail(inserted.error());
    co_return true;
  });
  if (!replaced) co_return map_users_db_error(replaced.error());
  if (!*replaced) co_return not_found("Membership not found");  // deleted meanwhile
  // Scopes are part of each membership, so a cached copy of the user's rights would still carry
  // the replaced set. An error or a vanished membership returns before this point.
  co_await invalidate_auth_context(*st.auth_cache, membership->user_id);
  // The body can be echoed because the rows were made from it one for one, so no second read is
  // needed.
  co_return http::json(200, json::write(body->scopes));
}

}  // namespace quorindale::api
