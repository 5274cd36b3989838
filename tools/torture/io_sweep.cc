/*
 * Runs a fixed workload of puts and SQL inserts once with working I/O to count the calls of each
 * I/O kind, then reruns it once per chosen call number of each kind with that call failed through
 * the I/O fault hook. After every run the directory is reopened with working I/O and compared with
 * what the workload was told. FaultPlan counts and fails calls, run_workload records the Outcome,
 * check compares it with the reopened store, and run_point wraps one run in a fresh directory. The
 * counting run must come first, because its totals bound the sweep of every kind.
 */
#include "torture/io_sweep.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "engine/database.h"
#include "torture/torture_util.h"
#include "sql/exec/executor.h"
#include "util/io_fault.h"
#include "util/log.h"

namespace nimbrook::torture {
namespace {

using engine::Bytes;
using engine::Database;
using util::IoOp;

constexpr std::uint64_t kForever = UINT64_MAX;
constexpr int kPuts = 120;
// With kPuts at 120, rows go in for i = 0, 4, ..., 116: thirty INSERTs.
constexpr int kRowEvery = 4;  // an INSERT after every fourth put

constexpr std::array<IoOp, 5> kKinds = {IoOp::Open, IoOp::Write, IoOp::Sync, IoOp::Rename,
                                        IoOp::Truncate};

const char* kind_name(IoOp op) {
  switch (op) {
    case IoOp::Open: return "open";
    case IoOp::Write: return "write";
    case IoOp::Sync: return "sync";
    case IoOp::Rename: return "rename";
    case IoOp::Truncate: return "truncate";
  }
  return "?";
}

// Failed opens and writes report ENOSPC; syncs, renames and truncates report EIO.
int errno_for(IoOp op) { return op == IoOp::Write || op == IoOp::Open ? ENOSPC : EIO; }

std::string put_key(int i) { return "kv/" + std::to_string(i); }
// The value length varies with i: put 41 gets one trailing tilde, put 39 gets 39.
std::string put_value(int i) { return "put " + std::to_string(i) + std::string(i % 40, '~'); }
std::string row_pk(int i) { return "d" + std::to_string(i); }
// Every document contains "pump", so the MATCH query in check should find every stored row.
std::string row_doc(int i) {
  return R"({"body":"pump )" + std::to_string(i) + R"( valve","n":)" + std::to_string(i) + "}";
}

// Counts the calls of each kind and fails the chosen ones.
class FaultPlan {
 public:
  FaultPlan(std::optional<IoOp> kind, std::uint64_t k, bool persistent)
      : kind_(kind), k_(k), persistent_(persistent) {}

  // Every call is counted, failed or not, so a plan with no kind yields the per-kind totals.
  // Counts start at 1: with k = 3 the third call fails, and when persistent every later call of
  // that kind fails too. The counters are atomic, so concurrent hook calls count without racing.
  int on_call(IoOp op) {
    const std::uint64_t n = ++calls_[static_cast<std::size_t>(op)];
    if (!kind_ || op != *kind_) return 0;
    return n == k_ || (persistent_ && n > k_) ? errno_for(op) : 0;
  }
  std::uint64_t calls(IoOp op) const { return calls_[static_cast<std::size_t>(op)]; }

