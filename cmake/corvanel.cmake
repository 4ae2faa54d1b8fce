# Helpers shared by every package.
#
# corvanel_package(<name> SOURCES ... [LINKS ...])
#   Builds the library corvanel_<name> from the package's sources. Includes are
#   rooted at internal/, so code writes #include "config/config.h".
#
# corvanel_test(<name> SOURCES ... [LINKS ...])
#   Builds the test executable <name>_test linked with GoogleTest and registers
#   its cases with ctest.

function(corvanel_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(corvanel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(corvanel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  if(ARG_LINKS)
    target_link_libraries(corvanel_${name} PUBLIC ${ARG_LINKS})
  endif()
endfunction()

function(corvanel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(NOT CORVANEL_TESTS)
    return()
  endif()
  add_executable(${name}_test ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/test_signals.cpp)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(${name}_test PRIVATE ${ARG_LINKS} GTest::gmock GTest::gtest_main)
  # The cases are listed when ctest runs (PRE_TEST), not as a step of the
  # build: a build then never starts the freshly linked executables.
  gtest_discover_tests(${name}_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "CORVANEL_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
