// Statement grammar: `parse_sql`, the dispatch on the first word, and every
// statement except CREATE (parse_create.cc) and SELECT (parse_select.cc).
#include <string>
#include <utility>
#include <vector>

#include "sql/parser/ascii_case.h"
#include "sql/parser/parser.h"
#include "sql/parser/point_select.h"

namespace nimbrook::sql {
namespace {

// A statement one level below the current one (the body of EXPLAIN).
Result<Statement> nested_statement(Parser& p) {
  // The returned Nest stays alive in `nest` until the inner statement is parsed, so the statement
  // under EXPLAIN sits one level deeper and the level is given back on return. A failing `enter`
  // stops the parse before any recursion.
  Parser::Nest nest = NB_TRY(p.enter());
  return parse_statement(p);
}

Result<Statement> parse_explain(Parser& p) {
  // EXPLAIN AI takes a string literal, not a statement, so it is checked before ANALYZE and never
  // enters a nesting level.
  if (p.eat_kw("AI")) {
    std::string key = NB_TRY(p.expect_string());
    return Statement{Statement::ExplainAi{std::move(key)}};
  }
  // ANALYZE right after EXPLAIN is always read as the flag, so EXPLAIN ANALYZE SELECT ... becomes
  // ExplainAnalyze around the SELECT, never an explained Analyze statement.
  bool analyze = p.eat_kw("ANALYZE");
  Statement inner = NB_TRY(nested_statement(p));
  if (analyze) return Statement{Statement::ExplainAnalyze{std::move(inner)}};
  return Statement{Statement::Explain{std::move(inner)}};
}

// A statement of one name after its keywords: ANALYZE, DESCRIBE, DROP
// TABLE, DROP VIEW.
template <class Node>
Result<Statement> parse_named_statement(Parser& p) {
  // The callers have already consumed the leading keywords. Only the one identifier is read here;
  // whatever follows is left to the caller.
  std::string name = NB_TRY(p.expect_ident());
  return Statement{Node{std::move(name)}};
}

// ALTER TABLE name ADD COLUMN name word.
Result<Statement> parse_alter(Parser& p) {
  NB_TRY(p.expect_kw("TABLE"));
  Statement::AlterTableAddColumn s;
  s.table = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_kw("ADD"));
  NB_TRY(p.expect_kw("COLUMN"));
  s.column = NB_TRY(p.expect_ident());
  // The column type is one identifier token, stored as written.
  s.column_type = NB_TRY(p.expect_ident());
  return Statement{std::move(s)};
}

// DELETE FROM name [WHERE expr] temporal.
Result<Statement> parse_delete(Parser& p) {
  NB_TRY(p.expect_kw("FROM"));
  Statement::Delete s;
  s.table = NB_TRY(p.expect_ident());
  if (p.eat_kw("WHERE")) s.filter = NB_TRY(parse_expr(p));
  NB_TRY(parse_temporal_clauses(p, s.as_of, s.valid_at));
  return Statement{std::move(s)};
}

// Reads one or more comma-separated identifiers. An empty list, as in INSERT INTO t () ..., fails
// with "expected identifier", and a trailing comma fails the same way.
Result<std::vector<std::string>> name_list(Parser& p) {
  std::vector<std::string> names;
  do {
    names.push_back(NB_TRY(p.expect_ident()));
  } while (p.eat_symbol(','));
  return names;
}

}  // namespace

Result<Statement> parse_sql(std::string_view text) {
  // The direct reader is tried first. When it declines, the grammar parses the whole text again
  // from the start, so nothing the reader scanned has to be undone.
  if (std::optional<Statement> point = read_point_select(text)) return std::move(*point);
  return parse_sql_by_grammar(text);
}

Result<Statement> parse_sql_by_grammar(std::string_view text) {
  std::vector<Token> tokens = NB_TRY(tokenize_sql(text));
  Parser p(std::move(tokens));
  // One statement is read, then any UNION, INTERSECT or EXCEPT chain after it is folded around it.
  // Only then must every token be used up; the tokenizer has already dropped one trailing
  // semicolon.
  Statement statement = NB_TRY(parse_statement(p));
  statement = NB_TRY(try_parse_set_op(p, std::move(statement)));
  if (!p.at_end()) return fail(parse_error("unexpected trailing tokens"));
  return statement;
}

