// User administration over HTTP: who may do what on every route (one table of callers), account
// creation and its checks, update and deactivation, deletion and password reset, memberships, and
// resource scopes, with the changes reaching the member's next request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/accounts.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace auth_users_test {

// The answer one call should get. Leaving out the text compares the status alone, so a success can
// be written as {200} while a refusal such as {403, "Forbidden"} pins the wording too.
struct Expect {
  int status;
  const char* text = nullptr;  // nullptr: any body
};

// Runs a statement and gives the first value of its result as text. An SQL NULL comes back as the
// word NULL, so a check against "" still tells an empty column from an unset one. A result without
// rows makes at(0) throw, which ends the test there.
std::string one(const std::string& url, const std::string& statement) {
  return sql(url, statement).at(0).value_or("NULL");
}

// Organisation A with an admin, an editor and a viewer; organisation B with its own admin; a user
// in no organisation; and the global administrator of the test server.
class UserAdmin : public ::testing::Test {
 protected:
  // Builds the accounts first and the tokens last, because a token can only be asked for a name
  // that exists. The account "admin" is not added here; it comes with the server.
  void SetUp() override {
    server = TestServer::start();
    url = server->database_url();
    db = std::make_unique<SqlSession>(url);
    org_a = add_organization(url, "Org A");
    org_b = add_organization(url, "Org B");
    // Adds a user together with one membership.
    auto member = [&](const std::string& name, const std::string& org, const std::string& role) {
      auto id = add_user(url, name);
      add_membership(url, id, org, role);
      return id;
    };
    member("org_admin", org_a, "admin");
    member("org_editor", org_a, "editor");
    member("org_viewer", org_a, "viewer");
    member("other_admin", org_b, "admin");
    add_user(url, "loner");
    // The order of these names is a contract: it has to match kCallers and the six columns of the
    // rule table. The tests also pick callers by number, such as tokens[0] for the global
    // administrator, tokens[1] for Org A's admin, tokens[3] for the viewer and tokens[5] for the
    // user without a membership.
    for (const char* name : {"admin", "org_admin", "org_editor", "org_viewer", "other_admin", "loner"}) {
      tokens.push_back(server->token_for(name));
    }
  }

  // Sends one request as the holder of the given token. Passing the token in, instead of keeping a
  // current user, lets a test switch callers from line to line and use tokens made before a
  // change.
  HttpReply call(const std::string& token, const std::string& method, const std::string& target,
                 const std::string& body = {}) {
    return api_call(server->port(), method, target, token, body);
  }

  // Members are destroyed in reverse order, so the connection in db is closed before the server
  // object goes away. Keep server declared ahead of db.
  std::unique_ptr<TestServer> server;
  std::string url, org_a, org_b;
  // For the accounts a test makes case after case: one connection kept open.
  std::unique_ptr<SqlSession> db;
  std::vector<std::string> tokens;  // in the order of kCallers
};

// Labels for failure messages, parallel to tokens and to Case::expect. A caller added here needs
// an entry in both of them, and the loop bound of the rule table has to grow with it.
const char* const kCallers[] = {"global admin", "org admin", "editor", "viewer", "other org admin", "no membership"};

