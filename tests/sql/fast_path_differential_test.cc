// A seeded random SQL workload (documents of every odd form, raw writes the
// SQL layer must cope with, transactions committed, rolled back or left
// open, reopening) run on one database, with every fast path held against
// its plain counterpart on what the workload builds, statement by statement:
//  - the point-query reader against the grammar, on every statement text;
//  - the key index of staged writes and the merged prefix reads against
//    passes over the queue and the stored rows, after every statement;
//  - document fields read through a field plan against the full reader, for
//    every expression of a statement on every visible row;
//  - the DOM-free projection against the DOM one, and the scanned typed
//    cells against the read ones, on every visible row;
//  - posting lists extended as they stand and through the memo against the
//    plain merge, on every document insert.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/database.h"
#include "facet/fts.h"
#include "facet/text_tokenizer.h"
#include "sql/exec/executor.h"
#include "sql/exec/joined_row.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/select_projection.h"
#include "sql/exec/session.h"
#include "sql/exec/typed_cells.h"
#include "sql/parser/debug_text.h"
#include "sql/parser/parser.h"
#include "sql/parser/point_select.h"
#include "sql/parser/splitter.h"
#include "sql/parser/tokenizer.h"
#include "sql_workload.h"
#include "support/projection_by_dom.h"
#include "support/staged_reads_by_pass.h"
#include "test_dir.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace nimbrook::sql {
namespace {

using Step = WorkloadStep;

class WorkloadMaker : WorkloadDice {
 public:
  explicit WorkloadMaker(std::uint64_t seed) : WorkloadDice(seed) {}

  std::vector<Step> make(int steps) {
    std::vector<Step> out = {
        sql("CREATE TABLE docs (pk TEXT PRIMARY KEY)"),
        sql("CREATE TABLE more (pk TEXT PRIMARY KEY)"),
        sql("CREATE FULLTEXT INDEX docs_text ON docs (doc)"),
        sql("CREATE VIEW one_doc AS SELECT doc FROM docs WHERE pk = 'k3'"),
        sql("CREATE TABLE plain (id TEXT PRIMARY KEY, a INT)"),
        sql("CREATE TIMESERIES TABLE m (id TEXT PRIMARY KEY, ts INT, temp REAL, hum INT) "
            "WITH (bucket_size = '1m')"),
    };
    for (int i = 0; i < steps; ++i) {
      const std::uint64_t dice = rng_() % 100;
      if (dice < 30) {
        out.push_back(sql(insert()));
      } else if (dice < 38) {
        out.push_back(sql(insert_point()));
      } else if (dice < 43) {
        out.push_back(sql(update()));
      } else if (dice < 46) {
        out.push_back(sql("DELETE FROM docs WHERE " + condition()));
      } else if (dice < 66) {
        out.push_back(sql(select()));
      } else if (dice < 80) {
        out.push_back(sql(transaction()));
      } else if (dice < 86) {
        out.push_back(raw_put());
      } else if (dice < 87) {
        out.push_back(sql(drop_and_recreate()));
      } else if (dice < 88) {
        out.push_back(Step{Step::Kind::Reopen, {}, {}});
      } else {
        out.push_back(Step{Step::Kind::Get, facet_key(), {}});
      }
    }
    return out;
  }

 private:
  // Mostly plain keys; now and then one that is empty or not UTF-8, which a
  // posting list can hold only in a form its reader refuses.
  std::string pk() {
    if (coin(30)) return pick({"", "k\xff", "k\xc3"});
    return "k" + std::to_string(rng_() % 40);
  }
  std::string words() {
    const std::vector<std::string> vocabulary = {"alpha", "bravo", "charlie", "Running", "runner",
                                                 "d\\u00e9j\\u00e0", "\xc3\xa9t\xc3\xa9", "x1"};
    std::string out = pick(vocabulary);
    for (int n = static_cast<int>(rng_() % 3); n > 0; --n) out += " " + pick(vocabulary);
    return out;
  }

