#pragma once
// Times are UTC. PostgreSQL keeps microseconds, so that is our resolution too.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorindale {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
using Date = std::chrono::sys_days;

// The clock is a seam: tests that depend on time replace it.
using Clock = std::function<Timestamp()>;
Timestamp now_utc();

// RFC 3339 text, UTC with a "Z" suffix; the fraction has 0, 3, 6 or 9 digits, the fewest that hold
// the value exactly.
std::string format_rfc3339(Timestamp t);
// The same with the offset "+00:00" in place of the "Z".
std::string format_rfc3339_offset(Timestamp t);
// Accepts any RFC 3339 date-time (with "Z" or a numeric offset, optional fraction).
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD".
std::string format_date(Date d);
std::optional<Date> parse_date(std::string_view text);

// RFC 3339 date-time, relaxed as agents send it: T, t or a blank between date and time, the zone as
// Z, z, UTC or a numeric offset with or without a colon, blanks allowed before the zone. The error
// is the reason the reader and the extractors quote ("premature end of input", ...).
tl::expected<Timestamp, std::string> parse_datetime(std::string_view text);
// "YYYY-MM-DD", with the same reasons.
tl::expected<Date, std::string> parse_date_text(std::string_view text);

}  // namespace quorindale
