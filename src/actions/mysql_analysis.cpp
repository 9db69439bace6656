/*
 * Turns raw script output into typed rows and then into advice pairs or findings.
 * parse_script_sections cuts the text at its markers, section_text hands out one section, and a
 * reader per section splits it into lines and tab-separated fields. The diagnosis path ends in
 * analyze_mysql_diagnosis, which combines several parsed sections. The capture path needs an order
 * of calls: parse_slow_capture_section builds the query list first, then apply_explain_section
 * finds queries in that list by their text and adds to them in place. No state is kept between
 * calls. Row fields fall back to 0 when unreadable, while looked-up variables stay empty so that
 * their rule is skipped.
 */
#include "actions/mysql_analysis.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace quorindale::actions {

namespace {

// Lines at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A final line feed adds no empty line: "a\n" gives one line, while "a\n\nb" gives three with an
  // empty one in the middle. The lines are views, so the text must outlive them.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Keeps empty fields, so columns hold their positions: "a\t\tb" gives three fields. Even an empty
// line gives one field, which is why callers check the field count before indexing. The fields are
// views into the line.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    auto tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

// Accepts one optional sign followed by digits and nothing else: "12abc", "1.5" and " 3" all give
// nullopt, as does a number too large for 64 bits.
std::optional<std::int64_t> read_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign standing alone leaves nothing to read.
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Read with the sign so that the most negative value fits.
  std::string text = (negative ? "-" : "") + std::string(s);
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The check on the first character after the sign keeps out "inf" and "nan", which from_chars
// would accept and which would upset the threshold comparisons. A leading plus is dropped because
// from_chars does not take one. Exponents such as "1e3" are read.
std::optional<double> read_decimal(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) return std::nullopt;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Used for row fields, where one unreadable column should not discard the row. "NULL" or "12.5" in
// an integer column becomes 0, and rules that test for a value above 0 then stay silent.
std::int64_t integer_or_zero(std::string_view s) { return read_integer(s).value_or(0); }
double decimal_or_zero(std::string_view s) { return read_decimal(s).value_or(0.0); }
// The mysql client prints a null column as the word NULL, so a column whose real text is "NULL"
// cannot be told apart from it. The match is case-sensitive, and an empty field stays a present,
// empty string.
std::optional<std::string> text_or_null(std::string_view s) {
  if (s == "NULL") return std::nullopt;
  return std::string(s);
}

// A missing name and an unreadable value both give nullopt, so a rule skips itself instead of
// judging a made-up 0.
std::optional<double> number_of(const ValueMap& m, std::string_view name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return read_decimal(it->second);
}
std::optional<std::int64_t> integer_of(const ValueMap& m, std::string_view name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return read_integer(it->second);
}

// Rounds for display only; the rules compare the unrounded value. A ratio of 0.804 is shown as 80%
// and still counts as above 0.8.
std::string whole(double v) { return fmt::format("{:.0f}", v); }

// Keeps both lists the same length, so the suggestion at an index answers the issue at that index.
// Pushing to one list alone would break that pairing.
void add_pair(std::vector<std::string>& issues, std::vector<std::string>& suggestions, std::string issue,
              std::string suggestion) {
  issues.push_back(std::move(issue));
  suggestions.push_back(std::move(suggestion));
}

// Rows examined per row sent, in whole numbers, above 100.
bool examines_too_much(std::int64_t examined, std::int64_t sent) { return sent > 0 && examined / sent > 100; }

}  // namespace

// ---- sections -----------------------------------------------------------------------------------

SectionMap parse_script_sections(std::string_view output, const std::vector<std::string_view>& markers) {
  SectionMap out;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    auto at = output.find(markers[i]);
    // A marker that was not printed leaves no entry, which section_text reports as nullopt, unlike
    // a section that is present but empty.
    if (at == std::string_view::npos) continue;
    std::size_t start = at + markers[i].size();
    std::size_t end = output.size();
    if (i + 1 < markers.size()) {
      // Searched only after the current marker, and only for the next one in the list. If that one
      // is absent, the section runs to the end of the output: with A, B, C listed and B not
      // printed, A also takes in the marker and text of C. The list must therefore follow the
      // order in which the script prints.
      auto next = output.find(markers[i + 1], start);
      if (next != std::string_view::npos) end = next;
    }
    std::string_view name = markers[i];
    // Reduces "---SECTION:NAME---" to "NAME". Each marker must have this shape, since 11
    // characters are cut from the front and 3 from the back without a check.
    name.remove_prefix(std::string_view("---SECTION:").size());
    name.remove_suffix(3);
    out.insert_or_assign(std::string(name), std::string(utf8::trim(output.substr(start, end - start))));
  }
  return out;
}

