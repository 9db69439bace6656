/*
 * Pins down the JSON layer by example: which texts json::read accepts, the reason, path and
 * position it gives for a refusal, and the exact text json::write produces. The records in jt are
 * described to the reader and writer through Boost.Describe and the QUORINDALE_JSON macros, and
 * they differ in the rules they switch on, such as defaults, renamed keys or refused unknown keys.
 * Reading tests compare whole messages, often through read_error, so wording and columns are part
 * of what is fixed here. Writing tests compare text or send it back through the reader. The tests
 * share no mutable state and can run in any order.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <map>
#include <optional>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

using namespace quorindale;

namespace jt {

// Member order matters: it is the element order of the array form, as in ["web-2", "Debian", 22].
// The optional os_name may be missing from an object, while port stays required, because an
// initializer alone does not make a member optional.
struct RegisterServer {
  std::string hostname;
  std::optional<std::string> os_name;
  std::uint32_t port = 0;
};
BOOST_DESCRIBE_STRUCT(RegisterServer, (), (hostname, os_name, port))

struct Disk {
  std::string mount_point;
  std::uint64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(Disk, (), (mount_point, total))

struct Report {
  std::string hostname;
  std::vector<Disk> disks;
  // Values are kept as untyped JSON, yet the reader still follows them for error paths, as in
  // plugins.docker.a[1].
  std::map<std::string, boost::json::value> plugins;
  // The 60 is used for a missing key because the defaults macro below names this member. An
  // explicit null is still refused.
  std::uint32_t interval = 60;
};
BOOST_DESCRIBE_STRUCT(Report, (), (hostname, disks, plugins, interval))
QUORINDALE_JSON_DEFAULTS(Report, plugins, interval)

// Trailing optional members: left out of the array form by default; required there with the flag.
struct Lenient {
  std::string name;
  std::optional<std::string> note;
  // A patch keeps three cases apart: the key is absent, the key is null, or the key has a value. A
  // plain optional folds the first two into one.
  json::Patch<std::uint32_t> size;
};
BOOST_DESCRIBE_STRUCT(Lenient, (), (name, note, size))
struct Full {
  std::string name;
  std::optional<std::string> note;
  json::Patch<std::uint32_t> size;
  // Stands after the optional members so that the array form can be tested with its defaulted tail
  // cut off: three elements are enough and limit stays 7.
  std::uint32_t limit = 7;
};
BOOST_DESCRIBE_STRUCT(Full, (), (name, note, size, limit))
QUORINDALE_JSON_FULL_ARRAY(Full)
QUORINDALE_JSON_DEFAULTS(Full, limit)

enum class Role { viewer, editor, admin };
// The described names are the JSON texts, and refusals list them in this order.
BOOST_DESCRIBE_ENUM(Role, viewer, editor, admin)

struct UpdateMember {
  Role role = Role::viewer;
  json::Patch<std::string> note;
  // The trailing underscore is dropped in JSON: the key is type, and a key spelled type_ counts as
  // unknown.
  std::string type_;
};
BOOST_DESCRIBE_STRUCT(UpdateMember, (), (role, note, type_))

struct Numbers {
  // All members are defaulted by the macro below, so a test text can name a single member and any
  // error belongs to that one.
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
};
BOOST_DESCRIBE_STRUCT(Numbers, (), (u8, i8, i16, u16, i32, i64, u64, f32, f64, flag))
QUORINDALE_JSON_DEFAULT_ALL(Numbers)

struct Times {
  Uuid id;
  Timestamp at;
  std::optional<Date> day;
};
BOOST_DESCRIBE_STRUCT(Times, (), (id, at, day))

struct Holder {
  // Takes any JSON value. Many tests put a second key beside v to compare a value that is read
  // with one that is skipped.
  boost::json::value v;
};
BOOST_DESCRIBE_STRUCT(Holder, (), (v))

struct Strict {
  // Combines two flags: members may be left out, but a key that is neither a nor b is an error
  // instead of being skipped.
  int a = 0;
  int b = 0;
};
BOOST_DESCRIBE_STRUCT(Strict, (), (a, b))
QUORINDALE_JSON_FLAGS(Strict, kDenyUnknown | kDefaultAll)

struct Renamed {
  // The explicit key wins over the camel case rule, so this member is rawId and not credentialId,
  // while user_name becomes userName. On writing, display and tags vanish when empty instead of
  // appearing as null or [].
  std::string credential_id;
  std::string user_name;
  std::optional<std::string> display;
  std::vector<int> tags;
};
BOOST_DESCRIBE_STRUCT(Renamed, (), (credential_id, user_name, display, tags))
QUORINDALE_JSON_CAMEL_CASE(Renamed)
QUORINDALE_JSON_KEYS(Renamed, (credential_id, "rawId"))
QUORINDALE_JSON_OMIT_EMPTY(Renamed, display, tags)

enum class Level { low, high_ };
// The trailing underscore is dropped for enumerators as it is for members, so high_ is read from
// "high".
BOOST_DESCRIBE_ENUM(Level, low, high_)
enum class Kind { a, b };
// The texts given below replace the enumerator names in declaration order. Afterwards "SECOND"
// reads as Kind::b, and "b" itself is an unknown variant.
BOOST_DESCRIBE_ENUM(Kind, a, b)
QUORINDALE_JSON_ENUM_TEXTS(Kind, "first-kind", "SECOND")

struct Floats {
  float f = 0;
  double d = 0;
};
BOOST_DESCRIBE_STRUCT(Floats, (), (f, d))

}  // namespace jt

namespace {

struct ErrorCase {
  const char* text;
  json::ErrorCategory category;
  const char* message;  // with the path, as clients see it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. Failures then show the JSON text instead of the struct's raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.text; }

// Returns a fixed marker when the text is accepted, so an unexpected success shows up as a plain
// string mismatch and the error of a good result is never touched. NUL handling stays at the
// reader's default here.
template <class T>
std::string read_error(std::string_view text, json::Trailing t = json::Trailing::Reject) {
  auto r = json::read<T>(text, t);
  if (r) return "(read)";
  return r.error().message_with_path();
}

using json::ErrorCategory;
// The categories separate malformed text, text that ends too early, and well-formed JSON that does
// not fit the type. A misspelt literal is Syntax, an unclosed object is Eof, and a string given
// for port is Data.
constexpr auto kSyntax = ErrorCategory::Syntax;
constexpr auto kEof = ErrorCategory::Eof;
constexpr auto kData = ErrorCategory::Data;

class RegisterServerErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RegisterServerErrors, ReportsReasonPathAndPosition) {
  const auto& c = GetParam();
  auto r = json::read<jt::RegisterServer>(c.text);
  ASSERT_FALSE(r) << c.text;
  EXPECT_EQ(r.error().message_with_path(), c.message);
  EXPECT_EQ(r.error().category, c.category) << c.text;
}

// Columns count the bytes consumed so far. In {"hostname":"h","port":"a"} the wrong value fills
// columns 24 to 26 and is reported at 26, its closing quote. A list or map of the wrong kind is
// reported before its bracket is consumed: ["x"] after {"hostname": gives column 12, the colon. A
// missing field is noticed at the closing brace, and a duplicate at the end of the repeated key,
// before its value is read, so that message has no path.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterServerErrors,
    ::testing::Values(
        // top level
        ErrorCase{"", kEof, "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"   ", kEof, "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"hello", kSyntax, "expected value at line 1 column 1"},
        ErrorCase{"null", kData, "invalid type: null, expected struct RegisterServer at line 1 column 4"},
        ErrorCase{"5", kData, "invalid type: integer `5`, expected struct RegisterServer at line 1 column 1"},
        ErrorCase{"-2.5", kData, "invalid type: floating point `-2.5`, expected struct RegisterServer at line 1 column 4"},
        ErrorCase{"\"a\"", kData, "invalid type: string \"a\", expected struct RegisterServer at line 1 column 3"},
        ErrorCase{"true", kData, "invalid type: boolean `true`, expected struct RegisterServer at line 1 column 4"},
        // fields
        ErrorCase{R"({"hostname":"h"})", kData, "missing field `port` at line 1 column 16"},
        ErrorCase{R"({"port":1})", kData, "missing field `hostname` at line 1 column 10"},
        ErrorCase{R"({"hostname":"h","port":"a"})", kData,
                  "port: invalid type: string \"a\", expected u32 at line 1 column 26"},
        ErrorCase{R"({"hostname":"h","port":1,"hostname":"x"})", kData,
                  "duplicate field `hostname` at line 1 column 35"},
        ErrorCase{R"({"hostname":"h","port":4294967296})", kData,
                  "port: invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
        ErrorCase{R"({"hostname":"h","port":-1})", kData,
                  "port: invalid value: integer `-1`, expected u32 at line 1 column 25"},
        ErrorCase{R"({"hostname":"h","port":1.0})", kData,
                  "port: invalid type: floating point `1.0`, expected u32 at line 1 column 26"},
        ErrorCase{R"({"hostname":"h","port":8e9})", kData,
                  "port: invalid type: floating point `8000000000.0`, expected u32 at line 1 column 26"},
        ErrorCase{R"({"hostname":null,"port":1})", kData,
                  "hostname: invalid type: null, expected a string at line 1 column 16"},
        ErrorCase{R"({"hostname":["x"],"port":1})", kData,
                  "hostname: invalid type: sequence, expected a string at line 1 column 12"},
        ErrorCase{R"({"hostname":"h","os_name":5,"port":1})", kData,
                  "os_name: invalid type: integer `5`, expected a string at line 1 column 27"},
        ErrorCase{"{\"hostname\":\"a\\\"b\\n\",\"port\":true}", kData,
                  "port: invalid type: boolean `true`, expected u32 at line 1 column 32"},
        // array form
        ErrorCase{R"(["h", null])", kData,
                  "invalid length 2, expected struct RegisterServer with 3 elements at line 1 column 11"},
        ErrorCase{R"(["h", null, 1, 2])", kSyntax, "trailing characters at line 1 column 16"},
        ErrorCase{R"(["h", null, 1,])", kSyntax, "trailing comma at line 1 column 15"},
        ErrorCase{R"(["h", 5, 1])", kData, "[1]: invalid type: integer `5`, expected a string at line 1 column 7"},
        // malformed
        ErrorCase{R"({"hostname":"h",})", kSyntax, "trailing comma at line 1 column 17"},
        ErrorCase{R"({"hostname" "h"})", kSyntax, "expected `:` at line 1 column 13"},
        ErrorCase{R"({"hostname":"h" "port":1})", kSyntax, "expected `,` or `}` at line 1 column 17"},
        ErrorCase{R"({"hostname":"h")", kEof, "EOF while parsing an object at line 1 column 15"},
        ErrorCase{R"({"hostname":"h)", kEof, "hostname: EOF while parsing a string at line 1 column 14"},
        ErrorCase{R"({"hostname":)", kEof, "hostname: EOF while parsing a value at line 1 column 12"},
        ErrorCase{R"({hostname:1})", kSyntax, "key must be a string at line 1 column 2"},
        ErrorCase{R"({"hostname":"a\qb"})", kSyntax, "hostname: invalid escape at line 1 column 16"},
        ErrorCase{R"({"hostname":"\u12G4"})", kSyntax, "hostname: invalid escape at line 1 column 19"},
        ErrorCase{R"({"hostname":"\u12)", kEof, "hostname: EOF while parsing a string at line 1 column 17"},
        ErrorCase{R"({"hostname":"\ud800"})", kSyntax, "hostname: unexpected end of hex escape at line 1 column 20"},
        ErrorCase{R"({"hostname":"\udc00"})", kSyntax,
                  "hostname: lone leading surrogate in hex escape at line 1 column 19"},
        ErrorCase{R"({"hostname":"\ud800\u0041"})", kSyntax,
                  "hostname: lone leading surrogate in hex escape at line 1 column 25"},
        ErrorCase{"{\"hostname\":\"a\x01\"}", kSyntax,
                  "hostname: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
        ErrorCase{"{\"hostname\":\"\xff\"}", kSyntax, "hostname: invalid unicode code point at line 1 column 15"},
        ErrorCase{R"({"port":01})", kSyntax, "port: invalid number at line 1 column 10"},
        ErrorCase{R"({"port":-})", kSyntax, "port: invalid number at line 1 column 10"},
        ErrorCase{R"({"port":1.})", kSyntax, "port: invalid number at line 1 column 11"},
        ErrorCase{R"({"port":1e})", kSyntax, "port: invalid number at line 1 column 11"},
        ErrorCase{R"({"port":1e400})", kSyntax, "port: number out of range at line 1 column 13"},
        ErrorCase{R"({"port":tru})", kSyntax, "port: expected ident at line 1 column 12"},
        ErrorCase{R"({"x":[1 2]})", kSyntax, "x: expected `,` or `]` at line 1 column 9"},
        ErrorCase{R"({"x":[1,]})", kSyntax, "x: expected value at line 1 column 9"},
        ErrorCase{R"({"x":{"a" 1}})", kSyntax, "x: expected `:` at line 1 column 11"},
        ErrorCase{R"({"x":[1,)", kEof, "x: EOF while parsing a value at line 1 column 8"},
        ErrorCase{R"({"hostname":"h","port":1}x)", kSyntax, "trailing characters at line 1 column 26"},
        // the position counts lines and the bytes read on the last one
        ErrorCase{"{\n  \"hostname\": \"h\",\n  \"port\": \"x\"\n}", kData,
                  "port: invalid type: string \"x\", expected u32 at line 3 column 13"},
        ErrorCase{"{\n  \"hostname\": \"h\"\n}", kData, "missing field `port` at line 3 column 1"}));

TEST(JsonRead, ReadsObjectsArraysAndIgnoresUnknownKeys) {
  // Keys may come in any order, an unknown key is skipped with everything nested in it, and null
  // for an optional member reads as no value.
  auto r = json::read<jt::RegisterServer>(
      R"( {"port": 8080, "extra": {"deep": [1, {"x": null}, "s"]}, "hostname": "web-1", "os_name": null} )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hostname, "web-1");
  EXPECT_EQ(r->os_name, std::nullopt);
  EXPECT_EQ(r->port, 8080u);

  // The array form has no keys, so the elements are matched to members by declaration order alone.
  auto a = json::read<jt::RegisterServer>(R"(["web-2", "Debian", 22])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hostname, "web-2");
  EXPECT_EQ(a->os_name, "Debian");
  EXPECT_EQ(a->port, 22u);
}

TEST(JsonRead, OptionalAndDefaultedMembersMayBeLeftOut) {
  auto r = json::read<jt::Report>(R"({"hostname":"h","disks":[]})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->plugins.empty());
  EXPECT_EQ(r->interval, 60u);
  // The array form may stop before trailing members that have a default, not before others.
  auto a = json::read<jt::Report>(R"(["h", [{"mount_point":"/","total":5}]])");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->disks.at(0).total, 5u);
  // One element leaves out disks, which has no default, so the short form is refused at the
  // closing bracket, column 5. The message names all 4 members although 2 elements would have been
  // enough.
  EXPECT_EQ(read_error<jt::Report>(R"(["h"])"),
            "invalid length 1, expected struct Report with 4 elements at line 1 column 5");
  // null is not a default
  EXPECT_EQ(read_error<jt::Report>(R"({"hostname":"h","disks":[],"interval":null})"),
            "interval: invalid type: null, expected u32 at line 1 column 42");
  EXPECT_EQ(read_error<jt::Report>(R"({"hostname":"h","disks":[],"plugins":null})"),
            "plugins: invalid type: null, expected a map at line 1 column 41");
}

TEST(JsonRead, FullArrayRecordsNeedEveryOptionalElement) {
  auto lenient = json::read<jt::Lenient>(R"(["n"])");
  ASSERT_TRUE(lenient) << lenient.error().message();
  // Without the flag both optional members are filled in as absent, so a short array looks the
  // same as an object without those keys.
  EXPECT_FALSE(lenient->note);
  EXPECT_TRUE(lenient->size.is_absent());

  // Here note and size need an element of their own. The message asks for 4 although 3 suffice,
  // because it counts limit too.
  EXPECT_EQ(read_error<jt::Full>(R"(["n"])"), "invalid length 1, expected struct Full with 4 elements at line 1 column 5");
  EXPECT_EQ(read_error<jt::Full>(R"(["n",null])"),
            "invalid length 2, expected struct Full with 4 elements at line 1 column 10");
  // A defaulted member may still be left out; null elements stand for the optional ones.
  auto full = json::read<jt::Full>(R"(["n",null,null])");
  ASSERT_TRUE(full) << full.error().message();
  // The null element is kept as an explicit null. That is the difference from the object form
  // below, where a missing key leaves the patch absent.
  EXPECT_TRUE(full->size.is_null());
  EXPECT_EQ(full->limit, 7u);
  // The object form is unchanged: absent optional members stay absent.
  auto object = json::read<jt::Full>(R"({"name":"n"})");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->size.is_absent());
}

TEST(JsonRead, PathsNameFieldsListPositionsAndMapKeys) {
  // List positions count from 0 and are joined to field names by dots. The second disk is the
  // faulty one, hence disks[1].total.
  EXPECT_EQ(read_error<jt::Report>(R"({"hostname":"h","disks":[{"mount_point":"/","total":1},)"
                                   R"({"mount_point":"/x","total":"big"}]})"),
            "disks[1].total: invalid type: string \"big\", expected u64 at line 1 column 88");
  // The path ends at the record that lacks the field, and the field itself is named in the
  // message.
  EXPECT_EQ(read_error<jt::Report>(R"({"hostname":"h","disks":[{"mount_point":"/"}]})"),
            "disks[0]: missing field `total` at line 1 column 44");
  // Within an untyped value that is being kept, the path goes all the way down. Index 1 is the
  // element that was expected after the comma. For a skipped value the path would stop at the
  // unknown key.
  EXPECT_EQ(read_error<jt::Report>(R"({"hostname":"h","disks":[],"plugins":{"docker":{"a":[1,}}}})"),
            "plugins.docker.a[1]: expected value at line 1 column 56");
  EXPECT_EQ(read_error<jt::Report>(R"({"hostname":"h","disks":{}})"),
            "disks: invalid type: map, expected a sequence at line 1 column 24");
}

// This differs from records, where a repeated member is a duplicate field error. The later value
// replaces the earlier one whole, and nothing is merged.
TEST(JsonRead, MapsKeepTheLastValueOfARepeatedKey) {
  auto r = json::read<jt::Report>(R"({"hostname":"h","disks":[],"plugins":{"a":1,"a":{"x":true}}})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->plugins.size(), 1u);
  EXPECT_EQ(json::write(r->plugins.at("a")), R"({"x":true})");
}

TEST(JsonRead, IntegerRangesAndFloats) {
  // The values sit at the ends of the integer ranges, so a range check that is off by one would
  // refuse this text. The integer 12 is also accepted for a float member.
  auto r = json::read<jt::Numbers>(
      R"({"u8":255,"i8":-128,"i16":-32768,"u16":65535,"i32":-2147483648,"i64":-9223372036854775808,)"
      R"("u64":18446744073709551615,"f32":12,"f64":-1.5e3,"flag":true})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->u8, 255);
  EXPECT_EQ(r->i8, -128);
  EXPECT_EQ(r->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->f32, 12.0f);
  EXPECT_EQ(r->f64, -1500.0);
  EXPECT_TRUE(r->flag);

  struct Case {
    const char* text;
    const char* message;
  };
  // The wording follows how the number was parsed. 9223372036854775808 still fits an unsigned
  // 64-bit integer, so for i64 it is an integer with an invalid value. 18446744073709551616 fits
  // no integer type and becomes a floating point number, which makes it the wrong type for u64.
  // The text -0 is treated the same way, as no integer holds a negative zero.
  for (const Case& c : {
           Case{R"({"u8":256})", "u8: invalid value: integer `256`, expected u8 at line 1 column 9"},
           Case{R"({"i8":-129})", "i8: invalid value: integer `-129`, expected i8 at line 1 column 10"},
           Case{R"({"i8":128})", "i8: invalid value: integer `128`, expected i8 at line 1 column 9"},
           Case{R"({"i64":9223372036854775808})",
                "i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
           Case{R"({"u64":18446744073709551616})",
                "u64: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 27"},
           Case{R"({"u64":-0})", "u64: invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
           Case{R"({"f32":"1"})", "f32: invalid type: string \"1\", expected f32 at line 1 column 10"},
           Case{R"({"flag":1})", "flag: invalid type: integer `1`, expected a boolean at line 1 column 9"},
           // A finite number beyond a 32-bit member's range is refused, never stored as infinity.
           Case{R"({"f32":1e39})",
                "f32: invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32 at "
                "line 1 column 11"},
           Case{R"({"f32":-3.5e38})",
                "f32: invalid value: floating point `-350000000000000000000000000000000000000.0`, expected f32 at "
                "line 1 column 14"},
       }) {
    EXPECT_EQ(read_error<jt::Numbers>(c.text), c.message) << c.text;
  }
  // Too large for a float is a Data error, since the number itself is fine. A number beyond
  // double, such as 1e400, is refused as Syntax with "number out of range".
  EXPECT_TRUE(json::read<jt::Numbers>(R"({"f32":1e39})").error().is_data());
  // The largest float, and a text just above it that rounds down to it, are read; below the
  // smallest subnormal a number reads as zero.
  auto big = json::read<jt::Numbers>(R"({"f32":3.4028235e38,"f64":1e-400})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->f32, std::numeric_limits<float>::max());
  EXPECT_EQ(big->f64, 0.0);
  // The midpoint between the largest float and the next power of two is about 3.40282357e38. This
  // text lies just below it and so rounds to the largest float instead of being refused.
  EXPECT_EQ(json::read<jt::Numbers>(R"({"f32":-3.40282356e38})").value().f32, -std::numeric_limits<float>::max());
}

TEST(JsonRead, EnumerationsPatchesAndUnderscoreKeys) {
  auto r = json::read<jt::UpdateMember>(R"({"role":"admin","type":"x"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->role, jt::Role::admin);
  EXPECT_TRUE(r->note.is_absent());
  EXPECT_EQ(r->type_, "x");

  auto n = json::read<jt::UpdateMember>(R"({"role":"viewer","note":null,"type":""})");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->note.is_null());
  // The outer optional says whether a change was asked for, and the inner one holds the new value.
  // For null the outer is set and the inner empty, meaning clear it. For an absent key the outer
  // is empty too, meaning leave it alone.
  auto change = n->note.change();
  ASSERT_TRUE(change.has_value());  // a change, to "no value"
  EXPECT_FALSE(change->has_value());
  EXPECT_FALSE(json::read<jt::UpdateMember>(R"({"role":"viewer","type":""})")->note.change().has_value());

  auto v = json::read<jt::UpdateMember>(R"({"role":"editor","note":"hi","type":""})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->note.has_value());
  EXPECT_EQ(*v->note, "hi");

  EXPECT_EQ(read_error<jt::UpdateMember>(R"({"role":"owner","type":""})"),
            "role: unknown variant `owner`, expected one of `viewer`, `editor`, `admin` at line 1 column 15");
  // Another JSON type is a value that does not fit, not malformed JSON.
  auto num = json::read<jt::UpdateMember>(R"({"role":1,"type":""})");
  ASSERT_FALSE(num);
  EXPECT_EQ(num.error().category, kData);
  EXPECT_EQ(num.error().message_with_path(),
            "role: invalid type: integer `1`, expected one of `viewer`, `editor`, `admin` at line 1 column 9");
  EXPECT_EQ(read_error<jt::UpdateMember>(R"({"role":null,"type":""})"),
            "role: invalid type: null, expected one of `viewer`, `editor`, `admin` at line 1 column 12");
  // The key type_ is skipped as unknown, so the error speaks of the missing type and not of the
  // extra key.
  EXPECT_EQ(read_error<jt::UpdateMember>(R"({"role":"admin","type_":""})"),
            "missing field `type` at line 1 column 27");

  EXPECT_EQ(json::read<jt::Level>(R"("high")").value(), jt::Level::high_);
  EXPECT_EQ(json::read<jt::Kind>(R"("SECOND")").value(), jt::Kind::b);
  // Two choices are joined by "or", while three or more are listed after "expected one of". The
  // reason field carries neither path nor position.
  EXPECT_EQ(json::read<jt::Kind>(R"("b")").error().reason, "unknown variant `b`, expected `first-kind` or `SECOND`");
  EXPECT_EQ(json::write(jt::Kind::a), R"("first-kind")");
}

TEST(JsonRead, UuidAndTimeMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::string ok_id = R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8")";
  // Two positions can appear in one message: the place within the UUID text, counted from 1, and
  // the JSON column where the string ends. For "zz" these are 1 and 10.
  for (const Case& c : {
           Case{R"({"id":"abc"})",
                "id: UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 "
                "column 11"},
           Case{R"({"id":"zz"})",
                "id: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
                "[0-9a-fA-F-], found `z` at 1 at line 1 column 10"},
           Case{R"({"id":"67e55044-10b1-426f-9247"})",
                "id: UUID parsing failed: invalid group count: expected 5, found 4 at line 1 column 31"},
           Case{R"({"id":"67e5504-410b1-426f-9247-bb680e5fe0c8"})",
                "id: UUID parsing failed: invalid group length in group 0: expected 8, found 7 at line 1 column 44"},
           Case{R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c"})",
                "id: UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 column "
                "43"},
           Case{R"({"id":5})", "id: invalid type: integer `5`, expected a UUID string at line 1 column 7"},
       }) {
    EXPECT_EQ(read_error<jt::Times>(c.text), c.message) << c.text;
  }

  // Wraps a time in a record whose id is valid, so whatever fails must be the at member.
  auto at = [&](const std::string& t) { return "{" + ok_id + R"(,"at":)" + t + "}"; };
  // The year range is checked after conversion to UTC. 0001-01-01T00:30:00+01:00 is half past
  // eleven on the last day of year 0, and 9999-12-31T23:30:00-01:00 is already in year 10000, so
  // both are refused although their written years are allowed.
  for (const Case& c : {
           Case{R"("2025-03-01T12:00:00")", "premature end of input"},
           Case{R"("2025-13-01T12:00:00Z")", "input is out of range"},
           Case{R"("2025-02-30T12:00:00Z")", "input is out of range"},
           Case{R"("2025-03-01X12:00:00Z")", "input contains invalid characters"},
           Case{R"("2025-03-01T12:00:00Zjunk")", "trailing input"},
           Case{R"("2025-03-01T12:00:00+2:00")", "input contains invalid characters"},
           // Outside the years 1 to 9999 (UTC), where PostgreSQL would read another time or none.
           Case{R"("+262143-01-01T00:00:00Z")", "input is out of range"},
           Case{R"("+65537-01-01T00:00:00Z")", "input is out of range"},  // not year 1
           Case{R"("-99999-01-01T00:00:00Z")", "input is out of range"},
           Case{R"("+50000-01-01T00:00:00Z")", "input is out of range"},
           Case{R"("+10000-01-01T00:00:00Z")", "input is out of range"},
           Case{R"("-4713-11-24T00:00:00Z")", "input is out of range"},
           Case{R"("0000-12-31T23:59:59Z")", "input is out of range"},
           Case{R"("0001-01-01T00:30:00+01:00")", "input is out of range"},
           Case{R"("9999-12-31T23:30:00-01:00")", "input is out of range"},
           Case{"5", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
       }) {
    auto r = json::read<jt::Times>(at(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().reason, c.message) << c.text;
    EXPECT_EQ(r.error().path, "at");
    EXPECT_TRUE(r.error().is_data());
  }

  // The result is compared as normalised UTC text, which checks the offset and the printed
  // fraction together. A failed ASSERT leaves only this lambda, so the calls after it still run.
  auto expect_time = [&](const char* text, const char* utc) {
    auto r = json::read<jt::Times>(at(text));
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(format_rfc3339(r->at), utc) << text;
  };
  expect_time(R"("2025-03-01T12:00:00Z")", "2025-03-01T12:00:00Z");
  expect_time(R"("2025-03-01t12:00:00z")", "2025-03-01T12:00:00Z");
  expect_time(R"("2025-03-01 12:00:00 UTC")", "2025-03-01T12:00:00Z");
  // Noon at +02:00 is 10:00 in UTC, and the fraction .25 is printed with three digits as .250.
  expect_time(R"("2025-03-01T12:00:00.25+02:00")", "2025-03-01T10:00:00.250Z");
  expect_time(R"("2025-03-01T12:00:00-0130")", "2025-03-01T13:30:00Z");
  // Digits past the microsecond are cut and not rounded; rounding would have given .123457.
  expect_time(R"("2025-03-01T12:00:00.123456789Z")", "2025-03-01T12:00:00.123456Z");
  expect_time(R"("0001-01-01T00:00:00Z")", "0001-01-01T00:00:00Z");
  expect_time(R"("9999-12-31T23:59:59.999999Z")", "9999-12-31T23:59:59.999999Z");
  // A plus sign before a four-digit year is allowed, and the time is still inside the range once
  // the hour is added: 23:00 on the last day of 9999.
  expect_time(R"("+9999-12-31T22:00:00-01:00")", "9999-12-31T23:00:00Z");

  auto d = json::read<jt::Times>("{" + ok_id + R"(,"at":"2025-01-01T00:00:00Z","day":"2024-02-29"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(format_date(*d->day), "2024-02-29");
  // 2023 is no leap year, so the day does not exist. It gets the same reason as a year outside the
  // range, which the loop below checks for dates.
  EXPECT_EQ(json::read<jt::Times>("{" + ok_id + R"(,"at":"2025-01-01T00:00:00Z","day":"2023-02-29"})")
                .error()
                .reason,
            "input is out of range");
  for (const char* day : {"0000-01-01", "+10000-01-01", "-0001-12-31", "+67536-01-01"}) {
    auto r = json::read<jt::Times>("{" + ok_id + R"(,"at":"2025-01-01T00:00:00Z","day":")" + day + "\"}");
    ASSERT_FALSE(r) << day;
    EXPECT_EQ(r.error().reason, "input is out of range") << day;
  }
}

TEST(JsonRead, RecursionLimitCountsTheOutermostLevel) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Of the two depths tested, 127 is the last to pass. The 128th opening bracket is refused as
  // soon as it is met, hence column 128, before any closing bracket is seen.
  EXPECT_TRUE(json::read<boost::json::value>(nested(127)));
  auto deep = json::read<boost::json::value>(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(deep.error().category, kSyntax);

  // Inside a record the record is the first level.
  EXPECT_TRUE(json::read<jt::Holder>(R"({"v":)" + nested(126) + "}"));
  auto in_record = json::read<jt::Holder>(R"({"v":)" + nested(127) + "}");
  ASSERT_FALSE(in_record);
  EXPECT_EQ(in_record.error().reason, "recursion limit exceeded");
  // The record is level 1 and the outer array of v is level 2, so level 128 lies 126 steps further
  // in. The path therefore has v and 126 indices.
  std::string path = "v";
  for (int i = 0; i < 126; ++i) path += "[0]";
  EXPECT_EQ(in_record.error().path, path);

  // A value under an unknown key is skipped, not read, but its depth counts all the same.
  auto objects = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"a":)";
    return s + "1" + std::string(levels, '}');
  };
  // The error stands at the bracket or brace that opens level 128 (the record is level 1).
  auto past = [](std::string_view key, std::size_t column) {
    return std::string(key) + ": recursion limit exceeded at line 1 column " + std::to_string(column);
  };
  const std::string junk = R"({"junk":)";
  const std::string siblings = R"({"junk":[[],{},[[1]]],"more":)";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read
  };
  // The junk prefix is 8 bytes long and the record takes level 1, so the 127th opener in the value
  // is level 128. For arrays it stands at 8 + 126 + 1 = 135, and for objects at 8 + 126 * 5 + 1 =
  // 639. Going far deeper changes nothing, as reading stops at the same bracket. In the sibling
  // case the closed values give their depth back, so just the open levels count.
  const Case cases[] = {
      {"arrays at the limit", junk + nested(126) + R"(,"v":1})", ""},
      {"arrays one past it", junk + nested(127) + R"(,"v":1})", past("junk", junk.size() + 126 + 1)},
      {"objects at the limit", junk + objects(126) + R"(,"v":1})", ""},
      {"objects one past it", junk + objects(127) + R"(,"v":1})", past("junk", junk.size() + 126 * 5 + 1)},
      {"far past it, as an attack sends", junk + nested(100000) + R"(,"v":1})",
       past("junk", junk.size() + 126 + 1)},
      {"deep after shallow siblings", siblings + nested(127) + R"(,"v":1})", past("more", siblings.size() + 126 + 1)},
  };
  for (const auto& c : cases) {
    auto r = json::read<jt::Holder>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->v.as_int64(), 1) << c.name;
    } else {
      EXPECT_EQ(read_error<jt::Holder>(c.text), c.error) << c.name;
    }
  }
  // Skipping still checks the syntax. The path stops at junk although the fault lies three levels
  // further in, because positions within skipped values are not tracked.
  EXPECT_EQ(read_error<jt::Holder>(R"({"junk":[[{"a":1,}]],"v":1})"), "junk: key must be a string at line 1 column 18");
}

// Told to, a reading passes over a skipped value whatever its depth, while what it reads keeps the
// limit; the skipped value must still be well-formed.
TEST(JsonRead, UnboundedSkipPassesAnyDepthButReadValuesKeepTheLimit) {
  json::ReadOptions unbounded;
  unbounded.skip_depth = json::SkipDepth::Unbounded;
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(200000, '}');
  // Covers arrays alone, objects alone, and two deep values side by side in one array. Reading v
  // afterwards shows that the skip ended at exactly the right closing bracket.
  for (const std::string& junk : {nested(500000), objects, "[" + nested(127) + "," + nested(300) + "]"}) {
    auto r = json::read<jt::Holder>(R"({"junk":)" + junk + R"(,"v":1})", unbounded);
    ASSERT_TRUE(r) << r.error().message_with_path();
    EXPECT_EQ(r->v.as_int64(), 1);
  }
  // The 1000 levels under junk pass, while v with 127 levels inside the record reaches level 128
  // and is refused. The option lifts the limit for skipped values and for nothing else.
  auto read_deep = json::read<jt::Holder>(R"({"junk":)" + nested(1000) + R"(,"v":)" + nested(127) + "}", unbounded);
  ASSERT_FALSE(read_deep);
  EXPECT_EQ(read_deep.error().reason, "recursion limit exceeded");
  // After the last open bracket comes a comma where an element should start, so the refusal is
  // about syntax and not depth.
  auto unclosed = json::read<jt::Holder>(R"({"junk":)" + std::string(300000, '[') + R"(,"v":1})", unbounded);
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().path, "junk");
  EXPECT_EQ(unclosed.error().reason, "expected value");
  // The same depth under the default counts against the limit, as before.
  EXPECT_EQ(json::read<jt::Holder>(R"({"junk":)" + nested(500000) + R"(,"v":1})").error().reason,
            "recursion limit exceeded");
}

// A skipped string is held to the same form as a read one: escapes pair their surrogates and the
// bytes are UTF-8. Only a NUL is not looked at, as nothing of the string is kept.
TEST(JsonRead, SkippedStringsAreCheckedAsReadOnesAre) {
  // An unpaired surrogate is reported at the byte where its partner escape should begin: the
  // opening quote is column 9, the escape fills 10 to 15, so the error stands at 16. Bad UTF-8 is
  // reported at the closing quote, as column 17 shows for the value of k.
  const std::pair<const char*, const char*> cases[] = {
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 16"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"(["a","\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 26"},
      {"{\"k\":\"a\xff\"}", "invalid unicode code point at line 1 column 17"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 12"},
  };
  for (const auto& [junk, message] : cases) {
    EXPECT_EQ(read_error<jt::Holder>(std::string(R"({"junk":)") + junk + R"(,"v":1})"), std::string("junk: ") + message)
        << junk;
  }
  // Run with NULs refused on purpose: the escapes for NUL in a skipped string, and even in a key
  // of a skipped object, do not trip that rule.
  for (const char* fine : {R"("\ud83d\ude00 \u0000")", "\"caf\xc3\xa9\"", R"({"\u0000":"\u00e9"})"}) {
    auto r = json::read<jt::Holder>(std::string(R"({"junk":)") + fine + R"(,"v":1})", json::Trailing::Reject,
                                    json::Nul::Refuse);
    EXPECT_TRUE(r) << fine << ": " << r.error().message_with_path();
  }
}

TEST(JsonRead, TrailingContentRules) {
  // White space after the value is allowed under the default rule, line breaks and tabs included.
  EXPECT_TRUE(json::read<jt::RegisterServer>(R"({"hostname":"h","port":1} )" "\n\t"));
  EXPECT_EQ(read_error<jt::RegisterServer>(R"({"hostname":"h","port":1} {})"),
            "trailing characters at line 1 column 27");
  // With Ignore the reader stops after the first complete value and leaves the rest unread.
  EXPECT_TRUE(json::read<jt::RegisterServer>(R"({"hostname":"h","port":1} {})", json::Trailing::Ignore));
}

TEST(JsonRead, DenyUnknownAndJsonValues) {
  // The unknown key is refused where it ends, column 10, before its value is looked at. The absent
  // b plays no part, since Strict gives its members defaults.
  EXPECT_EQ(read_error<jt::Strict>(R"({"a":1,"c":2})"),
            "unknown field `c`, expected `a` or `b` at line 1 column 10");
  // Untyped numbers keep the kind their text implies: signed where that fits, unsigned above the
  // signed range, and double for 1.0 even though it is whole. The surrogate pair becomes a single
  // four-byte UTF-8 character.
  auto h = json::read<jt::Holder>(R"({"v":{"n":-5,"big":18446744073709551615,"f":1.0,"s":"\u00e9\ud83d\ude00"}})");
  ASSERT_TRUE(h) << h.error().message();
  const auto& o = h->v.as_object();
  EXPECT_EQ(o.at("n").as_int64(), -5);
  EXPECT_EQ(o.at("big").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(o.at("f").as_double(), 1.0);
  EXPECT_EQ(std::string(o.at("s").as_string()), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonRead, FromValueReadsStoredJson) {
  boost::json::value v = {{"mount_point", "/"}, {"total", 7}};
  auto d = json::from_value<jt::Disk>(v);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->total, 7u);
  // There is no text behind a value, so the message has no line or column.
  auto bad = json::from_value<jt::Disk>(boost::json::value{{"mount_point", "/"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `total`");
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(JsonWrite, FloatsAreShortestAndNonFiniteIsNull) {
  struct Case {
    double value;
    // Chooses the member width under test. Shortest text depends on it: 123456789 as a float
    // prints as 123456790.0, because those digits already identify the nearest float.
    bool single;
    const char* text;
  };
  // Whole numbers keep a trailing .0, so they read back as floating point. The cases also fix
  // where the notation changes: 1e15 is written out in full while 1e16 takes an exponent, and
  // 0.0001 stays positional while 1e-6 does not.
  for (const Case& c : {
           Case{0.1, true, "0.1"},
           Case{1.0, true, "1.0"},
           Case{12.5, true, "12.5"},
           Case{1e20, true, "1e+20"},
           Case{1.5e-7, true, "1.5e-7"},
           Case{123456789.0, true, "123456790.0"},
           Case{0.3, true, "0.3"},
           Case{-0.0, true, "-0.0"},
           Case{0.30000000000000004, false, "0.30000000000000004"},
           Case{1e16, false, "1e+16"},
           Case{1e15, false, "1000000000000000.0"},
           Case{0.0001, false, "0.0001"},
           Case{1e-6, false, "1e-6"},
           Case{1.7976931348623157e308, false, "1.7976931348623157e+308"},
       }) {
    std::string out;
    json::Writer w(out);
    if (c.single) {
      w.f32(static_cast<float>(c.value));
    } else {
      w.f64(c.value);
    }
    EXPECT_EQ(out, c.text) << c.value;
  }
  // JSON has no text for NaN or infinity, so both members are written as null and the output stays
  // well-formed.
  jt::Floats nan{std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(json::write(nan), R"({"f":null,"d":null})");
}

TEST(JsonWrite, FloatTextReadsBackAsTheSameFloat) {
  // The fixed seed lets a failure be repeated. Random bit patterns cover the whole exponent range,
  // small subnormals included, which uniformly drawn values would hardly touch.
  std::mt19937 gen(42);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t b = bits(gen);
    float f;
    std::memcpy(&f, &b, sizeof f);
    // NaN and infinity are left out because they are written as null and could not come back as
    // the same number.
    if (!std::isfinite(f)) continue;
    // The product is formed in double, so d usually needs more digits than a float has and tests
    // the wider writer. It cannot overflow, as three times the largest float is far inside
    // double's range.
    jt::Floats in{f, static_cast<double>(f) * 3.1};
    auto back = json::read<jt::Floats>(json::write(in));
    ASSERT_TRUE(back) << json::write(in);
    ASSERT_EQ(back->f, in.f) << json::write(in);
    ASSERT_EQ(back->d, in.d) << json::write(in);
  }
}

TEST(JsonWrite, DeclarationOrderKeysOmissionAndEscapes) {
  // The empty braces leave note absent, and an absent patch omits its key altogether. In the text,
  // quotes, backslashes and control characters are escaped, while the slash and valid UTF-8 go out
  // as they are.
  jt::UpdateMember m{jt::Role::editor, {}, "a\"b\\c\n\t\x01/\xc3\xa9"};
  EXPECT_EQ(json::write(m), R"({"role":"editor","type":"a\"b\\c\n\t\u0001/é"})");
  // Assigning nullopt makes the patch an explicit null, so the key appears again. Together with
  // the absent case above, this keeps both meanings distinct in the output.
  m.note = std::nullopt;
  EXPECT_EQ(json::write(m), R"({"role":"editor","note":null,"type":"a\"b\\c\n\t\u0001/é"})");
  m.note = std::string("x");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, whose encoding is EF BF BD. The write
  // still succeeds and its output can be read as JSON.
  m.type_ = "bad\xff";
  EXPECT_EQ(json::write(m), "{\"role\":\"editor\",\"note\":\"x\",\"type\":\"bad\xEF\xBF\xBD\"}");

  jt::Renamed r{"cred", "bob", std::nullopt, {}};
  EXPECT_EQ(json::write(r), R"({"rawId":"cred","userName":"bob"})");
  r.display = "Bob";
  r.tags = {1, 2};
  EXPECT_EQ(json::write(r), R"({"rawId":"cred","userName":"bob","display":"Bob","tags":[1,2]})");
  // Reading back shows that the reader applies the same renamed keys as the writer.
  auto back = json::read<jt::Renamed>(json::write(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->credential_id, "cred");
  EXPECT_EQ(back->tags, (std::vector<int>{1, 2}));

  // Optional members that are not marked are written as null.
  jt::RegisterServer s{"h", std::nullopt, 1};
  EXPECT_EQ(json::write(s), R"({"hostname":"h","os_name":null,"port":1})");
}

TEST(JsonWrite, UuidTimeDateAndEmbeddedJson) {
  using namespace std::chrono;
  // The UUID is given in capitals and expected in lower case, so output does not depend on how the
  // id was typed.
  jt::Times t{*Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8"),
              sys_days{2025y / 2 / 7} + 10h + 15min + 250ms, sys_days{2024y / 2 / 29}};
  EXPECT_EQ(json::write(t),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2025-02-07T10:15:00.250Z","day":"2024-02-29"})");
  // Without a fraction no decimal point is written, in contrast to the 250 ms above. An empty date
  // is written as null because Times does not mark it for omission.
  t.at = sys_days{2025y / 2 / 7} + 10h + 15min;
  t.day.reset();
  EXPECT_EQ(json::write(t), R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2025-02-07T10:15:00Z","day":null})");

  jt::Holder h{boost::json::parse(R"({"a":[1,2.5,"x",null,true],"b":{},"c":1.0,"d":-7})")};
  // The number kinds survive: 1 stays whole and 1.0 keeps its point, so a stored value does not
  // change type by being written.
  EXPECT_EQ(json::write(h), R"({"v":{"a":[1,2.5,"x",null,true],"b":{},"c":1.0,"d":-7}})");
  EXPECT_EQ(json::to_value(jt::Disk{"/", 3}), boost::json::parse(R"({"mount_point":"/","total":3})"));
  // Values as deep as the reader takes survive the trip through a value.
  auto deep = json::read<jt::Holder>(R"({"v":)" + std::string(126, '[') + std::string(126, ']') + "}");
  ASSERT_TRUE(deep);
  EXPECT_EQ(json::write(json::to_value(*deep)), json::write(*deep));
}

TEST(JsonWrite, WrittenRecordsReadBack) {
  jt::Report r{"host", {{"/", 1}, {"/var", 2}}, {{"docker", boost::json::parse(R"({"n":[1,2]})")}}, 30};
  auto back = json::read<jt::Report>(json::write(r));
  ASSERT_TRUE(back) << back.error().message();
  // Report has no equality operator, so the two records are compared through their written text.
  EXPECT_EQ(json::write(*back), json::write(r));
  EXPECT_EQ(back->disks[1].mount_point, "/var");
  EXPECT_EQ(back->interval, 30u);
}

}  // namespace

TEST(JsonRead, NulCanBeDroppedFromStringsAndKeys) {
  // In a raw literal the backslash stays, so the reader is given the six-character escape and not
  // a NUL byte.
  const std::string text = R"({"v":{"a\u0000b":"c\u0000d"},"ke\u0000y":"\u0000"})";
  auto kept = json::read<boost::json::value>(text);
  ASSERT_TRUE(kept);
  // The length is passed explicitly, since building the string from a bare literal would stop at
  // its NUL.
  EXPECT_EQ(kept->at("v").at(std::string("a\0b", 3)).as_string(), std::string("c\0d", 3));
  auto dropped = json::read<boost::json::value>(text, json::Trailing::Reject, json::Nul::Drop);
  ASSERT_TRUE(dropped);
  // Dropping applies to keys as well as values, and a string made of nothing but a NUL becomes an
  // empty string, not null.
  EXPECT_EQ(boost::json::serialize(*dropped), R"({"v":{"ab":"cd"},"key":""})");
  auto record = json::read<jt::Holder>(R"({"v":"x\u0000y"})", json::Trailing::Reject, json::Nul::Drop);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->v.as_string(), "xy");
  // The halves of a character on either side of a dropped NUL are no character: the text is not
  // UTF-8 as it was sent, whatever is left once the NUL is gone.
  for (const std::string split : {"{\"v\":\"\xd2\\u0000\x80\"}", "{\"\xd2\\u0000\x80\":1}"}) {
    auto joined = json::read<boost::json::value>(split, json::Trailing::Reject, json::Nul::Drop);
    ASSERT_FALSE(joined) << split;
    EXPECT_TRUE(joined.error().message().starts_with("invalid unicode code point")) << joined.error().message();
  }
}

TEST(JsonRead, NulIsRefusedNamingTheField) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Typed members, untyped values at any depth, and keys of both.
  for (const Case& c : {
           // The column is that of the escape's last digit: the string opens at 13, the letter a
           // is 14, and the escape fills 15 to 20. A NUL within a key has no field to name yet, so
           // that message has no path.
           Case{R"({"hostname":"a\u0000b","port":1})",
                "hostname: NUL character (\\u0000) in a string at line 1 column 20"},
           Case{R"({"host\u0000name":"a","port":1})", "NUL character (\\u0000) in a key at line 1 column 12"},
           Case{R"(["\u0000",null,1])", "[0]: NUL character (\\u0000) in a string at line 1 column 8"},
       }) {
    auto r = json::read<jt::RegisterServer>(c.text, json::Trailing::Reject, json::Nul::Refuse);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message_with_path(), c.message) << c.text;
    EXPECT_TRUE(r.error().is_nul()) << c.text;
  }
  // In untyped values the path leads to the string itself, as in v.cfg[1]. For a key it ends at
  // the object that holds the key, as in v.ok.
  for (const Case& c : {
           Case{R"({"v":{"cfg":["x","\u0000"]}})", "v.cfg[1]: NUL character (\\u0000) in a string at line 1 column 24"},
           Case{R"({"v":{"ok":{"a\u0000":1}}})", "v.ok: NUL character (\\u0000) in a key at line 1 column 20"},
           Case{R"({"v":"\ud83d\ude00\u0000"})", "v: NUL character (\\u0000) in a string at line 1 column 24"},
       }) {
    auto r = json::read<jt::Holder>(c.text, json::Trailing::Reject, json::Nul::Refuse);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message_with_path(), c.message) << c.text;
    // The flag lets a caller recognise this refusal without comparing message text.
    EXPECT_TRUE(r.error().is_nul()) << c.text;
  }
  // A value that is skipped is never stored, so it is not refused (keys are read to be matched);
  // other escapes still read.
  auto skipped = json::read<jt::RegisterServer>(R"({"hostname":"a\u0001\n","port":1,"x":["\u0000"]})",
                                                json::Trailing::Reject, json::Nul::Refuse);
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(skipped->hostname, "a\x01\n");
}

// Untyped numbers keep their value: read correctly rounded, whether from our own compact text,
// from the text bound for a jsonb column, or from PostgreSQL's positional form of a stored number.
TEST(JsonRead, UntypedNumbersRoundTripExactly) {
  // Picked for the edges: the largest and smallest doubles, the smallest normal one, powers of
  // ten, and 9007199254740993, which is 2 to the 53rd plus 1 and has no exact double.
  std::vector<double> values = {15.749409514016243, 55.977238608049596, 1.7976931348623157e308,
                                -1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 1e16, 1e23,
                                100.0, 0.1, -0.5, 9007199254740993.0, 1.8446744073709552e19};
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uniform_real_distribution<double> uniform(0.0, 100.0);
  // Each round adds an ordinary value between 0 and 100 and, if finite, a random bit pattern. The
  // loop may therefore end one above 3000.
  while (values.size() < 3000) {
    values.push_back(uniform(gen));
    std::uint64_t b = bits(gen);
    double d;
    std::memcpy(&d, &b, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    boost::json::value v = boost::json::array{d};
    const std::string compact = json::write(jt::Holder{v});
    auto read = json::read<jt::Holder>(compact);
    ASSERT_TRUE(read) << compact;
    // Whole values such as 100.0 must come back as doubles, so a number may not lose its kind on
    // the way through our own text.
    ASSERT_TRUE(read->v.at(0).is_double()) << compact;
    ASSERT_EQ(read->v.at(0).as_double(), d) << compact;
    const std::string bound = boost::json::serialize(v);
    auto back = json::read_stored_value(bound);
    ASSERT_TRUE(back) << bound;
    // Boost.JSON wrote this text in its own notation, so the check asks for the same numeric value
    // and does not insist on the kind.
    ASSERT_EQ(back->at(0).to_number<double>(), d) << bound;
    ASSERT_EQ(json::to_value(jt::Holder{v}).at("v").at(0).as_double(), d);
  }
  struct Case {
    std::string text;
    double value;
  };
  // The first text is a 309-digit integer without a point or exponent, which must become the
  // largest double and not an error. The third has 323 zeros before its 5 and must give the
  // smallest subnormal and not zero. The last is one above the unsigned 64-bit range and becomes a
  // double, which as_double below requires.
  for (const Case& c : {
           Case{"[17976931348623157" + std::string(292, '0') + "]", 1.7976931348623157e308},
           Case{"[-17976931348623157" + std::string(292, '0') + ".0]", -1.7976931348623157e308},
           Case{"[0." + std::string(323, '0') + "5]", 5e-324},
           Case{"[15.749409514016243]", 15.749409514016243},
           Case{"[55.977238608049596]", 55.977238608049596},
           Case{"[18446744073709551616]", 18446744073709551616.0},
       }) {
    auto v = json::read_stored_value(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->at(0).as_double(), c.value) << c.text;
  }
  // Stored values may nest deeper than a client's; trailing text is no value.
  EXPECT_TRUE(json::read_stored_value(std::string(500, '[') + std::string(500, ']')));
  EXPECT_FALSE(json::read_stored_value("[1] x"));
}
