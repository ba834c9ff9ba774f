# A compiler cache, when the machine has one, kept outside the work tree so that clean clones and other work
# trees of this repository share it. Paths inside the checkout are hashed relative to it, so two checkouts at
# different places (with their build trees at the same place inside) hit the same entries.
# -DQUORL_CCACHE=OFF builds without it.
option(QUORL_CCACHE "Use ccache when it is installed" ON)
find_program(QUORL_CCACHE_PROGRAM ccache)
if(QUORL_CCACHE AND QUORL_CCACHE_PROGRAM)
  set(_quorl_cache_root "$ENV{QUORL_CACHE_DIR}")
  if(NOT _quorl_cache_root)
    set(_quorl_cache_root "/var/cache/quorl")
  endif()
  set(QUORL_CCACHE_DIR "${_quorl_cache_root}/ccache" CACHE PATH "Where the compiler cache lives")
  set(_quorl_launcher ${CMAKE_COMMAND} -E env CCACHE_DIR=${QUORL_CCACHE_DIR}
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros
      CCACHE_MAXSIZE=20G ${QUORL_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_quorl_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_quorl_launcher})
  message(STATUS "Compiler cache: ${QUORL_CCACHE_PROGRAM} in ${QUORL_CCACHE_DIR}")
endif()