// Plays every row of the table once per caller: 13 rows by 6 callers make 78 calls. Each call gets
// accounts of its own, so a row that deletes or changes its target cannot alter what the next
// caller finds.
TEST_F(UserAdmin, RoleRulesOfEveryRoute) {
  struct Case {
    const char* method;
    const char* path;  // {T}: a fresh viewer of org A; {M}: its membership; {N}: a fresh user of no organisation
    std::string body;
    // One answer per caller, indexed like kCallers.
    Expect expect[6];
  };
  const Expect forbidden{403, "Forbidden"}, global{403, "Global admin required"};
  // The two refusals for adding a membership tell two checks apart. A caller who does not
  // administer the named organisation gets this one. Org A's admin passes that check and is
  // stopped by the next one, because the newcomer belongs to no organisation yet.
  const Expect must_admin{403, "Must be admin on the target organization"};
  const Expect first_membership{403, "Global admin required to add a first membership"};
  // The two PUT rows on the same account differ only in the body: an organisation's admin may
  // change the display name, but is_active is for the global administrator. In the first row the
  // admin of Org B gets 200 as well, since the list asks for an admin role somewhere, while the
  // rows about {T} ask for one over that account.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/admin/users", "", {{200}, {200}, {403, "Admin role required"}, {403, "Admin role required"},
                                           {200}, {403, "Admin role required"}}},
      {"POST", "/api/v1/admin/users", R"({"username":"new_{N}","temp_password":"long enough"})",
       {{201}, global, global, global, global, global}},
      {"GET", "/api/v1/admin/users/{T}", "", {{200}, {200}, forbidden, forbidden, forbidden, forbidden}},
      {"PUT", "/api/v1/admin/users/{T}", R"({"display_name":"Renamed"})",
       {{200}, {200}, forbidden, forbidden, forbidden, forbidden}},
      {"PUT", "/api/v1/admin/users/{T}", R"({"is_active":false})", {{200}, global, global, global, global, global}},
      {"DELETE", "/api/v1/admin/users/{T}", "", {{204}, global, global, global, global, global}},
      {"POST", "/api/v1/admin/users/{T}/reset-password", R"({"new_temp_password":"another long one"})",
       {{204}, {204}, forbidden, forbidden, forbidden, forbidden}},
      {"GET", "/api/v1/admin/users/{T}/memberships", "", {{200}, {200}, forbidden, forbidden, forbidden, forbidden}},
      {"POST", "/api/v1/admin/users/{N}/memberships", R"({"organization_id":"{A}","role":"editor"})",
       {{201}, first_membership, must_admin, must_admin, must_admin, must_admin}},
      {"PUT", "/api/v1/admin/users/{T}/memberships/{M}", R"({"role":"editor"})",
       {{200}, {200}, forbidden, forbidden, forbidden, forbidden}},
      {"DELETE", "/api/v1/admin/users/{T}/memberships/{M}", "",
       {{204}, {204}, forbidden, forbidden, forbidden, forbidden}},
      {"GET", "/api/v1/admin/users/{T}/memberships/{M}/scopes", "",
       {{200}, {200}, forbidden, forbidden, forbidden, forbidden}},
      {"PUT", "/api/v1/admin/users/{T}/memberships/{M}/scopes", R"({"scopes":[]})",
       {{200}, {200}, forbidden, forbidden, forbidden, forbidden}},
  };
  // Counts up over both loops, so the names run from target1 and newcomer1 to target78 and
  // newcomer78 and no two calls share an account.
  int serial = 0;
  for (const auto& c : cases) {
    for (int caller = 0; caller < 6; ++caller) {
      const std::string n = std::to_string(++serial);
      const std::string target = add_user(*db, "target" + n);
      // The target is a member of Org A alone. That is why Org A's admin may act on it while the
      // admin of Org B is refused like anybody else.
      const std::string membership = add_membership(*db, target, org_a, "viewer");
      const std::string newcomer = add_user(*db, "newcomer" + n);
      // Puts the real ids in place of the placeholders, in the path and in the body alike. It
      // works on a copy, so the table row keeps its placeholders for the next caller.
      auto fill = [&](std::string text) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"{T}", target}, {"{M}", membership},
                                  {"{N}", newcomer}, {"{A}", org_a}}) {
          // Each placeholder is exactly 3 characters long, hence the 3 in replace; a longer key
          // would leave its tail behind. The search starts again from the front after each
          // replacement and ends because an id contains no placeholder.
          for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, 3, value);
        }
        return text;
      };
      auto reply = call(tokens[caller], c.method, fill(c.path), fill(c.body));
      const Expect& e = c.expect[caller];
      EXPECT_EQ(reply.status, e.status) << c.method << " " << c.path << " " << c.body << " by " << kCallers[caller]
                                        << ": " << reply.body;
      // Without this test a success row would hand a null pointer to the comparison.
      if (e.text) {
        EXPECT_EQ(reply.body, e.text) << c.method << " " << c.path << " by " << kCallers[caller];
      }
    }
  }
}

