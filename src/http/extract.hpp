#pragma once
// Extractors: read a handler's arguments (the JSON body, the path parameters, the query string)
// from plain request parts into values and described records. A failure is a Rejection: a status
// and a text, which the handler answers as a text/plain; charset=utf-8 reply (the handler kit's
// api::rejection) without going on.
//
//   auto id = http::path_param<Uuid>(req.params, "id");
//   if (!id) co_return api::rejection(id.error());
//   auto body = http::json_body<CreateGroup>(req.header("content-type"), req.body);
//   if (!body) co_return api::rejection(body.error());
//   auto q = http::query<ListQuery>(req.query);
//
// A path or query parameter that holds a NUL (%00) is refused with 400 before it is parsed.
//
// Path and query records are described structs of scalar members (numbers, bool, strings,
// Uuid, Timestamp, Date, described enums, std::optional of these), with the json.hpp options.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/json.hpp"

namespace quorindale::http {

struct Rejection {
  int status = 400;
  std::string text;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

template <class T>
using Extracted = tl::expected<T, Rejection>;

using PathParams = std::span<const std::pair<std::string, std::string>>;

inline constexpr std::size_t kJsonBodyLimit = 2'097'152;

// application/json, or application/<anything>+json, with any parameters; case-insensitive.
bool is_json_content_type(std::string_view value);
Rejection unsupported_media_type();                  // 415
Rejection body_too_large();                          // 413
Rejection body_read_failed(std::string_view reason);  // 400
// 400 for malformed JSON and for text that PostgreSQL cannot hold (a NUL in a string or key),
// 422 for JSON that does not fit the type.
Rejection json_rejection(const json::ReadError& e);

// The body rules for a handler's request record: content type, size, then the reader. What
// follows the JSON value is not examined. A NUL in a string or key that is read is refused, unless
// the route stores none of the body and answers such text itself (`json::Nul::Keep`: the login).
template <class T>
Extracted<T> json_body(std::optional<std::string_view> content_type, std::string_view body,
                       json::Nul nul = json::Nul::Refuse) {
  if (!content_type || !is_json_content_type(*content_type)) return tl::unexpected(unsupported_media_type());
  if (body.size() > kJsonBodyLimit) return tl::unexpected(body_too_large());
  auto r = json::read<T>(body, json::Trailing::Ignore, nul);
  if (!r) return tl::unexpected(json_rejection(r.error()));
  return std::move(*r);
}

namespace detail {

// Why a text did not parse. `primitive`: a number or boolean, whose reason the path messages
// replace by naming the value and the type.
struct TextError {
  std::string reason;
  bool primitive = false;
  std::string_view type_name;
};
using TextResult = std::optional<TextError>;

TextResult parse_bool(std::string_view s, bool& out);
TextResult parse_signed(std::string_view s, std::int64_t min, std::int64_t max, std::string_view name,
                        std::int64_t& out);
TextResult parse_unsigned(std::string_view s, std::uint64_t max, std::string_view name, std::uint64_t& out);
TextResult parse_double(std::string_view s, std::string_view name, double& out);
TextResult parse_uuid(std::string_view s, Uuid& out);
TextResult parse_timestamp(std::string_view s, Timestamp& out);
TextResult parse_date(std::string_view s, Date& out);
TextResult parse_variant(std::string_view s, std::span<const std::string_view> names, std::size_t& index);

template <class T>
TextResult from_text(std::string_view s, T& out) {
  using namespace json::detail;
  if constexpr (std::is_same_v<T, bool>) {
    return parse_bool(s, out);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char>, "char is not a supported parameter type");
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      auto e = parse_signed(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), number_name<T>(), v);
      out = static_cast<T>(v);
      return e;
    } else {
      std::uint64_t v = 0;
      auto e = parse_unsigned(s, std::numeric_limits<T>::max(), number_name<T>(), v);
      out = static_cast<T>(v);
      return e;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    auto e = parse_double(s, number_name<T>(), v);
    out = static_cast<T>(v);
    return e;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.assign(s);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return parse_uuid(s, out);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return parse_timestamp(s, out);
  } else if constexpr (std::is_same_v<T, Date>) {
    return parse_date(s, out);
  } else if constexpr (is_optional<T>::value) {
    return from_text(s, out.emplace());
  } else if constexpr (described_enum<T>) {
    std::size_t index = 0;
    auto e = parse_variant(s, enum_texts<T>(), index);
    if (!e) out = enum_at<T>(index);
    return e;
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type in a path or query");
  }
}

using TextFieldParse = TextResult (*)(std::string_view, void*);

template <class T>
const std::vector<TextFieldParse>& text_fields() {
  static const std::vector<TextFieldParse> fields = [] {
    std::vector<TextFieldParse> out;
    boost::mp11::mp_for_each<json::detail::members<T>>([&](auto d) {
      out.push_back([](std::string_view s, void* obj) {
        return from_text(s, static_cast<T*>(obj)->*decltype(d)::pointer);
      });
    });
    return out;
  }();
  return fields;
}

std::optional<Rejection> check_params(PathParams params, std::size_t expected);
// Each value is UTF-8 and holds no NUL (which no text column can hold).
std::optional<Rejection> check_utf8(PathParams params);
Rejection path_rejection(const TextError& e, std::string_view message_if_primitive);
std::string cannot_parse_single(std::string_view value, std::string_view type);
std::string cannot_parse_index(std::size_t index, std::string_view value, std::string_view type);
Rejection missing_param(std::string_view name);
std::optional<Rejection> read_path_record(PathParams params, const json::RecordInfo& info,
                                          const std::vector<TextFieldParse>& parse, void* obj);
std::optional<Rejection> read_query_record(std::string_view raw, const json::RecordInfo& info,
                                           const std::vector<TextFieldParse>& parse, void* obj);

}  // namespace detail

