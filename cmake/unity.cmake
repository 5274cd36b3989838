# Files compiled on their own in a unity build (NIMBROOK_UNITY_BUILD). In a
# batch, the internal names of a file (anonymous namespace, static), its
# usings and its macros are seen by the files after it: the test
# unity_batches (scripts/unity_batches.py) reports each one that a later
# file of the batch uses, which could make a call find the other file's
# helper. The cure is a more specific name for the helper; a file is listed
# here when its helpers are shared with many neighbours of the same name.
set(_unity_own_files
  tests/ai/ai_runtime_records_test.cc
  tests/ai/ai_runtime_test.cc
  tests/ai/llm_engine_test.cc
  tests/api/ask_test.cc
  tests/api/open_database_test.cc
  tests/engine/damaged_directory_test.cc
  tests/engine/file_size_limit_test.cc
  tests/engine/shard_scan_test.cc
  tests/engine/write_failure_test.cc
  tests/ledger/record_test.cc
  tests/ledger/risk_score_test.cc
  tests/sql/csv_test.cc
  tests/sql/eval_test.cc
  tests/sql/fast_path_differential_test.cc
  tests/sql/long_chain_statements_test.cc
  tests/sql/select_pipeline_test.cc
  tests/sql/splitter_test.cc
  tests/sql/sql_value_test.cc
  tests/storage/level_manager_test.cc
  tests/storage/memtable_test.cc
  tests/storage/sstable_block_test.cc
  tests/storage/sstable_damage_test.cc
  tests/storage/sstable_test.cc
  tests/storage/wal_test.cc
)
list(TRANSFORM _unity_own_files PREPEND "${CMAKE_SOURCE_DIR}/")
set_source_files_properties(${_unity_own_files} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
