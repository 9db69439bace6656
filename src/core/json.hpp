#pragma once
// The one JSON reader and writer of the server. Records are described once with
// BOOST_DESCRIBE_STRUCT (enumerations with BOOST_DESCRIBE_ENUM) and read or written from that
// description; the parser core lives in json.cpp, this header only holds the small per-type glue.
//
// Reading is strict and reports where it stopped: every failure is a ReadError with a category
// (malformed text versus text that does not fit the type), the reason as clients see it, the path
// of the failing value and the line and column. Unknown keys are skipped, a declared key given
// twice fails, an absent key fails unless its member is std::optional, json::Patch or declared
// defaulted. A record may also be sent as an array of its values in declaration order.
//
// Per-record options, written beside the record in its own namespace (they are found by ADL):
//   QUORINDALE_JSON_DEFAULTS(T, member, ...)     absent members keep their initial value
//   QUORINDALE_JSON_DEFAULT_ALL(T)               every absent member keeps its initial value
//   QUORINDALE_JSON_OMIT_EMPTY(T, member, ...)   written only when not empty (nullopt, "", [], {})
//   QUORINDALE_JSON_OMIT_ALL_EMPTY(T)            the same for every member
//   QUORINDALE_JSON_KEYS(T, (member, "key"), ...)  a key other than the member's name
//   QUORINDALE_JSON_CAMEL_CASE(T)                keys in camelCase (user_name -> userName)
//   QUORINDALE_JSON_DENY_UNKNOWN(T)              an unknown key fails the reading
//   QUORINDALE_JSON_FULL_ARRAY(T)                the array form must hold every member that is not
//                                                defaulted, optional ones too (otherwise optional
//                                                members at its end may be left out)
//   QUORINDALE_JSON_NAME(T, "Name")              the record's name in messages ("struct Name")
//   QUORINDALE_JSON_ENUM_TEXTS(E, "a", "b", ...) texts of an enumeration, in enumerator order
// A member whose name ends in one underscore (`type_`, `namespace_`) has the key without it.
// A type with its own form provides, in its namespace, `bool quorindale_json_read(json::Reader&, T&)`
// and `void quorindale_json_write(json::Writer&, const T&)`.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/seq/enum.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/seq/transform.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/variadic/size.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <tl/expected.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::json {

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorCategory {
  Syntax,  // malformed JSON
  Eof,     // the text ended inside a value
  Data,    // well-formed JSON that does not fit the type
  Nul,     // a string or key holds "\u0000", read with Nul::Refuse
};

struct ReadError {
  ErrorCategory category = ErrorCategory::Syntax;
  std::string reason;  // "missing field `name`"
  std::string path;    // "disks[0].total"; empty at the top level
  std::size_t line = 0;    // from 1; 0 when there is no position (reading from a value)
  std::size_t column = 0;  // bytes read on that line

  bool is_data() const { return category == ErrorCategory::Data; }
  bool is_nul() const { return category == ErrorCategory::Nul; }
  // The reason with " at line L column C".
  std::string message() const;
  // The same with "path: " before it when the failure lies inside a field.
  std::string message_with_path() const;
};

enum class Trailing {
  Reject,  // only blanks may follow the value ("trailing characters" otherwise)
  Ignore,  // what follows the value is not looked at
};

enum class Nul {
  Keep,  // "\u0000" reads as a NUL character
  Drop,  // "\u0000" is left out of every string and key: for text bound for PostgreSQL, whose text
         // and jsonb cannot hold NUL, so that one such character does not fail a whole document
  Refuse,  // "\u0000" in a string or key that is read fails the reading (ErrorCategory::Nul): for
           // what a client asks to store, which is refused rather than altered
};

// A finite number beyond the largest value of a 32-bit float member.
enum class FloatOverflow {
  Refuse,    // fails as an invalid value
  Infinity,  // becomes an infinity of its sign: for agents' reports, whose floats narrow that way
};

// The nesting of a value skipped under an unknown key.
enum class SkipDepth {
  Counted,    // counts against the depth limit like a value that is read
  Unbounded,  // is passed over whatever its depth (the skip keeps no stack of calls)
};

