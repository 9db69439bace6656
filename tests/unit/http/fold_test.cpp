// A folded field line (a line of the head that starts with a blank) is found however the head was
// cut into the reads that brought it.
#include "http/fold.hpp"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorindale::fold_test {

using http::detail::FoldScan;

// What the whole head gives: a '\n' followed by a blank.
bool folded_whole(const std::string& head) {
  return head.find("\n ") != std::string::npos || head.find("\n\t") != std::string::npos;
}

bool scan_in_pieces(const std::string& head, std::vector<std::size_t> cuts) {
  std::sort(cuts.begin(), cuts.end());
  FoldScan scan;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    cut = std::min(cut, head.size());
    scan.feed(std::string_view(head).substr(from, cut - from));
    from = std::max(from, cut);
  }
  scan.feed(std::string_view(head).substr(from));
  return scan.folded();
}

TEST(FoldScan, FindsAFoldWhereverThePiecesAreCut) {
  struct Case {
    std::string head;
    bool folded;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer\r\n token\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost:\r\n\tx\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a b\t c\r\n\r\n", false},  // blanks inside a line are no fold
      {" GET / HTTP/1.1\r\n\r\n", false},                   // the first byte follows no line
      {"", false},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.head.size(); ++cut) {
      EXPECT_EQ(scan_in_pieces(c.head, {cut}), c.folded) << c.head << " cut at " << cut;
    }
    // One byte a read.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.head.size(); ++i) every.push_back(i);
    EXPECT_EQ(scan_in_pieces(c.head, every), c.folded) << c.head;
  }
}

RC_GTEST_PROP(FoldScan, AgreesWithTheWholeHeadHoweverItIsCut, ()) {
  // Heads of the bytes that matter here, with many line ends and blanks.
  const auto head = *rc::gen::container<std::string>(rc::gen::element('a', ':', ' ', '\t', '\r', '\n'));
  const auto cuts = *rc::gen::container<std::vector<std::size_t>>(rc::gen::inRange<std::size_t>(0, head.size() + 1));
  RC_ASSERT(scan_in_pieces(head, cuts) == folded_whole(head));
}

}  // namespace quorindale::fold_test
