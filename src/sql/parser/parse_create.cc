// CREATE statements: tables (with column definitions), CREATE TABLE AS,
// time-series tables, indexes, full-text indexes and views.
#include <string>
#include <utility>
#include <vector>

#include "sql/parser/expr_classify.h"
#include "sql/parser/ascii_case.h"
#include "sql/parser/parser.h"

namespace nimbrook::sql {
namespace {

// name type {PRIMARY KEY | NOT NULL} {, ...} ), after the opening `(`.
Result<std::vector<ColumnDef>> column_defs(Parser& p) {
  std::vector<ColumnDef> columns;
  for (;;) {
    ColumnDef column;
    column.name = NB_TRY(p.expect_ident());
    std::string word = NB_TRY(p.expect_ident());
    std::optional<SqlType> type = sql_type_from_str_name(word);
    if (!type) return fail(parse_error("unknown column type: " + word));
    column.type_name = *type;
    for (;;) {
      if (p.eat_kw("PRIMARY")) {
        NB_TRY(p.expect_kw("KEY"));
        column.primary_key = true;
      } else if (p.eat_kw("NOT")) {
        NB_TRY(p.expect_kw("NULL"));
        column.not_null = true;
      } else {
        break;
      }
    }
    columns.push_back(std::move(column));
    if (!p.eat_symbol(',')) break;
  }
  NB_TRY(p.expect_symbol(')'));
  return columns;
}

// A query one level below the statement being built.
Result<Statement> parse_create_nested_query(Parser& p) {
  Parser::Nest nest = NB_TRY(p.enter());
  return parse_select_or_cte(p);
}

bool is_bare_doc(const SelectItem& item) {
  auto* e = item.get_if<SelectItem::ExprItem>();
  if (e == nullptr || e->alias) return false;
  auto* column = e->expr.get_if<Expr::Column>();
  return column != nullptr && equals_ignore_ascii_case(column->name, "doc");
}

// VIEW name AS query, after VIEW: the query must be a single-key document
// lookup, `SELECT doc FROM t WHERE pk = '...'` with optional AS OF/VALID AT.
Result<Statement> parse_create_view(Parser& p) {
  std::string view = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_kw("AS"));
  Statement query = NB_TRY(parse_create_nested_query(p));
  auto& s = query.as<Statement::Select>();
  auto* source = s.from.get_if<TableRef::Named>();
  if (source == nullptr) return fail(parse_error("CREATE VIEW requires simple table reference"));
  if (s.items.size() != 1 || !is_bare_doc(s.items[0])) {
    return fail(parse_error("CREATE VIEW requires SELECT doc projection"));
  }
  if (s.join) return fail(parse_error("CREATE VIEW does not support JOIN"));
  std::optional<std::string> pk = extract_pk_eq_literal(s.filter);
  if (!pk) return fail(parse_error("CREATE VIEW requires WHERE pk='...'"));
  if (s.group_by || s.order_by || s.limit) {
    return fail(parse_error("CREATE VIEW does not support GROUP BY, ORDER BY, or LIMIT"));
  }
  return Statement{Statement::CreateView{std::move(view), std::move(source->name), std::move(*pk),
                                         s.as_of, s.valid_at}};
}

// TABLE name ( columns ) or TABLE name AS query, after TABLE.
Result<Statement> parse_create_table(Parser& p) {
  std::string table = NB_TRY(p.expect_ident());
  if (p.eat_kw("AS")) {
    Statement query = NB_TRY(parse_create_nested_query(p));
    return Statement{Statement::CreateTableAs{std::move(table), std::move(query)}};
  }
  NB_TRY(p.expect_symbol('('));
  std::vector<ColumnDef> columns = NB_TRY(column_defs(p));
  return Statement{Statement::CreateTable{std::move(table), std::move(columns)}};
}

// TIMESERIES TABLE name ( columns ) [WITH ( key = 'value' {, ...} )], after
// TIMESERIES. The bucket interval is the last bucket_size value, else 1h.
Result<Statement> parse_create_timeseries(Parser& p) {
  NB_TRY(p.expect_kw("TABLE"));
  Statement::CreateTimeseriesTable s;
  s.table = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_symbol('('));
  s.columns = NB_TRY(column_defs(p));
  s.bucket_interval = "1h";
  if (p.eat_kw("WITH")) {
    NB_TRY(p.expect_symbol('('));
    do {
      std::string key = NB_TRY(p.expect_ident());
      NB_TRY(p.expect_symbol('='));
      std::string value = NB_TRY(p.expect_string());
      if (equals_ignore_ascii_case(key, "bucket_size")) s.bucket_interval = std::move(value);
    } while (p.eat_symbol(','));
    NB_TRY(p.expect_symbol(')'));
  }
  return Statement{std::move(s)};
}

// FULLTEXT INDEX name ON name ( name {, name} ), after FULLTEXT.
Result<Statement> parse_create_fulltext(Parser& p) {
  NB_TRY(p.expect_kw("INDEX"));
  Statement::CreateFulltextIndex s;
  s.index = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_kw("ON"));
  s.table = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_symbol('('));
  do {
    s.columns.push_back(NB_TRY(p.expect_ident()));
  } while (p.eat_symbol(','));
  NB_TRY(p.expect_symbol(')'));
  return Statement{std::move(s)};
}

}  // namespace

Result<Statement> parse_create(Parser& p) {
  if (p.eat_kw("VIEW")) return parse_create_view(p);
  if (p.peek_kw("INDEX")) return parse_create_index_after_create(p);
  if (p.eat_kw("TABLE")) return parse_create_table(p);
  if (p.eat_kw("FULLTEXT")) return parse_create_fulltext(p);
  if (p.eat_kw("TIMESERIES")) return parse_create_timeseries(p);
  return fail(parse_error("expected TABLE, TIMESERIES TABLE, VIEW, FULLTEXT INDEX, or INDEX after CREATE"));
}

// INDEX name ON name ( name ), at INDEX.
Result<Statement> parse_create_index_after_create(Parser& p) {
  NB_TRY(p.expect_kw("INDEX"));
  Statement::CreateIndex s;
  s.index = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_kw("ON"));
  s.table = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_symbol('('));
  s.column = NB_TRY(p.expect_ident());
  NB_TRY(p.expect_symbol(')'));
  return Statement{std::move(s)};
}

}  // namespace nimbrook::sql
