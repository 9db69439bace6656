/*
 * Writes HTTP/2 frames and HPACK header blocks byte by byte and reads a server's frames back over
 * a plain socket, so a test controls exactly what is on the wire. A test sends `h2_opening` first,
 * then frames that carry the blocks built here. `read_once` collects bytes in `pending`, cuts
 * whole frames from them with `take_frames` and decodes HEADERS payloads into `statuses`. One
 * inflater serves the whole connection, because HPACK's table carries over from block to block.
 */
#include "support/raw_h2.hpp"

#include <algorithm>
#include <cerrno>

#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

namespace quorindale::test::h2_wire {

namespace asio = boost::asio;

namespace {

// An HPACK integer with an `n`-bit prefix after the bits of `first`.
std::string hpack_int(std::size_t value, int n, unsigned char first) {
  std::string out;
  // With n = 7 the prefix holds values up to 126. 300 fills it (7F), leaving 173, which goes out
  // seven bits at a time, lowest first: AD 01. Exactly 127 gives 7F 00.
  const std::size_t limit = (std::size_t(1) << n) - 1;
  if (value < limit) {
    out += static_cast<char>(first | value);
    return out;
  }
  out += static_cast<char>(first | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value % 128) + 128);
    value /= 128;
  }
  out += static_cast<char>(value);
  return out;
}

// A literal field without indexing, with a literal name.
std::string literal(std::string_view name, std::string_view value) {
  // The zero byte says that the name follows as text. The lengths are built with a clear top bit,
  // which marks the strings as not Huffman-coded.
  std::string out(1, '\0');
  out += hpack_int(name.size(), 7, 0);
  out += name;
  out += hpack_int(value.size(), 7, 0);
  out += value;
  return out;
}

}  // namespace

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  // The length takes three bytes, highest first, each cast keeping the low eight bits: 300 gives
  // 00 01 2C. The payload must be shorter than 2^24 bytes.
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  f.append(payload);
  return f;
}

std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  for (int shift : {24, 16, 8, 0}) payload += static_cast<char>((code >> shift) & 0xff);
  return h2_frame(kRstStream, 0, stream, payload);
}

// The empty SETTINGS frame is required after the preface and leaves the protocol's default
// settings in place.
std::string h2_opening() { return std::string(kPreface) + h2_frame(kSettings, 0, 0, ""); }

std::string health_header_block(std::string_view path) {
  // Entries 2 and 6 of HPACK's static table: GET and http. The 04 that follows takes its name,
  // :path, from entry 4.
  std::string b = "\x82\x86";
  b += '\x04';
  // The length is a single byte, so `path` may have at most 126 characters; from 127 on HPACK
  // needs the longer form.
  b += static_cast<char>(path.size());
  b += path;
  b += "\x01\x01x";
  return b;
}

std::string request_header_block(std::string_view method, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  // The pseudo-header fields must precede the ordinary ones. No literal here is added to the
  // server's table, so a block does not depend on those sent before it.
  std::string b = literal(":method", method) + literal(":scheme", "http") + literal(":path", path) +
                  literal(":authority", "x");
  for (const auto& [name, value] : headers) b += literal(name, value);
  return b;
}

std::uint32_t be32(std::string_view p) {
  std::uint32_t v = 0;
  // `p` must hold at least four bytes. Without the cast a byte such as 0x80 could be sign-extended
  // and set all the higher bits.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void take_frames(std::string& buf, std::vector<H2Frame>& out) {
  while (buf.size() >= 9) {
    std::size_t len = (std::size_t(static_cast<unsigned char>(buf[0])) << 16) |
                      (std::size_t(static_cast<unsigned char>(buf[1])) << 8) | static_cast<unsigned char>(buf[2]);
    // An unfinished frame stays in `buf` until a later call finds the rest appended.
    if (buf.size() < 9 + len) return;
    out.push_back({static_cast<std::uint8_t>(buf[3]), static_cast<std::uint8_t>(buf[4]),
                   be32(std::string_view(buf).substr(5)) & 0x7fffffffu, buf.substr(9, len)});
    buf.erase(0, 9 + len);
  }
}

RawH2::RawH2(std::uint16_t port) {
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  inflater_ = inflater;
}

RawH2::~RawH2() { nghttp2_hd_inflate_del(static_cast<nghttp2_hd_inflater*>(inflater_)); }

void RawH2::send(std::string_view bytes) { asio::write(sock, asio::buffer(bytes)); }

bool RawH2::read_once(std::vector<H2Frame>& out) {
  pollfd p{sock.native_handle(), POLLIN, 0};
  // Ten seconds of silence also give false, but leave `eof` as it was.
  if (::poll(&p, 1, 10000) != 1) return false;
  char buf[65536];
  ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
  if (n <= 0) {
    eof = n == 0 || errno == ECONNRESET;
    return false;
  }
  pending.append(buf, static_cast<std::size_t>(n));
  // Only the frames added by this call are inflated: decoding a block twice would put the
  // inflater's table out of step with the server's.
  const std::size_t from = out.size();
  take_frames(pending, out);
  // The server sends each answer's header block in one HEADERS frame, unpadded.
  auto* inflater = static_cast<nghttp2_hd_inflater*>(inflater_);
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out[i].type != kHeaders) continue;
    auto* in = reinterpret_cast<std::uint8_t*>(out[i].payload.data());
    std::size_t left = out[i].payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // Each call yields at most one field, and the final 1 says that the input holds the block's
      // end.
      ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        if (name == ":status") {
          // A later :status on the same stream replaces the earlier one, as when a 200 follows a
          // 103.
          statuses[out[i].stream] = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // Readies the inflater for the next header block.
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      // Neither input used nor a field given: going on would loop for ever.
      if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
    }
  }
  return true;
}

// Stops at the first false from `read_once`, so it ends on a close, an error or ten seconds of
// silence; `eof` tells a close or reset apart.
std::vector<H2Frame> RawH2::read_to_end() {
  std::vector<H2Frame> out;
  while (read_once(out)) {
  }
  return out;
}

void RawH2::reset() {
  // Lingering for zero seconds makes the close send a TCP reset instead of an orderly FIN.
  linger l{1, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  boost::system::error_code ec;
  sock.close(ec);
}

// Returns the first match, as a pointer into `frames` that is valid only while the vector is
// unchanged.
const H2Frame* find_frame(const std::vector<H2Frame>& frames, std::uint8_t type, std::uint32_t stream) {
  for (const auto& f : frames) {
    if (f.type == type && f.stream == stream) return &f;
  }
  return nullptr;
}

std::size_t count_frames(const std::vector<H2Frame>& frames, std::uint8_t type) {
  return std::count_if(frames.begin(), frames.end(), [&](const H2Frame& f) { return f.type == type; });
}

}  // namespace quorindale::test::h2_wire
