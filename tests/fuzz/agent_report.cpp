// The agent report reader, both forms: what it accepts it stores exactly as sent, it refuses with the agent's texts, and a skipped value of any depth needs no stack.
// Most inputs drive a builder of a report (current or legacy form) whose numbers and texts the
// input chooses: integers over the whole unsigned range, doubles at the edges of a float and past
// them, texts of any characters, records in object or array form, and an unknown key holding a
// value nested up to 200,000 levels. The report is read on a thread of 256 KiB of stack and each
// stored value compared with the one sent (the legacy form counts the levels of a skipped value
// against the depth limit). Other inputs are read as the body itself.
#include <fuzzer/FuzzedDataProvider.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "fuzz.hpp"
#include "metrics/payload.hpp"

using namespace quorindale;

namespace {

// Runs `f` on a thread whose stack is `bytes` long: a reading that recursed per level of a skipped
// value would overflow it, which AddressSanitizer reports.
void on_small_stack(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)) != 0) std::abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A JSON string of `text`: controls and NUL escaped, other bytes as they are.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// What a float member stores of a number sent as the double `d`: the nearest float, which is an
// infinity of its sign only past the largest float's rounding range (an agent narrows so).
float stored_float(double d) { return static_cast<float>(d); }

bool same_float(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a == 0 && b == 0); }

struct Builder {
  FuzzedDataProvider& in;
  bool texts_valid = true;

  std::uint64_t u64() {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: return 0;
      case 1: return std::numeric_limits<std::uint64_t>::max() - in.ConsumeIntegralInRange<std::uint64_t>(0, 2);
      case 2: return std::uint64_t{1} << in.ConsumeIntegralInRange(0, 63);
      default: return in.ConsumeIntegral<std::uint64_t>();
    }
  }
  double number() {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: return std::numeric_limits<float>::max();
      case 1: return std::nextafter(static_cast<double>(std::numeric_limits<float>::max()), 1e300);
      case 2: return std::numeric_limits<float>::denorm_min() * in.ConsumeIntegralInRange(0, 3);
      case 3: return -std::numeric_limits<double>::max();
      case 4: return in.ConsumeFloatingPoint<double>();
      default: return in.ConsumeIntegralInRange(-100, 100) / 8.0;
    }
  }
  // The double written as the shortest text that reads back as it, sometimes in exponent form.
  std::string number_text(double d) {
    if (d == std::trunc(d) && std::fabs(d) < 1e15 && in.ConsumeBool()) return fmt::format("{}", static_cast<long long>(d));
    return fmt::format("{}", d);
  }
  std::string text() {
    std::string t = in.ConsumeRandomLengthString(40);
    if (!text::is_valid_utf8(t)) texts_valid = false;
    return t;
  }
};

// What the stored report must hold.
struct Sent {
  std::string hostname, os_name, kernel_version;
  float cpu_percent = 0;
  std::uint64_t memory[5] = {};  // total, used, available, swap_total, swap_used
  float memory_percent = 0;
  std::uint64_t uptime = 0;
  std::uint32_t processes = 0;
  std::vector<std::pair<std::string, std::uint64_t>> disks;  // mount point, total
  std::size_t skipped_levels = 0;  // of the unknown member's value, 0 when there is none
};

std::string without_nul(std::string s) {
  std::erase(s, '\0');
  return s;
}

// An unknown member holding a value nested `levels` deep, arrays and objects in turn.
std::string unknown_member(std::size_t levels) {
  std::string out = "\"zz_unknown\":";
  for (std::size_t i = 0; i < levels; ++i) out += i % 2 ? "{\"x\":" : "[";
  out += "1";
  for (std::size_t i = levels; i-- > 0;) out += i % 2 ? "}" : "]";
  return out + ",";
}

