// What the random SQL workloads of the differential tests share: their
// steps and how each runs, one line of text per step, the dice that draw
// them, and a transaction wrapped around statements of the caller's
// choosing.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "engine/database.h"
#include "error.h"
#include "open_test_db.h"
#include "sql/exec/sql_result.h"

namespace nimbrook::sql {

// "error <display text>", "affected <count> <ts|-> <message>", "rows" and
// one line per row, or "report <text>".
inline std::string describe(const Result<SqlResult>& result) {
  if (!result) return "error " + result.error().to_string();
  if (const auto* a = result->get_if<SqlResult::Affected>()) {
    return "affected " + std::to_string(a->rows_affected) + " " +
           (a->commit_ts ? std::to_string(*a->commit_ts) : "-") + " " + a->message;
  }
  if (const auto* r = result->get_if<SqlResult::Rows>()) {
    std::string out = "rows";
    for (const std::string& row : r->rows) out += "\n" + row;
    return out;
  }
  return "report " + result->as<SqlResult::Report>().text;
}

// One step of a workload: a SQL text, a raw put of a value with its
// validity interval, a raw get, or closing and reopening the database.
struct WorkloadStep {
  enum class Kind { Sql, Put, Get, Reopen } kind = Kind::Sql;
  std::string text;   // the SQL text, or the key
  std::string value;  // Put only
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = UINT64_MAX;
};

// Runs `step` on `held` (reopened at `path` with `config` by a Reopen step;
// null if that fails) with `execute(db, text)` running SQL texts; returns
// the step's line.
template <class Execute>
std::string run_step(std::unique_ptr<engine::Database>& held, const std::string& path,
                     const Config& config, const WorkloadStep& step, Execute&& execute) {
  using Kind = WorkloadStep::Kind;
  switch (step.kind) {
    case Kind::Reopen:
      held.reset();
      held = open_test_db(path, config);
      return held ? "reopened" : "reopen failed";
    case Kind::Sql: return describe(execute(*held, step.text));
    case Kind::Put: {
      auto ts = held->put(key_view(step.text), engine::Bytes(step.value.begin(), step.value.end()),
                          step.valid_from, step.valid_to);
      return ts ? "put " + std::to_string(*ts) : "put failed";
    }
    case Kind::Get: {
      auto value = held->get(key_view(step.text));
      if (!value) return "get failed";
      if (!*value) return "absent";
      return "value " + std::string((*value)->begin(), (*value)->end());
    }
  }
  return "unknown step";
}

// The dice of a random workload: a seeded generator and the draws every
// workload maker uses.
class WorkloadDice {
 protected:
  explicit WorkloadDice(std::uint64_t seed) : rng_(seed) {}

  static WorkloadStep sql(std::string text) {
    return WorkloadStep{WorkloadStep::Kind::Sql, std::move(text), {}};
  }
  std::string pick(const std::vector<std::string>& from) { return from[rng_() % from.size()]; }
  // True one time in `in`.
  bool coin(int in) { return rng_() % static_cast<std::uint64_t>(in) == 0; }

  std::mt19937_64 rng_;
};

// BEGIN, one to six statements from `statement(dice)` (dice: 0 to 9), then
// COMMIT (six times in ten), ROLLBACK (three in ten) or nothing, which
// leaves the transaction open so that the whole text fails.
template <class Statement>
std::string random_transaction(std::mt19937_64& rng, Statement&& statement) {
  std::string out = "BEGIN";
  for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) out += "; " + statement(rng() % 10);
  const std::uint64_t end = rng() % 10;
  if (end < 6) return out + "; COMMIT";
  if (end < 9) return out + "; ROLLBACK";
  return out;
}

}  // namespace nimbrook::sql