  std::string json_value(int depth) {
    switch (rng_() % (depth > 2 ? 4 : 6)) {
      case 0:
        return pick({"0", "-0", "3", "-7", "2.5", "1e2", "1E-7", "0.1", "18446744073709551615",
                     "18446744073709551616", "-9223372036854775809", "1e-400",
                     "12345678901234567890", "3.0", "1.5e300"});
      case 1:
        return "\"" + pick({"Lisbon", "Oslo", "Oslo\\u0000", "al\\\"pha", "\\u004fslo", "",
                            "a\\/b", "\\ud83d\\ude00", words()}) + "\"";
      case 2: return pick({"true", "false", "null"});
      case 3: return "\"" + words() + "\"";
      case 4: {
        std::string out = "[";
        for (int n = static_cast<int>(rng_() % 3), i = 0; i < n; ++i) {
          out += (i ? "," : "") + json_value(depth + 1);
        }
        return out + "]";
      }
      default: return object(depth + 1);
    }
  }
  std::string object(int depth) {
    std::string out = "{";
    const int n = static_cast<int>(rng_() % 5);
    for (int i = 0; i < n; ++i) {
      out += (i ? "," : "") + std::string(coin(5) ? " " : "") + "\"" +
             pick({"city", "n", "a", "b", "tags", "body", "x", "\\u0063ity", "\xc3\xa9"}) +
             "\":" + json_value(depth);
    }
    return out + (coin(6) ? "\n}" : "}");
  }
  std::string document() {
    if (coin(12)) {
      return pick({"[1,2]", "\"bare alpha\"", "7", "{\"n\":1e400}", "{", "null",
                   std::string("{\"n\":1}\0", 8)});
    }
    if (coin(40)) return std::string(129, '[') + std::string(129, ']');
    return object(0);
  }

  std::string insert() {
    return "INSERT INTO " + std::string(coin(4) ? "more" : "docs") + " (pk, doc) VALUES ('" + pk() +
           "', '" + escape_sql_literal(document()) + "')";
  }
  std::string insert_point() {
    return "INSERT INTO m (id, ts, temp, hum) VALUES ('p" + std::to_string(rng_() % 30) + "', " +
           pick({"5", "59", "61", "-3", "12.9", "'60'", "1e300"}) + ", " +
           pick({"21.5", "0.1", "1e-7", "-0.0", "3", "'x'", "1e999"}) + ", " +
           pick({"40", "'n/a'", "0.25", "-1e999"}) +
           ")";
  }
  std::string update() {
    if (coin(2)) return "UPDATE docs SET n = n + 1, b = city WHERE " + condition();
    return "UPDATE docs SET doc = '" + escape_sql_literal(document()) + "' WHERE pk = '" + pk() +
           "'";
  }

