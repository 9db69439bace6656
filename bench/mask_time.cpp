// The masker's time on 1 MiB of each unit that once took it quadratic time, and on 1 MiB of
// ordinary configuration and log lines: the median of five maskings each, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "llm/mask.hpp"
#include "support/mask_time_units.hpp"

namespace {

double median_ms(const std::string& text) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = quorindale::llm::mask_secrets(text);
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (out.empty() && !text.empty()) std::abort();
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

}  // namespace

int main() {
  constexpr std::size_t kSize = 1 << 20;
  double worst = 0;
  for (auto unit : quorindale::test::mask_time_units()) {
    const double ms = median_ms(repeated(unit, kSize));
    worst = std::max(worst, ms);
    std::printf("unit %-22s 1 MiB: %7.1f ms\n", std::string(unit).c_str(), ms);
  }
  const std::string ordinary = repeated(
      "server {\n  listen 443 ssl;\n  password = hunter2\n}\nDec 18 07:00:01 host app[12]: served /index in 3 ms\n"
      "{\"user\":\"bob\",\"token\":\"abc\",\"n\":1}\nexport DB_PASSWORD='x y'\n",
      kSize);
  std::printf("ordinary lines 1 MiB: %7.1f ms\n", median_ms(ordinary));
  std::printf("slowest unit 1 MiB: %7.1f ms\n", worst);
}
