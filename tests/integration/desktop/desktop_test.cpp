// The desktop update routes over HTTP against a folder of test files: the manifest, the update check
// with its warnings, and downloads, one of them a large file read by a client that keeps nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <boost/json/parse.hpp>

#include "desktop/handlers.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/peak_memory.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace desktop_desktop_test {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Exercises the desktop update routes through real HTTP requests to a test server that reads a
// temporary folder. The fixture fills the folder with a manifest, bundles and a signature, starts
// the server on it, and removes both afterwards. Tests rewrite files while the server runs and
// expect the next reply to follow the change. Two of them also capture the log to compare
// warnings, and the last one reads from a raw socket while watching the peak memory of the
// process.
struct Desktop : ::testing::Test {
  fs::path dir;
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder; the
    // removal that follows clears leftovers of an earlier run that had the same id.
    dir = fs::temp_directory_path() / ("quorindale-desktop-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    write("latest.json", R"({"version":"1.4.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z","extra":[1]})");
    // Near misses sit beside the real matches for 1.4.0: another version, 11.4.0 which contains
    // "1.4.0" as text, an upper-case extension and an archive. A name with a space checks the URL
    // encoding.
    for (const char* name : {"App_1.4.0_aarch64.dmg", "App_1.4.0_x64.dmg", "App_1.3.0.dmg", "App_1.4.0.tar.gz",
                             "App_11.4.0.dmg", "App_1.4.0.DMG", "App 1.4.0.dmg", "linux-x86_64.tar.gz", "win.msi",
                             "empty.bin"})
      write(name, name == std::string("empty.bin") ? "" : "bytes of " + std::string(name));
    // The blanks and the newline around the signature must be gone in the update reply.
    write("linux-x86_64.sig", "  signature-text\n");
    auto cfg = test_config();
    cfg.desktop = config::DesktopConfig{dir.string()};
    server = TestServer::start(std::move(cfg));
  }
  void TearDown() override {
    // The server stops first, so it no longer uses the folder when that is deleted.
    server.reset();
    fs::remove_all(dir);
  }

  // The temporary stream closes at the end of the statement, so the content is written out before
  // the next request. An existing file is replaced.
  void write(const std::string& name, const std::string& content) { std::ofstream(dir / name, std::ios::binary) << content; }

  HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http_get(server->port(), target, std::move(headers));
  }
};

TEST(DesktopOff, WithoutTheSectionTheRoutesAnswerNothing) {
  auto server = TestServer::start();
  EXPECT_EQ(http_get(server->port(), "/api/v1/desktop/latest").status, 404);
  auto check = http_get(server->port(), "/api/v1/desktop/update/linux/0.1");
  EXPECT_EQ(check.status, 204);
  EXPECT_EQ(check.body, "");
  // With the section configured, a name containing ".." gets 400; here the route answers 404
  // whatever the name is.
  EXPECT_EQ(http_get(server->port(), "/api/v1/desktop/update/download/a..b").status, 404);
}

TEST_F(Desktop, LatestListsTheDiskImagesOfTheVersion) {
  auto reply = get("/api/v1/desktop/latest");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  auto doc = bj::parse(reply.body).as_object();
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.at("version").as_string(), "1.4.0");
  std::set<std::string> urls, names;
  for (const auto& d : doc.at("downloads").as_array()) {
    EXPECT_EQ(d.at("platform").as_string(), "macOS");
    urls.emplace(d.at("url").as_string());
    names.emplace(d.at("filename").as_string());
  }
  // Compared as a set, because the order of a directory listing is not defined.
  EXPECT_EQ(names, (std::set<std::string>{"App_1.4.0_aarch64.dmg", "App_1.4.0_x64.dmg", "App 1.4.0.dmg"}));
  EXPECT_TRUE(urls.count("/api/v1/desktop/update/download/App%201.4.0.dmg"));

  // No disk image carries 9.9.9, so the reply leaves out "downloads" altogether instead of sending
  // an empty list.
  write("latest.json", R"({"version":"9.9.9"})");
  EXPECT_EQ(get("/api/v1/desktop/latest").body, R"({"version":"9.9.9"})");
  // In turn: no version, a repeated key, a version that is not a string, text after the document,
  // and an array instead of an object. They answer like a missing manifest.
  for (const char* bad : {"{}", R"({"version":"1","version":"2"})", R"({"version":1})", R"({"version":"1"} x)",
                          R"(["1.4.0"])"}) {
    write("latest.json", bad);
    EXPECT_EQ(get("/api/v1/desktop/latest").status, 404) << bad;
  }
  fs::remove(dir / "latest.json");
  EXPECT_EQ(get("/api/v1/desktop/latest").status, 404);
}

