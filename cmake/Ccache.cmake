# A compiler cache, when the machine has one, kept outside the work tree so that clean clones and other work
# trees of this repository share it. Paths inside the checkout are hashed relative to it, so two checkouts at
# different places (with their build trees at the same place inside) hit the same entries.
# -DQUORL_CCACHE=OFF builds without it. The desktop's precompiled headers are written just before the files
# that use them are compiled: ccache would refuse a header that new without the include_file_* sloppiness.
#
# QUORL_CACHE_ROOT is where scripts/setup keeps what it builds outside the work tree (SQLCipher too): the
# environment's QUORL_CACHE_DIR, as scripts/setup reads it, or /var/cache/quorl.
set(QUORL_CACHE_ROOT "$ENV{QUORL_CACHE_DIR}")
if(NOT QUORL_CACHE_ROOT)
  set(QUORL_CACHE_ROOT "/var/cache/quorl")
endif()

option(QUORL_CCACHE "Use ccache when it is installed" ON)
find_program(QUORL_CCACHE_PROGRAM ccache)
if(QUORL_CCACHE AND QUORL_CCACHE_PROGRAM)
  set(QUORL_CCACHE_DIR "${QUORL_CACHE_ROOT}/ccache" CACHE PATH "Where the compiler cache lives")
  set(_quorl_launcher ${CMAKE_COMMAND} -E env CCACHE_DIR=${QUORL_CCACHE_DIR}
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_MAXSIZE=20G ${QUORL_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_quorl_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_quorl_launcher})
  message(STATUS "Compiler cache: ${QUORL_CCACHE_PROGRAM} in ${QUORL_CCACHE_DIR}")
endif()
