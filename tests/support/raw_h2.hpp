#pragma once
// HTTP/2 on the wire, for tests of what the server does with frames sent at given moments (a
// reset in the same write as its request, a connection that ends with streams in flight): frames
// built and read by hand, header blocks in HPACK without a dynamic table.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorindale::test::h2_wire {

struct H2Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};
inline constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7;
inline constexpr std::uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;
inline constexpr std::uint32_t kRefusedStream = 7, kCancel = 8;
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
std::string rst_stream(std::uint32_t stream, std::uint32_t code);
// The preface and an empty SETTINGS frame: what a client sends first.
std::string h2_opening();

// GET `path` (shorter than 127 bytes): indexed :method GET and :scheme http, literal :path and
// :authority with indexed names.
std::string health_header_block(std::string_view path = "/api/v1/health");
// Any request: every field a literal without indexing, names as given (lower case).
std::string request_header_block(std::string_view method, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {});

std::uint32_t be32(std::string_view p);
// Moves the complete frames at the front of `buf` into `out`.
void take_frames(std::string& buf, std::vector<H2Frame>& out);

struct RawH2 {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock{io};
  std::string pending;
  bool eof = false;  // the server closed the connection
  // The :status of every answer read so far, by stream (header blocks decoded in order).
  std::map<std::uint32_t, int> statuses;
  explicit RawH2(std::uint16_t port);
  ~RawH2();
  RawH2(const RawH2&) = delete;
  RawH2& operator=(const RawH2&) = delete;
  void send(std::string_view bytes);
  // The frames of one read; false at the end of the connection, or when nothing came for 10 s.
  bool read_once(std::vector<H2Frame>& out);
  // Every frame until the server closes the connection (or a read waits 10 s).
  std::vector<H2Frame> read_to_end();
  // Ends the connection with a TCP reset instead of a FIN.
  void reset();

 private:
  void* inflater_ = nullptr;  // the HPACK decoder of the server's header blocks
};

// Reads until `enough` holds for the frames so far (or a read waits 10 s, or the connection ends).
template <class Pred>
std::vector<H2Frame> read_until(RawH2& raw, Pred enough) {
  std::vector<H2Frame> frames;
  while (!enough(frames) && raw.read_once(frames)) {
  }
  return frames;
}

const H2Frame* find_frame(const std::vector<H2Frame>& frames, std::uint8_t type, std::uint32_t stream = 0);
std::size_t count_frames(const std::vector<H2Frame>& frames, std::uint8_t type);

}  // namespace quorindale::test::h2_wire