 private:
  const std::optional<IoOp> kind_;
  const std::uint64_t k_;
  const bool persistent_;
  std::array<std::atomic<std::uint64_t>, kKinds.size()> calls_{};
};

// What the workload was told.
struct Outcome {
  bool opened = false;
  std::map<std::string, std::uint64_t> acked_puts;  // key -> commit timestamp
  std::set<std::string> refused_puts;
  std::set<std::string> acked_rows;  // primary keys
  std::set<std::string> refused_rows;
  bool index_created = false;  // CREATE FULLTEXT INDEX was acknowledged
  int closing_errors = 0;  // "closing with acknowledged writes that may not be durable"
};

Outcome run_workload(const std::string& path, const Config& c) {
  Outcome out;
  std::atomic<int> closing_errors{0};
  // The sink counts only error lines starting with "closing with". It captures a local by
  // reference, so it must be cleared before returning.
  util::set_log_sink([&](util::LogLevel level, std::string_view line) {
    if (level == util::LogLevel::Error && line.starts_with("closing with")) ++closing_errors;
  });
  {
    // The open itself may meet the fault; then the Outcome stays empty, and check only requires
    // that the directory reopens with nothing in it.
    auto db = Database::open(path, c);
    if (db) {
      out.opened = true;
      // When the table is refused, the inserts fail too, which is checked.
      static_cast<void>(sql::execute_sql(**db, "CREATE TABLE docs (pk TEXT PRIMARY KEY)"));
      // Only an acknowledged index obliges check to find acknowledged rows in it.
      out.index_created =
          sql::execute_sql(**db, "CREATE FULLTEXT INDEX ft ON docs (doc)").has_value();
      for (int i = 0; i < kPuts; ++i) {
        // Refused puts are recorded as well as acknowledged ones, since a refused put may still be
        // stored.
        auto ts = (*db)->put(bytes_of(put_key(i)), bytes_of(put_value(i)), 0, kForever);
        if (ts) {
          out.acked_puts[put_key(i)] = *ts;
        } else {
          out.refused_puts.insert(put_key(i));
        }
        if (i % kRowEvery != 0) continue;
        const std::string insert = "INSERT INTO docs (pk, doc) VALUES ('" + row_pk(i) + "', '" +
                                   row_doc(i) + "')";
        if (sql::execute_sql(**db, insert)) {
          out.acked_rows.insert(row_pk(i));
        } else {
          out.refused_rows.insert(row_pk(i));
        }
      }
    }
  }  // closed
  // The database closed at the end of the block above, so its close-time errors were counted
  // before the sink is cleared.
  util::set_log_sink({});
  out.closing_errors = closing_errors.load();
  return out;
}

void check(const std::string& path, const Config& c, const Outcome& o,
           std::vector<std::string>& out) {
  auto db = Database::open(path, c);
  if (!db) {
    out.push_back("the directory does not reopen: " + db.error().to_string());
    return;
  }
  // Once close reported possibly non-durable writes, losing acknowledged ones is tolerated, but
  // wrong or invented data is not.
  const bool may_lose = o.closing_errors > 0;

  auto puts = (*db)->scan_prefix(bytes_of("kv/"));
  if (!puts) {
    out.push_back("scanning the puts failed: " + puts.error().to_string());
    return;
  }
  std::set<std::string> present;
  for (const engine::PrefixScanRow& row : *puts) {
    const std::string key = text_of(row.key);
    present.insert(key);
    // For key "kv/17", the text after the three-character prefix gives 17.
    const int i = std::stoi(key.substr(3));
    // A key that was attempted may be present whether acknowledged or refused; only a key never
    // attempted is a violation.
    if (!o.acked_puts.count(key) && !o.refused_puts.count(key)) {
      out.push_back("never written, yet present: " + key);
    } else if (text_of(row.value) != put_value(i)) {
      out.push_back("wrong value: " + key);
    }
    if (auto acked = o.acked_puts.find(key); acked != o.acked_puts.end() && acked->second != row.commit_ts) {
      out.push_back("wrong timestamp: " + key);
    }
  }
  for (const auto& [key, ts] : o.acked_puts) {
    if (!may_lose && !present.count(key)) out.push_back("acknowledged, yet lost: " + key);
  }

  auto rows = (*db)->scan_prefix(bytes_of("table/docs/"));
  if (!rows) {
    out.push_back("scanning the rows failed: " + rows.error().to_string());
    return;
  }
  std::set<std::string> stored_rows;
  for (const engine::PrefixScanRow& row : *rows) {
    // For "table/docs/d8", the primary key is "d8", and its number 8 rebuilds the expected
    // document.
    const std::string pk = text_of(row.key).substr(std::string("table/docs/").size());
    stored_rows.insert(pk);
    if (!o.acked_rows.count(pk) && !o.refused_rows.count(pk)) {
      out.push_back("row never written, yet present: " + pk);
    } else if (text_of(row.value) != row_doc(std::stoi(pk.substr(1)))) {
      out.push_back("wrong document: " + pk);
    }
  }
  // With no acknowledged rows, nothing is required of the full-text index.
  if (o.acked_rows.empty()) return;
  auto matched = sql::execute_sql(**db, "SELECT pk FROM docs WHERE MATCH(doc, 'pump')");
  if (!matched) {
    // With acknowledged writes lost (and reported), the table may be too.
    if (!may_lose) out.push_back("the full-text query failed: " + matched.error().to_string());
    return;
  }
  const std::set<std::string> found = selected_pks(*matched);
  // This is checked even when losses are tolerated: the index must never name a row that is not
  // stored.
  for (const std::string& pk : found) {
    if (!stored_rows.count(pk)) out.push_back("the full-text index names a missing row: " + pk);
  }
  if (may_lose) return;
  for (const std::string& pk : o.acked_rows) {
    if (!stored_rows.count(pk)) out.push_back("acknowledged row lost: " + pk);
    if (o.index_created && !found.count(pk)) {
      out.push_back("acknowledged row missing from the full-text index: " + pk);
    }
  }
}

// Runs the workload in a fresh directory under `plan`, then checks it.
std::vector<std::string> run_point(const std::string& path, const Config& c, FaultPlan& plan) {
  // Each point starts from an empty directory and leaves none behind.
  std::filesystem::remove_all(path);
  // The hook is installed only around the workload, so check reopens and scans with working I/O.
  util::set_io_fault_hook([&plan](IoOp op, std::string_view) { return plan.on_call(op); });
  const Outcome outcome = run_workload(path, c);
  util::set_io_fault_hook({});
  std::vector<std::string> violations;
  check(path, c, outcome, violations);
  std::filesystem::remove_all(path);
  return violations;
}

}  // namespace

SweepReport run_io_sweep(const SweepOptions& options) {
  // No power is cut here: syncs need not reach the disk, and the sweep then
  // takes as long on a slow disk as on a fast one. The hook still sees and
  // fails every sync.
  struct NoDurableSyncs {
    // This restores the previous durable-syncs setting when the sweep returns.
    NoDurableSyncs() : was(util::durable_syncs()) { util::set_durable_syncs(false); }
    ~NoDurableSyncs() { util::set_durable_syncs(was); }
    bool was;
  } no_durable_syncs;
  // Some acknowledged puts wait for a later sync.
  const Config c = compacting_config(options.group_commit, 2048, 4);
  const std::string path = (std::filesystem::path(options.scratch) / "sweep-db").string();
  SweepReport report;

  // With no kind chosen, this plan never fails a call and only counts.
  FaultPlan counting(std::nullopt, 0, false);
  for (const std::string& v : run_point(path, c, counting)) {
    report.violations.push_back("without failures: " + v);
  }
  for (IoOp kind : kKinds) {
    const std::uint64_t total = counting.calls(kind);
    report.calls[kind_name(kind)] = total;
    // A stride of 0 is treated as 1. With 10 calls and stride 3, points k = 1, 4, 7 and 10 are
    // run.
    for (std::uint64_t k = 1; k <= total; k += std::max<std::uint64_t>(options.stride, 1)) {
      FaultPlan plan(kind, k, options.persistent);
      ++report.points;
      for (const std::string& v : run_point(path, c, plan)) {
        report.violations.push_back(std::string(kind_name(kind)) + " #" + std::to_string(k) +
                                    ": " + v);
      }
    }
  }
  return report;
}

}  // namespace nimbrook::torture
