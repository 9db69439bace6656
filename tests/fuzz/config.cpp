// The configuration reader: its nesting pre-scan passes exactly the texts whose TOML document nests within its bound.
// The reader is run on the text, and toml++ on its own: a text the pre-scan passes must nest no
// deeper than the bound, and one it refuses deeper (unless it has [[...]] headers, whose arrays of
// tables the pre-scan counts on the safe side).
#include <toml++/toml.h>

#include <utility>
#include <vector>

#include "fuzz.hpp"
#include "state/config.hpp"

using namespace quorindale;

namespace {

constexpr std::size_t kBound = 64;  // the reader's, as its message names it


std::size_t container_depth(const toml::table& doc) {
  std::size_t deepest = 0;
  std::vector<std::pair<const toml::node*, std::size_t>> todo{{&doc, 0}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    if (const auto* t = node->as_table()) {
      deepest = std::max(deepest, depth);
      for (const auto& entry : *t) todo.emplace_back(&entry.second, depth + 1);
    } else if (const auto* a = node->as_array()) {
      deepest = std::max(deepest, depth);
      for (const auto& element : *a) todo.emplace_back(&element, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto read = config::read_config_str(text);
  // The pre-scan's refusal ends with its reason (the excerpt before it may hold any text).
  constexpr std::string_view kTooDeep = "arrays, inline tables and dotted keys nested deeper than 64 levels\n";
  const bool refused_as_deep = !read && read.error().text.ends_with(kTooDeep);
  std::optional<toml::table> doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
  }
  if (!doc) return 0;
  const std::size_t depth = container_depth(*doc);
  if (!refused_as_deep && depth > kBound) std::fprintf(stderr, "passed a document %zu levels deep\n", depth);
  FUZZ_CHECK(refused_as_deep || depth <= kBound);
  if (refused_as_deep && depth <= kBound && text.find("[[") == std::string_view::npos) {
    std::fprintf(stderr, "refused a document %zu levels deep\n", depth);
    FUZZ_CHECK(!"a document within the bound refused");
  }
  return 0;
}
