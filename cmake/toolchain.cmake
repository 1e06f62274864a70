# Build speed from tools that may be installed; none is required.

# ccache, when installed, caches every compilation across build folders and
# fresh checkouts. Precompiled headers are cached too, given the sloppiness
# that ccache's manual asks for with them (GCC also needs -fpch-preprocess).
# USE_CCACHE=OFF turns it off.
option(USE_CCACHE "Compile through ccache when it is installed" ON)
find_program(CCACHE_PROGRAM ccache)
if(USE_CCACHE AND CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      # Paths below the checkout count relative to it, and the build folder's
      # own path is left out, so another checkout's compilations are reused.
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1
      ${CCACHE_PROGRAM})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()

# lld links the large binaries of the sanitizer and fuzz builds (debug
# information, instrumentation) several times faster than GNU ld; gold is the
# fallback. The optimised build keeps the compiler's default linker, so the
# server that benchmarks measure is linked as before. USE_FAST_LINKER=OFF
# keeps it everywhere.
option(USE_FAST_LINKER "Link the sanitizer and fuzz builds with lld or gold when installed" ON)
if(USE_FAST_LINKER AND (SANITIZE OR FUZZ))
  include(CheckLinkerFlag)
  foreach(linker lld gold)
    check_linker_flag(CXX -fuse-ld=${linker} LINKER_${linker}_WORKS)
    if(LINKER_${linker}_WORKS)
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endforeach()
endif()
