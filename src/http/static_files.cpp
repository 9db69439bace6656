/*
 * Answers GET and HEAD requests from a directory on disk and builds response bodies that read a
 * file piece by piece as they are asked for. A request path is decoded and mapped below the root,
 * a stat then decides between redirect, index page and plain file, and the file is opened and
 * wrapped in a stream. The descriptor belongs to the stream's read closure, so it stays open until
 * the last copy of that closure is gone. A missing file travels as an empty optional and ends in
 * the fallback page, while other I/O errors become a logged 500.
 */
#include "http/static_files.hpp"

#include "core/blocking.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

namespace quorindale::http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kChunk = 65536;

// Sole owner of a descriptor. Copying is deleted because two copies would close the same number
// twice, and by the second close it may belong to another file. Read closures share one through a
// shared_ptr.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Errors that mean "no such file" for the static service; anything else is a read failure.
bool counts_as_missing(int err) { return err == ENOENT || err == EACCES || err == ENOTDIR || err == ENAMETOOLONG; }

// The file below `root` that the request path names, or nullopt for a path that would leave it.
std::optional<std::string> resolve(const std::string& root, std::string_view raw_path) {
  // Decoding comes before splitting, so an encoded "%2e%2e" or "%2f" meets the same checks as ".."
  // and "/".
  std::string decoded = percent_decode(raw_path);
  std::string out = root;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // "//css/./a.css" thus becomes root + "/css/a.css". A final slash is lost here too, which is
    // why serve looks for it in the request path.
    if (seg.empty() || seg == ".") continue;
    // ".." is refused even where it would stay inside, as in "/a/../b". A NUL would end the path
    // early at c_str(), so the file opened would not be the one checked.
    if (seg == ".." || seg.find('\0') != std::string_view::npos || seg.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    out += '/';
    out.append(seg);
  }
  return out;
}

Response read_failure(const std::string& path, int err) {
  detail::http_log().error("Failed to read file: {} ({})", std::strerror(err), text::log_client(path));
  return empty(500);
}

// Reads the open file from its current position in chunks; `blocking` moves each read onto the
// pool for blocking work.
std::shared_ptr<BodyStream> file_stream(std::shared_ptr<Fd> file, std::uint64_t length, std::string path,
                                        bool blocking) {
  // Copies of this closure share the descriptor and with it the file position, so reads must
  // follow one another, never overlap.
  auto read_chunk = [file, path]() -> BodyChunk {
    std::string chunk(kChunk, '\0');
    ssize_t n;
    do {
      n = ::read(file->fd, chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Saved before logging, which may itself change errno.
      int err = errno;
      detail::http_log().error("Failed to read file: {} ({})", std::strerror(err), text::log_client(path));
      // The answer's status is already chosen when its body is read, so a failure here can only be
      // an exception, not a 500.
      throw std::system_error(err, std::generic_category(), "Failed to read file");
    }
    if (n == 0) return std::nullopt;
    // A read may return less than a full chunk: 70000 bytes normally arrive as 65536, then 4464,
    // then the end of the stream.
    chunk.resize(static_cast<std::size_t>(n));
    return chunk;
  };
  auto stream = std::make_shared<BodyStream>();
  stream->length = length;
  stream->next = [read_chunk, blocking]() -> asio::awaitable<BodyChunk> {
    if (blocking) co_return co_await run_blocking(read_chunk);
    co_return read_chunk();
  };
  return stream;
}

// A file answer with the given status, or nullopt when the file is missing.
std::optional<Response> file_response(const std::string& path, int status, const Request* conditional) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The empty optional lets the caller choose the fallback; any other error is already a
    // finished 500 answer.
    if (counts_as_missing(errno)) return std::nullopt;
    return read_failure(path, errno);
  }
  auto file = std::make_shared<Fd>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_failure(path, errno);
  // Opening a directory read-only succeeds, so it has to be ruled out here, for instance when
  // "index.html" is itself a directory.
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  Response r;
  r.status = status;
  // Whole seconds, as HTTP dates carry no fraction. Comparing fractions would make a file changed
  // at 10.5 s look newer than the 10 s its own last-modified header states.
  const std::int64_t mtime = st.st_mtim.tv_sec;
  r.headers.add("content-type", std::string(content_type_for(path)));
  r.headers.add("last-modified", format_http_date(mtime));
  if (conditional) {
    if (auto ims = conditional->header("if-modified-since")) {
      // A date that cannot be parsed is ignored and the file is sent in full. With a modification
      // time of 100, a date of 100 gives 304 and one of 99 gives 200.
      if (auto since = parse_http_date(*ims); since && mtime <= *since) {
        Response not_modified = empty(304);
        not_modified.headers.add("last-modified", format_http_date(mtime));
        return not_modified;
      }
    }
  }
  r.stream = file_stream(std::move(file), static_cast<std::uint64_t>(st.st_size), path, false);
  return r;
}

