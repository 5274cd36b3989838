# Files compiled on their own in a unity build (NIMBROOK_UNITY_BUILD). In a
# batch, the internal names of a file (anonymous namespace, static), its
# usings and its macros are seen by the files after it: the test
# unity_batches (scripts/unity_batches.py) reports each one that a later
# file of the batch uses, which could make a call find the other file's
# helper. The cure is a more specific name for the helper; a file is listed
# here when its helpers are shared with many neighbours of the same name.
set(_unity_own_files
)
list(TRANSFORM _unity_own_files PREPEND "${CMAKE_SOURCE_DIR}/")
set_source_files_properties(${_unity_own_files} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