// Follows one account from creation to login, then runs through the refusals and the exact limits.
// The password "ééèè" has 4 characters but 8 bytes in UTF-8 and is accepted, so the minimum of 8
// counts bytes, whatever the wording of the message says.
TEST_F(UserAdmin, CreationTrimsCountsBytesAndHashesWithArgon2id) {
  const auto& root = tokens[0];
  auto created = call(root, "POST", "/api/v1/admin/users",
                      R"({"username":"  Erin  ","email":"","temp_password":"ééèè","display_name":null})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto body = boost::json::parse(created.body).as_object();
  // Boost.JSON keeps members in the order they were read, so comparing the keys as a list checks
  // the order of the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "email", "display_name", "is_global_admin", "is_active",
                                            "must_reset_password", "last_login_at", "created_at"}));
  // The empty e-mail is kept as an empty text and not turned into null. It therefore occupies the
  // empty value, which the last row of the refusals below depends on.
  EXPECT_EQ(body.at("email"), "");
  EXPECT_TRUE(body.at("display_name").is_null());
  EXPECT_EQ(body.at("is_global_admin"), false);
  EXPECT_EQ(body.at("must_reset_password"), true);
  EXPECT_TRUE(body.at("last_login_at").is_null());
  const std::string id(body.at("id").as_string());
  auto hash = one(url, "SELECT password_hash FROM users WHERE id = '" + id + "'");
  // The prefix checked next is 31 characters long. A 16-byte salt in unpadded base64 adds 22, the
  // separator 1 and a 32-byte hash 43, which gives 97.
  EXPECT_EQ(hash.size(), 97u);
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
  // Two facts in one comparison: the texts are equal only if token_version is 1 and created_at
  // equals updated_at. The literal '1' stands in front of the second timestamp just as the version
  // stands in front of the first.
  EXPECT_EQ(one(url, "SELECT token_version::text || created_at::text FROM users WHERE id = '" + id + "'"),
            one(url, "SELECT '1' || updated_at::text FROM users WHERE id = '" + id + "'"));
  // Names are stored as login looks them up (trimmed, lower case), so the account can log in.
  EXPECT_EQ(body.at("username"), "erin");
  // The name was sent as "  Erin  " and is typed here as "ERIN"; both come down to "erin". The
  // password is compared as it was given.
  auto login = api_call(server->port(), "POST", "/api/v1/auth/login", "", R"({"username":"ERIN","password":"ééèè"})");
  EXPECT_EQ(login.status, 200) << login.body;

  // A refused creation. A null text leaves the body unchecked, as in the row that is about the 422
  // alone.
  struct Bad {
    std::string body;
    int status;
    const char* text;
  };
  const std::string name64(64, 'n');
  // The rows also fix the order of the checks: "Erin" with the password "abc" is told that the
  // name is taken, not that the password is short. The row of é has fewer than 64 characters but
  // more than 64 bytes, so the user name is limited in bytes. "fresh" can be used again and again
  // because none of its rows creates the account; if one did, the next would report a taken name.
  for (const auto& b : std::vector<Bad>{
           {R"({"username":"   ","temp_password":"long enough"})", 400, "Username must be 1-64 chars"},
           {R"({"username":")" + name64 + R"(x","temp_password":"long enough"})", 400, "Username must be 1-64 chars"},
           {R"({"username":"ééééééééééééééééééééééééééééééééé","temp_password":"long enough"})",
            400, "Username must be 1-64 chars"},
           {R"({"username":"Erin","temp_password":"abc"})", 409, "Username already taken"},
           {R"({"username":"fresh","temp_password":"1234567"})", 400, "Password must be at least 8 characters"},
           {R"({"username":"fresh","temp_password":"x","is_global_admin":null})", 422, nullptr},
           // Columns hold 128 and 255 characters; Erin's e-mail (the empty text) is taken.
           {R"({"username":"fresh","temp_password":"long enough","display_name":")" + std::string(129, 'd') + "\"}",
            400, "`display_name` must be at most 128 characters"},
           {R"({"username":"fresh","temp_password":"long enough","email":")" + std::string(256, 'e') + "\"}", 400,
            "`email` must be at most 255 characters"},
           {R"({"username":"fresh","temp_password":"long enough","email":""})", 409, "Email already in use"},
       }) {
    auto reply = call(root, "POST", "/api/v1/admin/users", b.body);
    EXPECT_EQ(reply.status, b.status) << b.body << " -> " << reply.body;
    if (b.text) {
      EXPECT_EQ(reply.body, b.text) << b.body;
    }
  }
  // Exactly 64 characters are accepted, the other side of the 65-character refusal above.
  auto exact = call(root, "POST", "/api/v1/admin/users",
                    R"({"username":")" + name64 + R"(","temp_password":"long enough"})");
  EXPECT_EQ(exact.status, 201) << exact.body;
  // Limits count characters, not bytes: 128 two-byte characters fit.
  std::string wide_name;
  // These two bytes are one é in UTF-8, so the name ends up with 128 characters in 256 bytes. A
  // limit that counted bytes would refuse it.
  for (int i = 0; i < 128; ++i) wide_name += "\xc3\xa9";
  auto wide = call(root, "POST", "/api/v1/admin/users",
                   R"({"username":"wide","temp_password":"long enough","email":"w@example.org","display_name":")" +
                       wide_name + "\"}");
  ASSERT_EQ(wide.status, 201) << wide.body;
  const std::string wide_id(boost::json::parse(wide.body).at("id").as_string());
  // The e-mail has to be unique on update as well as on creation. The read further down shows that
  // Erin's own address is still the empty one after the refusal.
  auto taken = call(root, "PUT", "/api/v1/admin/users/" + id, R"({"email":"w@example.org"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, "Email already in use");
  // One more character makes 129, so the update route applies the same limit as creation.
  auto longer = call(root, "PUT", "/api/v1/admin/users/" + wide_id, R"({"display_name":")" + wide_name + "x\"}");
  EXPECT_EQ(longer.status, 400);
  EXPECT_EQ(longer.body, "`display_name` must be at most 128 characters");
  EXPECT_EQ(one(url, "SELECT email FROM users WHERE id = '" + id + "'"), "");
  EXPECT_EQ(one(url, "SELECT length(display_name)::text FROM users WHERE id = '" + wide_id + "'"), "128");
  EXPECT_EQ(call(root, "POST", "/api/v1/admin/users", R"({"username":"eRin","temp_password":"long enough"})").body,
            "Username already taken");
  // Refusals come after the body is read, but before the name or the password is looked at.
  EXPECT_EQ(call(tokens[1], "POST", "/api/v1/admin/users", R"({"username":"Erin","temp_password":"x"})").body,
            "Global admin required");
  // A body without temp_password does not fit the record and gets 422, even from a caller who
  // would be refused anyway. The line above sends a complete body and reaches the 403.
  EXPECT_EQ(call(tokens[1], "POST", "/api/v1/admin/users", R"({"username":"Erin"})").status, 422);
}

