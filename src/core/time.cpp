/*
 * Turns UTC timestamps and calendar dates into text and back, at microsecond resolution. Two pairs
 * of readers stand side by side: the strict pair checks fixed character positions through
 * read_digits and answers a mismatch with nullopt, while the relaxed pair eats a string_view from
 * the front and returns the first reason that stops it. In the relaxed pair, date_items only
 * collects numbers, and make_date turns them into a day once the whole text has been read. The
 * relaxed readers also limit the result to the years 1 to 9999, which the strict ones do not.
 */
#include "core/time.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace quorindale {

using namespace std::chrono;

// The system clock may tick finer than a microsecond; the cast drops what a Timestamp cannot hold.
Timestamp now_utc() { return time_point_cast<microseconds>(system_clock::now()); }

std::string format_rfc3339(Timestamp t) {
  // floor rounds towards the past, so the time of day is never negative, even before 1970: one
  // microsecond before the epoch gives 1969-12-31 and 23:59:59.999999. A plain cast would round
  // towards zero and pick the wrong day.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  auto us = tod.subseconds().count();
  if (us != 0) {
    char frac[16];
    // Whole milliseconds take three digits, anything finer takes six: 120000 us is written ".120",
    // 1500 us ".001500". The zero padding keeps the place value of small fractions.
    if (us % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(us / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
    }
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339_offset(Timestamp t) {
  std::string text = format_rfc3339(t);
  // Relies on format_rfc3339 ending in exactly one character of zone, the "Z".
  text.pop_back();
  text += "+00:00";
  return text;
}

namespace {

// Reads exactly `count` ASCII digits at `pos`. `out` is written only on success, so callers must
// test the result before using it; they chain the calls with || to stop at the first failure.
bool read_digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Date> parse_date(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!read_digits(s, 0, 4, y) || !read_digits(s, 5, 2, m) || !read_digits(s, 8, 2, d)) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // The digits alone do not make a date: 2024-02-30 or month 13 gets this far and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

std::string format_date(Date d) {
  year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  // "2024-01-01T00:00:00Z" has 20 characters, the least a full date-time can have. This check is
  // what allows the fixed indexes up to 18 below.
  if (s.size() < 20) return std::nullopt;
  auto date = parse_date(s.substr(0, 10));
  if (!date) return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  int hh, mm, ss;
  if (!read_digits(s, 11, 2, hh) || s[13] != ':' || !read_digits(s, 14, 2, mm) || s[16] != ':' ||
      !read_digits(s, 17, 2, ss))
    return std::nullopt;
  // Second 60 is let through for leap seconds. The sum at the end carries it over: 23:59:60
  // becomes 00:00:00 of the next day.
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  std::size_t pos = 19;
  long long frac_us = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The scale reaches 0 after six digits, so further digits are still consumed but add
      // nothing: ".1234567" gives 123456 us, cut off and not rounded.
      if (scale > 0) {
        frac_us += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // The zone is mandatory; a text that ends after the seconds or the fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  long long offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !read_digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Timestamp t = time_point_cast<microseconds>(*date) + hours{hh} + minutes{mm} + seconds{ss} + microseconds{frac_us};
  // The offset says how far local time is ahead of UTC, so it is subtracted: 12:00 at "+05:30" has
  // an offset of 330 minutes and becomes 06:30 UTC.
  return t - minutes{offset_min};
}

// ---- the relaxed texts of agents, paths and queries ----------------------------------------

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void trim_start(std::string_view& s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
}

// Digits from `min` to `max` of them; nullptr on success, else the reason.
const char* scan_number(std::string_view& s, std::size_t min, std::size_t max, std::int64_t& out) {
  if (s.size() < min) return kTooShort;
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < max && i < s.size(); ++i) {
    char c = s[i];
    if (!is_digit(c)) {
      // A non-digit is an error only while digits are still owed; after `min` of them it simply
      // ends the number and stays in `s` for the next step.
      if (i < min) return kInvalid;
      break;
    }
    // Tests before multiplying, because signed overflow is undefined. A signed year has no limit
    // on its digits, so a long run of them does reach this check.
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return kOutOfRange;
    n = n * 10 + (c - '0');
  }
  s.remove_prefix(i);
  out = n;
  return nullptr;
}

// Reads one number after optional blanks and checks it against lo..hi. `width` caps the digits
// only when no sign is present: "20240-01-01" reads 2024 as the year and then fails on the "0"
// where "-" is due, while "+20240-01-01" reads the whole 20240. A sign on an unsigned field is
// left in place and fails as an invalid character.
const char* field(std::string_view& s, bool is_signed, std::size_t width, std::int64_t lo, std::int64_t hi,
                  std::int64_t& out) {
  trim_start(s);
  const char* err;
  if (is_signed && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    bool neg = s[0] == '-';
    s.remove_prefix(1);
    if ((err = scan_number(s, 1, std::numeric_limits<std::size_t>::max(), out))) return err;
    if (neg) out = -out;
  } else if ((err = scan_number(s, 1, width, out))) {
    return err;
  }
  if (out < lo || out > hi) return kOutOfRange;
  return nullptr;
}

const char* literal(std::string_view& s, char c) {
  if (s.empty()) return kTooShort;
  if (s[0] != c) return kInvalid;
  s.remove_prefix(1);
  return nullptr;
}

struct DateParts {
  std::int64_t year = 0, month = 0, day = 0;
};

// Leaves `s` directly behind the day's digits, without trimming, because for parse_datetime a
// blank there may be the separator before the time.
const char* date_items(std::string_view& s, DateParts& d) {
  const char* err;
  if ((err = field(s, true, 4, -262143, 262143, d.year))) return err;
  trim_start(s);
  if ((err = literal(s, '-'))) return err;
  if ((err = field(s, false, 2, 1, 12, d.month))) return err;
  trim_start(s);
  if ((err = literal(s, '-'))) return err;
  if ((err = field(s, false, 2, 1, 31, d.day))) return err;
  return nullptr;
}

std::optional<Date> make_date(const DateParts& d) {
  using namespace std::chrono;
  // A year beyond what std::chrono::year holds would wrap (+65537 as year 1).
  if (d.year < static_cast<int>(year::min()) || d.year > static_cast<int>(year::max())) return std::nullopt;
  year_month_day ymd{year{static_cast<int>(d.year)}, month{static_cast<unsigned>(d.month)},
                     day{static_cast<unsigned>(d.day)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// What a client sends is bound for PostgreSQL, which takes a year of more than four digits for
// another date or refuses it ("+50000-01-01"), and years before 1 only as BC: the times and dates of
// the years 1 to 9999 (UTC) are the ones that reach it unchanged, so only they are read.
constexpr sys_days kFirstDay = sys_days{year{1} / January / 1};
constexpr sys_days kDayAfterLast = sys_days{year{10000} / January / 1};

}  // namespace

tl::expected<Date, std::string> parse_date_text(std::string_view s) {
  DateParts d;
  if (const char* err = date_items(s, d)) return tl::unexpected(std::string(err));
  trim_start(s);
  if (!s.empty()) return tl::unexpected(std::string(kTooLong));
  // The calendar check waits until the text is known to end here, so trailing input is reported
  // before an impossible day such as February 30.
  auto date = make_date(d);
  if (!date || *date < kFirstDay || *date >= kDayAfterLast) return tl::unexpected(std::string(kOutOfRange));
  return *date;
}

tl::expected<Timestamp, std::string> parse_datetime(std::string_view s) {
  auto fail_with = [](const char* reason) { return tl::unexpected(std::string(reason)); };
  DateParts d;
  if (const char* err = date_items(s, d)) return fail_with(err);
  if (s.empty()) return fail_with(kTooShort);
  if (s[0] != 'T' && s[0] != 't' && s[0] != ' ') return fail_with(kInvalid);
  // Only one separator is taken, but the hour field skips blanks itself, so several blanks between
  // date and time are accepted.
  s.remove_prefix(1);
  std::int64_t hh, mm, ss, nano = 0;
  const char* err;
  if ((err = field(s, false, 2, 0, 23, hh))) return fail_with(err);
  trim_start(s);
  if ((err = literal(s, ':'))) return fail_with(err);
  if ((err = field(s, false, 2, 0, 59, mm))) return fail_with(err);
  trim_start(s);
  if ((err = literal(s, ':'))) return fail_with(err);
  if ((err = field(s, false, 2, 0, 60, ss))) return fail_with(err);
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    std::size_t before = s.size();
    if ((err = scan_number(s, 1, 9, nano))) return fail_with(err);
    static constexpr std::int64_t kScale[10] = {0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    // The number of digits read selects the factor to nanoseconds: ".25" is two digits, 25 *
    // 10000000 = 250000000 ns. scan_number demands at least one digit, so entry 0 is never used.
    // Digits after the ninth are skipped next.
    nano *= kScale[before - s.size()];
    while (!s.empty() && is_digit(s[0])) s.remove_prefix(1);
  }
  trim_start(s);
  std::int64_t offset = 0;
  auto upper = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
  if (s.size() >= 3 && upper(s[0]) == 'U' && upper(s[1]) == 'T' && upper(s[2]) == 'C') {
    s.remove_prefix(3);
  } else if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
    s.remove_prefix(1);
  } else {
    bool negative;
    if (s.empty()) return fail_with(kTooShort);
    if (s[0] == '+') {
      negative = false;
      s.remove_prefix(1);
    } else if (s[0] == '-') {
      negative = true;
      s.remove_prefix(1);
    } else if (s.substr(0, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      negative = true;
      s.remove_prefix(3);
    } else {
      return fail_with(kInvalid);
    }
    if (s.size() < 2) return fail_with(kTooShort);
    if (!is_digit(s[0]) || !is_digit(s[1])) return fail_with(kInvalid);
    std::int64_t oh = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    while (!s.empty() && (s[0] == ':' || is_space(s[0]))) s.remove_prefix(1);
    if (s.size() < 2) return fail_with(kTooShort);
    // Minutes of 60 to 99 are well-formed digits and get the range reason; this must come before
    // the next test, which would call them invalid characters.
    if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) return fail_with(kOutOfRange);
    if (!(s[0] >= '0' && s[0] <= '5') || !is_digit(s[1])) return fail_with(kInvalid);
    std::int64_t om = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  }
  trim_start(s);
  if (!s.empty()) return fail_with(kTooLong);
  auto date = make_date(d);
  if (!date) return fail_with(kOutOfRange);
  // The hour digits were taken without a limit, so "+24:00" (86400 seconds) and beyond are stopped
  // here.
  if (offset <= -86400 || offset >= 86400) return fail_with(kOutOfRange);
  using namespace std::chrono;
  Timestamp t = time_point_cast<microseconds>(*date) + hours{hh} + minutes{mm} + seconds{ss} +
                microseconds{nano / 1000} - seconds{offset};
  // The limits apply to the UTC instant, after the offset: 0001-01-01T00:00:00+01:00 falls into
  // the year 0 and is refused, while +10000-01-01T00:00:00+01:00 is 23:00 on the last day of 9999
  // and passes.
  if (t < kFirstDay || t >= kDayAfterLast) return fail_with(kOutOfRange);
  return t;
}


}  // namespace quorindale
