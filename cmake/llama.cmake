# The one place that names the llama.cpp build nimbrook links against: its
# version and the cache folder that scripts/setup builds it into
# ($NIMBROOK_CACHE, else $XDG_CACHE_HOME/nimbrook, else ~/.cache/nimbrook).
# The libraries are linked into the Python extension, so they are built as
# position-independent code; the folder name records that.
#
# Included by CMakeLists.txt, it sets NIMBROOK_LLAMA_VERSION and
# NIMBROOK_LLAMA_CACHE_DIR. Run as a script, `cmake -P cmake/llama.cmake`
# prints the version and the folder on two lines (scripts/setup reads them).
set(NIMBROOK_LLAMA_VERSION 3.21.1)
if(DEFINED ENV{NIMBROOK_CACHE} AND NOT "$ENV{NIMBROOK_CACHE}" STREQUAL "")
  set(_nimbrook_cache "$ENV{NIMBROOK_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_nimbrook_cache "$ENV{XDG_CACHE_HOME}/nimbrook")
else()
  set(_nimbrook_cache "$ENV{HOME}/.cache/nimbrook")
endif()
set(NIMBROOK_LLAMA_CACHE_DIR "${_nimbrook_cache}/llama.cpp-${NIMBROOK_LLAMA_VERSION}-pic")

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${NIMBROOK_LLAMA_VERSION}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${NIMBROOK_LLAMA_CACHE_DIR}")
endif()