// Uses a user who belongs to both organisations to show the difference between the list, which is
// cut down to the caller's organisations, and the detail, which is not.
TEST_F(UserAdmin, ListAndDetailShowWhatTheCallerAdministers) {
  add_membership(url, add_user(url, "both"), org_b, "viewer");
  // The second membership looks the user up by name, since the id returned by add_user went
  // straight into the call above.
  sql(url, "INSERT INTO user_organization_memberships (id, user_id, organization_id, role) SELECT gen_random_uuid(), "
           "id, '" + org_a + "', 'editor' FROM users WHERE username = 'both'");
  auto names = [](const HttpReply& r) {
    std::vector<std::string> out;
    // The parsed document needs a name of its own: the loop walks an array inside it, and a
    // temporary would be gone before the first step.
    const auto users = boost::json::parse(r.body);
    for (const auto& u : users.as_array()) out.emplace_back(u.at("username").as_string());
    return out;
  };
  // The lists are compared in order, so they have to come sorted by user name. "both" appears once
  // although it has two memberships.
  EXPECT_EQ(names(call(tokens[0], "GET", "/api/v1/admin/users")),
            (std::vector<std::string>{"admin", "both", "loner", "org_admin", "org_editor", "org_viewer", "other_admin"}));
  EXPECT_EQ(names(call(tokens[1], "GET", "/api/v1/admin/users")),
            (std::vector<std::string>{"both", "org_admin", "org_editor", "org_viewer"}));

  const std::string both = one(url, "SELECT id::text FROM users WHERE username = 'both'");
  auto detail = call(tokens[1], "GET", "/api/v1/admin/users/" + both);
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto memberships = boost::json::parse(detail.body).at("memberships").as_array();
  ASSERT_EQ(memberships.size(), 2u);  // org B's membership is shown too
  std::vector<std::string> keys;
  for (const auto& kv : memberships[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "organization_id", "role", "scopes"}));
  // The account is looked up before the caller's rights are checked: an unknown id gives "User not
  // found" even to a caller without any membership, whereas an existing account gives "Forbidden".
  EXPECT_EQ(call(tokens[5], "GET", "/api/v1/admin/users/00000000-0000-4000-8000-00000000abcd").body, "User not found");
  EXPECT_EQ(call(tokens[0], "GET", "/api/v1/admin/users/not-a-uuid").status, 400);
  auto loner = one(url, "SELECT id::text FROM users WHERE username = 'loner'");
  // tokens[5] belongs to the loner, so this is a user asking for their own detail and being
  // refused. Reading one's own memberships is allowed, as another test shows.
  EXPECT_EQ(call(tokens[5], "GET", "/api/v1/admin/users/" + loner).body, "Forbidden");
  EXPECT_EQ(boost::json::parse(call(tokens[0], "GET", "/api/v1/admin/users/" + loner).body).at("memberships"),
            boost::json::array());
}

// Resetting a password or changing an e-mail would hand an account over, so membership in the
// caller's organisation is not enough. The caller here is Org A's admin, and each target either
// has a tie beyond Org A or has no organisation at all.
TEST_F(UserAdmin, AccountsOutsideTheCallersOrganisationsCannotBeTakenOver) {
  // A user of A and B, and a global administrator who is also a member of A.
  const auto shared = add_user(url, "shared");
  add_membership(url, shared, org_a, "viewer");
  add_membership(url, shared, org_b, "viewer");
  const auto root2 = add_user(url, "root2", true);
  add_membership(url, root2, org_a, "viewer");
  for (const auto& id : {shared, root2}) {
    // Joins the hash and the token version into one text. If either had changed in spite of the
    // 403, the comparison after the two refused calls would fail.
    const auto before = one(url, "SELECT password_hash || token_version FROM users WHERE id = '" + id + "'");
    auto reset = call(tokens[1], "POST", "/api/v1/admin/users/" + id + "/reset-password",
                      R"({"new_temp_password":"taken over!"})");
    EXPECT_EQ(reset.status, 403) << reset.body;
    EXPECT_EQ(call(tokens[1], "PUT", "/api/v1/admin/users/" + id, R"({"email":"mine@example.test"})").status, 403);
    EXPECT_EQ(one(url, "SELECT password_hash || token_version FROM users WHERE id = '" + id + "'"), before);
    // Reading is still allowed: the caller administers one of the account's organisations.
    EXPECT_EQ(call(tokens[1], "GET", "/api/v1/admin/users/" + id).status, 200);
  }
  // An account in no organisation: placing it in one's own organisation would make the caller the
  // admin of all its organisations, so only a global administrator places it.
  const auto unplaced = add_user(url, "unplaced");
  const auto unplaced_before = one(url, "SELECT password_hash || token_version FROM users WHERE id = '" + unplaced + "'");
  auto placed = call(tokens[1], "POST", "/api/v1/admin/users/" + unplaced + "/memberships",
                     R"({"organization_id":")" + org_a + R"(","role":"viewer"})");
  EXPECT_EQ(placed.status, 403) << placed.body;
  EXPECT_EQ(one(url, "SELECT count(*)::text FROM user_organization_memberships WHERE user_id = '" + unplaced + "'"), "0");
  EXPECT_EQ(call(tokens[1], "POST", "/api/v1/admin/users/" + unplaced + "/reset-password",
                 R"({"new_temp_password":"taken over!"})").status, 403);
  EXPECT_EQ(one(url, "SELECT password_hash || token_version FROM users WHERE id = '" + unplaced + "'"), unplaced_before);
  // The same request as the refused one, now from the global administrator, so the earlier refusal
  // was about the caller and not about the body.
  EXPECT_EQ(call(tokens[0], "POST", "/api/v1/admin/users/" + unplaced + "/memberships",
                 R"({"organization_id":")" + org_a + R"(","role":"viewer"})").status, 201);

  // Adding the stranger to one's own organisation does not help either.
  const auto stranger = add_user(url, "stranger");
  add_membership(url, stranger, org_b, "admin");
  // This one is allowed, unlike the placement of "unplaced", because the stranger already has a
  // membership in Org B. That same membership is what makes the reset below fail.
  ASSERT_EQ(call(tokens[1], "POST", "/api/v1/admin/users/" + stranger + "/memberships",
                 R"({"organization_id":")" + org_a + R"(","role":"viewer"})").status, 201);
  EXPECT_EQ(call(tokens[1], "POST", "/api/v1/admin/users/" + stranger + "/reset-password",
                 R"({"new_temp_password":"taken over!"})").status, 403);
}

