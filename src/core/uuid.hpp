#pragma once
// UUIDs: the identifiers of users, servers and most records.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorindale {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid nil() { return Uuid{}; }
  // Random (version 4) identifier from the system's cryptographic generator.
  static Uuid random();
  // Hyphenated, simple (32 hex digits), braced or urn:uuid: forms; letter case is free.
  static std::optional<Uuid> parse(std::string_view text);

  bool is_nil() const;
  // Lower-case hyphenated form, 36 characters.
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// The reason a UUID text does not parse, as the reader and the extractors quote it ("invalid
// group count: expected 5, found 3"), or nothing when it does.
std::optional<std::string> uuid_error(std::string_view text);

}  // namespace quorindale

template <>
struct std::hash<quorindale::Uuid> {
  std::size_t operator()(const quorindale::Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes[i];
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