std::string build(Builder& b, Sent& s, bool current) {
  s.hostname = b.text();
  s.os_name = b.text();
  s.kernel_version = b.text();
  const double cpu = b.number();
  s.cpu_percent = stored_float(cpu);
  for (auto& m : s.memory) m = b.u64();
  const double mem_percent = b.number();
  s.memory_percent = stored_float(mem_percent);
  s.uptime = b.u64();
  s.processes = b.in.ConsumeIntegral<std::uint32_t>();
  const std::size_t disks = b.in.ConsumeIntegralInRange(0, 3);
  for (std::size_t i = 0; i < disks; ++i) s.disks.emplace_back(b.text(), b.u64());
  const std::size_t skipped_levels = s.skipped_levels =
      b.in.ConsumeBool() ? b.in.ConsumeIntegralInRange<std::size_t>(1, b.in.ConsumeBool() ? 200 : 200000) : 0;

  std::string memory;
  if (b.in.ConsumeBool()) {
    memory = fmt::format("[{},{},{},{},{},{}]", s.memory[0], s.memory[1], s.memory[2], b.number_text(mem_percent), s.memory[3], s.memory[4]);
  } else {
    memory = fmt::format(R"({{"total":{},"used":{},"available":{},"usage_percent":{},"swap_total":{},"swap_used":{}}})", s.memory[0],
                         s.memory[1], s.memory[2], b.number_text(mem_percent), s.memory[3], s.memory[4]);
  }
  std::string disk_list = "[";
  for (const auto& [mount, total] : s.disks) {
    if (disk_list.size() > 1) disk_list += ',';
    disk_list += fmt::format(R"({{"mount_point":{},"device":"/dev/sda1","fs_type":"ext4","total":{},"used":0,"available":0,"usage_percent":0}})",
                             quoted(mount), total);
  }
  disk_list += "]";
  const std::string skipped = skipped_levels ? unknown_member(skipped_levels) : "";
  if (current) {
    return fmt::format(
        R"({{{}"agent":{{"hostname":{},"agent_version":"1.0","os_name":{},"kernel_version":{}}},"timestamp":"2024-05-06T07:08:09Z",)"
        R"("system":{{"cpu":{{"percent":{},"per_core":[],"load_avg":{{"one":0,"five":0,"fifteen":0}}}},"memory":{},"disks":{},)"
        R"("networks":[],"system":{{"uptime_seconds":{},"processes_count":{},"os_name":"x","kernel_version":"y"}}}}}})",
        skipped, quoted(s.hostname), quoted(s.os_name), quoted(s.kernel_version), b.number_text(cpu), memory, disk_list, s.uptime,
        s.processes);
  }
  return fmt::format(
      R"({{"hostname":{},{}"timestamp":"2024-05-06T07:08:09Z","cpu_percent":{},"cpu_per_core":[],"load_avg":{{"one":0,"five":0,"fifteen":0}},)"
      R"("memory":{},"disks":{},"networks":[],"uptime_seconds":{},"processes_count":{},"os_name":{},"kernel_version":{}}})",
      quoted(s.hostname), skipped, b.number_text(cpu), memory, disk_list, s.uptime, s.processes, quoted(s.os_name),
      quoted(s.kernel_version));
}

void check_stored(const api::NormalizedMetrics& m, const Sent& s, const std::string& body) {
  if (!same_float(m.cpu_percent, s.cpu_percent) || !same_float(m.memory.usage_percent, s.memory_percent)) {
    std::fprintf(stderr, "%s\nstored %.9g %.9g, sent %.9g %.9g\n", body.substr(0, 2000).c_str(), m.cpu_percent,
                 m.memory.usage_percent, s.cpu_percent, s.memory_percent);
  }
  FUZZ_CHECK(m.hostname == without_nul(s.hostname));
  FUZZ_CHECK(m.os_name == without_nul(s.os_name));
  FUZZ_CHECK(m.kernel_version == without_nul(s.kernel_version));
  FUZZ_CHECK(same_float(m.cpu_percent, s.cpu_percent));
  FUZZ_CHECK(m.memory.total == s.memory[0] && m.memory.used == s.memory[1] && m.memory.available == s.memory[2]);
  FUZZ_CHECK(m.memory.swap_total == s.memory[3] && m.memory.swap_used == s.memory[4]);
  FUZZ_CHECK(same_float(m.memory.usage_percent, s.memory_percent));
  FUZZ_CHECK(m.uptime_seconds == s.uptime);
  FUZZ_CHECK(m.processes_count == s.processes);
  FUZZ_CHECK(m.disks.size() == s.disks.size());
  for (std::size_t i = 0; i < s.disks.size(); ++i) {
    FUZZ_CHECK(m.disks[i].mount_point == without_nul(s.disks[i].first));
    FUZZ_CHECK(m.disks[i].total == s.disks[i].second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 4 == 0) {
    // The body as it is: whatever it holds, a refusal is the agent's "Invalid JSON: ..." text.
    const std::string_view body = fuzz::as_text(data + 1, size - 1);
    on_small_stack(256 * 1024, [&] {
      const auto r = api::parse_metrics_report(body);
      if (!r) FUZZ_CHECK(r.error().message.starts_with("Invalid JSON: "));
    });
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  Builder b{in};
  Sent sent;
  const bool current = data[0] % 2 == 1;
  const std::string body = build(b, sent, current);
  on_small_stack(256 * 1024, [&] {
    const auto r = api::parse_metrics_report(body);
    if (!b.texts_valid) {
      // A text that is not UTF-8 makes the body no JSON text.
      if (r || !r.error().message.starts_with("Invalid JSON: ")) std::fprintf(stderr, "a text not UTF-8: %s\n", r ? "accepted" : r.error().message.c_str());
      FUZZ_CHECK(!r && r.error().message.starts_with("Invalid JSON: "));
      return;
    }
    // An unknown member is passed over whatever its depth, in either form.
    if (!r) std::fprintf(stderr, "refused: %s\n", r.error().message.c_str());
    FUZZ_CHECK(r.has_value());
    check_stored(*r, sent, body);
  });
  return 0;
}
