/*
 * Turns the command queue's enumerations, times, command rows and audit rows into their JSON text.
 * The record writers at the end hand key and value pairs to write_object, which writes them in the
 * order given and lets the put overloads choose the form of each value. Times go through
 * command_time_text and JSON values through write_sorted_json. The signing code builds on
 * command_time_text and sorted_members as well, so a change to either also changes what gets
 * signed.
 */
#include "commands/records.hpp"

#include "core/json_variant.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quorindale::commands {

namespace {

// One member of an object as the forms here write it: times with the zero offset, JSON values
// sorted, absent values as null.
template <class T>
struct Field {
  // Both members only refer to the caller's data, so a Field must not outlive the entity it was
  // made from.
  std::string_view key;
  const T& value;
};
template <class T>
Field<T> field(std::string_view key, const T& value) {
  return {key, value};
}

// The C++ type of a field decides its JSON form. An overload for a further plain type has to stand
// above the templates below, because ordinary lookup of put inside them finds only what is
// declared before them.
void put(json::Writer& w, const Uuid& v) { w.uuid(v); }
void put(json::Writer& w, const std::string& v) { w.string(v); }
void put(json::Writer& w, std::int32_t v) { w.integer(v); }
void put(json::Writer& w, Timestamp v) { w.string(command_time_text(v)); }
void put(json::Writer& w, const boost::json::value& v) { write_sorted_json(w, v); }
template <class T>
void put(json::Writer& w, const std::optional<T>& v) {
  // An absent value keeps its key and is written as null, so a record has the same keys whatever
  // is set.
  if (!v) return w.null();
  put(w, *v);
}

template <class... T>
void write_object(json::Writer& w, const Field<T>&... fields) {
  w.out += '{';
  bool first = true;
  // The fold below calls this for the fields from left to right, so the output keeps the argument
  // order and only the first member goes without a comma.
  auto one = [&](const auto& f) {
    if (!first) w.out += ',';
    first = false;
    w.string(f.key);
    w.out += ':';
    put(w, f.value);
  };
  (one(fields), ...);
  w.out += '}';
}

}  // namespace

// The text is picked by index, so the header's list of texts must keep the order of the
// enumerators.
std::string_view command_type_as_str(CommandType type) {
  return json::detail::enum_texts<CommandType>()[json::detail::enum_index(type)];
}

std::string_view command_status_as_str(CommandStatus status) {
  return json::detail::enum_texts<CommandStatus>()[json::detail::enum_index(status)];
}

bool quorindale_json_read(json::Reader& r, CommandType& out) { return json::read_unit_enum(r, out, "CommandType"); }
bool quorindale_json_read(json::Reader& r, CommandStatus& out) { return json::read_unit_enum(r, out, "CommandStatus"); }

std::string command_time_text(Timestamp t) {
  std::string text = format_rfc3339(t);  // "[-]YYYY-MM-DDThh:mm:ss[.fff]Z"
  // The search starts at 1 so that the minus sign of a negative year is not taken for the
  // separator: "-0044-03-15" gives 5, "2024-05-01" gives 4.
  const std::size_t year_end = text.find('-', 1);
  const int year = std::atoi(text.substr(0, year_end).c_str());
  char year_text[16];
  // Year 2024 stays "2024", 12024 becomes "+12024" and -44 becomes "-0044".
  if (year >= 0 && year <= 9999) {
    std::snprintf(year_text, sizeof year_text, "%04d", year);
  } else {
    std::snprintf(year_text, sizeof year_text, "%c%04d", year < 0 ? '-' : '+', std::abs(year));
  }
  text.replace(0, year_end, year_text);
  // Drops the trailing "Z" that the numeric offset replaces.
  text.pop_back();
  text += "+00:00";
  return text;
}

// The pointers lead into `object` and hold only while it lives unchanged. Keys are unique within
// an object, so the sort needs no rule for ties.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& object) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& kv : object) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return members;
}

// Recurses through arrays and objects, so nested objects are sorted too, while array elements keep
// their order.
void write_sorted_json(json::Writer& w, const boost::json::value& v) {
  if (v.is_array()) {
    w.out += '[';
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) w.out += ',';
      first = false;
      write_sorted_json(w, e);
    }
    w.out += ']';
    return;
  }
  if (!v.is_object()) return w.json(v);
  const auto members = sorted_members(v.get_object());
  w.out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) w.out += ',';
    w.string(members[i]->key());
    w.out += ':';
    write_sorted_json(w, members[i]->value());
  }
  w.out += '}';
}

void write_command_response(json::Writer& w, const entity::Command& c) {
  write_object(w, field("id", c.id), field("server_id", c.server_id), field("command_type", c.command_type),
               field("payload", c.payload), field("priority", c.priority), field("signature", c.signature),
               field("issued_at", c.issued_at), field("expires_at", c.expires_at), field("status", c.status),
               field("acknowledged_at", c.acknowledged_at), field("completed_at", c.completed_at),
               field("result_message", c.result_message), field("created_by", c.created_by),
               field("created_at", c.created_at));
}

// Carries the values that command_signature signs, with the times in the same text form, next to
// the signature itself.
void write_agent_command(json::Writer& w, const entity::Command& c) {
  write_object(w, field("id", c.id), field("server_id", c.server_id), field("command_type", c.command_type),
               field("payload", c.payload), field("priority", c.priority), field("issued_at", c.issued_at),
               field("expires_at", c.expires_at), field("signature", c.signature));
}

void write_audit_entry(json::Writer& w, const entity::CommandAuditLog& e) {
  write_object(w, field("id", e.id), field("command_id", e.command_id), field("server_id", e.server_id),
               field("hostname", e.hostname), field("command_type", e.command_type), field("action", e.action),
               field("old_status", e.old_status), field("new_status", e.new_status), field("details", e.details),
               field("timestamp", e.timestamp), field("actor_type", e.actor_type), field("actor_id", e.actor_id));
}

}  // namespace quorindale::commands
