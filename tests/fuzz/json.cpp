// The JSON reader and writer: accepts and refuses what Boost.JSON does under the same limits, and reads back what it writes.
// The input is read as a JSON text, then taken whole as a string and, in its first bytes, as a
// double and a float, each written and read back.
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstring>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz.hpp"

using namespace quorindale;

namespace {

// Values equal as JSON: Boost.JSON's == tells an int64 from a uint64 and both from a double,
// which are all one number in the text.
bool same(const boost::json::value& a, const boost::json::value& b, int ulps = 0);

// Boost.JSON 1.81 reads long decimals to a double a unit in the last place or two away from the
// nearest one, which the reader finds: against Boost.JSON numbers agree within `ulps`, and the
// reader's own text read back agrees exactly.
bool close(double a, double b, int ulps) {
  for (int i = 0; i < ulps && a != b; ++i) a = std::nextafter(a, b);
  return a == b;
}

bool same_number(const boost::json::value& a, const boost::json::value& b, int ulps) {
  if (a.is_double() || b.is_double()) {
    // "-0" is read as the double -0.0, keeping its sign, where Boost.JSON reads the integer 0.
    const auto zero = [](const boost::json::value& v) { return v.is_double() ? v.get_double() == 0 : v.to_number<double>() == 0; };
    if (zero(a) && zero(b)) return true;
    if (!a.is_double() || !b.is_double()) return false;
    return close(a.get_double(), b.get_double(), ulps);
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const auto& i = a.is_int64() ? a : b;
  const auto& u = a.is_int64() ? b : a;
  return i.get_int64() >= 0 && static_cast<std::uint64_t>(i.get_int64()) == u.get_uint64();
}

bool same(const boost::json::value& a, const boost::json::value& b, int ulps) {
  if (a.is_number() && b.is_number()) return same_number(a, b, ulps);
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i], ulps)) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const auto* other = y.if_contains(kv.key());
      if (!other || !same(kv.value(), *other, ulps)) return false;
    }
    return true;
  }
  return a == b;
}

bool has_infinity(const boost::json::value& v) {
  std::vector<const boost::json::value*> todo{&v};
  while (!todo.empty()) {
    const auto* x = todo.back();
    todo.pop_back();
    if (x->is_double() && !std::isfinite(x->get_double())) return true;
    if (x->is_array())
      for (const auto& e : x->get_array()) todo.push_back(&e);
    if (x->is_object())
      for (const auto& kv : x->get_object()) todo.push_back(&kv.value());
  }
  return false;
}

void text_round_trip(std::string_view text) {
  auto ours = json::read<boost::json::value>(text);
  boost::json::parse_options limits;
  limits.max_depth = 127;  // the reader's 128 levels, the outermost value being one
  boost::system::error_code ec;
  const auto theirs = boost::json::parse(text, ec, {}, limits);
  // The one difference on purpose: a number beyond the largest double is refused, where Boost.JSON
  // reads an infinity that no JSON text can write back (it also reads some numbers just below the
  // largest double as infinities, which the reader rounds to the largest double).
  if (!ec && has_infinity(theirs)) {
    FUZZ_CHECK(ours || ours.error().reason == "number out of range");
    return;
  }
  // An infinity under a key that a later duplicate replaces is gone from Boost.JSON's value, but
  // the reader has refused it where it stood.
  if (!ec && !ours && ours.error().reason == "number out of range") return;
  // Boost.JSON stops at an exponent past what its counter holds ("5e-3372036854775808"), which the
  // reader reads as the number it is near (0 here): Boost.JSON gives no verdict on the rest.
  if (ec == boost::json::error::exponent_overflow) return;
  if (static_cast<bool>(ours) != !ec) {
    std::fprintf(stderr, "reader %s, Boost.JSON %s\n", ours ? "accepts" : ours.error().message().c_str(),
                 ec ? ec.message().c_str() : "accepts");
  }
  FUZZ_CHECK(static_cast<bool>(ours) == !ec);
  if (!ours) return;
  if (!same(*ours, theirs, 2)) {
    std::fprintf(stderr, "reader: %s\nBoost.JSON: %s\n", boost::json::serialize(*ours).c_str(), boost::json::serialize(theirs).c_str());
  }
  FUZZ_CHECK(same(*ours, theirs, 2));
  std::string written;
  json::Writer(written).json(*ours);
  auto again = json::read<boost::json::value>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*again, *ours));
}

void string_round_trip(std::string_view bytes) {
  const std::string written = json::write(std::string(bytes));
  const auto back = json::read<std::string>(written);
  FUZZ_CHECK(back.has_value());
  // Bytes that are not UTF-8 are written as U+FFFD; everything else comes back as it was.
  FUZZ_CHECK(text::is_valid_utf8(*back));
  if (text::is_valid_utf8(bytes)) FUZZ_CHECK(*back == bytes);
}

void number_round_trip(const std::uint8_t* data, std::size_t size) {
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    if (std::isfinite(d)) {
      const auto back = json::read<double>(json::write(d));
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(std::memcmp(&*back, &d, sizeof d) == 0);
    }
  }
  if (size >= sizeof(float)) {
    float f;
    std::memcpy(&f, data, sizeof f);
    if (std::isfinite(f)) {
      const auto back = json::read<float>(json::write(f));
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(std::memcmp(&*back, &f, sizeof f) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  text_round_trip(text);
  string_round_trip(text);
  number_round_trip(data, size);
  return 0;
}
