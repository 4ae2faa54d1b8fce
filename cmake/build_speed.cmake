# Build-time levers applied to every library and executable of the tree once
# all folders are read (corvanel_speed_up_targets() at the end of the root
# CMakeLists.txt), so a package's own CMakeLists.txt needs nothing for them.
#
# CORVANEL_PCH (off unless asked for, see below): the standard library and nlohmann/json headers (and, for the
#   test executables, GoogleTest and GoogleMock) are parsed once into a
#   precompiled header that every target reuses (REUSE_FROM) instead of being
#   parsed again by each of the ~800 translation units. The precompiled header
#   also provides <utility>, so targets drop their `-include utility`.
# CORVANEL_UNITY: each library and test executable compiles its sources in
#   batches of CORVANEL_UNITY_BATCH files, one translation unit per batch, so
#   the headers and the template instantiations they share are compiled once
#   per batch. Files whose file-local names clash with another file of their
#   target are listed in CORVANEL_UNITY_SKIP and compiled on their own. A
#   batch hides an include that a source or header forgot (an earlier source
#   of the batch brought it): cmake/include_check.cmake compiles the changed
#   ones alone.
#
# Unity batches are off in the libFuzzer build (clang; make fuzz).

# The precompiled header is off by default: with unity batches each batch
# parses the shared headers once anyway, and GCC spends about 5 s of CPU
# loading the 110-145 MB header into every batch (an empty unit takes 5.1 s
# with it, 0.6 s without), so a batch compiles no faster with it (22.6 s
# with, 21.5 s without, measured on a library batch; 72 s against 70 s on a
# test batch), while every compiler-cache hit has to hash it and a missing
# include goes unnoticed.
set(CORVANEL_UNITY_DEFAULT ON)
if(CORVANEL_FUZZ)
  set(CORVANEL_UNITY_DEFAULT OFF)
endif()
option(CORVANEL_PCH "Precompile the standard, JSON and test headers once for every target" OFF)
option(CORVANEL_UNITY "Compile libraries and test executables in batches of sources" ${CORVANEL_UNITY_DEFAULT})
# 16 sources per batch: against 8, a cold test build spends about 6 % less
# compiler time (the feature libraries the most), while one batch still
# compiles in well under a minute on a slow core.
set(CORVANEL_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

# Headers that nearly every translation unit includes.
set(CORVANEL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <exception> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view> <system_error> <unordered_map>
  <utility> <vector>
  <nlohmann/json.hpp>)
set(CORVANEL_PCH_TEST_HEADERS ${CORVANEL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Sources compiled on their own in a unity build (paths below the source dir):
# their file-local helpers share a name with another file of the same target.
# A clash of the same signature fails to compile; a clash of different
# signatures would quietly become an overload set, so a new file-local helper
# should get a name of its own (or its file a line here).
# Also compiled alone: sources where a class of external linkage holds a
# file-local type (httpd's ServeMux::Impl), which GCC's
# -Wsubobject-linkage reports as soon as the file is included in a batch.
set(CORVANEL_UNITY_SKIP
  cmd/corvanel/ifood_config_test.cpp
  cmd/corvanel/quintor_test.cpp
  cmd/corvanel/runner_test.cpp
  cmd/corvanel/startup_result_test.cpp
  internal/auth/totp.cpp
  internal/backup/external_test.cpp
  internal/backup/restore_test.cpp
  internal/config/values.cpp
  internal/features/bills/bills_pages.cpp
  internal/features/bills/bills_public.cpp
  internal/features/bills/bills_public_test.cpp
  internal/features/menu/menu_data.cpp
  internal/features/menu/menu_import.cpp
  internal/features/menu/menu_items.cpp
  internal/features/menu/menu_import_test.cpp
  internal/features/printing/documents_test.cpp
  internal/features/twostep/twostep_admin_test.cpp
  internal/httpd/multipart.cpp
  internal/httpd/mux.cpp
  internal/mail/message.cpp
  internal/platform/wireless.cpp
  internal/push/sender_test.cpp
  internal/receiver/backups.cpp
  internal/sqlitestore/floor_items.cpp
  internal/sqlitestore/floor_moves.cpp
  internal/sqlitestore/menu_import.cpp
  internal/sqlitestore/translations.cpp
  internal/web/gzip.cpp
  internal/web/idempotency_test.cpp
  internal/webhooks/client_test.cpp
  internal/webhooks/signature_test.cpp
  internal/webhooks/worker_test.cpp)

function(corvanel_pch_holder name)
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

function(corvanel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    corvanel_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(corvanel_speed_up_targets)
  if(NOT CORVANEL_PCH AND NOT CORVANEL_UNITY)
    return()
  endif()
  if(CORVANEL_PCH)
    corvanel_pch_holder(corvanel_pch ${CORVANEL_PCH_HEADERS})
    target_link_libraries(corvanel_pch PRIVATE nlohmann_json::nlohmann_json)
    if(CORVANEL_TESTS)
      corvanel_pch_holder(corvanel_pch_test ${CORVANEL_PCH_TEST_HEADERS})
      target_link_libraries(corvanel_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gmock)
    endif()
  endif()

  set(skip ${CORVANEL_UNITY_SKIP})
  list(TRANSFORM skip PREPEND ${PROJECT_SOURCE_DIR}/)
  corvanel_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    if(t MATCHES "^corvanel_pch")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(is_test OFF)
    if(libs AND "GTest::gtest_main" IN_LIST libs)
      set(is_test ON)
    endif()

    if(CORVANEL_PCH)
      # <utility> comes with the precompiled header, which must be the first
      # thing a unit includes.
      get_target_property(opts ${t} COMPILE_OPTIONS)
      if(opts)
        list(FIND opts "-include" at)
        if(at GREATER -1)
          math(EXPR next "${at} + 1")
          list(GET opts ${next} what)
          if(what STREQUAL "utility")
            list(REMOVE_AT opts ${at} ${next})
            set_target_properties(${t} PROPERTIES COMPILE_OPTIONS "${opts}")
          endif()
        endif()
      endif()
      if(is_test)
        target_precompile_headers(${t} REUSE_FROM corvanel_pch_test)
      else()
        target_precompile_headers(${t} REUSE_FROM corvanel_pch)
      endif()
    endif()

    # The fuzz targets and the benchmarks (make bench) stay file by file.
    get_target_property(dir ${t} SOURCE_DIR)
    # A target that groups its sources itself (UNITY_BUILD_MODE GROUP, one
    # unit per UNITY_GROUP) keeps its groups.
    if(CORVANEL_UNITY AND NOT t MATCHES "^fuzz_" AND NOT dir MATCHES "^${PROJECT_SOURCE_DIR}/bench(/|$)")
      get_target_property(mode ${t} UNITY_BUILD_MODE)
      if(mode STREQUAL "GROUP")
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON)
      else()
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                              UNITY_BUILD_BATCH_SIZE ${CORVANEL_UNITY_BATCH})
      endif()
      # The sources compiled alone, seen from the target's folder (a target
      # may compile sources of other folders).
      get_target_property(sources ${t} SOURCES)
      foreach(s IN LISTS sources)
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
        if(abs IN_LIST skip)
          set_property(SOURCE ${abs} TARGET_DIRECTORY ${t} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  endforeach()
  # What the batches would hide: the changed files compiled alone.
  corvanel_include_check("${targets}")
endfunction()
