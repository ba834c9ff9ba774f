# Shared build settings and the three helpers every component uses.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# lld links the instrumented test programs in about a third of the CPU time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QUORL_HAS_LLD)
if(QUORL_HAS_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(QUORL_WARNINGS -Wall -Wextra)
if(QUORL_WERROR)
  list(APPEND QUORL_WARNINGS -Werror)
endif()

# Benchmarks and the screenshot renderer: off in the test build, which runs neither.
option(QUORL_EXTRAS "Build the benchmarks and the screenshot renderer" ON)

if(QUORL_SANITIZE)
  # GCC 12 reports false "maybe uninitialized" warnings in the standard library under the sanitizers.
  list(APPEND QUORL_WARNINGS -Wno-maybe-uninitialized)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Line tables are all a sanitizer report needs; full debug information doubles the compile and link time.
  # -O1 is the level the sanitizers are tuned for: reports stay exact and the build takes about a quarter
  # less time than at -O2 in the template-heavy files.
  foreach(lang C CXX)
    string(REPLACE "-g " "-g1 " CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO} ")
    string(REPLACE "-O2 " "-O1 " CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()

# quorl_unity_in_instrumented_trees(target): the product libraries are compiled a few files at a time as one
# unit in the sanitizer and ThreadSanitizer trees too, where the same protobuf, Asio and Beast headers and the
# inline code they bring would otherwise be parsed, instrumented and compiled again for every file. GCC's
# subobject-linkage warning is meant for headers, and the included source files look like headers to it.
function(quorl_unity_in_instrumented_trees target)
  if(QUORL_SANITIZE OR QUORL_TSAN_TREE)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# quorl_test_only_code(target): code that exists only to test ours (test bodies, the stand-in server, test
# kits) is half the sanitizer build. It keeps AddressSanitizer but not UndefinedBehaviorSanitizer, whose checks
# cost about 40 % of the build in these template-heavy files, and is not optimised (-O0 compiles it in 40 %
# less time than -O2); the code under test keeps both sanitizers and its own level.
# The ThreadSanitizer tree (scripts/tsan) builds it unoptimised too, instrumented all the same.
option(QUORL_TSAN_TREE "This tree is scripts/tsan's ThreadSanitizer tree" OFF)
# In both trees its sources are also compiled a few at a time as one unit (a unity build): unoptimised, the
# time goes into parsing the same GoogleTest, protobuf and Asio headers again for every file, and one unit of
# six engine test files compiles in a third of the time the six take apart.
function(quorl_test_only_code target)
  set_target_properties(${target} PROPERTIES QUORL_TEST_ONLY ON)
  if(QUORL_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined -O0)
  elseif(QUORL_TSAN_TREE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  # Qt's tests are one file each (and GCC warns of their anonymous-namespace types once included).
  get_target_property(qt ${target} AUTOMOC)
  if((QUORL_SANITIZE OR QUORL_TSAN_TREE) AND NOT qt)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# quorl_threadcheck(target): in a Clang tree configured with QUORL_THREADCHECK (scripts/tsan's), a library of a
# folder whose shared state is annotated compiles under the thread-safety analysis, its findings errors, so that
# building it does scripts/threadcheck's work for its files.
option(QUORL_THREADCHECK "Compile the annotated folders' libraries under Clang's thread-safety analysis" OFF)
file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/threadcheck.folders" QUORL_THREADCHECK_FOLDERS REGEX "^[^#]")
function(quorl_threadcheck target)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(QUORL_THREADCHECK AND folder IN_LIST QUORL_THREADCHECK_FOLDERS)
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta -Werror=thread-safety
      -Werror=thread-safety-beta)
  endif()
endfunction()

# quorl_library(NAME name SOURCES ... [LIBS ...] [PUBLIC_LIBS ...])
# A static library whose headers are found from the repository root ("core/base/error.h").
function(quorl_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${QUORL_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_LIBS})
  quorl_threadcheck(${A_NAME})
  quorl_unity_in_instrumented_trees(${A_NAME})
endfunction()

# quorl_test(NAME name SOURCES ... [LIBS ...] [ENV k=v ...] [TIMEOUT s])
# One GoogleTest binary, run by CTest as one test.
function(quorl_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${QUORL_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  quorl_test_only_code(${A_NAME})
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # The test's own waits for what it expects run up to shortly before this limit (core/base/testing/test_limit.h).
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QUORL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORL_TEST_LIMIT_S=${A_TIMEOUT};${A_ENV}")
endfunction()

# quorl_bench(NAME name SOURCES ... [LIBS ...])
# A Google Benchmark binary: built with everything, run only by scripts/bench.
function(quorl_bench)
  if(NOT QUORL_EXTRAS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${QUORL_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark_main Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QUORL_BENCHES ${A_NAME})
endfunction()