// Follows bob's token_version through a series of changes: 1 at the start, 2 after the
// deactivation, 3 after the password reset. A token issued before such a step stops working and
// stays that way.
TEST_F(UserAdmin, UpdateDeactivationAndReset) {
  const auto& root = tokens[0];
  const auto bob = add_user(url, "bob");
  add_membership(url, bob, org_a, "viewer");
  sql(url, "UPDATE users SET email = 'bob@example.test', display_name = 'Bob' WHERE id = '" + bob + "'");
  const auto old_token = server->token_for("bob");
  // Three rules in one body: a null leaves the stored value alone, an empty display_name clears
  // the column to null, and a member the record does not have, here username, is ignored without
  // an error.
  auto same = call(root, "PUT", "/api/v1/admin/users/" + bob, R"({"email":null,"display_name":"","username":"x"})");
  ASSERT_EQ(same.status, 200) << same.body;
  auto body = boost::json::parse(same.body);
  EXPECT_EQ(body.at("email"), "bob@example.test");
  EXPECT_TRUE(body.at("display_name").is_null());
  EXPECT_EQ(body.at("username"), "bob");
  EXPECT_EQ(call(root, "PUT", "/api/v1/admin/users/" + bob, "").status, 415);
  // The array form holds every member, as the create record's does.
  for (const auto& [array, length] : std::vector<std::pair<std::string, std::string>>{{"[]", "0"}, {"[null]", "1"}}) {
    auto short_array = call(root, "PUT", "/api/v1/admin/users/" + bob, array);
    EXPECT_EQ(short_array.status, 422) << array;
    EXPECT_NE(short_array.body.find("invalid length " + length + ", expected struct UpdateUserPayload with 4 elements"),
              std::string::npos)
        << short_array.body;
  }
  // An array with all four members fits, even when each is null. bob's old token still works just
  // afterwards.
  EXPECT_EQ(call(root, "PUT", "/api/v1/admin/users/" + bob, "[null,null,null,null]").status, 200);
  EXPECT_EQ(call(tokens[1], "PUT", "/api/v1/admin/users/00000000-0000-4000-8000-00000000abcd", "{}").body,
            "User not found");

  EXPECT_EQ(call(old_token, "GET", "/api/v1/auth/me").status, 200);
  // bob is not a global administrator, so this writes the value he already has. The version stays
  // at 1 and his token is not cut off by a change that changes nothing.
  EXPECT_EQ(call(root, "PUT", "/api/v1/admin/users/" + bob, R"({"is_global_admin":false})").status, 200);
  EXPECT_EQ(one(url, "SELECT token_version::text FROM users WHERE id = '" + bob + "'"), "1");
  EXPECT_EQ(call(root, "PUT", "/api/v1/admin/users/" + bob, R"({"is_active":false})").status, 200);
  EXPECT_EQ(one(url, "SELECT token_version::text FROM users WHERE id = '" + bob + "'"), "2");
  EXPECT_EQ(call(old_token, "GET", "/api/v1/auth/me").status, 401);
  EXPECT_EQ(call(root, "PUT", "/api/v1/admin/users/" + bob, R"({"is_active":true})").status, 200);
  // Activating the account again does not bring the old token back; bob needs a new one, which the
  // next step fetches.
  EXPECT_EQ(call(old_token, "GET", "/api/v1/auth/me").status, 401);

  const auto fresh_token = server->token_for("bob");
  // The caller is Org A's admin, who may reset bob because Org A is his only organisation. So the
  // refusal here is about the 3-character password and not about rights.
  EXPECT_EQ(call(tokens[1], "POST", "/api/v1/admin/users/" + bob + "/reset-password", R"({"new_temp_password":"abc"})")
                .body,
            "Password must be at least 8 characters");
  EXPECT_EQ(call(tokens[1], "POST", "/api/v1/admin/users/" + bob + "/reset-password",
                 R"({"new_temp_password":"a new temporary one"})").status,
            204);
  // "true3" joins the flag check and the version. The 3 shows that neither the reactivation nor
  // the refused short password raised the version; otherwise it would be higher.
  EXPECT_EQ(one(url, "SELECT (must_reset_password AND password_changed_at = updated_at)::text || token_version "
                     "FROM users WHERE id = '" + bob + "'"),
            "true3");
  EXPECT_EQ(call(fresh_token, "GET", "/api/v1/auth/me").status, 401);
  // The flag that asks for a new password does not block the login itself.
  auto login = api_call(server->port(), "POST", "/api/v1/auth/login", "",
                        R"({"username":"bob","password":"a new temporary one"})");
  EXPECT_EQ(login.status, 200) << login.body;
}

