#pragma once
// Internal to the server: finds a folded field line (obs-fold) in an HTTP/1.1 request head that
// arrives in pieces.
#include <cstring>
#include <string_view>

namespace quorindale::http::detail {

// A head is folded when one of its lines starts with a blank: some '\n' is followed by ' ' or
// '\t'. Invariant: once the pieces of a head are fed in order, `folded()` is what the whole head
// gives, however it was cut. Each piece costs a memchr per line, not a test per byte.
class FoldScan {
 public:
  void feed(std::string_view piece) {
    if (piece.empty() || folded_) return;
    if (last_ == '\n' && blank(piece.front())) folded_ = true;
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (!folded_) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl || nl + 1 == end) break;
      folded_ = blank(nl[1]);
      p = nl + 1;
    }
    last_ = piece.back();
  }
  bool folded() const { return folded_; }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t'; }
  bool folded_ = false;
  char last_ = '\0';  // the byte before the next piece, so that a fold across pieces is seen
};

}  // namespace quorindale::http::detail
