#pragma once
// Who the caller of a user route is and what it may reach: the authentication context that the
// request-authentication layer puts into each request, the server access check every handler uses
// before it touches a server, and the short-lived cache of each user's memberships.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "core/cache.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"

namespace quorindale::api {

// Declared in rank order: a higher enumerator is a stronger role.
enum class Role { viewer, editor, admin };
BOOST_DESCRIBE_ENUM(Role, viewer, editor, admin)
QUORINDALE_JSON_ENUM_TEXTS(Role, "viewer", "editor", "admin")

std::string_view role_text(Role role);
// The stored text of a role: "admin" and "editor" are themselves, anything else is a viewer.
Role parse_role(std::string_view text);
// True when `role` is `required` or stronger.
bool role_at_least(Role role, Role required);

struct ResourceScope {
  std::string scope_type;  // "server" or "server_group", as stored
  Uuid resource_id;
};
BOOST_DESCRIBE_STRUCT(ResourceScope, (), (scope_type, resource_id))

struct Membership {
  Uuid id;
  Uuid organization_id;
  Role role = Role::viewer;
  std::vector<ResourceScope> scopes;  // empty: the whole organisation
};
BOOST_DESCRIBE_STRUCT(Membership, (), (id, organization_id, role, scopes))

using MembershipList = std::vector<Membership>;
using SharedMemberships = std::shared_ptr<const MembershipList>;

// The identity of one request; lives as long as the request and is never stored.
struct AuthContext {
  Uuid user_id;  // nil for the legacy administrative key
  std::string username;
  bool is_global_admin = false;
  MembershipList memberships;
};

inline constexpr std::string_view kLegacyApiKeyUsername = "__legacy_api_key__";

// The fixed context of a request authenticated by the configured administrative key.
AuthContext legacy_api_key_auth_context();
// The pseudo-user of the administrative key is recognised by its nil id.
bool is_legacy_api_key_context(const AuthContext& ctx);

// The handler-argument extractor: a copy of the request's context, or 401 "Missing
// authentication context" when no authentication layer put one there.
http::Extracted<AuthContext> auth_context_from_request_parts(const http::Request& req);

// The first membership, in list order, of that organisation; only it ever decides.
const Membership* membership_in(const AuthContext& ctx, const Uuid& organization_id);
// The caller's role in an organisation, if it is a member there (global administrators aside).
std::optional<Role> role_in(const AuthContext& ctx, const Uuid& organization_id);
// Global administrators pass every role requirement; others need a strong enough role.
bool has_role_at_least(const AuthContext& ctx, const Uuid& organization_id, Role required);

// May the caller see or act on this server? Callers pass the values of the server's own row.
bool can_access_server(const AuthContext& ctx, const Uuid& organization_id, const Uuid& server_id,
                       const std::optional<Uuid>& group_id);

// user id -> that user's memberships, shared read-only by every reader.
struct AuthCache : TtlCache<Uuid, SharedMemberships> {
  using TtlCache::TtlCache;
};
inline constexpr std::size_t kAuthCacheCapacity = 10000;
inline constexpr std::chrono::seconds kAuthCacheTtl{30};
std::shared_ptr<AuthCache> build_auth_cache(AuthCache::Now now = {});

// A user's memberships with their scopes, straight from the database (two queries at most).
boost::asio::awaitable<Result<MembershipList>> load_user_memberships(const db::Db& db, Uuid user_id);

// The same through the cache; a database failure is returned and nothing is cached.
boost::asio::awaitable<Result<SharedMemberships>> load_auth_context_cached(AuthCache& cache, const db::Db& db,
                                                                          Uuid user_id);

// After a change to a user's account, memberships or scopes: the next request reads them anew.
boost::asio::awaitable<void> invalidate_auth_context(AuthCache& cache, Uuid user_id);

}  // namespace quorindale::api