// The view points into the map, so it must not be used after the map is destroyed or the entry
// replaced.
std::optional<std::string_view> section_text(const SectionMap& sections, std::string_view name) {
  auto it = sections.find(name);
  if (it == sections.end()) return std::nullopt;
  return std::string_view(it->second);
}

// ---- diagnosis readers ----------------------------------------------------------------------------

std::vector<MysqlProcessEntry> parse_processlist_section(std::string_view text) {
  std::vector<MysqlProcessEntry> out;
  for (auto raw : lines_of(text)) {
    auto line = utf8::trim(raw);
    if (line.empty()) continue;
    auto f = split_tabs(line);
    // The first six columns are required; state and info are filled only when the row has them.
    if (f.size() < 6) continue;
    MysqlProcessEntry e;
    e.id = integer_or_zero(f[0]);
    e.user = f[1];
    e.host = f[2];
    e.db = text_or_null(f[3]);
    e.command = f[4];
    e.time = integer_or_zero(f[5]);
    if (f.size() >= 7) e.state = text_or_null(f[6]);
    if (f.size() >= 8) e.info = text_or_null(f[7]);
    out.push_back(std::move(e));
  }
  return out;
}

ValueMap parse_key_value_section(std::string_view text) {
  ValueMap out;
  for (auto raw : lines_of(text)) {
    auto line = utf8::trim(raw);
    // Splits at the first tab, so later tabs remain part of the value. If a name occurs twice, the
    // last line wins.
    auto tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    out.insert_or_assign(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
  }
  return out;
}

std::vector<MysqlTableSize> parse_top_tables_section(std::string_view text) {
  std::vector<MysqlTableSize> out;
  for (auto raw : lines_of(text)) {
    auto line = utf8::trim(raw);
    if (line.empty()) continue;
    auto f = split_tabs(line);
    // Shorter lines, such as a message mixed into the output, are dropped; columns past the sixth
    // are ignored.
    if (f.size() < 6) continue;
    out.push_back({std::string(f[0]), std::string(f[1]), text_or_null(f[2]), integer_or_zero(f[3]),
                   decimal_or_zero(f[4]), decimal_or_zero(f[5])});
  }
  return out;
}

// Each rule stands alone and is skipped when its inputs are missing, so empty inputs give an empty
// list. Findings come out in the order of the rules below, not by severity.
std::vector<DiagnosticFinding> analyze_mysql_diagnosis(const std::vector<MysqlProcessEntry>& processes,
                                                       const ValueMap& v, const ValueMap& s,
                                                       const std::vector<MysqlTableSize>& tables,
                                                       std::string_view swappiness) {
  std::vector<DiagnosticFinding> out;
  std::size_t long_running = 0;
  // Times are whole seconds, so 11 is the first value above 10. Sleep marks an idle connection and
  // Daemon a background thread such as the event scheduler; their long times are normal.
  for (const auto& p : processes)
    if (p.time >= 11 && p.command != "Sleep" && p.command != "Daemon") ++long_running;
  if (long_running > 0)
    out.push_back({"warning", "Requêtes longues détectées",
                   fmt::format("{} requête(s) active(s) depuis plus de 10 secondes", long_running),
                   "Vérifiez les requêtes lentes et optimisez les index ou la logique de requête."});

  auto connected = number_of(s, "Threads_connected");
  auto max_connections = number_of(v, "max_connections");
  if (connected && max_connections) {
    double r = *connected / *max_connections;
    // The form arrives as a parameter, so fmt cannot check it at compile time and needs
    // fmt::runtime. Every form passed in must have exactly these placeholders in this order: used,
    // maximum, percentage.
    auto args = [&](std::string_view form) {
      return fmt::format(fmt::runtime(form), whole(*connected), whole(*max_connections), whole(r * 100));
    };
    // Both limits are exclusive. With a maximum of 250, 201 connections are critical, 200 are a
    // warning and 150 are still ok.
    if (r > 0.8) {
      out.push_back({"critical", "Connexions proches du maximum", args("{}/{} connexions utilisées ({}%)"),
                     "Augmentez max_connections ou optimisez le pool de connexions de l'application."});
    } else if (r > 0.6) {
      out.push_back({"warning", "Utilisation élevée des connexions", args("{}/{} connexions utilisées ({}%)"),
                     "Surveillez l'utilisation et envisagez d'augmenter max_connections."});
    } else {
      out.push_back({"ok", "Connexions", args("{}/{} connexions ({}%)"), ""});
    }
  }

  // Fires on the exact text "OFF"; a variable absent from the map gives no finding.
  if (auto it = v.find("slow_query_log"); it != v.end() && it->second == "OFF")
    out.push_back({"info", "Slow query log désactivé", "Le journal des requêtes lentes n'est pas actif.",
                   "Activez slow_query_log pour identifier les requêtes à optimiser."});

  auto tmp = number_of(s, "Created_tmp_tables");
  auto tmp_disk = number_of(s, "Created_tmp_disk_tables");
  // The test for tmp above 0 must come before the division. 30 of 100 tables on disk gives a
  // warning showing 30%, while 25 of 100 does not.
  if (tmp && tmp_disk && *tmp > 0 && *tmp_disk / *tmp > 0.25)
    out.push_back({"warning", "Tables temporaires sur disque élevées",
                   fmt::format("{}% des tables temporaires créées sur disque ({}/{})", whole(*tmp_disk / *tmp * 100),
                               whole(*tmp_disk), whole(*tmp)),
                   "Augmentez tmp_table_size et max_heap_table_size, ou optimisez les requêtes avec des colonnes "
                   "TEXT/BLOB."});

  // A plain counter without a rate: a single full join is enough for the warning.
  if (auto joins = integer_of(s, "Select_full_join"); joins && *joins > 0)
    out.push_back({"warning", "Jointures sans index détectées",
                   fmt::format("{} jointures complètes (sans index) depuis le démarrage", *joins),
                   "Ajoutez des index sur les colonnes utilisées dans les JOIN."});

  if (auto waited = integer_of(s, "Table_locks_waited"); waited && *waited > 0)
    out.push_back({"warning", "Contentions de verrous de table",
                   fmt::format("{} attentes de verrous de table depuis le démarrage", *waited),
                   "Vérifiez l'utilisation de tables MyISAM et envisagez de passer à InnoDB."});

  // Trimmed first because read_integer refuses surrounding white space, such as the line feed
  // after a printed value. Empty text gives no finding.
  if (auto swap = read_integer(utf8::trim(swappiness)); swap && *swap > 30)
    out.push_back({"warning", "Swappiness élevée",
                   fmt::format("vm.swappiness = {} (recommandé: 10 pour un serveur MySQL)", *swap),
                   "Réduisez vm.swappiness à 10: sysctl vm.swappiness=10"});

  if (auto wait = integer_of(v, "wait_timeout"); wait && *wait > 300)
    out.push_back({"info", "Wait timeout élevé",
                   fmt::format("wait_timeout = {}s (les connexions inactives restent ouvertes longtemps)", *wait),
                   "Réduisez wait_timeout à 60-300s pour libérer les connexions plus rapidement."});

  // The pool size is in bytes and is divided by 1024 × 1024 to match the table sizes in MB.
  // 134217728 bytes are 128 MB; against 1000 MB of tables that is below half, so the warning shows
  // 13% and advises 800 MB. Against 200 MB it is ok. The total covers just the tables passed in.
  if (auto pool = number_of(v, "innodb_buffer_pool_size"); pool && !tables.empty()) {
    double total = 0;
    for (const auto& t : tables) total += t.data_size_mb + t.index_size_mb;
    if (total > 0) {
      double p = *pool / 1048576.0;
      if (p < total * 0.5) {
        out.push_back({"warning", "InnoDB buffer pool sous-dimensionné",
                       fmt::format("Buffer pool: {} MB vs données+index: {} MB ({}%)", whole(p), whole(total),
                                   whole(p / total * 100)),
                       fmt::format("Augmentez innodb_buffer_pool_size à au moins {} MB (idéalement 70-80% de la RAM).",
                                   whole(total * 0.8))});
      } else {
        out.push_back({"ok", "InnoDB buffer pool",
                       fmt::format("Buffer pool: {} MB, données+index: {} MB", whole(p), whole(total)), ""});
      }
    }
  }

  auto aborted = number_of(s, "Aborted_connects");
  auto connections = number_of(s, "Connections");
  // The limit is exclusive: 60 aborted out of 1000 gives 6.0% and a warning, 50 out of 1000 gives
  // none.
  if (aborted && connections && *connections > 0 && *aborted / *connections > 0.05)
    out.push_back({"warning", "Taux élevé de connexions avortées",
                   fmt::format("{} connexions avortées sur {} ({:.1f}%)", whole(*aborted), whole(*connections),
                               *aborted / *connections * 100),
                   "Vérifiez les erreurs d'authentification, les limites réseau ou max_connect_errors."});
  return out;
}

// ---- slow-query readers -------------------------------------------------------------------------------

std::vector<PerfDigestQuery> parse_perf_digest_section(std::string_view text) {
  std::vector<PerfDigestQuery> out;
  // The script's word for an unreadable performance schema gives the same empty list as a section
  // without rows.
  if (utf8::trim(text) == "PERF_SCHEMA_UNAVAILABLE") return out;
  for (auto raw : lines_of(text)) {
    auto line = utf8::trim(raw);
    if (line.empty()) continue;
    auto f = split_tabs(line);
    if (f.size() < 11) continue;
    PerfDigestQuery q;
    q.digest_text = f[0];
    q.exec_count = integer_or_zero(f[1]);
    q.total_time_s = decimal_or_zero(f[2]);
    q.max_time_s = decimal_or_zero(f[3]);
    q.avg_time_s = decimal_or_zero(f[4]);
    q.rows_examined = integer_or_zero(f[5]);
    q.rows_sent = integer_or_zero(f[6]);
    q.full_join_count = integer_or_zero(f[7]);
    q.no_index_count = integer_or_zero(f[8]);
    q.tmp_disk_tables = integer_or_zero(f[9]);
    q.sort_merge_passes = integer_or_zero(f[10]);
    // The checks below are independent, so one query can collect up to five pairs, in this order.
    if (q.full_join_count > 0)
      add_pair(q.issues, q.suggestions, fmt::format("{} jointures sans index", q.full_join_count),
               "Ajoutez des index sur les colonnes utilisées dans les JOIN.");
    if (q.no_index_count > 0)
      add_pair(q.issues, q.suggestions, fmt::format("{} exécutions sans index", q.no_index_count),
               "Ajoutez un index sur les colonnes filtrées dans le WHERE.");
    // Integer division makes 101 the first ratio that counts: 10099 examined for 100 sent gives
    // 100 and passes, 10100 gives 101 and is reported. A query that sent no rows is not judged.
    if (examines_too_much(q.rows_examined, q.rows_sent))
      add_pair(q.issues, q.suggestions,
               fmt::format("Ratio examen: {} examinées pour {} retournées", q.rows_examined, q.rows_sent),
               "La requête examine bien plus de lignes que nécessaire. Vérifiez les index.");
    if (q.tmp_disk_tables > 0)
      add_pair(q.issues, q.suggestions, fmt::format("{} tables temporaires sur disque", q.tmp_disk_tables),
               "Augmentez tmp_table_size/max_heap_table_size ou évitez les colonnes TEXT/BLOB dans les GROUP BY.");
    if (q.sort_merge_passes > 0)
      add_pair(q.issues, q.suggestions, fmt::format("{} sort merge passes", q.sort_merge_passes),
               "Augmentez sort_buffer_size ou ajoutez un index couvrant l'ORDER BY.");
    out.push_back(std::move(q));
  }
  return out;
}

std::pair<std::vector<CapturedQuery>, std::string> parse_slow_capture_section(std::string_view text) {
  auto trimmed = utf8::trim(text);
  // These two words count only when they are the whole section.
  if (trimmed == "NO_QUERIES_CAPTURED") return {{}, "no_queries"};
  if (trimmed == "CAPTURE_FAILED_NO_PRIVILEGE") return {{}, "no_privilege"};
  std::vector<CapturedQuery> out;
  // Either CAPTURE_OK or one readable row changes this to "captured", so that status can come with
  // an empty list.
  std::string status = "no_queries";
  for (auto raw : lines_of(text)) {
    auto line = utf8::trim(raw);
    if (line.empty()) continue;
    if (line == "CAPTURE_OK") {
      status = "captured";
      continue;
    }
    auto f = split_tabs(line);
    if (f.size() < 5) continue;
    CapturedQuery q;
    // The statement is the last of the five columns. Its text is the key by which
    // apply_explain_section finds this query, so altering it here would detach the plans.
    q.query = f[4];
    q.query_time = decimal_or_zero(f[0]);
    q.lock_time = decimal_or_zero(f[1]);
    q.rows_sent = integer_or_zero(f[2]);
    q.rows_examined = integer_or_zero(f[3]);
    out.push_back(std::move(q));
    status = "captured";
  }
  return {std::move(out), status};
}

namespace {

// Where each field of an EXPLAIN row stands.
struct ExplainLayout {
  // The defaults are the 10-column layout; positions 6 and 7, key_len and ref, are not read.
  std::size_t id = 0, select_type = 1, table = 2, type = 3, possible_keys = 4, key = 5, rows = 8, extra = 9;
  std::optional<std::size_t> filtered;
  // The fewest columns a row must have, one more than the highest position read. It guards the
  // unchecked indexing in apply_explain_section.
  std::size_t needed = 10;
};

// Doubles as the test for a header line: a data row lacks these names and gives nullopt. Names
// must match exactly, including the capital in "Extra"; "filtered" alone may be missing.
std::optional<ExplainLayout> layout_from_header(const std::vector<std::string_view>& cols) {
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (cols[i] == name) return i;
    return std::nullopt;
  };
  auto id = find("id"), select_type = find("select_type"), table = find("table"), type = find("type"),
       possible = find("possible_keys"), key = find("key"), rows = find("rows"), extra = find("Extra");
  if (!id || !select_type || !table || !type || !possible || !key || !rows || !extra) return std::nullopt;
  // The final 0 is a start value for needed, raised below. In a 12-column header Extra stands at
  // 11, so needed becomes 12.
  ExplainLayout l{*id, *select_type, *table, *type, *possible, *key, *rows, *extra, find("filtered"), 0};
  for (auto i : {l.id, l.select_type, l.table, l.type, l.possible_keys, l.key, l.rows, l.extra})
    l.needed = std::max(l.needed, i + 1);
  if (l.filtered) l.needed = std::max(l.needed, *l.filtered + 1);
  return l;
}

// Called once per plan row, so a join over several tables can add the same kind of issue once for
// each.
void apply_explain_rules(const ExplainRow& row, CapturedQuery& q) {
  const std::string t = row.table.value_or("?");
  if (row.access_type == "ALL")
    add_pair(q.issues, q.suggestions, fmt::format("Scan complet de la table `{}` (~{} lignes)", t, row.rows),
             fmt::format("Créez un index sur `{}` pour les colonnes du WHERE/JOIN.", t));
  if (!row.key_used && row.possible_keys)
    add_pair(q.issues, q.suggestions, fmt::format("Index disponibles ({}) mais non utilisés sur `{}`", *row.possible_keys, t),
             "Vérifiez les types de colonnes et les fonctions appliquées sur les colonnes indexées.");
  // Extra can hold several notes in one text, such as "Using where; Using temporary; Using
  // filesort", hence the searches instead of a comparison.
  if (row.extra) {
    if (row.extra->find("Using filesort") != std::string::npos)
      add_pair(q.issues, q.suggestions, "Tri via filesort (pas d'index de tri).",
               "Ajoutez un index couvrant les colonnes ORDER BY.");
    if (row.extra->find("Using temporary") != std::string::npos)
      add_pair(q.issues, q.suggestions, "Table temporaire créée pour cette requête.",
               "Optimisez GROUP BY / DISTINCT / UNION pour éviter les tables temporaires.");
    if (row.extra->find("Using join buffer") != std::string::npos)
      add_pair(q.issues, q.suggestions, "Jointure sans index (join buffer utilisé).",
               "Ajoutez un index sur la colonne de jointure de la table référencée.");
  }
}

}  // namespace

