/*
 * Answers three desktop update requests from an updates directory on disk: the latest release, an
 * update check, and a file download. The first two read latest.json through the blocking pool,
 * then search the directory for matching files. The update check goes on only when the manifest's
 * version is greater than the caller's, and it needs both a signature file and a bundle before it
 * builds a URL from the host the request named. That URL leads back to the download handler, which
 * checks the file name before joining it to the directory. Nothing read from disk is cached
 * between requests.
 */
#include "desktop/handlers.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/blocking.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "http/extract.hpp"
#include "http/static_files.hpp"
#include "state/config.hpp"
#include "core/log.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"

namespace quorindale::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Compares ASCII bounds directly, so the answer does not depend on the locale and a negative char
// is harmless, unlike with std::isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole file as text, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports a missing path as false instead of throwing. Directories are
  // refused here because some platforms let a stream open them.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A truthy result from validate means the text is refused.
  if (in.bad() || utf8::validate(text)) return std::nullopt;
  return text;
}

// A single file name inside the updates directory: no separator and no NUL, which would name
// something else than the text says.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Visible ASCII and tab only; other header values are not trusted as a host.
bool plain_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) { return text::trim(s, " \t"); }

std::optional<std::string> forwarded_host(std::string_view value) {
  std::string_view element = value.substr(0, value.find(','));
  while (!element.empty()) {
    auto semi = element.find(';');
    std::string_view pair = element.substr(0, semi);
    // The element must advance before either continue below, or a pair without "=" would be looked
    // at forever.
    element = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (!http::iequals(trim_blanks(pair.substr(0, eq)), "host")) continue;
    std::string_view host = trim_blanks(pair.substr(eq + 1));
    if (host.size() >= 2 && host.front() == '"' && host.back() == '"') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return std::string(host);
  }
  return std::nullopt;
}

// The authority of an absolute-form request target ("http://host:port/path"), without user info.
std::optional<std::string> target_host(std::string_view target) {
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.substr(0, scheme_end).find('/') != std::string_view::npos)
    return std::nullopt;
  std::string_view rest = target.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return std::string(authority);
}

const std::optional<config::DesktopConfig>& desktop_section(const AppState& st) { return st.config->desktop; }

// A file-system step on the pool for blocking work; a failure of the step itself (an exception)
// counts as "nothing found", like the step's own empty answer.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> on_blocking_pool(Fn fn) {
  try {
    co_return co_await run_blocking(std::move(fn));
  } catch (...) {
  }
  // Fn's result type must be default-constructible. Here that value is an empty optional or an
  // empty vector, which callers already handle.
  co_return std::invoke_result_t<Fn>{};
}

asio::awaitable<ManifestRead> read_latest_manifest(std::string updates_dir) {
  // The variant's first alternative is the manifest: a failed step must read as unreadable instead.
  try {
    auto job = [dir = std::move(updates_dir)] { return read_latest_manifest_file(dir); };
    co_return co_await run_blocking(std::move(job));
  } catch (...) {
  }
  co_return ManifestFailure::Unreadable;
}

// Needed before parse_version, which skips any field that is not numeric: "v1.4.0" left as it is
// would parse to 4, 0 and lose its major number.
std::string_view strip_leading_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// The first entry of the directory whose name begins with the target and is not a signature.
std::optional<std::string> find_bundle(const std::string& dir, const std::string& target) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = utf8::lossy(it->path().filename().native());
    // The signature file is named after the target plus ".sig", so it passes the prefix test too
    // and has to be ruled out.
    if (name.starts_with(target) && !name.ends_with(".sig")) return name;
  }
  return std::nullopt;
}

std::vector<DesktopDownload> list_disk_images(const std::string& dir, const std::string& version) {
  std::vector<DesktopDownload> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure partway through keeps the images gathered so far.
    if (ec) break;
    std::string name = utf8::lossy(it->path().filename().native());
    if (!name.ends_with(".dmg") || !name_has_version(name, version)) continue;
    // Only the URL carries the encoded name; the filename field keeps the readable one.
    out.push_back(DesktopDownload{"macOS", std::string(kDownloadPath) + url::percent_encode(name), name});
  }
  return out;
}

}  // namespace

