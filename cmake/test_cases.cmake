# Read by ctest (a TEST_INCLUDE_FILES entry of each sharded test executable):
# adds one ctest entry per GoogleTest case, named Suite.Case as GoogleTest
# names it, that reports the result its shard's run left (case_result.sh) and
# requires that shard as a fixture, so `ctest -R Suite.Case` runs the shard
# first. The cases are listed from the executable itself and kept in
# <cases_file> until the executable or this list's settings change.
#
# Set by the including file: exe, workdir, shards, results, label, checker,
# cases_file, include_file, source_dir, cmake.

if(NOT EXISTS "${exe}")
  add_test("${label}_NOT_BUILT" "${label}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${cases_file}" OR "${exe}" IS_NEWER_THAN "${cases_file}" OR
   "${include_file}" IS_NEWER_THAN "${cases_file}")
  execute_process(
    COMMAND "${cmake}" -E env ASAN_OPTIONS=detect_leaks=0 "CORVANEL_TEST_SOURCE_DIR=${source_dir}"
            "${exe}" --gtest_list_tests
    WORKING_DIRECTORY "${workdir}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listed
    TIMEOUT 60)
  if(NOT listed EQUAL 0)
    # An entry that fails with the listing's own output.
    add_test("${label}:list" "${cmake}" -E env ASAN_OPTIONS=detect_leaks=0 "${exe}" --gtest_list_tests)
    return()
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  set(index 0)
  set(content "")
  foreach(line IN LISTS lines)
    # Type and value parameters follow a '#'.
    string(REGEX REPLACE " *#.*" "" line "${line}")
    if(line MATCHES "^([^ ]+\\.)$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
      set(name "${suite}${CMAKE_MATCH_1}")
      # GoogleTest neither runs disabled cases nor counts them when it
      # shares the cases out among the shards.
      if(name MATCHES "(^|[./])DISABLED_")
        continue()
      endif()
      # GoogleTest runs the n-th case it would run (from 0) in shard n % shards.
      math(EXPR shard "${index} % ${shards}")
      math(EXPR index "${index} + 1")
      string(REPLACE "/" "~" file "${name}")
      string(APPEND content
        "add_test([==[${name}]==] /bin/sh [==[${checker}]==] [==[${results}/${shard}/${file}]==] "
        "[==[${label}:${shard}/${shards}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES FIXTURES_REQUIRED [==[${label}:${shard}]==] "
        "LABELS [==[${label}]==] SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
    endif()
  endforeach()
  file(WRITE "${cases_file}" "${content}")
endif()
include("${cases_file}")
