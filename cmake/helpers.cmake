# Precompiled headers: the standard, Asio and Beast headers that most
# translation units include, parsed once per configuration instead of once per
# file. Two shared headers: pch_lib for libraries and programs, pch_test (the
# same plus GoogleTest) for test binaries. A target reuses one with
# use_shared_pch; every target of package_library and package_tests does.
#
# A reused header is valid only while the target compiles with the same
# options and defines nothing the header's contents test. The shared targets
# carry no definitions of their own, so per-target definitions that only our
# code reads (API_BINARY, BOOST_JSON_DYN_LINK, ...) do not matter. A target
# whose flags differ in a way that does (a definition those headers test, a
# different -O level) gets a warning from -Winvalid-pch and compiles its
# headers as before; the warning is kept from being an error so that such a
# target still builds.
#
# g++ uses them only in unoptimised builds (Debug: the ASan + UBSan build):
# with optimisation, g++ 12's flow-based warnings (-Warray-bounds,
# -Wmaybe-uninitialized) depend on the order in which declarations were read,
# and a precompiled header makes it report false positives that the plain
# build does not. clang's warnings do not depend on it, so the fuzz build uses
# them too, but only without ccache: a Clang precompiled header holds the
# absolute paths of the files it was made from (the build folder's
# cmake_pch.hxx) and reads them at every use, so one that ccache brings from
# another checkout fails once that checkout is gone, and one made anew differs
# from it, so no compilation that uses it is found in the cache again. The
# fuzz build took 8% more CPU time without one (from an empty cache), and then
# comes from the cache whole in the next checkout. SHARED_PCH=ON or OFF
# overrides the choice; -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without
# any, e.g. to check that every file includes what it uses.
if((CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
   OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(shared_pch_default ON)
else()
  set(shared_pch_default OFF)
endif()
option(SHARED_PCH "Precompile the shared headers" ${shared_pch_default})
set(kSharedPchHeaders
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <expected> <functional> <map>
    <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <vector>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
    <boost/asio/use_future.hpp> <boost/asio/write.hpp> <boost/beast/core/flat_buffer.hpp>
    <boost/beast/http/fields.hpp> <boost/beast/http/parser.hpp>
    <boost/beast/http/string_body.hpp>)

# shared_pch_target(NAME HEADERS... [LIBS ...]): the static library NAME that
# builds the precompiled HEADERS for other targets to reuse; LIBS give their
# include folders.
function(shared_pch_target name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/${name}.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Compiles the precompiled headers of ${name}; no code of its own.\n")
  endif()
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${src})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

if(SHARED_PCH)
  # hiredis's pkg-config file asks for 64-bit file offsets, which 64-bit glibc
  # has anyway; with every file given the same definition, one precompiled
  # header fits them all.
  add_compile_definitions(_FILE_OFFSET_BITS=64)
  shared_pch_target(pch_lib HEADERS ${kSharedPchHeaders} LIBS Boost::headers Threads::Threads)
  if(GTest_FOUND)
    shared_pch_target(pch_test HEADERS ${kSharedPchHeaders} <gtest/gtest.h> LIBS Boost::headers
                      Threads::Threads GTest::gtest)
  endif()
endif()

# use_shared_pch(TARGET lib|test): TARGET compiles with pch_lib or pch_test.
function(use_shared_pch target kind)
  if(NOT TARGET pch_${kind})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM pch_${kind})
  target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
endfunction()

# select_test_sources(OUT SOURCES...): the test sources a configuration
# compiles. The ThreadSanitizer configuration runs only the *ConcurrencyTest
# suites, so it compiles only the files that define one (and a binary with none
# is not built); every other configuration compiles them all. The files are
# re-read whenever one changes.
function(select_test_sources out)
  if(NOT SANITIZE STREQUAL "thread")
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(kept)
  foreach(src ${ARGN})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    file(READ ${src} text)
    if(text MATCHES "ConcurrencyTest")
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# optimise_test_code(TARGET): in the optimised build (Release, -O3), a test
# binary's own sources compile with -O2, which takes about a fifth less time
# for the GoogleTest, Asio and harness code they are made of; the libraries
# they test, and the server that the end-to-end tests run, keep -O3.
function(optimise_test_code target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O2)
  endif()
endfunction()

# package_library(NAME [DEPS ...]): a library from every non-test .cc of the
# calling folder; header-only when there is none.
function(package_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    use_shared_pch(${name} lib)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# package_tests(NAME [DEPS ...]): one GoogleTest binary NAME from the *_test.cc
# of the calling folder that select_test_sources keeps, registered with CTest.
# NO_PRETTY_VALUES: a parameterised test is named Suite.Test/param, without
# GoogleTest's "  # GetParam() = ..." comment, which CMake 3.25 keeps in the
# name when the parameter is named rather than numbered. ctest keeps each
# test's time under its name in a file whose fields are separated by spaces,
# so a name with spaces never gets its time back, and a long test of that kind
# would start last instead of first.
function(package_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  select_test_sources(srcs ${srcs})
  if(NOT srcs OR NOT GTest_FOUND)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  use_shared_pch(${name} test)
  optimise_test_code(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()

# embed_file(TARGET NAMESPACE FUNCTION FILE HEADER): compiles FILE (a path
# from the source root) into TARGET as std::string_view NAMESPACE::FUNCTION(),
# declared in HEADER. The source is made at build time by cmake/embed.cmake,
# again whenever FILE changes; nothing but CMake itself is needed.
function(embed_file target namespace function file header)
  set(in ${CMAKE_SOURCE_DIR}/${file})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DNAME=${file} -DHEADER=${header}
            -DNAMESPACE=${namespace} -DFUNCTION=${function} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${in} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  # Each made source holds a large array of its own; compiled apart, it
  # neither clashes with nor slows down a unity batch.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