// Everything a reading can be told; the defaults are those of request bodies.
struct ReadOptions {
  Trailing trailing = Trailing::Reject;
  Nul nul = Nul::Keep;
  FloatOverflow float_overflow = FloatOverflow::Refuse;
  SkipDepth skip_depth = SkipDepth::Counted;
};

// ---------------------------------------------------------------------------------------------
// Tri-state member for update requests: absent (leave as is), null (clear), or a value.

template <class T>
struct Patch {
  bool present = false;
  std::optional<T> value;

  Patch() = default;
  Patch(std::nullopt_t) : present(true) {}
  Patch(T v) : present(true), value(std::move(v)) {}

  bool is_absent() const { return !present; }
  bool is_null() const { return present && !value; }
  bool has_value() const { return present && value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
  // For an update: nullopt leaves the stored value, an inner nullopt clears it.
  std::optional<std::optional<T>> change() const {
    if (!present) return std::nullopt;
    return std::optional<std::optional<T>>(std::in_place, value);
  }
  friend bool operator==(const Patch&, const Patch&) = default;
};

// ---------------------------------------------------------------------------------------------
// A non-owning reference to a callable, so the parser core takes callbacks without templates.

template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class Reader;
class Writer;

// ---------------------------------------------------------------------------------------------
// Record tables: built once per described record from its description and options.

struct FieldInfo {
  std::string_view key;
  bool (*read)(Reader&, void* record);
  void (*write)(Writer&, const void* record);
  bool (*omit)(const void* record);  // nullptr: always written
  bool optional;                     // std::optional or Patch: absent or null gives nothing
  bool defaulted;                    // absent keeps the initial value
};

struct RecordInfo {
  std::string name;            // "RegisterServer"
  std::string expected;        // "struct RegisterServer"
  std::string array_expected;  // "struct RegisterServer with 3 elements"
  std::string unknown_expected;  // "`a`, `b`" list for unknown-field messages
  std::vector<std::string> keys;  // storage behind FieldInfo::key
  std::vector<FieldInfo> fields;
  bool deny_unknown = false;
  // Array form: every member but a defaulted one needs its element, optional members included.
  bool full_array = false;
};

// The key of a member: the name without one trailing underscore.
constexpr std::string_view member_key(std::string_view name) {
  if (name.size() > 1 && name.back() == '_') name.remove_suffix(1);
  return name;
}

// ---------------------------------------------------------------------------------------------
// The reader. Each read_* returns false after recording the error; the caller returns false too.

class Reader {
 public:
  explicit Reader(std::string_view text, Nul nul = Nul::Keep) : text_(text), nul_(nul) {}
  Reader(std::string_view text, const ReadOptions& options)
      : text_(text), nul_(options.nul), float_overflow_(options.float_overflow), skip_depth_(options.skip_depth) {}
  // Nesting allowed from here on (128 levels unless set), for texts of our own making.
  void set_depth_limit(int levels) { remaining_depth_ = levels; }

  // The next byte after blanks (space, tab, line feed, carriage return), or -1 at the end.
  int peek();

  bool read_bool(bool& out);
  bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  bool read_signed(std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out);
  bool read_float(std::string_view expected, double& out);
  // The same for a type whose largest finite value is `max`: a finite number beyond it fails as an
  // invalid value, or becomes an infinity when the reader was told FloatOverflow::Infinity.
  bool read_float(std::string_view expected, double max, double& out);
  bool read_string(std::string_view expected, std::string& out);
  bool read_uuid(Uuid& out);
  bool read_timestamp(Timestamp& out);
  bool read_date(Date& out);
  bool read_json(boost::json::value& out);
  // A null is consumed and reported; anything else is left for the caller.
  bool read_null(bool& was_null);
  bool read_seq(std::string_view expected, FnRef<bool(Reader&)> element);
  bool read_map(std::string_view expected, FnRef<bool(Reader&, std::string&& key)> entry);
  bool read_record(const RecordInfo& info, void* record);
  bool read_variant(std::span<const std::string_view> names, std::size_t& index);
  // A JSON string handed to `parse`, which returns a failure reason or nothing.
  bool read_parsed_string(std::string_view expected, FnRef<std::optional<std::string>(std::string_view)> parse);
  bool skip();

