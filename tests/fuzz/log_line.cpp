// The log formatter: one line of valid UTF-8 within its bound, whose message reads back to exactly the message logged.
// The input gives the level, colour, a span, the target and the message. The line's message part
// is decoded (\n \r \t \\ \u{hex} \x{hex}) and must give the message back, or, when the line was
// cut, a beginning of it followed by "... (N bytes)" with the uncut length.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>

#include "app/logging.hpp"
#include "core/text.hpp"
#include "fuzz.hpp"

using namespace quorindale;

namespace {

void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The text an escaped part stands for; `complete` is false when it ends inside an escape, or, unless
// `strict`, at what is no escape.
std::string decode(std::string_view s, bool& complete, bool strict) {
  std::string out;
  complete = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) {
      complete = false;
      return out;
    }
    const char kind = s[++i];
    if (kind == 'n') out += '\n';
    else if (kind == 'r') out += '\r';
    else if (kind == 't') out += '\t';
    else if (kind == '\\') out += '\\';
    else if (kind == 'u' || kind == 'x') {
      const auto close = s.find('}', i);
      if (i + 1 >= s.size() || close == std::string_view::npos) {
        complete = false;
        return out;
      }
      if (s[i + 1] != '{' && !strict) {
        complete = false;
        return out;
      }
      FUZZ_CHECK(s[i + 1] == '{');
      unsigned code = 0;
      const auto r = std::from_chars(s.data() + i + 2, s.data() + close, code, 16);
      FUZZ_CHECK(r.ec == std::errc() && r.ptr == s.data() + close);
      if (kind == 'x') {
        FUZZ_CHECK(code >= 0x80 && code <= 0xFF);
        out += static_cast<char>(code);
      } else {
        append_utf8(out, code);
      }
      i = close;
    } else {
      // Only the cut, which may fall inside an escape, leaves a backslash before anything else.
      if (strict) FUZZ_CHECK(!"an escape the formatter does not write");
      complete = false;
      return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto level = static_cast<logging::Level>(in.ConsumeIntegralInRange(0, 4));
  const bool colour = in.ConsumeBool();
  std::optional<logging::Span> span;
  if (in.ConsumeBool()) {
    span.emplace();
    span->name = in.ConsumeRandomLengthString(16);
    for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) span->fields.push_back({in.ConsumeRandomLengthString(16), in.ConsumeRandomLengthString(64)});
  }
  const std::string target = in.ConsumeRandomLengthString(64);
  // Long messages are made by repeating what the input gives, so the bound is reached often.
  std::string message = in.ConsumeRandomLengthString(2048);
  for (int n = in.ConsumeIntegralInRange(0, 8); n > 0 && !message.empty(); --n) message += message;
  const auto time = std::chrono::system_clock::time_point(std::chrono::microseconds(in.ConsumeIntegral<std::uint32_t>()) * 1000000);

  const std::string line = logging::format_line(time, level, target, message, colour, span ? &*span : nullptr);
  FUZZ_CHECK(line.size() <= logging::kMaxLogLineBytes);
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(text::is_valid_utf8(line));
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(c >= 0x20 || (colour && c == 0x1B));
    FUZZ_CHECK(c != 0x7F);
  }
  for (std::string_view hidden : {"\u2028", "\u2029", "\u202e", "\u2066", "\ufeff", "\u0085"}) FUZZ_CHECK(line.find(hidden) == std::string::npos);

  // The message part is what follows the line of an empty message.
  std::string head = logging::format_line(time, level, target, "", colour, span ? &*span : nullptr);
  head.pop_back();
  FUZZ_CHECK(line.starts_with(head.substr(0, std::min(head.size(), line.size() - 1))));
  if (head.size() + 1 > logging::kMaxLogLineBytes / 2) return 0;  // a head that long is cut itself
  std::string_view part(line);
  part.remove_prefix(head.size());
  part.remove_suffix(1);
  const auto mark_at = part.rfind("... (");
  bool complete = true;
  const std::string whole = decode(part, complete, false);
  if (complete && whole == message) return 0;
  // A cut line: a beginning of the message, then the mark with the length the line had.
  FUZZ_CHECK(mark_at != std::string_view::npos);
  std::string_view kept = part.substr(0, mark_at);
  if (colour && kept.ends_with("\x1b[0m")) kept.remove_suffix(4);
  const std::string begun = decode(kept, complete, true);
  FUZZ_CHECK(message.starts_with(begun));
  const std::string_view mark = part.substr(mark_at);
  FUZZ_CHECK(mark.ends_with(" bytes)"));
  std::size_t length = 0;
  FUZZ_CHECK(std::from_chars(mark.data() + 5, mark.data() + mark.size(), length).ec == std::errc());
  FUZZ_CHECK(length + 1 > logging::kMaxLogLineBytes);
  return 0;
}
