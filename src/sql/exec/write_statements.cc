// UPDATE and DELETE. Both read a snapshot of the table (with the statement's
// own AS OF and VALID AT, which only choose the rows), keep the rows the
// WHERE clause passes, and write every chosen row through write_put with the
// full validity interval. They leave posting lists and buckets alone.
//
// A WHERE clause that is exactly pk = 'literal' reads that one key instead
// of the table, as the SELECT pipeline does. The rows are read as views into
// the scan and written in batches (row_write_batch.h), each as write_put
// alone would write it.
#include <algorithm>
#include <forward_list>
#include <span>
#include <string>
#include <vector>

#include "sql/eval/doc_fields.h"
#include "sql/eval/sql_json.h"
#include "sql/exec/catalog.h"
#include "sql/exec/keyspace.h"
#include "sql/exec/object_members.h"
#include "sql/exec/row_write_batch.h"
#include "sql/exec/select_target.h"
#include "sql/exec/statements.h"
#include "sql/parser/ascii_case.h"
#include "sql/parser/expr_classify.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/worker_pool.h"

namespace nimbrook::sql {

namespace {

// The rows the statement writes, as views into what was read: the one
// row of pk = 'literal', which passes the WHERE clause by itself, or the
// rows of a scan that the WHERE clause keeps.
Result<SourceRows> chosen_rows(Db& db, SqlSession& s, const std::string& table,
                               const std::optional<Expr>& filter,
                               std::optional<std::uint64_t> as_of,
                               std::optional<std::uint64_t> valid_at) {
  NB_TRY(validate_identifier_kind("table", table));
  NB_TRY(load_table_schema(db, s, table));
  const std::optional<std::string> pk = extract_pk_eq_literal(filter);
  SourceRows rows = NB_TRY(fetch_rows_for_table(db, s, table, pk, ReadTimes{as_of, valid_at}));
  if (filter && !pk) NB_TRY(keep_rows_where(rows.rows(), *filter, &db.worker_pool()));
  return rows;
}

// What one UPDATE reuses from row to row, so that rewriting a document
// allocates nothing once the buffers have grown.
struct RewriteScratch {
  std::vector<ObjectMember> members;
  // Stored keys that hold escapes, decoded (stable addresses for `members`).
  std::forward_list<std::string> decoded_keys;
  std::vector<std::size_t> order;
  // The assigned values' JSON texts back to back, and where each ends.
  std::string values;
  std::vector<std::size_t> value_ends;
  std::string document;  // the document written for the current row
};

// The document after SET c1 = e1, c2 = e2, ..., into `scratch.document`:
// every expression sees the row as read; a document that is not JSON
// counts as {}; one that is JSON but not an object is written back
// unchanged (compact). The object is written compactly with its keys in
// order, and every member that no assignment names keeps its stored text.
// One validating pass over the text tells most documents apart and splits
// them into members; where that pass cannot vouch, the text is read by the
// JSON grammar, so that a document the reader refuses only for bounds of
// its own (nesting, a number beyond a double, a lone surrogate escape) is
// rewritten like any other, never taken for one that is not JSON.
Status assigned_document(const RowView& row, const std::vector<Assignment>& assignments,
                         const FieldPlan& plan, RewriteScratch& scratch) {
  std::string& document = scratch.document;
  document.clear();
  scratch.members.clear();
  scratch.decoded_keys.clear();
  bool is_object = false;
  bool parses = util::scan_object_members(
      row.doc, is_object, [&scratch](const util::JsonStringToken& key, std::string_view value) {
        std::string_view decoded = key.raw;
        if (key.has_escapes) {
          decoded = scratch.decoded_keys.emplace_front(
              util::decode_json_string(key, util::LoneSurrogates::Keep));
        }
        scratch.members.push_back({decoded, key.raw, util::is_canonical_string_token(key), value});
      });
  const bool split = parses && is_object;
  if (!split) {
    if (parses && util::append_canonical_json(row.doc, document)) return {};
    parses = util::scan_object_members(
        row.doc, is_object, [](const util::JsonStringToken&, std::string_view) {},
        util::JsonBounds::Grammar);
    if (parses && !is_object) {
      util::append_canonical_json(row.doc, document, util::JsonBounds::Grammar);
      return {};
    }
  }
  EvalContext ctx(row.pk, row.doc, plan.empty() ? nullptr : &plan);
  scratch.values.clear();
  scratch.value_ends.clear();
  for (const Assignment& assignment : assignments) {
    append_sql_value_json(scratch.values, NB_TRY(ctx.eval(assignment.value)));
    scratch.value_ends.push_back(scratch.values.size());
  }
  if (!split) {
    // An object only the grammar vouches for, or no JSON at all ({}).
    std::vector<MemberText> assigned;
    assigned.reserve(assignments.size());
    for (std::size_t i = 0; i < assignments.size(); ++i) {
      const std::size_t begin = i == 0 ? 0 : scratch.value_ends[i - 1];
      assigned.emplace_back(assignments[i].column,
                            scratch.values.substr(begin, scratch.value_ends[i] - begin));
    }
    document = replace_object_members(parses ? row.doc : "{}", assigned);
    return {};
  }
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const std::size_t begin = i == 0 ? 0 : scratch.value_ends[i - 1];
    scratch.members.push_back({assignments[i].column, {}, false,
                               std::string_view(scratch.values).substr(
                                   begin, scratch.value_ends[i] - begin)});
  }
  document.reserve(row.doc.size() + 16 * assignments.size());
  append_object_members(document, scratch.members, scratch.order);
  return {};
}

// The document given by SET doc = e, into `document`: a text holding one
// JSON value.
Status doc_assignment(const RowView& row, const Expr& set_doc, const FieldPlan& plan,
                      std::string& document) {
  EvalContext ctx(row.pk, row.doc, plan.empty() ? nullptr : &plan);
  const SqlValue value = NB_TRY(ctx.eval(set_doc));
  if (!value.is_text()) {
    return fail(NimbrookError::sql_execution("UPDATE SET doc must evaluate to a string"));
  }
  NB_TRY(validate_json_bytes(value.as_text()));
  document.assign(value.as_text());
  return {};
}

// The fields of the documents that the SET list reads.
FieldPlan update_field_plan(const Statement::Update& st) {
  FieldPlan plan;
  if (st.set_assignments.empty()) plan.add(st.set_doc);
  for (const Assignment& assignment : st.set_assignments) plan.add(assignment.value);
  return plan;
}

// The document UPDATE writes for `row`, into `scratch.document`: its SET
// assignments applied, or the text of SET doc = e.
Status updated_document(const RowView& row, const Statement::Update& st, const FieldPlan& plan,
                        RewriteScratch& scratch) {
  return st.set_assignments.empty() ? doc_assignment(row, st.set_doc, plan, scratch.document)
                                    : assigned_document(row, st.set_assignments, plan, scratch);
}

// Whether every expression of the SET list reads the row alone, so that
// rows may be rewritten in any order and on any thread.
bool set_list_reads_row_alone(const Statement::Update& st) {
  if (st.set_assignments.empty()) return expr_reads_row_alone(st.set_doc);
  return std::ranges::all_of(st.set_assignments, [](const Assignment& assignment) {
    return expr_reads_row_alone(assignment.value);
  });
}

// The UPDATE of `rows` as the plain loop does it (each row rewritten, then
// queued in order; at the first row that fails, the rows before it are
// written and its error is returned), with the rewriting of a run of rows
// done in parts side by side on `workers`.
Status write_rewritten_in_parts(std::span<const RowView> rows, const Statement::Update& st,
                                const FieldPlan& plan, util::WorkerPool& workers,
                                RowWriteBatch& out) {
  // Enough rows per run to keep every part busy, few enough that the
  // documents of one run take little memory.
  constexpr std::size_t kRunRows = 8 * kRowsPerPart;
  const std::size_t max_parts = workers.max_threads() + 1;
  std::vector<RewriteScratch> scratch(max_parts);
  std::vector<std::string> texts(max_parts);  // a part's documents back to back
  std::vector<std::vector<std::size_t>> ends(max_parts);
  for (std::size_t start = 0; start < rows.size(); start += kRunRows) {
    const std::span<const RowView> run =
        rows.subspan(start, std::min(kRunRows, rows.size() - start));
    for (std::size_t part = 0; part < max_parts; ++part) {
      texts[part].clear();
      ends[part].clear();
    }
    const Status rewritten = util::visit_in_parts(
        &workers, run.size(), kRowsPerPart, [&](std::size_t i, std::size_t part) -> Status {
          NB_TRY(updated_document(run[i], st, plan, scratch[part]));
          texts[part].append(scratch[part].document);
          ends[part].push_back(texts[part].size());
          return {};
        });
    // Every row before the first failure has its document; the rows are
    // queued in order up to it.
    const std::size_t parts = util::part_count(&workers, run.size(), kRowsPerPart);
    for (std::size_t part = 0; part < parts; ++part) {
      const std::size_t first = util::part_begin(run.size(), parts, part);
      const std::string_view text = texts[part];
      for (std::size_t j = 0; j < ends[part].size(); ++j) {
        const std::size_t begin = j == 0 ? 0 : ends[part][j - 1];
        NB_TRY(out.add(run[first + j].pk, text.substr(begin, ends[part][j] - begin)));
      }
      if (ends[part].size() < util::part_begin(run.size(), parts, part + 1) - first) break;
    }
    if (!rewritten) return fail(out.flush_then(rewritten.error()));
  }
  return {};
}

}  // namespace