  // Checks what follows the top-level value.
  bool finish(Trailing trailing);
  // Records a failure of the value just read ("invalid value: ..." and the like).
  bool fail_data(std::string reason);
  ReadError take_error();

 private:
  friend struct ReaderCore;
  std::string_view text_;
  Nul nul_ = Nul::Keep;
  FloatOverflow float_overflow_ = FloatOverflow::Refuse;
  SkipDepth skip_depth_ = SkipDepth::Counted;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  ReadError error_;
  std::vector<std::pair<std::string, std::size_t>> path_;  // innermost first; npos: a name
  std::string scratch_;
  std::string key_scratch_;  // keys of records; each key is used before the next one is read
};

class Writer {
 public:
  explicit Writer(std::string& out) : out(out) {}
  void null() { out += "null"; }
  void boolean(bool b) { out += b ? "true" : "false"; }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void f32(float v);
  void f64(double v);
  void string(std::string_view s);
  void uuid(const Uuid& u);
  void timestamp(Timestamp t);
  void date(Date d);
  void json(const boost::json::value& v);
  void record(const RecordInfo& info, const void* record);
  std::string& out;
};

// Writes `v` as the shortest text that reads back as the same value ("1.0", "0.1", "1e+20", "1e-7").
void format_float(std::string& out, double v, bool single);

// A JSON value from text of our own making or from a json or jsonb column (NUL kept, no trailing
// text), its numbers read correctly rounded: PostgreSQL gives a stored number back as the decimal it
// was given, in positional form (1.7976931348623157e308 as 309 digits), which reads back as the same
// double. Nesting is bounded far beyond what the reader accepts from outside, as records wrap such
// values in their own levels.
tl::expected<boost::json::value, ReadError> read_stored_value(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Glue

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_patch : std::false_type {};
template <class T>
struct is_patch<Patch<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
concept has_custom_read = requires(Reader& r, T& v) { quorindale_json_read(r, v); };
template <class T>
concept has_custom_write = requires(Writer& w, const T& v) { quorindale_json_write(w, v); };
template <class T>
concept described_record = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;
template <class T>
concept described_enum = boost::describe::has_describe_enumerators<T>::value && std::is_enum_v<T>;

// Rust-style short names of numbers, as messages use them.
template <class T>
constexpr std::string_view number_name() {
  if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "f32" : "f64";
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
  } else {
    return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  }
}

std::string demangled_name(const char* mangled);
std::string camel_case(std::string_view key);
void finish_record_info(RecordInfo& info);
std::vector<std::string_view> enum_names_from(std::span<const char* const> names);

template <class T>
const RecordInfo& record_info();

template <class E>
std::span<const std::string_view> enum_texts() {
  if constexpr (requires { quorindale_json_enum_texts(static_cast<const E*>(nullptr)); }) {
    static constexpr auto texts = quorindale_json_enum_texts(static_cast<const E*>(nullptr));
    static_assert(texts.size() == boost::mp11::mp_size<boost::describe::describe_enumerators<E>>::value,
                  "one text per enumerator");
    return texts;
  } else {
    // Kept for the life of the program, like the enumeration's own names.
    static const std::vector<std::string_view> texts = [] {
      std::vector<const char*> names;
      boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) { names.push_back(d.name); });
      return enum_names_from(names);
    }();
    return texts;
  }
}

template <class E>
constexpr std::size_t enum_index(E v) {
  std::size_t i = 0, found = 0;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (d.value == v) found = i;
    ++i;
  });
  return found;
}

template <class E>
E enum_at(std::size_t index) {
  std::size_t i = 0;
  E out{};
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (i++ == index) out = d.value;
  });
  return out;
}

template <class T>
bool read_any(Reader& r, T& v);
template <class T>
void write_any(Writer& w, const T& v);

