# Fuzz targets, built only with -DNIMBROOK_FUZZ=ON and registered in CTest
# under the label "fuzz", each run for NIMBROOK_FUZZ_SECONDS:
#   cmake -S . -B build-fuzz -DNIMBROOK_FUZZ=ON && cmake --build build-fuzz --target sql_fuzz
#   ctest --test-dir build-fuzz -L fuzz --output-on-failure
#
# The fuzzed sources are compiled once, with coverage and AddressSanitizer
# (+UBSan). Under clang that is -fsanitize=fuzzer. Under GCC (which the
# C++23 library needs today) it is -fsanitize-coverage=trace-pc,trace-cmp,
# clang's libFuzzer archive with its trace_pc hook made weak, and
# tools/fuzz/coverage_shim.cc feeding libFuzzer's counters.
option(NIMBROOK_FUZZ "Build the libFuzzer targets (CTest label fuzz)" OFF)
set(NIMBROOK_FUZZ_SECONDS 120 CACHE STRING "Run time of each fuzz test in seconds")
if(NOT NIMBROOK_FUZZ)
  return()
endif()

set(_fuzz_dir "${CMAKE_SOURCE_DIR}/tools/fuzz")
set(_sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# -O1, which keeps the sanitized code fast enough, and line tables only
# (-g1), enough for the stack of a finding: about half the compile time of
# -O2 -g.
set(_fuzz_optimize -O1 -g1)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_fuzz_compile ${_fuzz_optimize} ${_sanitize} -fsanitize=fuzzer-no-link)
  set(_fuzz_link ${_sanitize} -fsanitize=fuzzer)
  set(_fuzz_extra_sources)
  set(_fuzz_extra_libs)
else()
  find_program(NIMBROOK_CLANG clang REQUIRED)
  execute_process(COMMAND ${NIMBROOK_CLANG} -print-resource-dir
                  OUTPUT_VARIABLE _clang_resource OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_libfuzzer "${_clang_resource}/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a")
  if(NOT EXISTS "${_libfuzzer}")
    message(FATAL_ERROR "NIMBROOK_FUZZ: libFuzzer archive not found at ${_libfuzzer}")
  endif()
  set(_libfuzzer_gcc "${CMAKE_BINARY_DIR}/fuzz/libfuzzer_gcc.a")
  add_custom_command(OUTPUT "${_libfuzzer_gcc}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/fuzz"
    COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc "${_libfuzzer}" "${_libfuzzer_gcc}"
    DEPENDS "${_libfuzzer}" VERBATIM)
  add_custom_target(nimbrook_libfuzzer_gcc DEPENDS "${_libfuzzer_gcc}")
  set(_fuzz_compile ${_fuzz_optimize} ${_sanitize} -fsanitize-coverage=trace-pc,trace-cmp)
  set(_fuzz_link ${_sanitize})
  # The shim itself must not be instrumented: it is its own object library.
  add_library(nimbrook_coverage_shim OBJECT "${_fuzz_dir}/coverage_shim.cc")
  set(_fuzz_extra_sources $<TARGET_OBJECTS:nimbrook_coverage_shim>)
  set(_fuzz_extra_libs "${_libfuzzer_gcc}")
endif()

# Every fuzzed source is compiled once, with coverage and the sanitizers,
# into one library that all four targets link; each target takes from it
# the objects it needs. It holds what the targets reach and no more: the
# SQL front end (splitter, tokenizer, parser, debug text, planner),
# expression evaluation with the text tokenizer it uses and the ORDER BY
# sort, the JSON reader and
# writer, and the readers of the storage files (log, table files, manifest)
# with the base they stand on; so nothing of the uninstrumented libraries is
# linked in beside it. A fuzzed source that comes to call into another file
# of src/ fails to link until that file is added here.
file(GLOB _fuzzed_sources CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/src/sql/parser/*.cc" "${CMAKE_SOURCE_DIR}/src/sql/planner/*.cc"
  "${CMAKE_SOURCE_DIR}/src/sql/eval/*.cc")
foreach(_file error hasher
    util/crc32 util/file util/float_convert util/io_fault util/json_reader
    util/json_record util/json_scan util/json_writer util/number_text util/per_thread
    util/siphash util/unicode util/utf8 util/varint
    util/worker_pool util/thread util/condition util/log
    ledger/internal_key ledger/record
    storage/block_buffer_pool storage/bloom storage/lru_cache storage/manifest storage/sstable_block
    storage/sstable_lookup storage/sstable_reader storage/wal storage/wal_replay
    storage/wal_pending
    facet/text_tokenizer sql/exec/order_keys)
  list(APPEND _fuzzed_sources "${CMAKE_SOURCE_DIR}/src/${_file}.cc")
endforeach()
add_library(nimbrook_fuzzed STATIC ${_fuzzed_sources})
target_compile_options(nimbrook_fuzzed PRIVATE ${_fuzz_compile})
target_include_directories(nimbrook_fuzzed PUBLIC "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(nimbrook_fuzzed PUBLIC nimbrook_system)

math(EXPR _fuzz_timeout "${NIMBROOK_FUZZ_SECONDS} + 300")
# sql: the SQL front end; json_reader: the JSON reader and writer; eval:
# expression evaluation over fuzzed documents; storage: the readers of a
# database directory's files (log replay, table files, the manifest).
# New inputs go to a corpus directory in the build tree; the seeds (and the
# SQL dictionary) come from the source tree and are only read.
foreach(_target sql json_reader eval storage)
  set(_name ${_target}_fuzz)
  add_executable(${_name} "${_fuzz_dir}/${_name}.cc" ${_fuzz_extra_sources})
  target_compile_options(${_name} PRIVATE ${_fuzz_compile})
  target_link_options(${_name} PRIVATE ${_fuzz_link})
  target_link_libraries(${_name} PRIVATE nimbrook_fuzzed ${_fuzz_extra_libs})
  if(TARGET nimbrook_libfuzzer_gcc)
    add_dependencies(${_name} nimbrook_libfuzzer_gcc)
  endif()
  set(_corpus "${CMAKE_BINARY_DIR}/fuzz/${_target}_corpus")
  file(MAKE_DIRECTORY "${_corpus}")
  if(_target STREQUAL "sql")
    set(_seeds "${_fuzz_dir}/seeds")
    set(_options -dict=${_fuzz_dir}/sql.dict -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/)
  else()
    set(_seeds "${_fuzz_dir}/${_target}_seeds")
    set(_options -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${_target}-)
  endif()
  add_test(NAME ${_name}
    COMMAND ${_name} -max_total_time=${NIMBROOK_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -max_len=4096 -print_final_stats=1 ${_options} "${_corpus}" "${_seeds}")
  set_tests_properties(${_name} PROPERTIES LABELS fuzz TIMEOUT ${_fuzz_timeout}
    COST ${NIMBROOK_FUZZ_SECONDS})
endforeach()