// Gives bob one row in each of three dependent tables, deletes him, and checks both the tables and
// the log.
TEST_F(UserAdmin, DeletionTakesEverythingOfTheUser) {
  const auto& root = tokens[0];
  const auto admin_id = one(url, "SELECT id::text FROM users WHERE username = 'admin'");
  EXPECT_EQ(call(root, "DELETE", "/api/v1/admin/users/" + admin_id).body, "Cannot delete your own account");
  const auto bob = add_user(url, "bob");
  const auto m = add_membership(url, bob, org_a, "viewer");
  sql(url, "INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) VALUES (gen_random_uuid(), '" +
               m + "', 'server', gen_random_uuid())");
  sql(url, "INSERT INTO user_recovery_codes (id, user_id, code_hash, created_at) VALUES (gen_random_uuid(), '" + bob +
               "', 'x', now())");
  // The capture has to start before the deletion to see its line. It starts after the refused
  // deletion of the caller's own account, so that attempt is outside the count below.
  ScopedLogCapture log("quorindale_server::api::users");
  EXPECT_EQ(call(root, "DELETE", "/api/v1/admin/users/" + bob).status, 204);
  // Adds three counts that cannot be negative, so "0" means that each is zero. The scopes and
  // recovery codes are counted over their whole tables, which works because bob's rows are the
  // only ones this test puts there.
  EXPECT_EQ(one(url, "SELECT (SELECT count(*) FROM user_organization_memberships WHERE user_id = '" + bob +
                     "') + (SELECT count(*) FROM user_resource_scopes) + (SELECT count(*) FROM user_recovery_codes)"),
            "0");
  EXPECT_EQ(call(root, "DELETE", "/api/v1/admin/users/" + bob).body, "User not found");
  auto lines = log->messages();
  // Two deletions were sent but only one line is expected: the second, answered with "User not
  // found", must not log a deletion.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "User " + bob + " deleted by admin");
}

// A membership deleted while its scopes are replaced, and a user deleted while a membership of its
// has its scopes replaced: each race ends as the other request left it (gone: 404; written: 200),
// never as a deadlock.
TEST_F(UserAdmin, DeletesRacingScopeReplacementsEndAsTheOtherRequestLeftThem) {
  const auto& root = tokens[0];
  const std::string scopes = R"({"scopes":[{"scope_type":"server","resource_id":"5a000000-0000-4000-8000-0000000000a1"},)"
                             R"({"scope_type":"server_group","resource_id":"9a000000-0000-4000-8000-0000000000a1"}]})";
  // Many rounds, because one race may happen to run in a harmless order. Even rounds delete the
  // membership and odd rounds the whole user, 30 of each.
  for (int round = 0; round < 60; ++round) {
    const auto user = add_user(*db, "racer" + std::to_string(round));
    const auto mid = add_membership(*db, user, org_a, "viewer");
    const std::string base = "/api/v1/admin/users/" + user;
    const bool whole_user = round % 2 == 1;
    // One deletion against three replacements, two that write scopes and one that empties them.
    // The deletion must stay first in the list, since the checks below take replies[0] as its
    // answer.
    const auto replies = all_at_once({
        [&] { return call(root, "DELETE", whole_user ? base : base + "/memberships/" + mid); },
        [&] { return call(root, "PUT", base + "/memberships/" + mid + "/scopes", scopes); },
        [&] { return call(root, "PUT", base + "/memberships/" + mid + "/scopes", R"({"scopes":[]})"); },
        [&] { return call(root, "PUT", base + "/memberships/" + mid + "/scopes", scopes); },
    });
    EXPECT_EQ(replies[0].status, 204) << round << ": " << replies[0].body;
    for (std::size_t i = 1; i < replies.size(); ++i) {
      const auto& r = replies[i];
      EXPECT_TRUE(r.status == 200 || (r.status == 404 && (r.body == "Membership not found" || r.body == "User not found")))
          << round << " put " << i << ": " << r.status << " " << r.body;
    }
    // Holds for either order: scopes written before the deletion went with the membership, and a
    // replacement that came after it must not have left any behind.
    EXPECT_EQ(db->column("SELECT count(*) FROM user_resource_scopes WHERE membership_id = '" + mid + "'").at(0).value_or("NULL"), "0")
        << round;
  }
}