template <class T>
bool read_any(Reader& r, T& v) {
  if constexpr (has_custom_read<T>) {
    return quorindale_json_read(r, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char>, "char members are not JSON numbers");
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x;
      if (!r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), number_name<T>(), x))
        return false;
      v = static_cast<T>(x);
    } else {
      std::uint64_t x;
      if (!r.read_unsigned(std::numeric_limits<T>::max(), number_name<T>(), x)) return false;
      v = static_cast<T>(x);
    }
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double x;
    if (!r.read_float(number_name<T>(), static_cast<double>(std::numeric_limits<T>::max()), x)) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string("a string", v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return r.read_uuid(v);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return r.read_timestamp(v);
  } else if constexpr (std::is_same_v<T, Date>) {
    return r.read_date(v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return r.read_json(v);
  } else if constexpr (is_optional<T>::value) {
    bool null;
    if (!r.read_null(null)) return false;
    if (null) {
      v.reset();
      return true;
    }
    return read_any(r, v.emplace());
  } else if constexpr (is_patch<T>::value) {
    v.present = true;
    bool null;
    if (!r.read_null(null)) return false;
    if (null) {
      v.value.reset();
      return true;
    }
    return read_any(r, v.value.emplace());
  } else if constexpr (is_vector<T>::value) {
    v.clear();
    return r.read_seq("a sequence", [&v](Reader& rr) { return read_any(rr, v.emplace_back()); });
  } else if constexpr (is_string_map<T>::value) {
    v.clear();
    return r.read_map("a map", [&v](Reader& rr, std::string&& key) {
      typename T::mapped_type item{};
      if (!read_any(rr, item)) return false;
      v.insert_or_assign(std::move(key), std::move(item));
      return true;
    });
  } else if constexpr (described_enum<T>) {
    std::size_t index;
    if (!r.read_variant(enum_texts<T>(), index)) return false;
    v = enum_at<T>(index);
    return true;
  } else if constexpr (described_record<T>) {
    return r.read_record(record_info<T>(), &v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
void write_any(Writer& w, const T& v) {
  if constexpr (has_custom_write<T>) {
    quorindale_json_write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.f64(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    w.uuid(v);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    w.timestamp(v);
  } else if constexpr (std::is_same_v<T, Date>) {
    w.date(v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.json(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_any(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (is_patch<T>::value) {
    if (v.value) {
      write_any(w, *v.value);
    } else {
      w.null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.out += ',';
      first = false;
      write_any(w, e);
    }
    w.out += ']';
  } else if constexpr (is_string_map<T>::value) {
    w.out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.out += ',';
      first = false;
      w.string(k);
      w.out += ':';
      write_any(w, e);
    }
    w.out += '}';
  } else if constexpr (described_enum<T>) {
    w.string(enum_texts<T>()[enum_index(v)]);
  } else if constexpr (described_record<T>) {
    w.record(record_info<T>(), &v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
concept omittable = is_optional<T>::value || is_patch<T>::value || std::is_same_v<T, boost::json::value> ||
                    requires(const T& v) { v.empty(); };

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (is_patch<T>::value) {
    return !v.present;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v.empty();
  }
}

template <class T>
using members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T, class List>
consteval bool names_are_members(const List& list) {
  for (std::string_view n : list) {
    bool found = false;
    boost::mp11::mp_for_each<members<T>>([&](auto d) {
      if (std::string_view(d.name) == n) found = true;
    });
    if (!found) return false;
  }
  return true;
}

template <class List>
constexpr bool contains(const List& list, std::string_view n) {
  for (std::string_view x : list)
    if (x == n) return true;
  return false;
}

struct NoList {
  static constexpr std::array<std::string_view, 0> value{};
};

template <class T>
constexpr auto defaults_list() {
  if constexpr (requires { quorindale_json_defaults(static_cast<const T*>(nullptr)); }) {
    constexpr auto list = quorindale_json_defaults(static_cast<const T*>(nullptr));
    static_assert(names_are_members<T>(list), "QUORINDALE_JSON_DEFAULTS names a member the record does not have");
    return list;
  } else {
    return NoList::value;
  }
}

template <class T>
constexpr auto omit_list() {
  if constexpr (requires { quorindale_json_omit_empty(static_cast<const T*>(nullptr)); }) {
    constexpr auto list = quorindale_json_omit_empty(static_cast<const T*>(nullptr));
    static_assert(names_are_members<T>(list), "QUORINDALE_JSON_OMIT_EMPTY names a member the record does not have");
    return list;
  } else {
    return NoList::value;
  }
}

template <class T>
constexpr auto keys_list() {
  if constexpr (requires { quorindale_json_keys(static_cast<const T*>(nullptr)); }) {
    constexpr auto list = quorindale_json_keys(static_cast<const T*>(nullptr));
    return list;
  } else {
    return std::array<std::pair<std::string_view, std::string_view>, 0>{};
  }
}

template <class T>
constexpr bool flag(int which) {
  if constexpr (requires { quorindale_json_flags(static_cast<const T*>(nullptr)); }) {
    return (quorindale_json_flags(static_cast<const T*>(nullptr)) & which) != 0;
  } else {
    return false;
  }
}
inline constexpr int kDefaultAll = 1, kOmitAllEmpty = 2, kCamelCase = 4, kDenyUnknown = 8, kFullArray = 16;

template <class T>
const RecordInfo& record_info() {
  static const RecordInfo info = [] {
    RecordInfo r;
    if constexpr (requires { quorindale_json_name(static_cast<const T*>(nullptr)); }) {
      r.name = std::string(quorindale_json_name(static_cast<const T*>(nullptr)));
    } else {
      r.name = demangled_name(typeid(T).name());
    }
    r.deny_unknown = flag<T>(kDenyUnknown);
    r.full_array = flag<T>(kFullArray);
    boost::mp11::mp_for_each<members<T>>([&](auto d) {
      using D = decltype(d);
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
      constexpr std::string_view name = D::name;
      constexpr bool omitted = flag<T>(kOmitAllEmpty) || contains(omit_list<T>(), name);
      static_assert(!omitted || omittable<M> || flag<T>(kOmitAllEmpty),
                    "only optional, Patch, JSON values and containers can be omitted when empty");
      std::string key(member_key(name));
      if (flag<T>(kCamelCase)) key = camel_case(key);
      for (const auto& [member, wire] : keys_list<T>())
        if (member == name) key = std::string(wire);
      r.keys.push_back(std::move(key));
      FieldInfo f{};
      f.read = [](Reader& rd, void* obj) { return read_any(rd, static_cast<T*>(obj)->*D::pointer); };
      f.write = [](Writer& w, const void* obj) { write_any(w, static_cast<const T*>(obj)->*D::pointer); };
      if constexpr (is_patch<M>::value) {
        f.omit = [](const void* obj) { return !(static_cast<const T*>(obj)->*D::pointer).present; };
      } else if constexpr (omitted && omittable<M>) {
        f.omit = [](const void* obj) { return is_empty_value(static_cast<const T*>(obj)->*D::pointer); };
      }
      f.optional = is_optional<M>::value || is_patch<M>::value;
      f.defaulted = flag<T>(kDefaultAll) || contains(defaults_list<T>(), name);
      r.fields.push_back(f);
    });
    finish_record_info(r);
    return r;
  }();
  return info;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
tl::expected<T, ReadError> read(std::string_view text, const ReadOptions& options) {
  T out{};
  Reader r(text, options);
  if (detail::read_any(r, out) && r.finish(options.trailing)) return out;
  return tl::unexpected(r.take_error());
}

template <class T>
tl::expected<T, ReadError> read(std::string_view text, Trailing trailing = Trailing::Reject, Nul nul = Nul::Keep) {
  return read<T>(text, ReadOptions{trailing, nul});
}

// The same as a Result, the error being the message with its position.
template <class T>
Result<T> parse(std::string_view text) {
  auto r = read<T>(text);
  if (!r) return fail(Error::Kind::Parse, r.error().message());
  return std::move(*r);
}

template <class T>
void write(std::string& out, const T& v) {
  Writer w(out);
  detail::write_any(w, v);
}

template <class T>
std::string write(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// Stored JSON values (columns, plugin sections) read into a record and records turned into values.
// Errors from a value carry no position.
template <class T>
tl::expected<T, ReadError> from_value(const boost::json::value& v) {
  std::string text;
  Writer w(text);
  w.json(v);
  auto r = read<T>(text);
  if (!r) {
    r.error().line = 0;
    r.error().column = 0;
  }
  return r;
}

boost::json::value parse_value_unchecked(std::string_view compact_text);

template <class T>
boost::json::value to_value(const T& v) {
  return parse_value_unchecked(write(v));
}

}  // namespace quorindale::json

// ---------------------------------------------------------------------------------------------
// Per-record options (see the top of this file).

#define QUORINDALE_JSON_DETAIL_STR(r, data, elem) BOOST_PP_STRINGIZE(elem)
#define QUORINDALE_JSON_DETAIL_NAMES(...)                                                  \
  std::array<std::string_view, BOOST_PP_VARIADIC_SIZE(__VA_ARGS__)> {                      \
    BOOST_PP_SEQ_ENUM(BOOST_PP_SEQ_TRANSFORM(QUORINDALE_JSON_DETAIL_STR, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))) \
  }
#define QUORINDALE_JSON_DETAIL_KEY(r, data, elem)                                                      \
  std::pair<std::string_view, std::string_view>{BOOST_PP_STRINGIZE(BOOST_PP_TUPLE_ELEM(2, 0, elem)), \
                                                BOOST_PP_TUPLE_ELEM(2, 1, elem)},

#define QUORINDALE_JSON_DEFAULTS(T, ...) \
  [[maybe_unused]] constexpr auto quorindale_json_defaults(const T*) { return QUORINDALE_JSON_DETAIL_NAMES(__VA_ARGS__); }
#define QUORINDALE_JSON_OMIT_EMPTY(T, ...) \
  [[maybe_unused]] constexpr auto quorindale_json_omit_empty(const T*) { return QUORINDALE_JSON_DETAIL_NAMES(__VA_ARGS__); }
#define QUORINDALE_JSON_KEYS(T, ...)                                                                        \
  [[maybe_unused]] constexpr auto quorindale_json_keys(const T*) {                                          \
    return std::array<std::pair<std::string_view, std::string_view>, BOOST_PP_VARIADIC_SIZE(__VA_ARGS__)>{ \
        BOOST_PP_SEQ_FOR_EACH(QUORINDALE_JSON_DETAIL_KEY, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))};      \
  }
// Flags combine: QUORINDALE_JSON_FLAGS(T, kDefaultAll | kCamelCase); the single-flag forms below are
// the usual spelling. Only one flags declaration per record.
#define QUORINDALE_JSON_FLAGS(T, flags)                              \
  [[maybe_unused]] constexpr int quorindale_json_flags(const T*) {   \
    using namespace ::quorindale::json::detail;                      \
    return flags;                                                    \
  }
#define QUORINDALE_JSON_DEFAULT_ALL(T) QUORINDALE_JSON_FLAGS(T, kDefaultAll)
#define QUORINDALE_JSON_OMIT_ALL_EMPTY(T) QUORINDALE_JSON_FLAGS(T, kOmitAllEmpty)
#define QUORINDALE_JSON_CAMEL_CASE(T) QUORINDALE_JSON_FLAGS(T, kCamelCase)
#define QUORINDALE_JSON_DENY_UNKNOWN(T) QUORINDALE_JSON_FLAGS(T, kDenyUnknown)
#define QUORINDALE_JSON_FULL_ARRAY(T) QUORINDALE_JSON_FLAGS(T, kFullArray)
#define QUORINDALE_JSON_NAME(T, text) \
  [[maybe_unused]] constexpr std::string_view quorindale_json_name(const T*) { return text; }
#define QUORINDALE_JSON_ENUM_TEXTS(E, ...)                                                               \
  [[maybe_unused]] constexpr auto quorindale_json_enum_texts(const E*) {                                 \
    return std::array<std::string_view, BOOST_PP_VARIADIC_SIZE(__VA_ARGS__)>{__VA_ARGS__};               \
  }