  std::string condition() {
    const std::vector<std::string> atoms = {
        "city = 'Lisbon'", "n > 2", "n = 3", "n = 0", "doc.a.b = 1", "doc.a = '{\"b\":1}'",
        "x IS NULL", "tags = '[\"a\",\"b\"]'", "city LIKE 'O%'", "city IN ('Oslo', 'Lisbon')",
        "NOT (n < 1)", "CAST(n AS TEXT) = '3'", "CASE WHEN n > 1 THEN city END = 'Oslo'",
        "n BETWEEN -1 AND 5", "a = b", "body ILIKE '%ALPHA%'",
        "pk = '" + pk() + "'", "doc LIKE '%Oslo%'", "tags IS NOT NULL", "doc.tags = '[]'",
        "n = 18446744073709551615", "n = -0.0", "city = 'Oslo\\u0000'", "b = 'Oslo'"};
    std::string out = pick(atoms);
    if (coin(3)) out += pick({" AND ", " OR "}) + pick(atoms);
    return out;
  }
  // The point query the direct reader takes, in assorted spellings, and
  // near misses it must leave to the grammar.
  std::string point_select() {
    std::string out = pick({"SELECT", "select", " SeLeCt"}) + pick({" ", "\t", "  "}) +
                      pick({"doc", "pk, doc", "pk ,city,n", "x, b, body", "doc.a", "*"}) +
                      pick({" FROM docs", "\nfrom docs"}) + " WHERE " +
                      pick({"pk", "city", "PK", "n"}) + pick({" = ", "=", " =  "});
    out += pick({"'" + pk() + "'", "'Lisbon'", "'Oslo'", "''", "'O''x'", "3"});
    return out + pick({"", " ", " LIMIT 1", ";"});
  }
  // Grouping, windows and joins, whose stages read fields through plans of
  // their own.
  std::string analytic_select() {
    return analytic_shape() + (coin(6) ? " AS OF " + std::to_string(rng_() % 200) : "");
  }
  std::string analytic_shape() {
    switch (rng_() % 3) {
      case 0:
        return "SELECT " + pick({"city, count(*) AS c, avg(n) AS a", "a, sum(n), min(doc.a.b)",
                                 "*, count(*) AS c", "b, first(n, a) AS f, string_agg(city, '-') AS s"}) +
               " FROM docs" + (coin(3) ? " WHERE " + condition() : "") + " GROUP BY " +
               pick({"city", "a", "b, city", "doc.a.b"}) + (coin(3) ? " HAVING count(*) > 1" : "");
      case 1:
        return "SELECT pk, " +
               pick({"row_number() OVER (PARTITION BY city ORDER BY n DESC) AS rn",
                     "rank() OVER (ORDER BY a) AS r, dense_rank() OVER (PARTITION BY b ORDER BY a) AS d",
                     "lag(n) OVER (PARTITION BY city ORDER BY pk) AS l, lead(doc.a.b) OVER () AS f, b",
                     "*, row_number() OVER (ORDER BY doc.a.b, x) AS rn"}) +
               " FROM docs" + (coin(3) ? " WHERE " + condition() : "") +
               (coin(3) ? " ORDER BY " + pick({"n", "city DESC"}) : "") +
               (coin(4) ? " LIMIT " + std::to_string(rng_() % 5) : "");
      default:
        return "SELECT " + pick({"pk, docs.city AS c, more.n AS n", "*", "pk, doc", "docs.a, more.b",
                                 "count(*)", "docs.city, count(*) AS k"}) +
               " FROM docs " + pick({"JOIN", "LEFT JOIN", "RIGHT JOIN"}) + " more ON " +
               pick({"docs.pk = more.pk", "docs.city = more.city", "docs.n < more.n"}) +
               (coin(3) ? " WHERE " + pick({"more.city = 'Oslo'", "docs.n > 1", "docs.a.b = 1"}) : "") +
               (coin(3) ? " ORDER BY " + pick({"more.n", "docs.city DESC"}) : "");
    }
  }
  std::string select() {
    if (coin(6)) return analytic_select();
    if (coin(4)) return point_select();
    const std::string items = pick({"*", "pk, doc", "doc", "count(*)", "pk, city, n",
                                    "doc.a.b AS ab, tags", "n + 1, city", "doc.a", "x, b, body",
                                    "pk, doc.body.city, doc.a.b", "*, n AS pk"});
    std::string out = "SELECT " + items + " FROM " + (coin(5) ? "one_doc" : "docs");
    if (coin(6)) {
      out += " WHERE MATCH(doc, '" + escape_sql_literal(words()) + "')";
      if (coin(2)) out += " AND " + condition();
    } else if (!coin(4)) {
      out += " WHERE " + condition();
    }
    if (coin(3)) out += " ORDER BY " + pick({"n", "city DESC", "doc.a.b", "pk DESC"});
    if (coin(4)) out += " LIMIT " + std::to_string(rng_() % 5);
    if (coin(8)) out += " AS OF " + std::to_string(rng_() % 200);
    return out;
  }
  std::string transaction() {
    return random_transaction(rng_, [this](std::uint64_t dice) {
      if (dice < 4) return insert();
      if (dice < 5) return insert_point();
      if (dice < 6) return update();
      if (dice < 7) return "DELETE FROM docs WHERE " + condition();
      return select();
    });
  }

  // A table dropped (with its facet records) and made again, at once or
  // inside a transaction.
  std::string drop_and_recreate() {
    if (coin(2)) {
      return std::string(coin(2) ? "BEGIN; " : "") +
             "DROP TABLE docs; CREATE TABLE docs (pk TEXT PRIMARY KEY); " +
             (coin(2) ? "CREATE FULLTEXT INDEX docs_text ON docs (doc); " : "") + insert() +
             (coin(3) ? "" : "; COMMIT");
    }
    return "DROP TABLE m; CREATE TIMESERIES TABLE m (id TEXT PRIMARY KEY, ts INT, temp REAL, "
           "hum INT) WITH (bucket_size = '1m')";
  }

