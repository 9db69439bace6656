#pragma once
// Reading the output of the MySQL diagnosis and capture scripts: the sections between their
// markers, the tab-separated rows of the mysql client, and the advice (in French, as the user
// interface shows it) derived from them. Pure functions: nothing here fails; what cannot be read is
// skipped or read as 0.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

namespace quorindale::actions {

// ---- sections ---------------------------------------------------------------------------------

using SectionMap = std::map<std::string, std::string, std::less<>>;
// Each marker ("---SECTION:NAME---") at its first occurrence, up to the next marker of the list.
SectionMap parse_script_sections(std::string_view output, const std::vector<std::string_view>& markers);
std::optional<std::string_view> section_text(const SectionMap& sections, std::string_view name);

// ---- the diagnosis ------------------------------------------------------------------------------

struct MysqlProcessEntry {
  std::int64_t id = 0;
  std::string user;
  std::string host;
  std::optional<std::string> db;
  std::string command;
  std::int64_t time = 0;
  std::optional<std::string> state;
  std::optional<std::string> info;
};
BOOST_DESCRIBE_STRUCT(MysqlProcessEntry, (), (id, user, host, db, command, time, state, info))

struct MysqlTableSize {
  std::string database;
  std::string table_name;
  std::optional<std::string> engine;
  std::int64_t row_count = 0;
  double data_size_mb = 0;
  double index_size_mb = 0;
};
BOOST_DESCRIBE_STRUCT(MysqlTableSize, (), (database, table_name, engine, row_count, data_size_mb, index_size_mb))

struct DiagnosticFinding {
  std::string severity;  // "critical", "warning", "info", "ok"
  std::string title;
  std::string detail;
  std::string recommendation;
};
BOOST_DESCRIBE_STRUCT(DiagnosticFinding, (), (severity, title, detail, recommendation))

using ValueMap = std::map<std::string, std::string, std::less<>>;

std::vector<MysqlProcessEntry> parse_processlist_section(std::string_view text);
ValueMap parse_key_value_section(std::string_view text);
std::vector<MysqlTableSize> parse_top_tables_section(std::string_view text);
std::vector<DiagnosticFinding> analyze_mysql_diagnosis(const std::vector<MysqlProcessEntry>& processes,
                                                       const ValueMap& variables, const ValueMap& status,
                                                       const std::vector<MysqlTableSize>& tables,
                                                       std::string_view swappiness);

// ---- the slow-query capture -----------------------------------------------------------------------

struct PerfDigestQuery {
  std::string digest_text;
  std::int64_t exec_count = 0;
  double total_time_s = 0;
  double max_time_s = 0;
  double avg_time_s = 0;
  std::int64_t rows_examined = 0;
  std::int64_t rows_sent = 0;
  std::int64_t full_join_count = 0;
  std::int64_t no_index_count = 0;
  std::int64_t tmp_disk_tables = 0;
  std::int64_t sort_merge_passes = 0;
  std::vector<std::string> issues;
  std::vector<std::string> suggestions;
};
BOOST_DESCRIBE_STRUCT(PerfDigestQuery, (), (digest_text, exec_count, total_time_s, max_time_s, avg_time_s,
                                            rows_examined, rows_sent, full_join_count, no_index_count,
                                            tmp_disk_tables, sort_merge_passes, issues, suggestions))

struct ExplainRow {
  std::int64_t id = 0;
  std::string select_type;
  std::optional<std::string> table;
  std::string access_type;
  std::optional<std::string> possible_keys;
  std::optional<std::string> key_used;
  std::int64_t rows = 0;
  double filtered = 0;
  std::optional<std::string> extra;
};
BOOST_DESCRIBE_STRUCT(ExplainRow, (), (id, select_type, table, access_type, possible_keys, key_used, rows, filtered,
                                       extra))

struct CapturedQuery {
  std::string query;
  double query_time = 0;
  double lock_time = 0;
  std::int64_t rows_sent = 0;
  std::int64_t rows_examined = 0;
  std::vector<ExplainRow> explain_plan;
  std::vector<std::string> issues;
  std::vector<std::string> suggestions;
};
BOOST_DESCRIBE_STRUCT(CapturedQuery, (), (query, query_time, lock_time, rows_sent, rows_examined, explain_plan, issues,
                                          suggestions))

std::vector<PerfDigestQuery> parse_perf_digest_section(std::string_view text);
// The captured statements and the slow-log status ("captured", "no_queries", "no_privilege").
std::pair<std::vector<CapturedQuery>, std::string> parse_slow_capture_section(std::string_view text);
// Fills the plans, issues and suggestions of the queries the EXPLAIN blocks belong to. The columns
// of an EXPLAIN row are found by the header line the client prints (MySQL 5.7 and 8.0 print 12
// columns, MariaDB 10); without a header, the 10-column layout is assumed.
void apply_explain_section(std::string_view text, std::vector<CapturedQuery>& queries);

}  // namespace quorindale::actions