ManifestRead read_latest_manifest_file(const std::string& updates_dir) {
  auto text = read_text_file(fs::path(updates_dir) / "latest.json");
  // The two failures are kept apart because check_desktop_update logs a warning for Invalid but
  // stays quiet for Unreadable, which includes a missing file.
  if (!text) return ManifestFailure::Unreadable;
  auto manifest = json::read<LatestManifest>(*text);
  // The record's array form is for request bodies; a manifest is an object.
  const auto first = text->find_first_not_of(" \t\r\n");
  if (!manifest || first == std::string::npos || (*text)[first] != '{') return ManifestFailure::Invalid;
  return std::move(*manifest);
}

// Skipped fields leave no gap, so later ones move up: "1.x.+3" gives 1, 3. Text without a numeric
// field gives an empty list.
std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // from_chars does not accept a leading plus. Only one is removed, so "++3" still fails the
    // digit test.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    bool digits = !part.empty();
    for (char c : part) digits = digits && is_digit(c);
    if (digits) {
      std::uint64_t value = 0;
      auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), value);
      // A field too large for 64 bits reports an error and is left out, not clamped.
      if (err == std::errc() && end == part.data() + part.size()) out.push_back(value);
    }
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Fields compare as numbers, so 1.10 is greater than 1.9. With an equal start the length decides:
// 1.4.0 is greater than 1.4. Equal lists are not greater, and an empty list is never greater than
// anything.
bool version_greater(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

bool name_has_version(std::string_view name, std::string_view version) {
  if (version.empty()) return true;
  // A rejected occurrence does not end the search: in "App_11.4.0_1.4.0.dmg" the first 1.4.0
  // follows a digit, but the second stands alone and matches.
  for (auto pos = name.find(version); pos != std::string_view::npos; pos = name.find(version, pos + 1)) {
    // A dot before the match joins only when a digit precedes it: "App_2.1.4.0.dmg" is refused for
    // 1.4.0, while "App.1.4.0.dmg" is accepted.
    const bool joined_before =
        pos > 0 && (is_digit(name[pos - 1]) || (name[pos - 1] == '.' && pos > 1 && is_digit(name[pos - 2])));
    const std::size_t end = pos + version.size();
    // The same rule after the match: the dot of ".dmg" is followed by a letter and so does not
    // extend the version. The bounds tests keep a match at the end of the name from reading past
    // it.
    const bool joined_after =
        end < name.size() && (is_digit(name[end]) || (name[end] == '.' && end + 1 < name.size() && is_digit(name[end + 1])));
    if (!joined_before && !joined_after) return true;
  }
  return false;
}

std::optional<std::string> request_host(const http::Request& req) {
  // A header with unusual bytes counts as absent, so the search goes on to the next source instead
  // of failing the request.
  auto header = [&](std::string_view name) -> std::optional<std::string_view> {
    auto v = req.header(name);
    if (!v || !plain_header_value(*v)) return std::nullopt;
    return v;
  };
  if (auto f = header("forwarded")) {
    if (auto host = forwarded_host(*f)) return host;
  }
  if (auto x = header("x-forwarded-host"); x && !x->empty()) return std::string(*x);
  if (auto h = header("host"); h && !h->empty()) return std::string(*h);
  return target_host(req.target);
}

std::string_view scheme_for_host(std::string_view host) {
  const bool local = host.find("localhost") != std::string_view::npos || host.find("127.0.0.1") != std::string_view::npos;
  return local ? "http" : "https";
}

bool safe_download_name(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return false;
  // The unsigned type lets the bytes of non-ASCII UTF-8 names pass; as signed values they could
  // fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c == '"' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// ---- routes ----------------------------------------------------------------------------------------

asio::awaitable<http::Response> get_desktop_latest(http::Request&, AppState& st) {
  const auto& section = desktop_section(st);
  if (!section) co_return http::empty(404);
  // Copied so that each job on the pool owns its path and holds no reference into the
  // configuration.
  std::string dir = section->updates_dir;
  auto read = co_await read_latest_manifest(dir);
  // Points into read, which lives in the coroutine frame and therefore outlasts the later
  // co_await.
  auto* manifest = std::get_if<LatestManifest>(&read);
  if (!manifest) co_return http::empty(404);
  DesktopLatestResponse answer{manifest->version, {}};
  // A listing that fails outright lists nothing; the version is still served.
  auto job = [dir, version = manifest->version] { return list_disk_images(dir, version); };
  answer.downloads = co_await on_blocking_pool(std::move(job));
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> check_desktop_update(http::Request& req, AppState& st) {
  // The host is used only for the final URL but is resolved first, so a request without one gets
  // 400 even when there is no update to offer.
  auto host = request_host(req);
  if (!host) co_return http::error(400, "No host found in request");
  auto target = http::path_param<std::string>(req.params, "target");
  if (!target) co_return http::error(target.error().status, target.error().text);
  auto current = http::path_param<std::string>(req.params, "current_version");
  if (!current) co_return http::error(current.error().status, current.error().text);

  const auto& section = desktop_section(st);
  if (!section) co_return http::empty(204);
  auto log = logging::logger(kLogTarget);
  const std::string dir = section->updates_dir;
  auto read = co_await read_latest_manifest(dir);
  if (std::holds_alternative<ManifestFailure>(read)) {
    if (std::get<ManifestFailure>(read) == ManifestFailure::Invalid) log->warn("desktop updates: invalid latest.json");
    co_return http::empty(204);
  }
  auto manifest = std::get<LatestManifest>(std::move(read));
  // Equal or older releases end here with 204. For example, manifest "v1.5.0" against current
  // "1.4.2" compares 1, 5, 0 with 1, 4, 2 and goes on.
  if (!version_greater(parse_version(strip_leading_v(manifest.version)), parse_version(strip_leading_v(*current))))
    co_return http::empty(204);

  const std::string name = *target;
  std::optional<std::string> signature;
  // A target that is not a plain name skips the read and falls into the missing-signature branch,
  // so the bundle search below runs only with plain names.
  if (plain_file_name(name)) {
    auto job = [dir, name] { return read_text_file(fs::path(dir) / (name + ".sig")); };
    signature = co_await on_blocking_pool(std::move(job));
  }
  if (!signature) {
    log->warn("desktop updates: missing signature for {}", text::log_client(name));
    co_return http::empty(204);
  }
  auto bundle_job = [dir, name] { return find_bundle(dir, name); };
  auto bundle = co_await on_blocking_pool(std::move(bundle_job));
  if (!bundle) {
    log->warn("desktop updates: no bundle for {}", text::log_client(name));
    co_return http::empty(204);
  }

  DesktopUpdateResponse answer;
  answer.version = std::move(manifest.version);
  answer.url = std::string(scheme_for_host(*host)) + "://" + *host + std::string(kDownloadPath) +
               url::percent_encode(*bundle);
  // Drops surrounding whitespace, such as the line break that often ends a text file.
  answer.signature = std::string(utf8::trim(*signature));
  answer.notes = std::move(manifest.notes);
  answer.pub_date = std::move(manifest.pub_date);
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> download_desktop_update(http::Request& req, AppState& st) {
  const auto& section = desktop_section(st);
  if (!section) co_return http::empty(404);
  auto filename = http::path_param<std::string>(req.params, "filename");
  if (!filename) co_return http::error(filename.error().status, filename.error().text);
  // Must come before the path is built: joining with an absolute right-hand side would discard the
  // updates directory altogether.
  if (!safe_download_name(*filename)) co_return http::empty(400);

  const std::string path = (fs::path(section->updates_dir) / *filename).string();
  auto job = [path] { return http::open_file_stream(path); };
  auto stream = co_await on_blocking_pool(std::move(job));
  // A job that throws also arrives here as an empty result, so it is answered with 404 as well.
  if (!stream) co_return http::empty(404);
  http::Response r;
  r.status = 200;
  r.headers.add("Content-Type", "application/octet-stream");
  // The name goes between the quotes unescaped, which relies on safe_download_name having refused
  // quotes, backslashes and control characters.
  r.headers.add("Content-Disposition", "attachment; filename=\"" + *filename + "\"");
  r.stream = std::move(*stream);
  co_return r;
}

}  // namespace quorindale::desktop