Status check_update_assignments(const Statement::Update& st) {
  // SET doc = e replaces the whole document, which leaves nothing for other
  // assignments to change: such a mix is refused rather than half done.
  const bool sets_doc = !st.set_doc.is<Expr::Null>() ||
                        std::ranges::any_of(st.set_assignments, [](const Assignment& a) {
                          return equals_ignore_ascii_case(a.column, "doc");
                        });
  if (sets_doc && !st.set_assignments.empty()) {
    return fail(NimbrookError::sql_execution("UPDATE cannot combine SET doc with other assignments"));
  }
  return {};
}

Result<SqlResult> execute_update(Db& db, SqlSession& s, const Statement::Update& st) {
  NB_TRY(check_update_assignments(st));
  SourceRows rows = NB_TRY(chosen_rows(db, s, st.table, st.filter, st.as_of, st.valid_at));
  const FieldPlan plan = update_field_plan(st);
  RowWriteBatch out(db, s, st.table);
  const std::span<const RowView> chosen = rows.rows();
  if (chosen.size() >= 2 * kRowsPerPart && set_list_reads_row_alone(st)) {
    NB_TRY(write_rewritten_in_parts(chosen, st, plan, db.worker_pool(), out));
  } else {
    RewriteScratch scratch;
    for (const RowView& row : chosen) {
      Status document = updated_document(row, st, plan, scratch);
      if (!document) return fail(out.flush_then(std::move(document.error())));
      NB_TRY(out.add(row.pk, scratch.document));
    }
  }
  NB_TRY(out.flush());
  return SqlResult::Affected{out.last_commit_ts(),
                             "updated " + std::to_string(out.count()) + " row(s)", out.count()};
}

Result<SqlResult> execute_delete(Db& db, SqlSession& s, const Statement::Delete& st) {
  SourceRows rows = NB_TRY(chosen_rows(db, s, st.table, st.filter, st.as_of, st.valid_at));
  RowWriteBatch out(db, s, st.table);
  for (const RowView& row : rows.rows()) NB_TRY(out.add(row.pk, {}));
  NB_TRY(out.flush());
  return SqlResult::Affected{out.last_commit_ts(),
                             "deleted " + std::to_string(out.count()) + " row(s)", out.count()};
}

}  // namespace nimbrook::sql
