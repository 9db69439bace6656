// Reading the MySQL diagnosis and slow-query capture outputs, on small captured outputs of MySQL
// 8.0 and MariaDB, and the rules that turn them into findings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "actions/mysql_analysis.hpp"
#include "actions/scripts.hpp"
#include "commands/ssh_jobs.hpp"

using namespace quorindale::actions;

namespace {

// Flattens each finding to "severity: title | detail", so that comparing one vector checks
// severity, wording, number and order of the findings together. The recommendation is left out and
// needs its own assertion.
std::vector<std::string> titles(const std::vector<DiagnosticFinding>& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.severity + ": " + x.title + " | " + x.detail);
  return out;
}

}  // namespace

// The fixture puts the marker of A a second time inside the text of B. A was already located at
// its first occurrence, so the repeat stays plain text and does not cut B short. Text before the
// first marker is dropped, and the kept text is trimmed: " a text " reads as "a text".
TEST(ScriptSections, MarkersAtFirstOccurrenceUpToTheNextMarker) {
  std::string out =
      "noise\n---SECTION:A---\n a text \n---SECTION:B---\nfirst ---SECTION:A--- again\n---SECTION:C---\nlast\n";
  auto s = parse_script_sections(out, {"---SECTION:A---", "---SECTION:B---", "---SECTION:C---", "---SECTION:D---"});
  EXPECT_EQ(section_text(s, "A"), "a text");
  EXPECT_EQ(section_text(s, "B"), "first ---SECTION:A--- again");
  EXPECT_EQ(section_text(s, "C"), "last");
  // D is asked for but does not occur in the output, so its section is absent rather than empty.
  EXPECT_FALSE(section_text(s, "D"));
}

// Runs the section readers first and hands their results to the analysis, so the expected findings
// depend on both. Changing a number in one of the fixtures can therefore change several expected
// lines further down.
TEST(MysqlDiagnosis, ReadsMysql80Output) {
  const std::string processlist =
      "5\tevent_scheduler\tlocalhost\tNULL\tDaemon\t86000\tWaiting on empty queue\tNULL\n"
      "42\tapp\t10.0.0.7:51234\tshop\tQuery\t11\tSending data\tSELECT * FROM orders\n"
      "43\tapp\t10.0.0.7:51235\tshop\tSleep\t300\t\tNULL\n"
      "44\tapp\t10.0.0.7:51236\tshop\tQuery\t10\texecuting\n"
      "bad\tline\n"
      "x\tu\th\tNULL\tQuery\ty\n";
  auto p = parse_processlist_section(processlist);
  // Six lines go in and five rows come out: "bad line" has only two columns and is dropped, while
  // the last line, with six columns, is still enough for a row.
  ASSERT_EQ(p.size(), 5u);
  // The word NULL in a column is read as an absent value, not as text.
  EXPECT_EQ(p[0].db, std::nullopt);
  EXPECT_EQ(p[1].info, "SELECT * FROM orders");
  // An empty column stays an empty string. That differs from a column that is not there at all,
  // which reads as absent, as for the state of row 4 and the info of row 3.
  EXPECT_EQ(p[2].state, "");
  EXPECT_EQ(p[3].state, "executing");
  EXPECT_EQ(p[3].info, std::nullopt);
  // The id "x" and the time "y" are not numbers. They read as 0 and the row is kept.
  EXPECT_EQ(p[4].id, 0);
  EXPECT_EQ(p[4].time, 0);
  EXPECT_EQ(p[4].state, std::nullopt);

  // Includes a line without a tab and a repeated key. The findings below still hold one
  // wait_timeout entry, so neither disturbs the result.
  auto v = parse_key_value_section(
      "max_connections\t151\ninnodb_buffer_pool_size\t134217728\nslow_query_log\tOFF\nwait_timeout\t28800\n"
      "no tab here\nwait_timeout\t28800\n");
  auto s = parse_key_value_section(
      "Threads_connected\t130\nCreated_tmp_tables\t100\nCreated_tmp_disk_tables\t30\nSelect_full_join\t12\n"
      "Table_locks_waited\t0\nAborted_connects\t10\nConnections\t100\n");
  // The second row has NULL for its engine and words where numbers belong. Those numbers read as
  // 0, so the sizes used below add up to 700.50 + 299.50 = 1000 MB.
  auto tables = parse_top_tables_section(
      "shop\torders\tInnoDB\t120000\t700.50\t299.50\nshop\tlogs\tNULL\tabc\tx\t0\n");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[1].engine, std::nullopt);
  EXPECT_EQ(tables[1].row_count, 0);
  EXPECT_EQ(tables[1].data_size_mb, 0.0);

  // One query counts as long: 42 has run for 11 seconds. 44 stands at exactly 10 and is not
  // counted, nor are the sleeping connection at 300 and the daemon at 86000. The swappiness is
  // passed with its trailing newline, as a command prints it, and still reads as 60.
  auto findings = analyze_mysql_diagnosis(p, v, s, tables, "60\n");
  std::vector<std::string> expected{
      "warning: Requêtes longues détectées | 1 requête(s) active(s) depuis plus de 10 secondes",
      "critical: Connexions proches du maximum | 130/151 connexions utilisées (86%)",
      "info: Slow query log désactivé | Le journal des requêtes lentes n'est pas actif.",
      "warning: Tables temporaires sur disque élevées | 30% des tables temporaires créées sur disque (30/100)",
      "warning: Jointures sans index détectées | 12 jointures complètes (sans index) depuis le démarrage",
      "warning: Swappiness élevée | vm.swappiness = 60 (recommandé: 10 pour un serveur MySQL)",
      "info: Wait timeout élevé | wait_timeout = 28800s (les connexions inactives restent ouvertes longtemps)",
      "warning: InnoDB buffer pool sous-dimensionné | Buffer pool: 128 MB vs données+index: 1000 MB (13%)",
      "warning: Taux élevé de connexions avortées | 10 connexions avortées sur 100 (10.0%)",
  };
  // The whole list is compared, so the order of the rules matters too. The rounded figures come
  // from 130/151 = 86.1%, shown as 86%, and from a pool of 134217728 bytes = 128 MB against 1000
  // MB, which is 12.8% and shown as 13%. Table_locks_waited is 0 and adds no finding.
  EXPECT_EQ(titles(findings), expected);
  // The advised size is 80% of data plus indexes: 0.8 * 1000 MB = 800 MB.
  EXPECT_EQ(findings[7].recommendation,
            "Augmentez innodb_buffer_pool_size à au moins 800 MB (idéalement 70-80% de la RAM).");
}