// Takes one membership through its life: creation and its refusals, access through a wrong user,
// scopes, a change of role, deletion.
TEST_F(UserAdmin, MembershipsAndTheirScopes) {
  const auto& root = tokens[0];
  const auto bob = add_user(url, "bob");
  // Role names are matched by case, so "Admin" is not accepted as "admin".
  EXPECT_EQ(call(root, "POST", "/api/v1/admin/users/" + bob + "/memberships",
                 R"({"organization_id":")" + org_a + R"(","role":"Admin"})").status,
            422);
  auto created = call(root, "POST", "/api/v1/admin/users/" + bob + "/memberships",
                      R"({"organization_id":")" + org_a + R"(","role":"viewer"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string mid(boost::json::parse(created.body).at("id").as_string());
  EXPECT_EQ(boost::json::parse(created.body).at("scopes"), boost::json::array());
  // A user has at most one membership per organisation. Asking again with another role is refused
  // and does not change the role, which is still "viewer" in the check further down.
  EXPECT_EQ(call(root, "POST", "/api/v1/admin/users/" + bob + "/memberships",
                 R"({"organization_id":")" + org_a + R"(","role":"admin"})").body,
            "Membership already exists");
  EXPECT_EQ(call(root, "POST", "/api/v1/admin/users/" + bob + "/memberships",
                 R"({"organization_id":"00000000-0000-4000-8000-00000000abcd","role":"admin"})").body,
            "Membership already exists");
  EXPECT_EQ(call(root, "POST", "/api/v1/admin/users/00000000-0000-4000-8000-00000000abcd/memberships",
                 R"({"organization_id":")" + org_a + R"(","role":"admin"})").body,
            "User not found");
  EXPECT_EQ(call(root, "PUT", "/api/v1/admin/users/" + bob + "/memberships/00000000-0000-4000-8000-00000000abcd",
                 R"({"role":"admin"})").body,
            "Membership not found");

  // A path naming another user than the membership's owner finds nothing and changes nothing.
  const auto viewer = one(url, "SELECT id::text FROM users WHERE username = 'org_viewer'");
  // Each row takes bob's membership id but puts the viewer's id in the path. Both ids exist and
  // the caller is the global administrator, so only the mismatch between them can cause the 404.
  for (const auto& [method, suffix, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "", R"({"role":"admin"})"}, {"DELETE", "", ""}, {"GET", "/scopes", ""},
           {"PUT", "/scopes", R"({"scopes":[]})"}}) {
    auto r = call(root, method, "/api/v1/admin/users/" + viewer + "/memberships/" + mid + suffix, body);
    EXPECT_EQ(r.status, 404) << method << suffix;
    EXPECT_EQ(r.body, "Membership not found");
  }
  EXPECT_EQ(one(url, "SELECT role FROM user_organization_memberships WHERE id = '" + mid + "'"), "viewer");

  const std::string base = "/api/v1/admin/users/" + bob + "/memberships/" + mid;
  // This test inserts no server or group with these ids, and the scopes are accepted all the same.
  const std::string s1 = "10000000-0000-4000-8000-000000000001", g1 = "10000000-0000-4000-8000-000000000002";
  const std::string scopes = R"({"scopes":[{"scope_type":"server","resource_id":")" + s1 +
                             R"("},{"scope_type":"server_group","resource_id":")" + g1 + R"("}]})";
  auto put = call(root, "PUT", base + "/scopes", scopes);
  ASSERT_EQ(put.status, 200) << put.body;
  // The answer is compared as text, so it has to repeat the scopes in the order sent, with
  // scope_type ahead of resource_id.
  EXPECT_EQ(put.body, boost::json::serialize(boost::json::parse(scopes).at("scopes")));
  EXPECT_EQ(boost::json::parse(call(root, "GET", base + "/scopes").body).as_array().size(), 2u);
  // A repeated scope fails as a whole; the earlier scopes stay.
  auto dup = call(root, "PUT", base + "/scopes",
                  R"({"scopes":[{"scope_type":"server","resource_id":")" + s1 +
                      R"("},{"scope_type":"server","resource_id":")" + s1 + R"("}]})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, "Membership ID, scope type and resource ID already in use");
  // The 2 are the server and the group from the first PUT. A replacement that had removed them and
  // then failed halfway would leave 0 or 1.
  EXPECT_EQ(one(url, "SELECT count(*)::text FROM user_resource_scopes WHERE membership_id = '" + mid + "'"), "2");
  EXPECT_EQ(call(root, "PUT", base + "/scopes", R"({"scopes":[{"scope_type":"Server","resource_id":")" + s1 + "\"}]}")
                .status,
            422);
  auto updated = call(root, "PUT", base, R"({"role":"editor"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  // Changing the role keeps the scopes, and the answer includes them.
  EXPECT_EQ(boost::json::parse(updated.body).at("scopes").as_array().size(), 2u);
  EXPECT_EQ(call(root, "DELETE", base).status, 204);
  EXPECT_EQ(one(url, "SELECT count(*)::text FROM user_resource_scopes WHERE membership_id = '" + mid + "'"), "0");
  // Anyone reads their own memberships.
  EXPECT_EQ(call(tokens[3], "GET", "/api/v1/admin/users/" + viewer + "/memberships").status, 200);
}