  std::string facet_key() {
    if (coin(2)) return "__fts/docs/" + pick({"alpha", "bravo", "charli", "runner", "runn"});
    return "__ts/m/temp/" + pick({"0000000000000000", "0000000000000001"});
  }
  // Raw writes the SQL layer must cope with: documents that are not JSON or
  // that the scanner leaves to the reader, and facet records in forms their
  // encoders never write.
  Step raw_put() {
    if (coin(2)) {
      return Step{Step::Kind::Put, "table/docs/" + pk(),
                  pick({"not json alpha", std::string("{\"city\":\"Oslo\"}\0junk", 19), "\xff\xfe",
                        std::string("[1,2]\0{", 7),
                        std::string("{\"n\":3,\"city\":\"Oslo\"}\0", 22), "{\"city\":\"Oslo\"",
                        "{\"n\":1e-400,\"city\":\"Oslo\"}", "", std::string(130, '{')})};
    }
    const std::string key = facet_key();
    if (key.starts_with("__fts")) {
      return Step{Step::Kind::Put, key,
                  pick({"[ \"k1\" ]", "[\"k\\u0031\"]", "[\"k2\",\"k3\"]", "[1]", "garbage", ""})};
    }
    return Step{Step::Kind::Put, key,
                pick({R"({"points":[{"timestamp":1,"value":2}]})",
                      R"({"points":[{"timestamp":1,"value":2.0}]})", R"([[[3,4.5]]])",
                      R"({"points":[{"timestamp":-1,"value":2.0}]})", ""})};
  }
};

template <class T>
std::string describe_error(const Result<T>& result) {
  return result ? std::string() : "error " + result.error().to_string();
}

// A value with its exact bits, so that -0.0 and 0.0 differ.
std::string describe_fast_path(const Result<SqlValue>& value) {
  if (!value) return describe_error(value);
  switch (value->kind()) {
    case SqlValue::Kind::Null: return "null";
    case SqlValue::Kind::Bool: return value->as_bool() ? "true" : "false";
    case SqlValue::Kind::Number:
      return "number " + std::to_string(std::bit_cast<std::uint64_t>(value->as_number()));
    case SqlValue::Kind::Text: return "text " + value->as_text();
  }
  return "?";
}

template <class T>
std::string describe_fast_path(const Result<std::optional<T>>& result) {
  if (!result) return describe_error(result);
  return *result ? "value " + **result : "absent";
}

std::string describe_fast_path(const Result<std::map<std::string, std::string>>& result) {
  if (!result) return describe_error(result);
  std::string out;
  for (const auto& [key, value] : *result) out += key + "=" + value + "\n";
  return out;
}

std::string describe_fast_path(const Result<std::vector<VisibleRow>>& result) {
  if (!result) return describe_error(result);
  std::string out;
  for (const VisibleRow& row : *result) out += row.pk + "=" + row.doc + "\n";
  return out;
}

// Holds the fast paths against the plain ones on one database; `where`
// names the statement in failure messages.
class PathChecker {
 public:
  explicit PathChecker(engine::Database& db) : db_(&db) {}
  // The same database, opened again.
  void reopened(engine::Database& db) { db_ = &db; }

  void statement_text(const std::string& text) {
    const std::optional<Statement> direct = read_point_select(text);
    if (!direct) return;
    ++point_queries_;
    const Result<Statement> full = parse_sql_by_grammar(text);
    ASSERT_TRUE(full.has_value()) << text;
    EXPECT_EQ(*direct, *full) << text << "\n  direct: " << debug_text(*direct);
  }