TEST(MysqlDiagnosis, ThresholdsAndMissingValues) {
  // Supplies just the two values of the connection rule. Since the result is compared as a whole
  // list, this also shows that the other rules stay silent when their values are missing and the
  // swappiness is "unknown".
  auto connections = [](const char* connected, const char* max) {
    ValueMap v{{"max_connections", max}}, s{{"Threads_connected", connected}};
    return titles(analyze_mysql_diagnosis({}, v, s, {}, "unknown"));
  };
  // 45/151 is 29.8%, shown as 30%. Low usage still yields an "ok" finding instead of nothing.
  EXPECT_EQ(connections("45", "151"), std::vector<std::string>{"ok: Connexions | 45/151 connexions (30%)"});
  EXPECT_EQ(connections("100", "151"),
            std::vector<std::string>{"warning: Utilisation élevée des connexions | 100/151 connexions utilisées (66%)"});
  // Values right on a limit belong to the milder level: exactly 80% is still a warning, though 86%
  // was critical above, and exactly 60% is still ok, though 66% is a warning.
  EXPECT_EQ(connections("80", "100")[0].substr(0, 8), "warning:");
  EXPECT_EQ(connections("60", "100")[0].substr(0, 3), "ok:");

  // 150 MB of data and 50 MB of indexes make 200 MB. A pool of 128 MB covers 64% of that, which is
  // reported as ok where 13% was a warning. The swappiness of 30 adds no finding, since the list
  // holds the pool entry alone.
  std::vector<MysqlTableSize> small{{"db", "t", "InnoDB", 1, 150, 50}};
  auto pool = analyze_mysql_diagnosis({}, {{"innodb_buffer_pool_size", "134217728"}}, {}, small, "30");
  EXPECT_EQ(titles(pool), std::vector<std::string>{"ok: InnoDB buffer pool | Buffer pool: 128 MB, données+index: 200 MB"});
  EXPECT_EQ(pool[0].recommendation, "");
  // Lower-case "off", zero joins, 25% disk tables, 5% aborted, a non-integer join count: nothing.
  ValueMap v{{"slow_query_log", "off"}, {"wait_timeout", "300"}};
  // Compare with the first diagnosis test, where 30% disk tables and 10% aborted connections did
  // raise findings. A count written as "1.5" does not pass as an integer, so the join rule has
  // nothing to judge.
  ValueMap s{{"Select_full_join", "1.5"}, {"Created_tmp_tables", "100"}, {"Created_tmp_disk_tables", "25"},
             {"Aborted_connects", "5"}, {"Connections", "100"}, {"Table_locks_waited", "0"}};
  EXPECT_TRUE(analyze_mysql_diagnosis({}, v, s, {}, "unknown").empty());
  // With no input at all the analysis returns an empty list, without even an "ok" entry.
  EXPECT_TRUE(analyze_mysql_diagnosis({}, {}, {}, {}, "unknown").empty());
}

