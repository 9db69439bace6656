// The HTTP/1.1 head checks (the fold scan, the head limit): the same verdict however the head is cut into reads.
// The input's first bytes choose the cuts, the rest is the head. It is read as the server's head
// reading does (Beast's request parser with the server's head limit, the fold scan fed what the
// parser consumed, the buffer's bound), once whole and once in the chosen pieces, and also read
// bigger than the limit by repeating its field lines.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <vector>

#include "fuzz.hpp"
#include "http/fold.hpp"

using namespace quorindale;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;  // the server's

enum class Verdict { Done, Folded, TooLarge, Bad, Incomplete };

const char* name(Verdict v) {
  switch (v) {
    case Verdict::Done: return "done";
    case Verdict::Folded: return "folded";
    case Verdict::TooLarge: return "too large";
    case Verdict::Bad: return "bad";
    default: return "incomplete";
  }
}

// The server's read_head over reads of the given sizes (the last read taking what is left).
Verdict read_head(std::string_view head, const std::vector<std::size_t>& reads) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  http::detail::FoldScan fold;
  boost::beast::flat_buffer buf;
  std::size_t head_bytes = 0, next_read = 0, offset = 0;
  boost::system::error_code ec;
  while (true) {
    if (buf.size() > 0) {
      std::size_t n = parser.put(buf.data(), ec);
      fold.feed(std::string_view(static_cast<const char*>(buf.data().data()), n));
      buf.consume(n);
      head_bytes += n;
      if (!ec && parser.is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) break;
      ec = {};
      if (n > 0) continue;
      if (buf.size() >= kHeaderLimit) {
        ec = bhttp::error::header_limit;
        break;
      }
    }
    if (offset == head.size()) return Verdict::Incomplete;
    std::size_t take = next_read < reads.size() ? reads[next_read++] : head.size() - offset;
    take = std::min(std::max<std::size_t>(take, 1), head.size() - offset);
    auto space = buf.prepare(take);
    std::memcpy(space.data(), head.data() + offset, take);
    buf.commit(take);
    offset += take;
  }
  if (!ec && head_bytes > kHeaderLimit) ec = bhttp::error::header_limit;
  if (!ec && fold.folded()) return Verdict::Folded;
  if (!ec) return Verdict::Done;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return Verdict::TooLarge;
  return Verdict::Bad;
}

// What the whole head gives: folded when some line feed is followed by a blank.
bool folded_whole(std::string_view head) {
  http::detail::FoldScan whole;
  whole.feed(head);
  return whole.folded();
}

// Beast's parser refuses a malformed head (bare line feeds, a control byte in a name) as soon as a
// read holds enough of it, but waits for more when the same bytes come in small pieces: the server
// then answers 400 when more comes, or 408 or a close when nothing does. Either way the head is
// refused, so a refusal and a head still incomplete count as one verdict; every other pair differs.
bool same_verdict(Verdict a, Verdict b, std::string_view) {
  const auto refused = [](Verdict v) { return v == Verdict::Bad || v == Verdict::Incomplete; };
  return a == b || (refused(a) && refused(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cut_count = std::min<std::size_t>(data[0] % 16, size - 1);
  std::vector<std::size_t> reads;
  for (std::size_t i = 0; i < cut_count; ++i) reads.push_back(data[1 + i] % 32 + 1);
  const std::string_view head = fuzz::as_text(data + 1 + cut_count, size - 1 - cut_count);

  // The fold scan alone, fed the pieces, agrees with the whole head, and with a plain search.
  {
    http::detail::FoldScan pieces;
    std::size_t at = 0;
    for (std::size_t r : reads) {
      pieces.feed(head.substr(std::min(at, head.size()), r));
      at += r;
    }
    pieces.feed(head.substr(std::min(at, head.size())));
    const bool plain = head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos;
    FUZZ_CHECK(folded_whole(head) == plain);
    FUZZ_CHECK(pieces.folded() == plain);
  }

  const Verdict whole = read_head(head, {});
  const Verdict cut = read_head(head, reads);
  if (!same_verdict(whole, cut, head)) std::fprintf(stderr, "whole: %s, in pieces: %s\n", name(whole), name(cut));
  FUZZ_CHECK(same_verdict(whole, cut, head));
  std::vector<std::size_t> bytewise(head.size(), 1);
  const Verdict bytes = read_head(head, bytewise);
  if (!same_verdict(whole, bytes, head)) std::fprintf(stderr, "whole: %s, byte by byte: %s\n", name(whole), name(bytes));
  FUZZ_CHECK(same_verdict(bytes, whole, head));

  // The same head grown past the limit by repeating its field lines is too large, however cut.
  const auto first_line = head.find("\r\n");
  const auto end = head.find("\r\n\r\n");
  if (whole == Verdict::Done && first_line != end && end != std::string_view::npos) {
    const std::string_view fields = head.substr(first_line + 2, end - first_line);
    std::string big(head.substr(0, first_line + 2));
    while (big.size() <= kHeaderLimit) big += fields;
    big += head.substr(end + 2);
    const Verdict grown = read_head(big, {});
    FUZZ_CHECK(grown == Verdict::TooLarge || grown == Verdict::Bad);
    FUZZ_CHECK(same_verdict(read_head(big, reads), grown, big));
  }
  return 0;
}