TEST_F(Desktop, UpdateCheckOffersTheBundleWithItsSignature) {
  ScopedLogCapture log(desktop::kLogTarget);
  // The leading "v" is ignored, and 1.3.9 is older than 1.4.0, so an update is offered.
  auto reply = get("/api/v1/desktop/update/linux-x86_64/v1.3.9", {{"Host", "localhost:8080"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Comparing the whole text also fixes the key order and shows that the manifest's "extra" is not
  // passed on.
  EXPECT_EQ(reply.body, R"({"version":"1.4.0","url":"http://localhost:8080/api/v1/desktop/update/download/)"
                        R"(linux-x86_64.tar.gz","signature":"signature-text","notes":"Fixes",)"
                        R"("pub_date":"2026-01-02T03:04:05Z"})");

  // A proxy's host wins, and decides the scheme.
  auto proxied = get("/api/v1/desktop/update/linux-x86_64/1.2",
                     {{"Host", "127.0.0.1"}, {"X-Forwarded-Host", "updates.example.com"}});
  EXPECT_EQ(bj::parse(proxied.body).at("url").as_string(),
            "https://updates.example.com/api/v1/desktop/update/download/linux-x86_64.tar.gz");
  auto loopback = get("/api/v1/desktop/update/linux-x86_64/1.2", {{"Host", "127.0.0.1:1"}});
  EXPECT_TRUE(std::string(bj::parse(loopback.body).at("url").as_string()).starts_with("http://127.0.0.1:1/"));

  for (const char* current : {"1.4.0", "v1.4.0", "1.4.0.0", "2"}) {
    auto none = get(std::string("/api/v1/desktop/update/linux-x86_64/") + current);
    EXPECT_EQ(none.status, 204) << current;
    EXPECT_EQ(none.header("content-type"), std::nullopt) << current;
  }
  EXPECT_TRUE(log->messages().empty());

  // Without notes and pub_date only version, url and signature remain. The client's 1.4.0, refused
  // an update above, now gets one.
  write("latest.json", R"({"version":"1.5.0"})");
  auto bare = get("/api/v1/desktop/update/linux-x86_64/1.4.0");
  EXPECT_EQ(bj::parse(bare.body).as_object().size(), 3u);
}

TEST_F(Desktop, UpdateCheckWarnsAboutTheFilesThatAreMissing) {
  ScopedLogCapture log(desktop::kLogTarget);
  EXPECT_EQ(get("/api/v1/desktop/update/win/1.0").status, 204);  // win.msi exists, win.sig does not
  // An empty signature file is enough to get past the signature step, so the warning is about the
  // bundle. The .sig file itself begins with "mac" too, but does not count as one.
  write("mac.sig", "");
  EXPECT_EQ(get("/api/v1/desktop/update/mac/1.0").status, 204);  // no bundle begins with "mac"
  // The encoded slash keeps this a single path segment; the warning below shows the name after
  // decoding.
  EXPECT_EQ(get("/api/v1/desktop/update/..%2Flatest.json/1.0").status, 204);
  write("latest.json", "{");
  EXPECT_EQ(get("/api/v1/desktop/update/linux-x86_64/1.0").status, 204);
  EXPECT_EQ(log->messages(), (std::vector<std::string>{"desktop updates: missing signature for win",
                                                       "desktop updates: no bundle for mac",
                                                       "desktop updates: missing signature for ../latest.json",
                                                       "desktop updates: invalid latest.json"}));
  // Without a host the check cannot build its URL.
  HttpConnection conn(server->port());
  // HTTP/1.0 permits a request without Host. The manifest is still the broken "{", which alone
  // would give 204, so the 400 shows that the missing host takes precedence.
  conn.send_raw("GET /api/v1/desktop/update/linux-x86_64/1.0 HTTP/1.0\r\n\r\n");
  auto no_host = conn.read_reply();
  EXPECT_EQ(no_host.status, 400);
  EXPECT_EQ(no_host.body, "No host found in request");
}

TEST_F(Desktop, DownloadServesFilesOfTheFolderOnly) {
  auto manifest = get("/api/v1/desktop/update/download/latest.json");
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.header("content-type"), "application/octet-stream");
  EXPECT_EQ(manifest.header("content-disposition"), "attachment; filename=\"latest.json\"");
  EXPECT_EQ(manifest.body, R"({"version":"1.4.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z","extra":[1]})");
  auto spaced = get("/api/v1/desktop/update/download/App%201.4.0.dmg");
  EXPECT_EQ(spaced.header("content-disposition"), "attachment; filename=\"App 1.4.0.dmg\"");
  EXPECT_EQ(spaced.body, "bytes of App 1.4.0.dmg");
  // An empty file is a normal download, not a missing one.
  auto empty = get("/api/v1/desktop/update/download/empty.bin");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-length"), "0");

  // These names are refused for their characters: "..", a slash, a backslash, a quote and a
  // newline. The last two would otherwise break the quoted filename in the content-disposition
  // header.
  for (const char* name : {"a..b.dmg", "%2E%2E%2Fother", "sub%2Flatest.json", "sub%5Clatest.json", "a%22b",
                           "bad%0Aname"}) {
    auto refused = get(std::string("/api/v1/desktop/update/download/") + name);
    EXPECT_EQ(refused.status, 400) << name;
    EXPECT_EQ(refused.body, "") << name;
  }
  // A directory has an acceptable name but is not a file, so it answers like a missing one.
  EXPECT_EQ(get("/api/v1/desktop/update/download/sub").status, 404);
  EXPECT_EQ(get("/api/v1/desktop/update/download/nothing.dmg").status, 404);
}

// The most the peak may rise while the file is sent. Under AddressSanitizer freed memory is held
// in its quarantine (256 MiB by default) before it is reused, so every buffer the transfer frees
// stays resident for a while (241 MiB were measured): the 64 MiB bound cannot hold there, and the
// allowance of the running sanitizer is added to it, which still stays below the 512 MiB of
// reading the file whole.
constexpr long kStreamingPeakKib = 64 * 1024 + kSanitizerAllowanceKib;

TEST_F(Desktop, LargeDownloadIsStreamedWithBoundedMemory) {
  constexpr std::uint64_t kSize = 512ull << 20;
  {
    // A sparse file with marks at both ends: large on the wire, nothing on disk.
    int fd = ::open((dir / "big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
    // Writing the last four bytes at kSize - 4 gives the file its exact length; the gap between
    // the marks reads as zeros.
    ASSERT_EQ(::pwrite(fd, "TAIL", 4, kSize - 4), 4);
    ::close(fd);
  }
  // Taken just before the transfer. A peak never falls, so the later difference is what the
  // download added.
  const long before = peak_rss_kib();

  // A client that counts the bytes and keeps only the first and the last few.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // "Connection: close" makes the server end the connection after the body, which is how the loop
  // below knows it is done.
  const std::string request = "GET /api/v1/desktop/update/download/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(sock, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string head, first, last;
  std::uint64_t body_bytes = 0;
  bool in_body = false;
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    if (!in_body) {
      // The headers may arrive over several reads, so they are collected until the blank line is
      // found.
      head.append(chunk);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      chunk = std::string_view(head).substr(end + 4);
      first = std::string(chunk.substr(0, 4));
      head.resize(end);
      body_bytes = chunk.size();
      last = std::string(chunk.substr(chunk.size() > 4 ? chunk.size() - 4 : 0));
      continue;
    }
    // The first read of the body may hold fewer than four bytes: after "HE", the next chunk adds
    // only "AD".
    if (first.size() < 4) first += std::string(chunk.substr(0, 4 - first.size()));
    body_bytes += chunk.size();
    // Keeps the last four bytes across reads: "xxTA" followed by "IL" makes six, and dropping the
    // first two leaves "TAIL".
    last = (last + std::string(chunk)).substr(last.size() + chunk.size() > 4 ? last.size() + chunk.size() - 4 : 0);
  }
  ::close(sock);

  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // Header names are case-insensitive, so the head is lowered before the search.
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(head.find("content-length: " + std::to_string(kSize)), std::string::npos) << head;
  // The count covers raw bytes after the headers, so chunked framing would make it too large.
  EXPECT_EQ(body_bytes, kSize);
  EXPECT_EQ(first, "HEAD");
  EXPECT_EQ(last, "TAIL");
  // Reading the file whole would raise the peak by its 512 MiB.
  EXPECT_LT(peak_rss_kib() - before, kStreamingPeakKib);
}

}  // namespace desktop_desktop_test
}  // namespace quorindale::test