// Checks the exact text of the refusals, including the column at which reading stopped.
TEST_F(UserAdmin, MembershipRolesOfTheWrongJsonTypeDoNotFitTheBody) {
  const auto bob = add_user(url, "bob");
  // Any membership will do, and it need not be bob's: the body is judged before the membership is
  // looked up, so these requests end in 422 or 400 and not in 404.
  const std::string created_mid = one(url, "SELECT id::text FROM user_organization_memberships LIMIT 1");
  const std::string create = "/api/v1/admin/users/" + bob + "/memberships";
  const std::string update = create + "/" + created_mid;
  // Ends right after the colon so that each case can append its own value. With a 36-character
  // organisation id it is 65 characters long, the base of the columns below.
  const std::string org = R"({"organization_id":")" + org_a + R"(","role":)";
  const std::string fits = "Failed to deserialize the JSON body into the target type: role: ";
  const std::string variants = "expected one of `viewer`, `editor`, `admin` at line 1 column ";
  struct Case {
    const char* method;
    std::string target, body;
    int status;
    std::string text;
  };
  // For a plain value the column is that of its last character: 65 + 1 = 66 for 1, 65 + 4 = 69 for
  // null, 65 + 7 = 72 for "owner" with its quotes. For an array it stays at 65, just before the
  // bracket. The PUT bodies have 8 characters ahead of the value, which gives 9 for 1 and 8 + 5 =
  // 13 for false.
  for (const auto& c : std::vector<Case>{
           {"POST", create, org + "1}", 422, fits + "invalid type: integer `1`, " + variants + "66"},
           {"POST", create, org + "null}", 422, fits + "invalid type: null, " + variants + "69"},
           {"POST", create, org + "[]}", 422, fits + "invalid type: sequence, " + variants + "65"},
           {"POST", create, org + R"("owner"})", 422, fits + "unknown variant `owner`, " + variants + "72"},
           {"PUT", update, R"({"role":1})", 422, fits + "invalid type: integer `1`, " + variants + "9"},
           {"PUT", update, R"({"role":false})", 422, fits + "invalid type: boolean `false`, " + variants + "13"},
           // Malformed JSON is still a body that does not parse.
           {"PUT", update, R"({"role":x})", 400, "Failed to parse the request body as JSON: role: expected value at line 1 column 9"},
       }) {
    auto r = call(tokens[0], c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // None of the refused creations left a membership behind.
  EXPECT_EQ(one(url, "SELECT count(*)::text FROM user_organization_memberships WHERE user_id = '" + bob + "'"), "0");
}

// bob keeps one token from before his first membership to the end. Since his answers change after
// every step, his rights cannot be fixed in the token, and each change has to reach the context
// kept for him.
TEST_F(UserAdmin, ChangesReachTheMembersNextRequestAndTheServerList) {
  const auto& root = tokens[0];
  const auto bob = add_user(url, "bob");
  const auto bob_token = server->token_for("bob");
  sql(url, "INSERT INTO servers (id, hostname, api_key, organization_id) VALUES "
           "('30000000-0000-4000-8000-000000000001', 'one', 'key-one', '" + org_a + "'), "
           "('30000000-0000-4000-8000-000000000002', 'two', 'key-two', '" + org_a + "')");
  // Counts the servers bob can see. The status must be 200 even when he has no membership: the
  // answer is then an empty list and not a refusal.
  auto servers = [&] {
    auto r = call(bob_token, "GET", "/api/v1/servers");
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_array().size();
  };
  EXPECT_EQ(servers(), 0u);  // also fills bob's cached context
  EXPECT_EQ(call(bob_token, "GET", "/api/v1/admin/users").status, 403);

  auto created = call(root, "POST", "/api/v1/admin/users/" + bob + "/memberships",
                      R"({"organization_id":")" + org_a + R"(","role":"admin"})");
  ASSERT_EQ(created.status, 201);
  const std::string mid(boost::json::parse(created.body).at("id").as_string());
  // A membership without scopes covers the whole organisation, so both servers show up.
  EXPECT_EQ(servers(), 2u);
  EXPECT_EQ(call(bob_token, "GET", "/api/v1/admin/users").status, 200);

  ASSERT_EQ(call(root, "PUT", "/api/v1/admin/users/" + bob + "/memberships/" + mid + "/scopes",
                 R"({"scopes":[{"scope_type":"server","resource_id":"30000000-0000-4000-8000-000000000002"}]})").status,
            200);
  // A single scope narrows the view to the server it names, from two to one.
  EXPECT_EQ(servers(), 1u);
  ASSERT_EQ(call(root, "PUT", "/api/v1/admin/users/" + bob + "/memberships/" + mid, R"({"role":"viewer"})").status, 200);
  // The role of viewer closes the administration routes at once, with the same token that was let
  // in a few lines above.
  EXPECT_EQ(call(bob_token, "GET", "/api/v1/admin/users").status, 403);
  ASSERT_EQ(call(root, "DELETE", "/api/v1/admin/users/" + bob + "/memberships/" + mid).status, 204);
  EXPECT_EQ(servers(), 0u);
}

}  // namespace auth_users_test
}  // namespace quorindale::test