Result<Statement> parse_statement(Parser& p) {
  // A first token that is not a word (a number, string or symbol) fails with the same message as
  // an unknown first word.
  if (!p.peek_ident()) return fail(parse_error("unsupported SQL statement"));
  if (p.eat_kw("BEGIN")) return Statement{Statement::Begin{}};
  if (p.eat_kw("COMMIT")) return Statement{Statement::Commit{}};
  if (p.eat_kw("ROLLBACK")) return Statement{Statement::Rollback{}};
  if (p.eat_kw("CREATE")) return parse_create(p);
  if (p.eat_kw("EXPLAIN")) return parse_explain(p);
  if (p.eat_kw("ANALYZE")) return parse_named_statement<Statement::Analyze>(p);
  if (p.eat_kw("ALTER")) return parse_alter(p);
  // These keywords are only peeked, so their parsers start at the keyword itself. The keywords
  // above are eaten here, and their parsers begin after them.
  if (p.peek_kw("INSERT")) return parse_insert(p);
  if (p.peek_kw("UPDATE")) return parse_update(p);
  if (p.eat_kw("DELETE")) return parse_delete(p);
  if (p.peek_kw("SELECT") || p.peek_kw("WITH")) return parse_select_or_cte(p);
  if (p.peek_kw("SHOW")) return parse_show(p);
  if (p.peek_kw("DESCRIBE")) return parse_describe(p);
  if (p.peek_kw("DROP")) return parse_drop(p);
  if (p.peek_kw("COPY")) return parse_copy(p);
  if (p.eat_kw("ASK")) {
    std::string question = NB_TRY(p.expect_string());
    return Statement{Statement::Ask{std::move(question)}};
  }
  return fail(parse_error("unsupported SQL statement"));
}

// INSERT INTO name ( names ) VALUES ( ... ): the document form for exactly
// (pk, doc), otherwise one row of expressions with optional RETURNING.
Result<Statement> parse_insert(Parser& p) {
  NB_TRY(p.expect_kw("INSERT"));
  NB_TRY(p.expect_kw("INTO"));
  std::string table = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_symbol('('));
  std::vector<std::string> columns = NB_TRY(name_list(p));
  NB_TRY(p.expect_symbol(')'));
  NB_TRY(p.expect_kw("VALUES"));
  NB_TRY(p.expect_symbol('('));
  // Example: INSERT INTO t (PK, Doc) VALUES ('k', '{}') takes the document form. Both values must
  // then be string literals, so VALUES ('k', 1) fails with "expected string literal" instead of
  // falling back to the typed form.
  if (columns.size() == 2 && equals_ignore_ascii_case(columns[0], "pk") &&
      equals_ignore_ascii_case(columns[1], "doc")) {
    Statement::Insert s;
    s.table = std::move(table);
    s.pk = NB_TRY(p.expect_string());
    NB_TRY(p.expect_symbol(','));
    s.doc = NB_TRY(p.expect_string());
    NB_TRY(p.expect_symbol(')'));
    return Statement{std::move(s)};
  }
  std::vector<Expr> values;
  do {
    values.push_back(NB_TRY(parse_expr(p)));
  } while (p.eat_symbol(','));
  NB_TRY(p.expect_symbol(')'));
  // The counts are compared only after the closing parenthesis. (a, b) VALUES (1) and (a) VALUES
  // (1, 2) both fail here with the mismatch message.
  if (values.size() != columns.size()) {
    return fail(parse_error("column count does not match value count"));
  }
  if (!p.eat_kw("RETURNING")) {
    return Statement{Statement::InsertTyped{std::move(table), std::move(columns), std::move(values)}};
  }
  std::vector<SelectItem> returning;
  do {
    returning.push_back(NB_TRY(parse_select_item(p)));
  } while (p.eat_symbol(','));
  return Statement{Statement::InsertReturning{std::move(table), std::move(columns),
                                              std::move(values), std::move(returning)}};
}

