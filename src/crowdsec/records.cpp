/*
 * Turns JSON lists of machines, bouncers and decisions into records, and builds an Alert from a
 * stored row. Machine and Bouncer share one key-matching reader and differ only in their alias
 * tables. A null where a list is expected counts as an empty list. Malformed list text comes back
 * as an error message, while a stored decision column that can't be converted gives no decisions.
 */
#include "crowdsec/records.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace quorindale::crowdsec {

namespace {

using Alias = std::pair<std::string_view, std::size_t>;  // alternative key, field index

// An object read by the record's keys and their alternative keys (a key and its alternative are
// one field: both given is a duplicate); an array read positionally.
bool read_with_aliases(json::Reader& r, const json::RecordInfo& info, void* record, std::span<const Alias> aliases) {
  if (r.peek() == '[') return r.read_record(info, record);
  // One bit per field index, so a record read here may have at most 32 fields. With "machineId"
  // after the key of field 0, bit 0 is already set and the read fails.
  std::uint32_t seen = 0;
  return r.read_map(info.expected, [&](json::Reader& rr, std::string&& key) {
    std::size_t i = 0;
    while (i < info.fields.size() && info.fields[i].key != key) ++i;
    if (i == info.fields.size()) {
      auto alias = std::find_if(aliases.begin(), aliases.end(), [&](const Alias& a) { return a.first == key; });
      // The unknown key's value must still be consumed, or the reader would not stand at the next
      // key.
      if (alias == aliases.end()) return rr.skip();
      i = alias->second;
    }
    if ((seen >> i) & 1u) return rr.fail_data("duplicate field `" + std::string(info.fields[i].key) + "`");
    seen |= 1u << i;
    return info.fields[i].read(rr, record);
  });
}

template <class T>
tl::expected<std::vector<T>, std::string> read_list(std::string_view output) {
  // Checked before parsing because a bare null is not an array. Empty or blank text is not null
  // and goes on to the parser.
  if (is_json_null(output)) return std::vector<T>{};
  auto list = json::read<std::vector<T>>(output);
  if (!list) return tl::unexpected(list.error().message());
  return std::move(*list);
}

}  // namespace

bool quorindale_json_read(json::Reader& r, DecisionList& v) {
  // Cleared first, so null leaves an empty list; a failure midway leaves the decisions read before
  // it.
  v.clear();
  bool was_null = false;
  if (!r.read_null(was_null)) return false;
  if (was_null) return true;
  return r.read_seq("a sequence", [&](json::Reader& rr) {
    Decision d;
    if (!json::detail::read_any(rr, d)) return false;
    v.push_back(std::move(d));
    return true;
  });
}

void quorindale_json_write(json::Writer& w, const DecisionList& v) {
  w.out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) w.out += ',';
    json::detail::write_any(w, v[i]);
  }
  w.out += ']';
}

bool quorindale_json_read(json::Reader& r, Machine& v) {
  // The numbers are positions in the record's described field order: inserting or moving a Machine
  // field means renumbering them, or an alias fills the wrong field.
  static constexpr std::array<Alias, 7> kAliases{{{"machineId", 0},
                                                  {"lastHeartbeat", 2},
                                                  {"createdAt", 3},
                                                  {"updatedAt", 4},
                                                  {"ipAddress", 5},
                                                  {"authType", 7},
                                                  {"isValidated", 8}}};
  // Keys absent from the input keep these defaults, and nothing survives from an earlier read.
  v = Machine{};
  return read_with_aliases(r, json::detail::record_info<Machine>(), &v, kAliases);
}

bool quorindale_json_read(json::Reader& r, Bouncer& v) {
  static constexpr std::array<Alias, 4> kAliases{{{"ipAddress", 3}, {"lastPull", 6}, {"authType", 7}, {"createdAt", 8}}};
  v = Bouncer{};
  return read_with_aliases(r, json::detail::record_info<Bouncer>(), &v, kAliases);
}

bool is_json_null(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  auto last = text.find_last_not_of(kBlanks);
  // For " null\n" first is 1 and last is 4, so the four characters between the blanks are
  // compared.
  return text.substr(first, last - first + 1) == "null";
}

tl::expected<std::vector<Machine>, std::string> read_machine_list(std::string_view output) {
  return read_list<Machine>(output);
}

tl::expected<std::vector<Bouncer>, std::string> read_bouncer_list(std::string_view output) {
  return read_list<Bouncer>(output);
}

std::vector<Decision> deserialize_lapi_decision_list(const std::optional<boost::json::value>& column) {
  if (!column || !column->is_array()) return {};
  auto list = json::from_value<std::vector<Decision>>(*column);
  // A failed conversion drops the whole list without an error, so the alert is still built.
  if (!list) return {};
  return std::move(*list);
}

Alert alert_from_row(entity::CrowdsecAlert row) {
  auto time = [](const std::optional<Timestamp>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return format_rfc3339_offset(*t);
  };
  Alert a;
  a.id = row.lapi_id;
  a.machine_id = std::move(row.machine_id);
  a.scenario = std::move(row.scenario);
  a.scenario_hash = std::move(row.scenario_hash);
  a.scenario_version = std::move(row.scenario_version);
  a.message = std::move(row.message);
  a.events_count = row.events_count;
  a.start_at = time(row.start_at);
  a.stop_at = time(row.stop_at);
  a.created_at = time(row.created_at_remote);
  // Filled by position: the order must follow AlertSource's members, since two swapped strings
  // would still compile.
  a.source = AlertSource{std::move(row.source_scope), std::move(row.source_value), std::move(row.source_ip),
                         std::move(row.source_range), std::move(row.source_cn), std::move(row.source_as_name),
                         std::move(row.source_as_number), row.source_latitude, row.source_longitude};
  auto decisions = deserialize_lapi_decision_list(row.decisions_json);
  a.decisions.assign(std::make_move_iterator(decisions.begin()), std::make_move_iterator(decisions.end()));
  return a;
}

}  // namespace quorindale::crowdsec