TEST(SlowQueries, DigestCaptureAndExplainOfMysql80) {
  // The last line is a status word, not a row. It is skipped after two good rows, and on its own
  // it gives an empty result, as checked further down.
  auto digests = parse_perf_digest_section(
      "SELECT * FROM `orders` WHERE `status` = ?\t1200\t35.1234\t0.5\t0.0292\t5000000\t1200\t3\t5\t0\t2\n"
      "SELECT ?\t10\tNULL\t0\t0\t101\t1\t0\t0\t4\t0\n"
      "PERF_SCHEMA_UNAVAILABLE\n");
  ASSERT_EQ(digests.size(), 2u);
  // Each nonzero counter gives one issue; the count of disk temporary tables is 0 here and gives
  // none. The examined ratio is 5000000 / 1200, about 4167.
  EXPECT_EQ(digests[0].issues, (std::vector<std::string>{"3 jointures sans index", "5 exécutions sans index",
                                                         "Ratio examen: 5000000 examinées pour 1200 retournées",
                                                         "2 sort merge passes"}));
  // Four issues and four suggestions: here the two lists have the same length.
  EXPECT_EQ(digests[0].suggestions.size(), 4u);
  // A NULL time reads as 0.0, and the row is kept.
  EXPECT_EQ(digests[1].total_time_s, 0.0);
  // 101 examined for 1 returned is already enough to raise the ratio issue.
  EXPECT_EQ(digests[1].issues, (std::vector<std::string>{"Ratio examen: 101 examinées pour 1 retournées",
                                                         "4 tables temporaires sur disque"}));
  EXPECT_TRUE(parse_perf_digest_section("PERF_SCHEMA_UNAVAILABLE").empty());

  auto [captured, status] = parse_slow_capture_section(
      "2.5\t0.0001\t10\t5000\tSELECT * FROM orders WHERE status = 'new';\n"
      "1.2\t0\t1\t1\tUPDATE orders SET x = 1;\textra\n"
      "short\tline\n"
      "CAPTURE_OK\n");
  // The closing CAPTURE_OK line sets the status and is not taken for a query. The line "short
  // line" has too few columns and is dropped, while the surplus column after the UPDATE is
  // ignored.
  EXPECT_EQ(status, "captured");
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[1].query, "UPDATE orders SET x = 1;");

  // MySQL 8.0 prints 12 columns (partitions, filtered) under a header line.
  const std::string explains =
      "---EXPLAIN_START---\n"
      "SQL:SELECT * FROM orders WHERE status = 'new';\n"
      "STATS:2.5\t0.0001\t10\t5000\n"
      "id\tselect_type\ttable\tpartitions\ttype\tpossible_keys\tkey\tkey_len\tref\trows\tfiltered\tExtra\n"
      "1\tSIMPLE\torders\tNULL\tALL\tidx_status\tNULL\tNULL\tNULL\t98000\t10.00\tUsing where; Using temporary; Using filesort\n"
      "---EXPLAIN_END---\n"
      "---EXPLAIN_START---\n"
      "SQL:UPDATE orders SET x = 1;\n"
      "NOT_SELECT\n"
      "---EXPLAIN_END---\n"
      "---EXPLAIN_START---\nSQL:no such query\n---EXPLAIN_END---\n";
  // Fills the captured queries in place, so the capture has to be parsed first. A block finds its
  // query by the text after "SQL:"; the block for "no such query" matches none and changes
  // nothing.
  apply_explain_section(explains, captured);
  ASSERT_EQ(captured[0].explain_plan.size(), 1u);
  const auto& row = captured[0].explain_plan[0];
  EXPECT_EQ(row.access_type, "ALL");
  EXPECT_EQ(row.rows, 98000);
  // Reading 10.0 here and the full Extra text below shows that the additional partitions and
  // filtered columns do not shift the others.
  EXPECT_EQ(row.filtered, 10.0);
  EXPECT_EQ(row.extra, "Using where; Using temporary; Using filesort");
  // A single plan row yields four issues, in the order of the rules and not of the Extra text,
  // where "Using temporary" stands before "Using filesort". The unused index is reported because
  // possible_keys names idx_status while key is NULL.
  EXPECT_EQ(captured[0].issues,
            (std::vector<std::string>{"Scan complet de la table `orders` (~98000 lignes)",
                                      "Index disponibles (idx_status) mais non utilisés sur `orders`",
                                      "Tri via filesort (pas d'index de tri).",
                                      "Table temporaire créée pour cette requête."}));
  EXPECT_EQ(captured[0].suggestions.size(), captured[0].issues.size());
  EXPECT_TRUE(captured[1].issues.empty());  // 1 examined for 1 sent
}

