#pragma once
// Desktop application updates: the manifest of the latest release, the update check of an installed
// application and the download of update files, all read from the updates directory of the
// `desktop` configuration section on every request. Public routes: no token, no rights.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "core/json.hpp"
#include "http/message.hpp"

namespace quorindale::desktop {

inline constexpr std::string_view kLogTarget = "quorindale_server::desktop";
inline constexpr std::string_view kDownloadPath = "/api/v1/desktop/update/download/";

// latest.json
struct LatestManifest {
  std::string version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(LatestManifest, (), (version, pub_date, notes))

struct DesktopDownload {
  std::string platform;
  std::string url;
  std::string filename;
};
BOOST_DESCRIBE_STRUCT(DesktopDownload, (), (platform, url, filename))

struct DesktopLatestResponse {
  std::string version;
  std::vector<DesktopDownload> downloads;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(DesktopLatestResponse, (), (version, downloads))
QUORINDALE_JSON_OMIT_EMPTY(DesktopLatestResponse, downloads)

struct DesktopUpdateResponse {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;     // left out when absent
  std::optional<std::string> pub_date;  // left out when absent
};
BOOST_DESCRIBE_STRUCT(DesktopUpdateResponse, (), (version, url, signature, notes, pub_date))
QUORINDALE_JSON_OMIT_EMPTY(DesktopUpdateResponse, notes, pub_date)

// The outcome of reading latest.json: the manifest, or why not.
enum class ManifestFailure { Unreadable, Invalid };
using ManifestRead = std::variant<LatestManifest, ManifestFailure>;
// Blocking: reads and parses `updates_dir`/latest.json.
ManifestRead read_latest_manifest_file(const std::string& updates_dir);

// The numeric fields of a version text, split at ".": a field counts when it is an optional "+" and
// ASCII digits that fit 64 bits; other fields are skipped.
std::vector<std::uint64_t> parse_version(std::string_view text);
// The first differing field decides; a longer list that begins with the shorter one is greater.
bool version_greater(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// Does a file name carry this version as a whole: the text occurs with no version character (digit
// or a "." that joins another field) directly before or after it? "App_1.4.0.dmg" carries 1.4.0;
// "App_11.4.0.dmg" and "App_1.4.0.1.dmg" do not. An empty version is carried by every name.
bool name_has_version(std::string_view name, std::string_view version);

// The host a request was addressed to: the first host of a Forwarded header, else X-Forwarded-Host,
// else Host, else the authority of an absolute request target. Header values with characters other
// than tab and visible ASCII are passed over.
std::optional<std::string> request_host(const http::Request& req);

// "http" when the host text (its port included) contains "localhost" or "127.0.0.1" anywhere,
// case-sensitively, as the desktop app's development set-ups are reached; "https" otherwise.
std::string_view scheme_for_host(std::string_view host);

// A download name that stays a plain file name of the updates directory and fits a quoted header
// value: no separator, no "..", no quote, no control character.
bool safe_download_name(std::string_view name);

// GET /api/v1/desktop/latest
boost::asio::awaitable<http::Response> get_desktop_latest(http::Request& req, AppState& st);
// GET /api/v1/desktop/update/:target/:current_version
boost::asio::awaitable<http::Response> check_desktop_update(http::Request& req, AppState& st);
// GET /api/v1/desktop/update/download/:filename
boost::asio::awaitable<http::Response> download_desktop_update(http::Request& req, AppState& st);

}  // namespace quorindale::desktop
