/*
 * Makes and checks six-digit time codes, and turns a secret into the text and the picture an
 * authenticator app reads. code_at_step and matching_step work on raw secret bytes, so a secret
 * kept as base32 goes through base32_decode first. For setup, base32_encode gives the text that
 * key_uri places in a URI, and qr_png draws that URI. The functions share no state and read no
 * clock: the caller passes the time in, and remembering which steps were already used is left to
 * the caller.
 */
#include "auth/totp.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <png.h>
#include <qrencode.h>

namespace quorindale::totp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

// The copy is needed because the library reads up to a NUL, which a string_view does not promise
// to have at its end.
QrPtr encode_at(std::string_view text, int version, QRecLevel level) {
  std::string copy(text);
  return QrPtr(QRcode_encodeString8bit(copy.c_str(), version, level));
}

}  // namespace

// Only the low `bits` bits of the buffer are still owed; older ones may shift out at the top. A
// last group of fewer than five bits is filled with zeros on the right: the byte 0xFF gives 31
// ("7"), then 111 becomes 11100, which is 28 ("4"), so the text is "74".
std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<crypto::Bytes> base32_decode(std::string_view text) {
  std::size_t unpadded = text.size();
  for (int i = 0; i < 6 && unpadded > 0 && text[unpadded - 1] == '='; ++i) --unpadded;
  const std::size_t out_len = unpadded * 5 / 8;
  crypto::Bytes out;
  std::uint64_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every character must be of the alphabet; trailing "=" count as zero bits.
    int v = i < unpadded ? base32_value(text[i]) : -1;
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Fewer than eight bits left at the end yield no byte: "74" is ten bits, which give 0xFF and two
  // dropped bits.
  if (out.size() > out_len) out.resize(out_len);
  return out;
}

std::string code_at_step(std::span<const std::uint8_t> secret, std::uint64_t step) {
  std::uint8_t counter[8];
  // The step is hashed as eight bytes with the highest first, whatever the byte order of the
  // machine.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<std::uint8_t>(step & 0xFF);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter, sizeof counter, mac, &mac_len);
  // The offset is 0 to 15 and a SHA-1 result has 20 bytes, so the four bytes read from it end at
  // index 18 at the latest. The mask 0x7F keeps the number within 31 bits.
  const int offset = mac[mac_len - 1] & 0x0F;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // The number loses its leading zeros and gets them back on the next line: 1000042 leaves 42,
  // which becomes "000042".
  std::string code = std::to_string(binary % 1000000);
  return std::string(kDigits - code.size(), '0') + code;
}

std::optional<std::int64_t> matching_step(std::span<const std::uint8_t> secret, std::string_view code,
                                          std::int64_t unix_seconds) {
  if (code.size() != kDigits) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::int64_t current = unix_seconds / kStepSeconds;
  // At 59 seconds the current step is 1 and steps 0 to 2 are tried; at 10 seconds only 0 and 1.
  // The earliest match is returned, so that the caller can record which step was spent.
  for (std::int64_t step = std::max<std::int64_t>(current - 1, 0); step <= current + 1; ++step) {
    const std::string expected = code_at_step(secret, static_cast<std::uint64_t>(step));
    if (crypto::constant_time_equal(expected, code)) return step;
  }
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> key_uri(std::string_view account_name, std::string_view base32_secret) {
  // A colon separates issuer and account in the label, so one inside the name would make the split
  // ambiguous.
  if (account_name.find(':') != std::string_view::npos) {
    return fail("Account name cannot contain ':', found in \"" + std::string(account_name) + "\"");
  }
  return "otpauth://totp/" + percent_encode(kIssuer) + ":" + percent_encode(account_name) +
         "?secret=" + std::string(base32_secret) + "&issuer=" + percent_encode(kIssuer);
}

Result<std::string> qr_png(std::string_view text) {
  // Version 0 lets the library choose the smallest symbol that holds the text.
  QrPtr qr = encode_at(text, 0, QR_ECLEVEL_M);
  if (!qr) return fail(std::string("QR: ") + std::strerror(errno));
  // A stronger level where the data still fits the same version.
  for (QRecLevel level : {QR_ECLEVEL_Q, QR_ECLEVEL_H}) {
    QrPtr stronger = encode_at(text, qr->version, level);
    // A larger version means the stronger level no longer fits, so the last code that kept the
    // size stays.
    if (!stronger || stronger->version != qr->version) break;
    qr = std::move(stronger);
  }

  constexpr int kScale = 8, kQuiet = 4;
  const int modules = qr->width;
  // A symbol of 37 modules gives (37 + 8) * 8 = 360 pixels a side.
  const int side = (modules + 2 * kQuiet) * kScale;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Only the lowest bit says whether a module is dark; the others describe its role in the
      // symbol.
      if (!(qr->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < kScale; ++dy) {
        auto* row = &pixels[static_cast<std::size_t>((y + kQuiet) * kScale + dy) * side];
        std::memset(row + (x + kQuiet) * kScale, 0, kScale);
      }
    }
  }

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return fail("PNG: cannot create the writer");
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng reports errors by jumping back to this point, so a failure in a later png call also
  // ends in this branch, which frees both structs.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return fail("PNG: encoding failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), len);
      },
      nullptr);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, &pixels[static_cast<std::size_t>(y) * side]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace quorindale::totp