  // The reads of a session, staged writes included.
  void session_reads(const SqlSession& session, const std::string& where) {
    if (session.in_transaction && !session.staged.empty()) ++staged_checks_;
    for (const std::optional<std::uint64_t> valid_at : {std::optional<std::uint64_t>(), {0}}) {
      for (const std::string prefix : {"", "table/docs/", "__fts/docs/", "__ts/m/", "__meta/"}) {
        EXPECT_EQ(
            describe_fast_path(collect_visible_by_prefix(*db_, session, prefix, std::nullopt, valid_at)),
            describe_fast_path(test_support::collect_visible_by_prefix_by_pass(*db_, session, prefix,
                                                                     std::nullopt, valid_at)))
            << where << "\n  prefix " << prefix;
      }
      EXPECT_EQ(describe_fast_path(scan_visible_rows(*db_, session, "docs", std::nullopt, valid_at)),
                describe_fast_path(test_support::scan_visible_rows_by_pass(*db_, session, "docs",
                                                                 std::nullopt, valid_at)))
          << where;
      for (const PendingPut& put : session.staged) {
        EXPECT_EQ(describe_fast_path(read_live_key(*db_, session, put.key, std::nullopt, valid_at)),
                  describe_fast_path(test_support::read_live_key_by_pass(*db_, session, put.key,
                                                               std::nullopt, valid_at)))
            << where << "\n  key " << put.key;
      }
    }
  }

  // The expressions of a statement on `docs`, its projection and the typed
  // cells of its names, on every row the session sees; for a join, the
  // fields its expressions read through the tables' names.
  void statement_on_rows(const SqlSession& session, const Statement& stmt,
                         const std::string& where) {
    std::vector<const Expr*> exprs;
    const std::vector<SelectItem>* items = nullptr;
    if (const auto* select = stmt.get_if<Statement::Select>()) {
      const auto* from = select->from.get_if<TableRef::Named>();
      if (from == nullptr || from->name != "docs") return;
      for (const SelectItem& item : select->items) {
        const auto* e = item.get_if<SelectItem::ExprItem>();
        if (e == nullptr) continue;
        exprs.push_back(&e->expr);
        // A window call reads its keys and argument on every row.
        if (const auto* call = e->expr.get_if<Expr::WindowFunction>()) {
          for (const Expr& part : call->partition_by) exprs.push_back(&part);
          for (const OrderItem& part : call->order_by) exprs.push_back(&part.expr);
          for (const Expr& arg : call->args) exprs.push_back(&arg);
        }
      }
      if (select->filter) exprs.push_back(&*select->filter);
      if (select->order_by) {
        for (const OrderItem& item : *select->order_by) exprs.push_back(&item.expr);
      }
      if (select->group_by) {
        for (const Expr& e : *select->group_by) exprs.push_back(&e);
      }
      if (select->having) exprs.push_back(&*select->having);
      if (select->join) {
        if (select->join->on_clause) exprs.push_back(&*select->join->on_clause);
        join_sides(session, exprs, where);
        return;
      }
      if (!select->group_by) items = &select->items;
    } else if (const auto* update = stmt.get_if<Statement::Update>()) {
      if (update->filter) exprs.push_back(&*update->filter);
      for (const Assignment& assignment : update->set_assignments)
        exprs.push_back(&assignment.value);
    } else if (const auto* erase = stmt.get_if<Statement::Delete>()) {
      if (erase->filter) exprs.push_back(&*erase->filter);
    }
    const Result<std::vector<VisibleRow>> rows = scan_visible_rows(*db_, session, "docs");
    if (!rows) return;
    FieldPlan plan;
    for (const Expr* expr : exprs) plan.add(*expr);
    for (const VisibleRow& row : *rows) {
      EvalContext planned(row.pk, row.doc, &plan);
      EvalContext plain(row.pk, row.doc);
      for (const Expr* expr : exprs) {
        EXPECT_EQ(describe_fast_path(planned.eval(*expr)), describe_fast_path(plain.eval(*expr)))
            << where << "\n  row " << row.pk << " " << row.doc << "\n  expr " << debug_text(*expr);
      }
      if (plain.has_parsed_doc() && !planned.has_parsed_doc()) ++planned_rows_;
    }
    if (items == nullptr) return;
    const std::optional<LegacyProjection> legacy = detect_legacy_projection(*items);
    if (legacy != LegacyProjection::CountStar && legacy != LegacyProjection::PkCountStar) {
      std::vector<RowView> views;
      for (const VisibleRow& row : *rows) views.push_back(row.view());
      EXPECT_EQ(describe(project_rows(views, *items)),
                describe(test_support::project_rows_by_dom(*rows, *items)))
          << where;
    }
    typed_cells(*rows);
  }