void apply_explain_section(std::string_view text, std::vector<CapturedQuery>& queries) {
  constexpr std::string_view kStart = "---EXPLAIN_START---", kEnd = "---EXPLAIN_END---";
  std::vector<std::string_view> pieces;
  // Text before the first start marker becomes a piece too; it is dropped below unless it has an
  // SQL: line naming a known query.
  for (;;) {
    auto at = text.find(kStart);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + kStart.size());
  }
  for (auto piece : pieces) {
    piece = utf8::trim(piece);
    if (piece.empty()) continue;
    // Without an end marker find gives npos, and the whole piece is used.
    std::string_view block = piece.substr(0, piece.find(kEnd));
    auto lines = lines_of(block);
    std::optional<std::string_view> statement;
    for (auto line : lines) {
      if (line.starts_with("SQL:")) {
        statement = line.substr(4);
        break;
      }
    }
    if (!statement) continue;
    // Needs an exact match with the captured text, and the first match wins. When the list holds
    // the same statement twice, the plan goes to the first entry.
    CapturedQuery* query = nullptr;
    for (auto& q : queries) {
      if (q.query == *statement) {
        query = &q;
        break;
      }
    }
    if (!query) continue;
    // Starts afresh for each block, so a header read in one block does not affect the next.
    ExplainLayout layout;
    for (auto raw : lines) {
      if (raw.empty() || raw.starts_with("SQL:") || raw.starts_with("STATS:") || raw == "NOT_SELECT" ||
          raw == "EXPLAIN_FAILED")
        continue;
      auto cols = split_tabs(raw);
      if (auto header = layout_from_header(cols)) {
        layout = *header;
        continue;
      }
      // Without a header, 12 columns are the MySQL 5.7/8.0 layout (partitions, filtered).
      if (cols.size() < layout.needed) continue;
      // A copy, so that the switch to 12 columns holds for this row and leaves the block's layout
      // alone. In that layout partitions stands at 3 and moves type to 4 and rows to 9.
      ExplainLayout l = layout;
      if (l.needed == 10 && cols.size() >= 12) l = ExplainLayout{0, 1, 2, 4, 5, 6, 9, 11, 10, 12};
      ExplainRow row;
      row.id = integer_or_zero(cols[l.id]);
      row.select_type = cols[l.select_type];
      row.table = text_or_null(cols[l.table]);
      row.access_type = cols[l.type];
      row.possible_keys = text_or_null(cols[l.possible_keys]);
      row.key_used = text_or_null(cols[l.key]);
      row.rows = integer_or_zero(cols[l.rows]);
      row.filtered = l.filtered ? decimal_or_zero(cols[*l.filtered]) : 0.0;
      row.extra = text_or_null(cols[l.extra]);
      // Must run before the row is moved into the plan, which would leave its strings unspecified.
      apply_explain_rules(row, *query);
      query->explain_plan.push_back(std::move(row));
    }
    // A fallback for a query whose block gave no plan row, for instance after EXPLAIN_FAILED.
    // 50000 rows examined for 10 sent is a ratio of 5000 and is reported.
    if (query->explain_plan.empty() && examines_too_much(query->rows_examined, query->rows_sent))
      add_pair(query->issues, query->suggestions,
               fmt::format("Ratio d'examen élevé: {} examinées / {} retournées", query->rows_examined,
                           query->rows_sent),
               "Ajoutez un index pour réduire le nombre de lignes examinées.");
  }
}

}  // namespace quorindale::actions
