# Unity builds: each target compiles its sources in batches of
# UNITY_BATCH_SIZE files, one translation unit a batch, so the Boost, Asio,
# Beast and GoogleTest headers and their templates are parsed and instantiated
# once a batch rather than once a file. UNITY_BUILD=OFF compiles file by file
# (e.g. to check that every file includes what it uses).
option(UNITY_BUILD "Compile each target's sources in batches" ON)
set(UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity translation unit")
if(UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${UNITY_BATCH_SIZE})
  # A unity file includes the sources, so g++ judges them as headers and
  # warns at every class that holds a type of the file's anonymous namespace
  # (and at coroutine frames, a g++ 12 bug); that holds only for real headers,
  # which the file-by-file build still checks.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()