  // Table-qualified fields of joined rows of docs and more read through the
  // side plan against the parsed sides, on the first rows of each table.
  void join_sides(const SqlSession& session, const std::vector<const Expr*>& exprs,
                  const std::string& where) {
    const Result<std::vector<VisibleRow>> docs = scan_visible_rows(*db_, session, "docs");
    const Result<std::vector<VisibleRow>> more = scan_visible_rows(*db_, session, "more");
    if (!docs || !more) return;
    JoinNames names{"docs", "more", std::nullopt, {}};
    for (const Expr* expr : exprs) names.side_fields.add_qualified(*expr);
    const std::size_t n = std::min<std::size_t>(docs->size(), 12);
    const std::size_t m = std::min<std::size_t>(more->size(), 12);
    for (std::size_t i = 0; i <= n; ++i) {
      for (std::size_t j = 0; j <= m; ++j) {
        // Past the last row of a side: a joined row without that side.
        const RowView left = i < n ? (*docs)[i].view() : RowView{};
        const RowView right = j < m ? (*more)[j].view() : RowView{};
        const RowView* left_row = i < n ? &left : nullptr;
        const RowView* right_row = j < m ? &right : nullptr;
        const std::string_view pk = left_row != nullptr ? left.pk : right.pk;
        std::optional<util::Json> left_parsed;
        std::optional<util::Json> right_parsed;
        JoinedRowScope planned(names, pk, left_row, right_row, true);
        JoinedRowScope parsed(names, pk, left_row, right_row, true, &left_parsed, &right_parsed);
        for (const Expr* expr : exprs) {
          EXPECT_EQ(describe_fast_path(planned.context().eval(*expr)), describe_fast_path(parsed.context().eval(*expr)))
              << where << "\n  left " << (left_row ? left.doc : "-") << "\n  right "
              << (right_row ? right.doc : "-") << "\n  expr " << debug_text(*expr);
        }
        ++joined_rows_;
      }
    }
  }

  // A SELECT whose document rows came in parts gives the rows its texts
  // give: {"doc": <the document read as JSON, or its text>, "pk": <pk>}.
  void document_parts(const Result<SqlResult>& parts, const Result<SqlResult>& texts,
                      const std::string& where) {
    if (!parts || !texts) {
      EXPECT_EQ(describe(parts), describe(texts)) << where;
      return;
    }
    const auto* rows = parts->get_if<SqlResult::Rows>();
    if (rows == nullptr || !rows->pks) {
      EXPECT_EQ(*parts, *texts) << where;
      return;
    }
    ++document_parts_;
    SqlResult::Rows rendered;
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      std::string doc;
      append_row_json(doc, rows->rows[i]);
      util::JsonWriter w;
      w.begin_object().key("doc").json_text(doc);
      w.key("pk").string(util::decode_utf8_lossy((*rows->pks)[i])).end_object();
      rendered.rows.push_back(w.take());
    }
    EXPECT_EQ(describe(Result<SqlResult>(SqlResult(std::move(rendered)))), describe(texts)) << where;
  }

  void typed_cells(const std::vector<VisibleRow>& rows) {
    TypedCells cells({{"city", "TEXT"}, {"n", "REAL"}, {"tags", "TEXT"}, {"a", "TEXT"},
                      {"\xc3\xa9", "TEXT"}, {"n", "INTEGER"}});
    for (const VisibleRow& row : rows) {
      std::string scanned;
      std::string read;
      cells.append_read_row(row.doc, read);
      if (!cells.append_scanned_row(row.doc, scanned)) continue;
      ++scanned_rows_;
      EXPECT_EQ(scanned, read) << row.doc;
    }
  }

  // Posting lists before and after a document insert: every list of a stem
  // of the document gains the pk as the plain merge adds it, the rest stay.
  std::map<std::string, std::string> posting_lists(const SqlSession& session) {
    return collect_visible_by_prefix(*db_, session, "__fts/docs/").value_or(
        std::map<std::string, std::string>{});
  }
  void inserted(const std::map<std::string, std::string>& before, const SqlSession& session,
                const Statement::Insert& insert, const std::string& where) {
    std::map<std::string, std::string> expected = before;
    const std::string text = facet::fts::fts_index_text(insert.doc, {"doc"});
    for (const std::string& token : facet::fts::tokenize_text(text)) {
      const std::string key = facet::fts::posting_key("docs", facet::fts::stem(token));
      expected[key] = facet::fts::merge_posting_by_decoding(expected[key], insert.pk);
    }
    EXPECT_EQ(describe_fast_path(Result<std::map<std::string, std::string>>(posting_lists(session))),
              describe_fast_path(Result<std::map<std::string, std::string>>(expected)))
        << where;
    ++indexed_inserts_;
  }

