# Helpers shared by every package.
#
# corvanel_package(<name> SOURCES ... [LINKS ...])
#   Builds the library corvanel_<name> from the package's sources. Includes are
#   rooted at internal/, so code writes #include "config/config.h".
#
# corvanel_test(<name> SOURCES ... [LINKS ...] [SHARDS <n>])
#   Builds the test executable <name>_test linked with GoogleTest and registers
#   it with ctest as a few shards (see below).
#
# Test shards. Every test process of the sanitizer build pays a fixed cost to
# start and to exit (AddressSanitizer's setup, LeakSanitizer's scan at exit,
# page faults), 0.25-0.5 s, which outweighed most cases when each case ran in
# a process of its own. So each test executable runs as <n> processes, the
# ctest entries `<name>_test:<i>/<n>` (i = 0..n-1), each running the whole
# executable with GoogleTest's own sharding (GTEST_TOTAL_SHARDS=<n>,
# GTEST_SHARD_INDEX=<i>): every case runs in exactly one shard, and the shards
# run in parallel under `ctest -j`.
#   Every case keeps a ctest entry of its own, named Suite.Case as GoogleTest
# names it (listed from the executable when ctest runs): it requires its shard
# as a fixture and passes, is skipped or fails as the case did in that shard,
# printing the case's output (cmake/run_shard.sh, cmake/case_result.sh). A
# shard passes when its process ran its cases to the end; it fails, and its
# cases are not run, when the process crashed, timed out or a sanitizer
# reported. `ctest -R Suite.Case` runs one case's shard and reports that
# case; `ctest -L <name>_test` runs every shard and case of one executable.
#   <n> is SHARDS when given, otherwise the number of cases divided by
#   CORVANEL_TEST_CASES_PER_SHARD (rounded up, at least 1). The executable
#   cannot be asked for its cases before it is built, so configure counts the
#   TEST(/TEST_F(/TEST_P( lines of the target's sources (all of them, also
#   those added later with target_sources in the same folder): an approximate
#   count is enough, it only sets how many shards there are, and a stale
#   count after adding cases is harmless (the next configure updates it).
#   The cases of a shard share one process, in GoogleTest's order (or a
#   shuffled one), so a case must not rely on what an earlier case of its
#   executable left behind or changed in the process, and must restore what
#   it changes (environment variables, working folder, globals).
#   Run a single case by hand with `<name>_test --gtest_filter=Suite.Case` in
#   its build folder, with CORVANEL_TEST_SOURCE_DIR set to the source folder.
# CORVANEL_TEST_SHARDS=OFF registers one ctest entry per case instead (a
#   process per case, listed when ctest runs), as before the shards.

option(CORVANEL_TEST_SHARDS "Run each test executable as a few GoogleTest shards instead of a process per case" ON)
set(CORVANEL_TEST_CASES_PER_SHARD 25 CACHE STRING "About how many test cases one shard runs")

function(corvanel_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(corvanel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(corvanel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  if(ARG_LINKS)
    target_link_libraries(corvanel_${name} PUBLIC ${ARG_LINKS})
  endif()
endfunction()

function(corvanel_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;LINKS" ${ARGN})
  if(NOT CORVANEL_TESTS)
    return()
  endif()
  add_executable(${name}_test ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/test_signals.cpp)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(${name}_test PRIVATE ${ARG_LINKS} GTest::gmock GTest::gtest_main)
  if(CORVANEL_TEST_SHARDS)
    # At the end of the calling folder, so sources added after this call count.
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL corvanel_add_test_shards [[${name}_test]] [[${ARG_SHARDS}]])")
  else()
    # The cases are listed when ctest runs (PRE_TEST), not as a step of the
    # build: a build then never starts the freshly linked executables.
    gtest_discover_tests(${name}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "CORVANEL_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# Registers the shards of the test executable <target> (see above); <shards>
# empty means derived from the count of its cases.
function(corvanel_add_test_shards target shards)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(cases 0)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    if(EXISTS ${source})
      file(STRINGS ${source} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
      list(LENGTH lines count)
      math(EXPR cases "${cases} + ${count}")
    endif()
  endforeach()
  if(shards STREQUAL "")
    math(EXPR shards "(${cases} + ${CORVANEL_TEST_CASES_PER_SHARD} - 1) / ${CORVANEL_TEST_CASES_PER_SHARD}")
  endif()
  if(shards LESS 1)
    set(shards 1)
  endif()
  # Without timings from an earlier run (a fresh build folder) ctest starts
  # the tests of higher COST first: the shards with more cases, so that a long
  # one does not start last and run alone.
  math(EXPR cost "(${cases} + ${shards} - 1) / ${shards}")
  math(EXPR last "${shards} - 1")
  set(results ${CMAKE_CURRENT_BINARY_DIR}/${target}_results)
  foreach(index RANGE ${last})
    set(test ${target}:${index}/${shards})
    add_test(NAME ${test}
      COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/run_shard.sh $<TARGET_FILE:${target}> ${results}/${index}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${test} PROPERTIES COST ${cost} FIXTURES_SETUP ${target}:${index} LABELS ${target}
      ENVIRONMENT
      "CORVANEL_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
  # The entries of the cases, added when ctest runs (cmake/test_cases.cmake).
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(exe [==[$<TARGET_FILE:${target}>]==])
set(workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(shards ${shards})
set(results [==[${results}]==])
set(label [==[${target}]==])
set(checker [==[${PROJECT_SOURCE_DIR}/cmake/case_result.sh]==])
set(cases_file [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake]==])
set(include_file [==[${include_file}]==])
set(source_dir [==[${PROJECT_SOURCE_DIR}]==])
set(cmake [==[${CMAKE_COMMAND}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/test_cases.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
