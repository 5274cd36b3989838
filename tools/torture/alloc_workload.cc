/*
 * Drives a fixed series of key-value and SQL calls on one database while allocation faults are
 * armed, then checks what survived. Every call goes through call, which counts the body's
 * allocations, catches anything thrown, disarms a lasting fault once it has fired and judges any
 * error returned. The expected state builds up as calls return: puts_ holds each key's value and
 * fate, and rows_ holds each SQL row thought present, corrected from a scan whenever a statement
 * fails. run is made while armed; check_and_reopen runs afterwards and sets checking_, so that any
 * failure then is a violation. It adds a final round and reads everything back before close and
 * after a reopen.
 */
#include "torture/alloc_workload.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "hasher.h"
#include "sql/exec/executor.h"
#include "sql/exec/keyspace.h"
#include "torture/alloc_fault.h"
#include "torture/torture_util.h"

namespace nimbrook::torture {
namespace {

constexpr std::uint64_t kAllTime = UINT64_MAX;
constexpr int kFirstPuts = 24;
constexpr int kLastPuts = 8;
constexpr int kImportRows = 4;

// Values of many sizes, some larger than a memtable, one larger than any
// block the memtables keep for reuse (its memtable must take a new one).
std::string sweep_value(const std::string& key, int i) {
  // Sizes by i: 9 gives 40000 bytes; i with i % 11 == 5 (5, 16, 27) gives 5000; the rest give i *
  // 53 % 700, so 3 gives 159 and 14 gives 42.
  const std::size_t pad = i == 9        ? 40000
                          : i % 11 == 5 ? 5000
                                        : static_cast<std::size_t>(i * 53 % 700);
  // The value starts with its key, so a value read under the wrong key never matches.
  return key + ":" + std::string(pad, static_cast<char>('a' + i % 26));
}

std::string sweep_row_doc(int n) { return R"({"n":)" + std::to_string(n) + "}"; }

template <class T>
bool stored_anyway(const Result<T>& outcome) {
  // True only for an OutOfMemory error that marks the write as stored anyway.
  return !outcome && outcome.error().kind() == ErrorKind::OutOfMemory &&
         outcome.error().write_stored();
}

std::string shown(const std::optional<std::string>& value) {
  if (!value) return "absent";
  // Long values are cut to 40 characters to keep violation lines short.
  return value->size() > 40 ? "\"" + value->substr(0, 40) + "...\"" : "\"" + *value + "\"";
}

}  // namespace

AllocWorkload::AllocWorkload(WorkloadSetup setup, std::vector<std::string>& violations)
    : setup_(std::move(setup)), violations_(violations) {
  // The import file's writes stay out of the count even if the constructor runs while armed.
  AllocExempt exempt;
  std::ofstream import(setup_.import_path);
  for (int i = 0; i < kImportRows; ++i) {
    import << R"({"pk":"c)" << i << R"(","doc":)" << sweep_row_doc(100 + i) << "}\n";
  }
}

AllocWorkload::~AllocWorkload() {
  // Closing the database here is not counted, whatever state the faults are in.
  AllocExempt exempt;
  db_.reset();
}

void AllocWorkload::violation(std::string text) { violations_.push_back(std::move(text)); }

bool AllocWorkload::fault_lifted() const {
  // During the checks every failure counts as after the fault. Before them, a passing fault is
  // lifted once it has fired, and a lasting one once call has also disarmed it.
  if (checking_) return true;
  return injected_alloc_failures() > 0 && (!setup_.lasting || !alloc_faults_armed());
}

template <class Body>
auto AllocWorkload::call(const std::string& what, Body&& body) -> decltype(body()) {
  using Outcome = decltype(body());
  // Sampled before the body runs, so the call in which the fault first fires is not judged as
  // failing after it.
  const bool lifted = fault_lifted();
  std::optional<Outcome> outcome;
  std::string escaped;
  {
    // Counts, and may fail, the body's allocations on this thread, which is otherwise exempt.
    AllocCounted counted;
    try {
      outcome.emplace(body());
    } catch (const std::exception& e) {
      // Copying the message is kept out of the count so that the copy cannot fail itself.
      AllocExempt exempt;
      escaped = e.what();
    } catch (...) {
      AllocExempt exempt;
      escaped = "an exception of unknown type";
    }
  }
  // A lasting fault ends with the call that met it, so later calls run unfailed.
  if (setup_.lasting && injected_alloc_failures() > 0) disarm_alloc_faults();
  if (!outcome) {
    violation(what + ": an exception left the call: " + escaped);
    // The caller gets a failed outcome instead of an exception; judge_failure is skipped because
    // the violation is already recorded.
    return fail(NimbrookError::io("the call threw"));
  }
  if (!outcome->has_value()) judge_failure(what, outcome->error(), lifted);
  return std::move(*outcome);
}

void AllocWorkload::judge_failure(const std::string& what, const NimbrookError& error,
                                  bool lifted) {
  // Any kind besides OutOfMemory is a violation, and OutOfMemory must carry a detail.
  if (error.kind() != ErrorKind::OutOfMemory) {
    violation(what + ": failed with another error than OutOfMemory: " + error.to_string());
  } else if (error.detail().empty()) {
    violation(what + ": failed with OutOfMemory that does not say what could not be done");
  }
  // A failure after the lift is reported on top of any complaint about its kind.
  if (lifted) violation(what + ": failed after the fault was lifted: " + error.to_string());
}

bool AllocWorkload::open() {
  // A failed open is tried once more: the fault is lifted by then.
  for (int attempt = 0; attempt < 2 && !db_; ++attempt) {
    Config config = setup_.config.clone();
    auto opened = call("open", [&] {
      return engine::Database::open(setup_.db_path, std::move(config), setup_.start_ai_runtime);
    });
    if (opened) db_ = std::move(*opened);
  }
  if (db_) db_->set_split_scan_bytes(1);  // every scan reads the shards on the workers
  return db_ != nullptr;
}

void AllocWorkload::run() {
  if (!open()) return;
  for (int i = 0; i < kFirstPuts; ++i) {
    const std::string key = "kv/" + std::to_string(i);
    put(key, sweep_value(key, i));
  }
  put_many("pm/", 6);
  for (const char* key : {"kv/0", "kv/7", "kv/16", "pm/3"}) get(key);
  scan_puts("kv/");
  static_cast<void>(call("stats", [&] { return db_->stats(); }));
  sql_steps();
  for (int i = 0; i < kLastPuts; ++i) {
    const std::string key = "kv2/" + std::to_string(i);
    put(key, sweep_value(key, i + 3));
  }
}

void AllocWorkload::put(const std::string& key, const std::string& value) {
  engine::Bytes k = bytes_of(key);
  engine::Bytes v = bytes_of(value);
  auto stamp = call("put " + key, [&] { return db_->put(k, std::move(v), 0, kAllTime); });
  // A key put again replaces its earlier record, so only the last put is checked.
  PutState& state = puts_[key];
  state.value = value;
  if (stamp) {
    state.fate = Fate::Acknowledged;
    return;
  }
  state.refusal = stamp.error().to_string();
  if (stamp.error().kind() != ErrorKind::OutOfMemory) {
    // Any other error was already reported by judge_failure; Unsure then accepts either absent or
    // this value.
    state.fate = Fate::Unsure;
  } else {
    // write_stored marks a put kept even though the flush after it failed, so it must read back;
    // otherwise the put must be absent.
    state.fate = stamp.error().write_stored() ? Fate::StoredButNotFlushed : Fate::Refused;
  }
}

void AllocWorkload::put_many(const std::string& prefix, int count) {
  std::vector<std::string> keys, values;
  std::vector<engine::Bytes> key_bytes, value_bytes;  // what the items view
  for (int i = 0; i < count; ++i) {
    keys.push_back(prefix + std::to_string(i));
    values.push_back(sweep_value(keys.back(), i * 7));
    key_bytes.push_back(bytes_of(keys.back()));
    value_bytes.push_back(bytes_of(values.back()));
  }
  std::vector<engine::PutItem> items;
  // Items are built only after both vectors are complete, so no later push_back can move what an
  // item refers to.
  for (int i = 0; i < count; ++i) {
    items.push_back({key_bytes[i], value_bytes[i], 0, kAllTime, std::nullopt});
  }
  auto stamps = call("put_many " + prefix, [&] { return db_->put_many(items); });
  // The items before the one that failed are written, those after it not;
  // which one failed is seen when they are read back.
  for (int i = 0; i < count; ++i) {
    PutState& state = puts_[keys[i]];
    state.value = values[i];
    // A failed batch leaves every item Unsure: each may be absent or hold its value.
    state.fate = stamps ? Fate::Acknowledged : Fate::Unsure;
  }
  // Kept so that read_back can check that no stored item follows a missing one.
  if (!stamps) failed_batches_.push_back(keys);
}

void AllocWorkload::get(const std::string& key) {
  const engine::Bytes k = bytes_of(key);
  auto got = call("get " + key, [&] { return db_->get(k); });
  // A failed get was judged by call and says nothing of the value.
  if (!got) return;
  const std::optional<std::string> text =
      *got ? std::optional<std::string>(text_of(**got)) : std::nullopt;
  const auto state = puts_.find(key);
  // While writing, the read is only compared, not recorded as seen.
  if (state != puts_.end()) expect_put(key, state->second, text, false, "while writing");
}

void AllocWorkload::scan_puts(const std::string& prefix) {
  const engine::Bytes p = bytes_of(prefix);
  auto rows = call("scan_prefix " + prefix, [&] { return db_->scan_prefix(p); });
  if (!rows) return;
  std::map<std::string, std::string> found;
  for (const engine::PrefixScanRow& row : *rows) found[text_of(row.key)] = text_of(row.value);
  for (auto& [key, state] : puts_) {
    if (!key.starts_with(prefix)) continue;
    const auto it = found.find(key);
    // A key absent from the scan is passed as absent, which only Refused and Unsure puts allow.
    expect_put(key, state, it == found.end() ? std::nullopt : std::optional(it->second), false,
               "in a scan while writing");
  }
}

void AllocWorkload::sql_steps() {
  sql_needed("CREATE TABLE t (pk TEXT PRIMARY KEY)");
  tables_.push_back("t");
  // Several rows in one text, a statement each.
  std::string insert;
  std::map<std::string, std::optional<std::string>> inserted;
  for (int i = 0; i < 5; ++i) {
    const std::string pk = "r" + std::to_string(i);
    // Five INSERT statements, r0 to r4, in one text, so a failure can land between them.
    insert += "INSERT INTO t (pk, doc) VALUES ('" + pk + "', '" + sweep_row_doc(i) + "'); ";
    // rows_ keys are the table's row prefix followed by the pk, the form in which table_rows
    // returns them.
    inserted[sql::row_prefix("t") + pk] = sweep_row_doc(i);
  }
  sql_write("t", insert, inserted);
  // An UPDATE changes the row only where an INSERT that failed left it.
  const std::string updated = sql::row_prefix("t") + "r1";
  std::map<std::string, std::optional<std::string>> update;
  // If r1 is not known to be present, the map stays empty and a successful UPDATE changes no
  // expectation.
  if (rows_.count(updated)) update[updated] = sweep_row_doc(10);
  sql_write("t", "UPDATE t SET doc = '" + sweep_row_doc(10) + "' WHERE pk = 'r1'", update);
  select_pks("t");
  sql_write("t", "DELETE FROM t WHERE pk = 'r2'", {{sql::row_prefix("t") + "r2", std::nullopt}});
  copy_to("t");
  sql_needed("CREATE TABLE u (pk TEXT PRIMARY KEY)");
  tables_.push_back("u");
  std::map<std::string, std::optional<std::string>> imported;
  for (int i = 0; i < kImportRows; ++i) {
    imported[sql::row_prefix("u") + "c" + std::to_string(i)] = sweep_row_doc(100 + i);
  }
  sql_write("u", "COPY u FROM '" + setup_.import_path + "' WITH FORMAT ndjson", imported);
}

void AllocWorkload::sql_needed(const std::string& text) {
  auto ran = call(text, [&] { return sql::execute_sql(*db_, text); });
  // Retried once unless the error says the statement was stored anyway, so that later steps have
  // the table.
  if (!ran && !stored_anyway(ran)) {
    static_cast<void>(call(text + " (again)", [&] { return sql::execute_sql(*db_, text); }));
  }
}

void AllocWorkload::sql_write(const std::string& table, const std::string& text,
                              const std::map<std::string, std::optional<std::string>>& after) {
  auto ran = call(text, [&] { return sql::execute_sql(*db_, text); });
  // Success applies the statement's expected rows: a document sets the row, and nullopt removes
  // it.
  if (ran) {
    for (const auto& [key, doc] : after) {
      if (doc) {
        rows_[key] = *doc;
      } else {
        rows_.erase(key);
      }
    }
    return;
  }
  // The statement stopped somewhere: each row it touched is whole, as before
  // or as written, and no other row changed.
  const auto rows = table_rows(table);
  // If the table cannot be read, its expected rows stay as they were.
  if (!rows) return;
  const std::string prefix = sql::row_prefix(table);
  std::map<std::string, std::optional<std::string>> before;
  // Moves every expected row of the table out of rows_ into before; rows_ is then rebuilt from
  // what the scan found.
  for (auto it = rows_.lower_bound(prefix); it != rows_.end() && it->first.starts_with(prefix);) {
    before[it->first] = it->second;
    it = rows_.erase(it);
  }
  // Rows found but not expected join with no old document, so a row that appeared from nowhere is
  // caught unless it was written.
  for (const auto& [key, doc] : *rows) before.try_emplace(key, std::nullopt);
  for (const auto& [key, old_doc] : before) {
    const auto now_it = rows->find(key);
    const std::optional<std::string> now =
        now_it == rows->end() ? std::nullopt : std::optional(now_it->second);
    const auto written = after.find(key);
    // For a DELETE the written document is nullopt, so an absent row counts as written.
    const bool as_written = written != after.end() && now == written->second;
    if (now != old_doc && !as_written) {
      violation(text + ": failed, and left row " + key + " " + shown(now) +
                ", neither as before (" + shown(old_doc) + ") nor as written");
    }
    // Whatever is found, valid or not, becomes the new expectation, so later checks compare with
    // the table as it now is.
    if (now) rows_[key] = *now;
  }
}

std::optional<std::map<std::string, std::string>> AllocWorkload::table_rows(
    const std::string& table) {
  const std::string prefix = sql::row_prefix(table);
  const engine::Bytes p = bytes_of(prefix);
  auto rows = call("reading the rows of " + table, [&] { return db_->scan_prefix(p); });
  if (!rows) return std::nullopt;
  std::map<std::string, std::string> found;
  for (const engine::PrefixScanRow& row : *rows) {
    if (!row.value.empty()) found[text_of(row.key)] = text_of(row.value);  // empty: deleted
  }
  return found;
}

void AllocWorkload::select_pks(const std::string& table) {
  const std::string text = "SELECT pk FROM " + table;
  auto selected = call(text, [&] { return sql::execute_sql(*db_, text); });
  if (!selected) return;
  std::set<std::string> expected;
  const std::string prefix = sql::row_prefix(table);
  for (auto it = rows_.lower_bound(prefix); it != rows_.end() && it->first.starts_with(prefix);
       ++it) {
    // The pk is the key with the table's row prefix removed.
    expected.insert(it->first.substr(prefix.size()));
  }
  if (selected_pks(*selected) != expected) {
    violation(text + " did not return the rows written (" + std::to_string(expected.size()) +
              " expected)");
  }
}

void AllocWorkload::copy_to(const std::string& table) {
  const std::string text = "COPY " + table + " TO '" + setup_.export_path + "' WITH FORMAT ndjson";
  auto copied = call(text, [&] { return sql::execute_sql(*db_, text); });
  if (!copied) return;
  std::size_t lines = 0, expected = 0;
  std::ifstream exported(setup_.export_path);
  // Counts non-empty lines only.
  for (std::string line; std::getline(exported, line);) lines += line.empty() ? 0 : 1;
  const std::string prefix = sql::row_prefix(table);
  for (auto it = rows_.lower_bound(prefix); it != rows_.end() && it->first.starts_with(prefix);
       ++it) {
    ++expected;
  }
  if (lines != expected) {
    violation(text + " wrote " + std::to_string(lines) + " rows, not " + std::to_string(expected));
  }
}

void AllocWorkload::check_and_reopen() {
  // From here on fault_lifted is true, so any failed call is a violation.
  checking_ = true;
  // The database may be closed if every open during run failed.
  if (!db_ && !open()) return;
  final_round();
  read_back(true, "before close");
  db_.reset();
  if (!open()) return;
  read_back(false, "after reopen");
  db_.reset();
}

void AllocWorkload::final_round() {
  const std::uint64_t seen_before = setup_.ai_events_seen ? setup_.ai_events_seen() : 0;
  const std::size_t shards = setup_.config.shard_count;
  for (std::size_t shard = 0; shard < shards; ++shard) {
    // The first key that routes to this shard.
    std::string key;
    // Tries final/0, final/1 and so on until one hashes to this shard, so every shard gets exactly
    // one put.
    for (int n = 0;; ++n) {
      key = "final/" + std::to_string(n);
      if (fnv_mix_hash64(bytes_of(key)) % shards == shard) break;
    }
    put(key, "last put on shard " + std::to_string(shard));
    get(key);
  }
  for (const std::string& table : tables_) select_pks(table);
  static_cast<void>(call("stats", [&] { return db_->stats(); }));
  // Each shard's put is one change, so the runtime must see that many more events.
  if (setup_.ai_events_seen) wait_for_ai_runtime(seen_before, shards);
}

void AllocWorkload::wait_for_ai_runtime(std::uint64_t seen_before, std::uint64_t changes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every millisecond for up to ten seconds.
  while (setup_.ai_events_seen() < seen_before + changes) {
    if (std::chrono::steady_clock::now() > deadline) {
      violation("the AI runtime no longer counts the changes it is told of (" +
                std::to_string(setup_.ai_events_seen() - seen_before) + " of " +
                std::to_string(changes) + " seen in 10 s)");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void AllocWorkload::read_back(bool before_close, const std::string& stage) {
  for (auto& [key, state] : puts_) {
    const engine::Bytes k = bytes_of(key);
    auto got = call("get " + key + " " + stage, [&] { return db_->get(k); });
    if (!got) continue;
    expect_put(key, state, *got ? std::optional(text_of(**got)) : std::nullopt, before_close,
               stage);
  }
  // Whether they are the same after the reopen is checked put by put.
  for (const std::vector<std::string>& keys :
       before_close ? failed_batches_ : std::vector<std::vector<std::string>>{}) {
    bool gap = false;
    for (const std::string& key : keys) {
      // seen holds what the read before close found, so stored means the item read back present.
      const bool stored = puts_[key].seen.has_value();
      if (stored && gap)
        violation("failed put_many: " + key + " is stored after an item that is not");
      // With pm/0 to pm/5 read as present, present, absent, present, pm/3 is the violation: a
      // stored item follows a gap.
      gap = gap || !stored;
    }
  }
  for (const std::string& table : tables_) {
    const auto rows = table_rows(table);
    if (!rows) continue;
    const std::string prefix = sql::row_prefix(table);
    std::map<std::string, std::string> expected;
    for (auto it = rows_.lower_bound(prefix); it != rows_.end() && it->first.starts_with(prefix);
         ++it) {
      expected.insert(*it);
    }
    // Each expected row must be there with its document, and each row found must be expected.
    for (const auto& [key, doc] : expected) {
      const auto it = rows->find(key);
      if (it == rows->end() || it->second != doc) {
        violation("row " + key + " " + stage + ": " +
                  shown(it == rows->end() ? std::nullopt : std::optional(it->second)) +
                  ", written as " + shown(doc));
      }
    }
    for (const auto& [key, doc] : *rows) {
      if (!expected.count(key)) violation("row " + key + " " + stage + " was never written");
    }
  }
}

void AllocWorkload::expect_put(const std::string& key, PutState& state,
                               const std::optional<std::string>& got, bool before_close,
                               const std::string& stage) {
  switch (state.fate) {
    case Fate::Acknowledged:
      // An acknowledged put must hold its value at every stage.
      if (got != state.value)
        violation("acknowledged put " + key + " " + stage + ": " + shown(got));
      break;
    case Fate::StoredButNotFlushed:
      if (got != state.value) {
        violation("put " + key + ", refused only for its flush, " + stage + ": " + shown(got));
      }
      break;
    case Fate::Refused:
      if (got) {
        violation("refused put " + key + " is there " + stage + ": " + shown(got) +
                  " (refused with \"" + state.refusal + "\")");
      }
      break;
    case Fate::Unsure:
      // An Unsure put may be absent or hold its value, nothing else.
      if (got && got != state.value) {
        violation("put " + key + " " + stage + " holds what was never written: " + shown(got));
      }
      break;
  }
  // The read before close is stored, and the read after the reopen must match it exactly, whatever
  // the fate allowed.
  if (before_close) {
    state.read_before_close = true;
    state.seen = got;
  } else if (state.read_before_close && got != state.seen) {
    violation("put " + key + " reads " + shown(got) + " " + stage + ", but " + shown(state.seen) +
              " before close");
  }
}

}  // namespace nimbrook::torture