  int point_queries_ = 0;
  int joined_rows_ = 0;
  int document_parts_ = 0;
  int staged_checks_ = 0;
  int planned_rows_ = 0;
  int scanned_rows_ = 0;
  int indexed_inserts_ = 0;

 private:
  engine::Database* db_;
};

// Runs one SQL text statement by statement as execute_sql does, checking the
// paths around every statement.
void run_sql(engine::Database& db, PathChecker& check, const std::string& text) {
  const Result<std::vector<std::string>> texts = split_sql_statements(text);
  if (!texts) return;
  SqlSession session;
  for (const std::string& one : *texts) {
    check.statement_text(one);
    Result<Statement> stmt = parse_sql(one);
    if (!stmt) return;
    check.statement_on_rows(session, *stmt, one);
    std::optional<Statement::Insert> insert;
    std::map<std::string, std::string> lists_before;
    // A document insert into docs while it has its full-text index (a table
    // dropped and made again may come back without one).
    const bool indexed =
        !collect_visible_by_prefix(db, session, fts_index_meta_prefix("docs")).value_or(
             std::map<std::string, std::string>{}).empty();
    if (const auto* i = stmt->get_if<Statement::Insert>(); i != nullptr && i->table == "docs" && indexed) {
      insert = *i;
      lists_before = check.posting_lists(session);
    }
    // A SELECT reads only, so it may run twice: its document rows in parts,
    // then as texts.
    std::optional<Result<SqlResult>> parts;
    if (stmt->is<Statement::Select>()) parts = execute_stmt(db, session, *stmt, RowForm::DocumentParts);
    const Result<SqlResult> result = execute_stmt(db, session, std::move(*stmt));
    if (parts) check.document_parts(*parts, result, one);
    if (!result) return;
    check.session_reads(session, one);
    if (insert) check.inserted(lists_before, session, *insert, one);
  }
}

TEST(FastPathDifferential, EveryFastPathAnswersAsThePlainOneAlongSeededWorkloads) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const std::vector<Step> steps = WorkloadMaker(seed).make(500);
    TestDir dir;
    const std::string path = dir.path("db");
    Config config;
    config.shard_count = 3;
    config.memtable_max_bytes = 64 * 1024;  // flushes and compactions happen too
    auto opened = engine::Database::open(path, config);
    ASSERT_TRUE(opened.has_value());
    std::unique_ptr<engine::Database> db = std::move(*opened);
    PathChecker check(*db);
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::Kind::Reopen: {
          db.reset();
          auto again = engine::Database::open(path, config);
          ASSERT_TRUE(again.has_value());
          db = std::move(*again);
          check.reopened(*db);
          break;
        }
        case Step::Kind::Sql: run_sql(*db, check, step.text); break;
        case Step::Kind::Put:
          ASSERT_TRUE(db->put(key_view(step.text), engine::Bytes(step.value.begin(), step.value.end()),
                              0, UINT64_MAX)
                          .has_value());
          break;
        case Step::Kind::Get: ASSERT_TRUE(db->get(key_view(step.text)).has_value()); break;
      }
      if (HasFailure()) {
        ADD_FAILURE() << "seed " << seed << ", step: " << step.text;
        return;
      }
    }
    // Every fast path had work to answer, not only declines.
    EXPECT_GT(check.point_queries_, 0) << "seed " << seed;
    EXPECT_GT(check.joined_rows_, 0) << "seed " << seed;
    EXPECT_GT(check.document_parts_, 0) << "seed " << seed;
    EXPECT_GT(check.staged_checks_, 0) << "seed " << seed;
    EXPECT_GT(check.planned_rows_, 0) << "seed " << seed;
    EXPECT_GT(check.scanned_rows_, 0) << "seed " << seed;
    EXPECT_GT(check.indexed_inserts_, 0) << "seed " << seed;
  }
}

}  // namespace
}  // namespace nimbrook::sql