// UPDATE name SET col = expr {, col = expr} [WHERE expr] temporal. Only a
// first assignment to doc becomes `set_doc`.
Result<Statement> parse_update(Parser& p) {
  NB_TRY(p.expect_kw("UPDATE"));
  Statement::Update s;
  s.table = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_kw("SET"));
  bool first = true;
  do {
    std::string column = NB_TRY(p.expect_ident());
    NB_TRY(p.expect_symbol('='));
    Expr value = NB_TRY(parse_expr(p));
    // Example: SET doc = x, y = 1 puts x in set_doc and y in set_assignments. SET y = 1, doc = x
    // puts both in set_assignments, because `first` is already false.
    if (first && equals_ignore_ascii_case(column, "doc")) {
      s.set_doc = std::move(value);
    } else {
      s.set_assignments.push_back(Assignment{std::move(column), std::move(value)});
    }
    first = false;
  } while (p.eat_symbol(','));
  if (p.eat_kw("WHERE")) s.filter = NB_TRY(parse_expr(p));
  NB_TRY(parse_temporal_clauses(p, s.as_of, s.valid_at));
  return Statement{std::move(s)};
}

// Loops until the next tokens are neither VALID AT nor AS OF. Example: AS OF 5 VALID AT 3 AS OF 7
// leaves as_of 7 and valid_at 3. An output that never appears keeps the value the caller passed
// in.
Status parse_temporal_clauses(Parser& p, std::optional<std::uint64_t>& as_of,
                              std::optional<std::uint64_t>& valid_at) {
  for (;;) {
    if (p.eat_kw("VALID")) {
      NB_TRY(p.expect_kw("AT"));
      valid_at = NB_TRY(p.expect_number_u64());
    } else if (p.peek_kw("AS") && p.peek_kw("OF", 1)) {
      p.pos += 2;
      as_of = NB_TRY(p.expect_number_u64());
    } else {
      return {};
    }
  }
}

Result<Statement> parse_drop(Parser& p) {
  NB_TRY(p.expect_kw("DROP"));
  if (p.eat_kw("TABLE")) return parse_named_statement<Statement::DropTable>(p);
  if (p.eat_kw("VIEW")) return parse_named_statement<Statement::DropView>(p);
  bool fulltext = p.eat_kw("FULLTEXT");
  if (fulltext) NB_TRY(p.expect_kw("INDEX"));
  if (fulltext || p.eat_kw("INDEX")) {
    std::string index = NB_TRY(p.expect_ident());
    NB_TRY(p.expect_kw("ON"));
    std::string table = NB_TRY(p.expect_ident());
    if (fulltext) return Statement{Statement::DropFulltextIndex{std::move(index), std::move(table)}};
    return Statement{Statement::DropIndex{std::move(index), std::move(table)}};
  }
  return fail(parse_error("expected TABLE, VIEW, FULLTEXT INDEX, or INDEX after DROP"));
}

Result<Statement> parse_show(Parser& p) {
  NB_TRY(p.expect_kw("SHOW"));
  NB_TRY(p.expect_kw("TABLES"));
  return Statement{Statement::ShowTables{}};
}

Result<Statement> parse_describe(Parser& p) {
  NB_TRY(p.expect_kw("DESCRIBE"));
  return parse_named_statement<Statement::Describe>(p);
}

// COPY name FROM|TO 'path' [WITH] [FORMAT] [csv|json|ndjson|parquet].
Result<Statement> parse_copy(Parser& p) {
  NB_TRY(p.expect_kw("COPY"));
  std::string table = NB_TRY(p.expect_ident());
  bool from = p.eat_kw("FROM");
  if (!from && !p.eat_kw("TO")) return fail(parse_error("expected TO or FROM after COPY table"));
  std::string path = NB_TRY(p.expect_string());
  CopyFormat format = parse_copy_format(p);
  if (from) return Statement{Statement::CopyFrom{std::move(table), std::move(path), format}};
  return Statement{Statement::CopyTo{std::move(table), std::move(path), format}};
}

// Never fails. WITH and FORMAT are each optional and independent, so "WITH parquet", "FORMAT json"
// and nothing at all are accepted. A missing or unknown format word gives Csv, and that word is
// left unconsumed.
CopyFormat parse_copy_format(Parser& p) {
  p.eat_kw("WITH");
  p.eat_kw("FORMAT");
  if (p.eat_kw("csv")) return CopyFormat::Csv;
  if (p.eat_kw("json")) return CopyFormat::Json;
  if (p.eat_kw("ndjson")) return CopyFormat::Ndjson;
  if (p.eat_kw("parquet")) return CopyFormat::Parquet;
  return CopyFormat::Csv;
}

}  // namespace nimbrook::sql