struct Service {
  std::string root;
  std::string fallback_file;

  // The status stays 404 when the page is found. No request is passed on, so the fallback page is
  // never answered with 304.
  Response fallback() const {
    if (auto r = file_response(fallback_file, 404, nullptr)) return std::move(*r);
    return empty(404);
  }

  Response serve(const Request& req) const {
    if (req.method != "GET" && req.method != "HEAD") {
      Response r = empty(405);
      r.headers.add("allow", "GET,HEAD");
      return r;
    }
    auto decoded_ok = text::is_valid_utf8(percent_decode(req.path));
    auto path = decoded_ok ? resolve(root, req.path) : std::nullopt;
    if (!path) return fallback();
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      if (counts_as_missing(errno)) return fallback();
      return read_failure(*path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // Without the final slash a browser would resolve the index page's relative links against
      // the parent directory. "/docs" is redirected to "/docs/".
      if (req.path.empty() || req.path.back() != '/') {
        Response r = empty(307);
        // One leading slash only: "//name/" would be read as a reference to the host "name".
        std::string_view rest = req.path;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        // "//docs" with the query "a=1" gives "/docs/?a=1"; an empty path gives "/".
        std::string location = "/";
        if (!rest.empty()) {
          location.append(rest);
          location += '/';
        }
        if (!req.query.empty()) location += "?" + req.query;
        r.headers.add("location", std::move(location));
        return r;
      }
      *path += "/index.html";
    }
    if (auto r = file_response(*path, 200, &req)) return std::move(*r);
    return fallback();
  }
};

}  // namespace

std::optional<std::shared_ptr<BodyStream>> open_file_stream(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto file = std::make_shared<Fd>(fd);
  struct stat st {};
  // The size from fstat becomes the body length, which has that meaning only for a regular file.
  // An early return closes the descriptor through `file`.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_stream(std::move(file), static_cast<std::uint64_t>(st.st_size), path, true);
}

std::string ui_directory() {
  if (auto v = text::env_utf8("QUORINDALE_UI_PATH")) return *v;
  return "/usr/share/quorindale-server/ui";
}

// The service is const and shared, so concurrent requests need no lock. The coroutine reads `s`
// through the closure, so the handler must outlive the awaitable it returned.
Handler static_files(std::string root, std::string fallback_file) {
  auto s = std::make_shared<const Service>(Service{std::move(root), std::move(fallback_file)});
  return [s](Request& req) -> asio::awaitable<Response> { co_return s->serve(req); };
}

// The directory part is cut first so that a dot in it does not count: "a.d/readme" has no
// extension. Only the last one matters, so "x.tar.gz" is application/gzip, and "A.PNG" matches in
// lower case. The returned view points to static storage.
std::string_view content_type_for(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::ascii_lower(name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},         {"htm", "text/html"},
      {"css", "text/css"},           {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"json", "application/json"},
      {"map", "application/json"},   {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},         {"csv", "text/csv"},
      {"xml", "text/xml"},           {"md", "text/markdown"},
      {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},          {"webp", "image/webp"},
      {"avif", "image/avif"},        {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},          {"woff", "font/woff"},
      {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"otf", "font/otf"},           {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"},  {"pdf", "application/pdf"},
      {"zip", "application/zip"},    {"gz", "application/gzip"},
      {"tar", "application/x-tar"},  {"mp4", "video/mp4"},
      {"webm", "video/webm"},        {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},          {"wav", "audio/wav"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace quorindale::http
