/*
 * Makes random version 4 UUIDs, reads and writes their text forms, and explains why a text was
 * refused. Uuid::parse alone decides what is accepted; uuid_error calls it first and examines the
 * text a second time only after a refusal, so its later steps may assume that the input is not a
 * valid UUID. Random bytes are buffered per thread, so threads share no state and need no lock.
 */
#include "core/uuid.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quorindale {

Uuid Uuid::random() {
  // Reports draw dozens of ids each: take them from a per-thread block of random bytes rather than
  // one generator call (and its system call) per id.
  constexpr std::size_t kBlock = 4096;
  thread_local std::array<std::uint8_t, kBlock> block;
  // Starts at the end of the block, so a thread's first call fills it. At 16 bytes an id, one fill
  // serves 256 ids.
  thread_local std::size_t used = kBlock;
  Uuid u;
  if (used + u.bytes.size() > kBlock) {
    if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) {
      throw std::runtime_error("random generator failed");
    }
    // Reset only after a successful fill; if the generator fails, `used` still marks the block as
    // spent and the next call tries again.
    used = 0;
  }
  std::memcpy(u.bytes.data(), block.data() + used, u.bytes.size());
  // Bytes handed out are wiped, so a later read of the block never yields them again.
  std::memset(block.data() + used, 0, u.bytes.size());
  used += u.bytes.size();
  // Sets the version in the high half of byte 6 and, next, the variant in the top two bits of byte
  // 8: FF becomes 4F and BF. The other 122 bits stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The lengths are those of the 36-character hyphenated form plus its wrapping: 9 for the prefix,
  // 2 for the braces. So 32 bare digits are accepted only without either, and a prefix in mixed
  // case is not recognised.
  if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  Uuid u;
  if (text.size() == 32) {
    for (int i = 0; i < 16; ++i) {
      int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return u;
  }
  if (text.size() != 36) return std::nullopt;
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // `pos` meets these four places exactly, since every byte takes two characters, and ends at
    // 36; text[pos + 1] therefore stays inside the text.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_value(text[pos]), lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return u;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string Uuid::to_string() const {
  constexpr const char* kHex = text::kHexDigits;
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> uuid_error(std::string_view input) {
  if (Uuid::parse(input)) return std::nullopt;
  if (!text::is_valid_utf8(input)) return std::string("non-UTF8 input");
  std::string_view s = input;
  std::size_t offset = 0;
  bool simple = false;
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    // Keeps reported positions relative to the caller's input, counted from 1: a bad character
    // right after "{" is at 2.
    offset = 1;
  } else if (s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
    offset = 9;
  } else {
    simple = true;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = std::max<std::size_t>(1, utf8::sequence_length(s, i));
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             std::string(s.substr(i, n)) + "` at " + std::to_string(i + offset + 1);
    }
    if (c == '-') {
      // Only the first four positions are stored, but counting goes on so that the group count in
      // the message is right.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (text::hex_value(static_cast<char>(c)) < 0) {
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             std::string(1, static_cast<char>(c)) + "` at " + std::to_string(i + offset + 1);
    }
    ++i;
  }
  // The length found is never 32 here, because 32 hexadecimal digits would have been parsed.
  if (hyphens == 0 && simple)
    return "invalid length: expected length 32 for simple format, found " + std::to_string(input.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  static constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // Groups are checked from the left. Once the earlier ones fit, this group begins at
    // kStarts[g], so the subtraction in the message cannot fall below zero. A first hyphen at 7
    // instead of 8 reports 7 digits in group 0.
    if (bounds[g] != kStarts[g + 1] - 1) {
      return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(kLengths[g]) +
             ", found " + std::to_string(bounds[g] - kStarts[g]);
    }
  }
  std::size_t last = input.size() >= kStarts[4] ? input.size() - kStarts[4] : 0;
  return "invalid group length in group 4: expected 12, found " + std::to_string(last);
}

}  // namespace quorindale