// The queries are built by hand with only the fields the rules need. The first gets a plan in the
// narrower layout, the second gets none and is judged by its row counts.
TEST(SlowQueries, ExplainOfMariaDbAndRuleD) {
  std::vector<CapturedQuery> q(2);
  q[0].query = "SELECT a FROM t JOIN u";
  q[1].query = "SELECT b FROM v";
  q[1].rows_examined = 5000;
  q[1].rows_sent = 10;
  // MariaDB: 10 columns, no partitions and no filtered.
  apply_explain_section(
      "---EXPLAIN_START---\nSQL:SELECT a FROM t JOIN u\n"
      "id\tselect_type\ttable\ttype\tpossible_keys\tkey\tkey_len\tref\trows\tExtra\n"
      "1\tSIMPLE\tNULL\tALL\tPRIMARY\tNULL\tNULL\tNULL\t7\tUsing join buffer (flat, BNL join)\n"
      "---EXPLAIN_END---\n"
      "---EXPLAIN_START---\nSQL:SELECT b FROM v\nEXPLAIN_FAILED\n---EXPLAIN_END---\n",
      q);
  ASSERT_EQ(q[0].explain_plan.size(), 1u);
  EXPECT_EQ(q[0].explain_plan[0].rows, 7);
  // A NULL table name stays absent in the row and is written as `?` in the issue and suggestion
  // texts.
  EXPECT_EQ(q[0].explain_plan[0].table, std::nullopt);
  EXPECT_EQ(q[0].issues, (std::vector<std::string>{"Scan complet de la table `?` (~7 lignes)",
                                                   "Index disponibles (PRIMARY) mais non utilisés sur `?`",
                                                   "Jointure sans index (join buffer utilisé)."}));
  EXPECT_EQ(q[0].suggestions[0], "Créez un index sur `?` pour les colonnes du WHERE/JOIN.");
  // EXPLAIN_FAILED leaves no plan row to judge, so the issue comes from the counts set above: 5000
  // / 10 = 500 rows examined per row returned.
  EXPECT_EQ(q[1].issues, (std::vector<std::string>{"Ratio d'examen élevé: 5000 examinées / 10 retournées"}));

  EXPECT_EQ(parse_slow_capture_section("NO_QUERIES_CAPTURED").second, "no_queries");
  EXPECT_EQ(parse_slow_capture_section("CAPTURE_FAILED_NO_PRIVILEGE").second, "no_privilege");
  // Text without a known status word is treated like a capture that found no queries.
  EXPECT_EQ(parse_slow_capture_section("something else").second, "no_queries");
}

TEST(ActionScripts, ValuesEnterQuoted) {
  EXPECT_EQ(plain_decimal(0.1), "0.1");
  EXPECT_EQ(plain_decimal(2), "2");
  EXPECT_EQ(plain_decimal(0.05), "0.05");
  // Far beyond what fits a short buffer: written in full, never as 0.
  EXPECT_EQ(plain_decimal(1.5e300), "15" + std::string(299, '0'));
  // The largest double, the smallest positive one and a tiny negative one. The text must hold no
  // exponent and still convert back to exactly the same value, so digits may not be cut off.
  for (double v : {1.7976931348623157e308, 5e-324, -2.5e-300}) {
    auto text = plain_decimal(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
  auto script = mysql_diagnosis_script("it's $x", "[::1]", 3307);
  // A single quote inside a single-quoted shell word is written as '\'': close the word, add an
  // escaped quote, open it again. $x stays between single quotes, so the shell does not expand it.
  EXPECT_NE(script.find("ROOT_PASSWORD='it'\\''s $x'\n"), std::string::npos);
  EXPECT_NE(script.find("MYSQL_HOST='[::1]'\n"), std::string::npos);
  // The port is a number in the call, but it is quoted like the text values.
  EXPECT_NE(script.find("MYSQL_PORT='3307'\n"), std::string::npos);
  EXPECT_EQ(agent_update_command("quorindale-agent=1.4.2-1").substr(0, 31), "dpkg --configure -a 2>/dev/null");
  // The package name with its version goes into a shell command and is therefore quoted as one
  // word.
  EXPECT_NE(agent_update_command("quorindale-agent=1.4.2-1").find("'quorindale-agent=1.4.2-1' 2>&1"), std::string::npos);
  EXPECT_EQ(proxmox_command("start", 101), "qm start 101");
}
