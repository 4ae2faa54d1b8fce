# Missing includes hidden by the unity batches (cmake/build_speed.cmake). A
# source compiled in a batch sees every header that the sources before it in
# the batch included, so a source or header that forgot an include of its own
# still compiles there, and fails wherever it is compiled alone: the libFuzzer
# build, or the test build once a file added to the target moves the batches.
#
# The test build (CORVANEL_TESTS) therefore also compiles alone, as objects of
# <target>_alone with their target's flags but for their diagnostics only
# (cmake/syntax_only.sh), the sources and headers that changed against a base
# revision: the batched sources, and each header in a unit that includes only
# it. The base is where HEAD left CORVANEL_INCLUDE_CHECK_BASE ("main" by
# default; HEAD when that revision is missing); the changes are the working
# tree's against it, untracked files included. A file nobody changed was checked when it last changed, so on main
# the check compiles nothing. These steps run with the rest of the build
# (again only when their file or a header it includes changes), and
# `make test` stops at a missing include in the files a branch touched.
#
# The files are picked when the build folder is configured (`make test`
# configures it every time); reconfigure after changing further files.
# CORVANEL_INCLUDE_CHECK_BASE=ALL compiles every batched source and every
# header alone (by hand: it costs more than the whole build); OFF compiles
# nothing.

set(CORVANEL_INCLUDE_CHECK_BASE "main" CACHE STRING
    "Compile alone the batched sources and headers changed since this revision; ALL: every one; OFF: none")

# The files changed since the base, as absolute paths, in `out`; `all` is set
# to ON instead when every file is to be checked.
function(corvanel_include_check_changes out all)
  set(${all} OFF PARENT_SCOPE)
  set(${out} "" PARENT_SCOPE)
  set(base "${CORVANEL_INCLUDE_CHECK_BASE}")
  if(base STREQUAL "ALL")
    set(${all} ON PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    message(STATUS "Include check: git not found, nothing compiled alone")
    return()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify --quiet "${base}^{commit}"
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    execute_process(COMMAND ${GIT_EXECUTABLE} merge-base HEAD "${base}"
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE rc
                    OUTPUT_VARIABLE since OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT rc EQUAL 0)
    message(STATUS "Include check: no revision '${base}' (or no repository), checking the changes since HEAD")
    set(since HEAD)
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} diff --name-only --no-renames --diff-filter=d ${since} --
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE diff ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(STATUS "Include check: not a git checkout, nothing compiled alone")
    return()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} ls-files --others --exclude-standard
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE untracked ERROR_QUIET)
  string(REPLACE "\n" ";" files "${diff}\n${untracked}")
  list(FILTER files INCLUDE REGEX "\\.(cpp|h)$")
  list(TRANSFORM files PREPEND "${PROJECT_SOURCE_DIR}/")
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Adds <target>_alone for the targets in `targets` (see above).
function(corvanel_include_check targets)
  if(CORVANEL_INCLUDE_CHECK_BASE STREQUAL "OFF" OR NOT CORVANEL_TESTS OR NOT CORVANEL_UNITY OR CORVANEL_PCH)
    return()
  endif()
  corvanel_include_check_changes(changed all)
  set(root "${PROJECT_SOURCE_DIR}/")

  # Each source (and each header by its folder) goes to the first target
  # that compiles it.
  set(taken "")
  set(folders "")
  set(sources_count 0)
  set(headers_count 0)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(unity ${t} UNITY_BUILD)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(alone_${t} "")
    foreach(s IN LISTS sources)
      if(s MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
      cmake_path(GET abs PARENT_PATH folder)
      if(NOT folder IN_LIST folders)
        list(APPEND folders ${folder})
        set(folder_target_${folder} ${t})
      endif()
      if(NOT unity OR NOT abs MATCHES "\\.cpp$" OR abs IN_LIST taken)
        continue()
      endif()
      string(FIND "${abs}" "${root}" at)
      if(NOT at EQUAL 0)
        continue()  # generated
      endif()
      get_source_file_property(skip ${abs} TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
      if(skip)
        continue()  # compiled alone anyway
      endif()
      if(all OR abs IN_LIST changed)
        list(APPEND taken ${abs})
        list(APPEND alone_${t} ${abs})
        math(EXPR sources_count "${sources_count} + 1")
      endif()
    endforeach()
  endforeach()

  # Headers: each in a unit of its own, with the flags of the target that
  # compiles the sources of its folder (or, for a folder of headers only, of
  # the nearest folder above with sources).
  if(all)
    file(GLOB_RECURSE headers "${PROJECT_SOURCE_DIR}/internal/*.h" "${PROJECT_SOURCE_DIR}/cmd/*.h")
  else()
    set(headers ${changed})
    list(FILTER headers INCLUDE REGEX "\\.h$")
  endif()
  foreach(h IN LISTS headers)
    if(NOT EXISTS ${h})
      continue()
    endif()
    cmake_path(GET h PARENT_PATH folder)
    string(FIND "${folder}/" "${root}" at)
    while(NOT DEFINED folder_target_${folder} AND at EQUAL 0)
      cmake_path(GET folder PARENT_PATH folder)
      string(FIND "${folder}/" "${root}" at)
    endwhile()
    if(NOT DEFINED folder_target_${folder})
      continue()
    endif()
    set(t ${folder_target_${folder}})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${h})
    set(unit "${CMAKE_BINARY_DIR}/include_check/${rel}.cpp")
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${h}\"\n" @ONLY)
    list(APPEND alone_${t} ${unit})
    math(EXPR headers_count "${headers_count} + 1")
  endforeach()

  foreach(t IN LISTS targets)
    if(NOT DEFINED alone_${t} OR NOT alone_${t})
      continue()
    endif()
    add_library(${t}_alone OBJECT ${alone_${t}})
    # Checked, not built: no code is generated (cmake/syntax_only.sh).
    set_target_properties(${t}_alone PROPERTIES UNITY_BUILD OFF
                          CXX_COMPILER_LAUNCHER "sh;${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh")
    # The flags the target compiles with, its link libraries' usage
    # requirements included (read through the target, since an imported
    # target of another folder is not visible here; its system include
    # folders become plain ones, which only shows their warnings).
    foreach(p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      set_property(TARGET ${t}_alone PROPERTY ${p} "$<TARGET_PROPERTY:${t},${p}>")
    endforeach()
  endforeach()
  if(all)
    set(what "every batched source and header")
  else()
    set(what "the files changed since '${CORVANEL_INCLUDE_CHECK_BASE}'")
  endif()
  message(STATUS "Include check: ${sources_count} sources and ${headers_count} headers compiled alone (${what})")
endfunction()
