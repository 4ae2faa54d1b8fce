# The benchmarks (bench/) are run by hand, so a change that breaks one would
# go unnoticed until someone runs `make bench`. The test build therefore
# compiles every benchmark for its diagnostics only: each benchmark target
# stays out of the default build (nothing is linked or run), and an object
# library <target>_check compiles its sources with the target's own flags
# through cmake/syntax_only.sh, as the include check does.

function(corvanel_bench_check)
  corvanel_collect_targets(${PROJECT_SOURCE_DIR}/bench targets)
  set(count 0)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(units "")
    foreach(s IN LISTS sources)
      if(s MATCHES "\\.cpp$" AND NOT s MATCHES "\\$<")
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
        list(APPEND units ${abs})
      endif()
    endforeach()
    if(NOT units)
      continue()
    endif()
    add_library(${t}_check OBJECT ${units})
    set_target_properties(${t}_check PROPERTIES UNITY_BUILD OFF
                          CXX_COMPILER_LAUNCHER "sh;${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh")
    foreach(p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      set_property(TARGET ${t}_check PROPERTY ${p} "$<TARGET_PROPERTY:${t},${p}>")
    endforeach()
    # What the target links is built first: its generated headers and
    # embedded files exist before the check compiles against them.
    get_target_property(libs ${t} LINK_LIBRARIES)
    foreach(l IN LISTS libs)
      if(TARGET ${l})
        get_target_property(imported ${l} IMPORTED)
        if(NOT imported)
          add_dependencies(${t}_check ${l})
        endif()
      endif()
    endforeach()
    list(LENGTH units n)
    math(EXPR count "${count} + ${n}")
  endforeach()
  message(STATUS "Benchmarks: ${count} sources compiled for their diagnostics only")
endfunction()
