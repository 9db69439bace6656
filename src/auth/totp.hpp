#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226): HMAC-SHA-1, six digits, 30-second steps
// from the Unix epoch. Also the base32 text of secrets, the otpauth:// key URI that authenticator
// apps read, and that URI as a QR code in a PNG image.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace quorindale::totp {

inline constexpr int kDigits = 6;
inline constexpr std::int64_t kStepSeconds = 30;
inline constexpr std::size_t kSecretBytes = 20;
inline constexpr std::size_t kMinSecretBytes = 16;
inline constexpr std::string_view kIssuer = "Quorindale";

// RFC 4648 base32, upper case, no padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);
// Upper-case A-Z and 2-7 only; up to six trailing "=" are left out of the length. Nothing on failure.
std::optional<crypto::Bytes> base32_decode(std::string_view text);

// The six-digit code of one time step, with leading zeros.
std::string code_at_step(std::span<const std::uint8_t> secret, std::uint64_t step);

// The step, among the one of `unix_seconds` and one on each side (never below 0), whose code is
// `code`; nothing when none is or `code` is not exactly six ASCII digits.
std::optional<std::int64_t> matching_step(std::span<const std::uint8_t> secret, std::string_view code,
                                          std::int64_t unix_seconds);

// Bytes outside A-Z, a-z, 0-9 and "-._~" as %XX with upper-case digits.
std::string percent_encode(std::string_view text);

// "otpauth://totp/Quorindale:<account>?secret=<base32>&issuer=Quorindale". An account name with
// ":" is refused with the text "Account name cannot contain ':', found in \"<name>\"".
Result<std::string> key_uri(std::string_view account_name, std::string_view base32_secret);

// The text as a QR code (byte mode, level M or higher where the same version allows) drawn as an
// 8-bit greyscale PNG: 8 pixels per module, a quiet zone of 4 modules. Errors begin "QR: " or "PNG: ".
Result<std::string> qr_png(std::string_view text);

}  // namespace quorindale::totp
