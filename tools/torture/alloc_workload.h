// The workload of the allocation-failure sweep (alloc_sweep.h) and the
// checks of one run. The driver's thread is exempt from the allocation
// count (alloc_fault.h) except inside each call into the database, so that
// a failure planned for the k-th allocation lands in the database's code:
// on the calling thread or on one of its own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "engine/ai_runtime_control.h"
#include "engine/database.h"
#include "sql/exec/sql_result.h"

namespace nimbrook::torture {

struct WorkloadSetup {
  std::string db_path;
  std::string export_path;  // COPY TO writes it
  std::string import_path;  // COPY FROM reads it; the workload writes it first
  Config config;
  // A fault lasts until the call in progress returns (else it fails one
  // allocation only).
  bool lasting = false;
  engine::AiRuntimeStarter start_ai_runtime;  // with config.ai_runtime_enabled
  // The change events the AI runtime has taken so far; empty without it.
  std::function<std::uint64_t()> ai_events_seen;
};

class AllocWorkload {
 public:
  // Violations are appended to `violations`, which must outlive the workload.
  AllocWorkload(WorkloadSetup setup, std::vector<std::string>& violations);
  ~AllocWorkload();
  AllocWorkload(const AllocWorkload&) = delete;
  AllocWorkload& operator=(const AllocWorkload&) = delete;

  // Opens the database and runs every step of the workload, with the
  // allocation faults as armed by the caller. A lasting fault is disarmed
  // here, when the call it met returns.
  void run();
  // With the faults disarmed: a put and a get on every shard, a SELECT, the
  // statistics and (with the AI runtime) a check that it still counts
  // changes; then every write is read back, the database is closed and
  // reopened, and everything is read back again.
  void check_and_reopen();

 private:
  // What a put's reply says of it.
  enum class Fate { Acknowledged, Refused, StoredButNotFlushed, Unsure };
  struct PutState {
    std::string value;
    Fate fate = Fate::Unsure;
    std::string refusal;  // the error of a put that failed
    bool read_before_close = false;
    std::optional<std::string> seen;  // what the read before close found
  };

  // Runs `body`, a call into the database returning a Result, with this
  // thread's allocations counted, and judges its outcome.
  template <class Body>
  auto call(const std::string& what, Body&& body) -> decltype(body());
  void judge_failure(const std::string& what, const NimbrookError& error, bool fault_lifted);
  bool fault_lifted() const;
  void violation(std::string text);

  bool open();
  void put(const std::string& key, const std::string& value);
  void put_many(const std::string& prefix, int count);
  void get(const std::string& key);
  void scan_puts(const std::string& prefix);
  void sql_steps();
  // Runs a statement, retried once when it failed unstored, for later steps
  // that need what it makes.
  void sql_needed(const std::string& text);
  // Runs a write statement whose success makes each row key of `after` hold
  // its document (none: deleted). On failure every row must be whole, as
  // before or as written, and the rows then read become the expectation.
  void sql_write(const std::string& table, const std::string& text,
                 const std::map<std::string, std::optional<std::string>>& after);
  void select_pks(const std::string& table);
  void copy_to(const std::string& table);
  std::optional<std::map<std::string, std::string>> table_rows(const std::string& table);
  void final_round();
  void wait_for_ai_runtime(std::uint64_t seen_before, std::uint64_t changes);
  // Reads every put and row back; `stage` names the moment in violations.
  void read_back(bool before_close, const std::string& stage);
  void expect_put(const std::string& key, PutState& state, const std::optional<std::string>& got,
                  bool before_close, const std::string& stage);

  const WorkloadSetup setup_;
  std::vector<std::string>& violations_;
  std::unique_ptr<engine::Database> db_;
  bool checking_ = false;  // the faults are disarmed for good
  std::map<std::string, PutState> puts_;
  // The keys of each put_many that failed: those present must be a prefix.
  std::vector<std::vector<std::string>> failed_batches_;
  // The documents expected under each row key ("table/<name>/<pk>").
  std::map<std::string, std::string> rows_;
  std::vector<std::string> tables_;
};

}  // namespace nimbrook::torture