// The route's only parameter.
template <class T>
Extracted<T> path_value(PathParams params) {
  if (auto r = detail::check_params(params, 1)) return tl::unexpected(std::move(*r));
  T out{};
  if (auto e = detail::from_text(params[0].second, out))
    return tl::unexpected(detail::path_rejection(*e, detail::cannot_parse_single(params[0].second, e->type_name)));
  return out;
}

// All parameters of the route, by position.
template <class... Ts>
Extracted<std::tuple<Ts...>> path_values(PathParams params) {
  if (auto r = detail::check_params(params, sizeof...(Ts))) return tl::unexpected(std::move(*r));
  std::tuple<Ts...> out{};
  std::optional<Rejection> failure;
  std::size_t i = 0;
  std::apply(
      [&](auto&... v) {
        ((failure ? void() : [&] {
           if (auto e = detail::from_text(params[i].second, v))
             failure = detail::path_rejection(*e, detail::cannot_parse_index(i, params[i].second, e->type_name));
           ++i;
         }()),
         ...);
      },
      out);
  if (failure) return tl::unexpected(std::move(*failure));
  return out;
}

// One parameter by name; the message names it as a route of that many parameters would.
template <class T>
Extracted<T> path_param(PathParams params, std::string_view name) {
  if (auto r = detail::check_params(params, params.size())) return tl::unexpected(std::move(*r));
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].first != name) continue;
    T out{};
    if (auto e = detail::from_text(params[i].second, out)) {
      auto msg = params.size() == 1 ? detail::cannot_parse_single(params[i].second, e->type_name)
                                    : detail::cannot_parse_index(i, params[i].second, e->type_name);
      return tl::unexpected(detail::path_rejection(*e, msg));
    }
    return out;
  }
  return tl::unexpected(detail::missing_param(name));
}

// The parameters as a described record, by name.
template <class T>
Extracted<T> path_record(PathParams params) {
  T out{};
  if (auto r = detail::read_path_record(params, json::detail::record_info<T>(), detail::text_fields<T>(), &out))
    return tl::unexpected(std::move(*r));
  return out;
}

// The raw query string (after '?', still encoded) as a described record.
template <class T>
Extracted<T> query(std::string_view raw) {
  T out{};
  if (auto r = detail::read_query_record(raw, json::detail::record_info<T>(), detail::text_fields<T>(), &out))
    return tl::unexpected(std::move(*r));
  return out;
}

// Decoded name-value pairs of a query string (form encoding: '+' is a blank, %XX a byte; bytes
// that are not UTF-8 become U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view raw);

}  // namespace quorindale::http
