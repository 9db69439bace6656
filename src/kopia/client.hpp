#pragma once
// The client of a Kopia repository server's REST API (under /api/v1), built for one route call
// from a registered row and dropped with it: HTTP Basic authentication on every request, a
// 15-second bound on each, and answers read into the records of kopia/records.hpp. The HTTP
// status of an answer is never judged: a body that reads as the expected record is a success.
// Failures come back as the text the routes answer with; transport and parse failures are also
// logged at error level under the target below.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/crypto.hpp"
#include "entity/kopia_server.hpp"
#include "kopia/records.hpp"

namespace quorindale::kopia {

inline constexpr std::string_view kKopiaLogTarget = "quorindale_server::kopia";
inline constexpr std::chrono::seconds kKopiaTimeout{15};

template <class T>
using Outcome = tl::expected<T, std::string>;

struct KopiaClient {
  std::string base_url;  // the registered URL without trailing slashes
  std::string username;
  std::string password;  // in clear, for this call only
};

// Removes every trailing "/" of the URL and checks nothing else: a URL that cannot be used fails
// at the first call.
KopiaClient new_kopia_client(std::string_view url, std::string username, std::string password);

// The client of a registered row: its stored password is decrypted with the credential key when
// one exists (a value stored before encryption passes unchanged). Failure: "decrypt: {}".
Outcome<KopiaClient> kopia_client_for_server(const entity::KopiaServer& row,
                                             const std::shared_ptr<const crypto::Key>& credential_key);

// The value of the Authorization header: "Basic " and base64 of "user:password".
std::string basic_authorization(std::string_view username, std::string_view password);

// Errors of the four reads: "Kopia request failed: {}" (nothing arrived) and "Failed to parse
// Kopia response: {}" (the body is not the record), both logged.
boost::asio::awaitable<Outcome<KopiaStatusResponse>> get_status(const KopiaClient& client);
boost::asio::awaitable<Outcome<KopiaSourcesResponse>> list_sources(const KopiaClient& client);
boost::asio::awaitable<Outcome<KopiaTaskListResponse>> list_tasks(const KopiaClient& client);

// The snapshots of one source, the three values percent-encoded into the query. The answer may
// be a bare array of snapshots, an object with "snapshots" (null: no list), or anything else (an
// empty list). Two more errors, not logged: "Failed to parse snapshots array: {}" and "Failed to
// parse snapshots response: {}".
boost::asio::awaitable<Outcome<KopiaSnapshotsResponse>> list_snapshots(const KopiaClient& client,
                                                                       const KopiaSource& source);

// Starts a snapshot of one source now; Kopia's answer comes back as it was (any JSON value).
// Errors: "Kopia request failed: {}" (logged "Kopia trigger snapshot failed: {}") and "Failed to
// parse Kopia response: {}" (logged "Failed to parse Kopia trigger response: {}").
boost::asio::awaitable<Outcome<AnyJson>> trigger_snapshot(const KopiaClient& client, const KopiaSource& source);

}  // namespace quorindale::kopia
