# corvanel_embed(<target> PREFIX <path-prefix> DIRECTORY <folder> [PATTERNS <glob>...])
#
# Builds every file under <folder> into the program. Each file gets its own
# small generated translation unit that pulls the bytes in with the assembler's
# .incbin, so a changed file rebuilds only its own unit. Inside the program a
# file is found by <path-prefix>/<path below folder>, e.g. "migrations/0001_init.sql".
#
# <target> is an OBJECT library whose units register themselves at start-up;
# link it directly into every executable that reads the files (a static
# library would let the linker drop the registrations).
function(corvanel_embed target)
  cmake_parse_arguments(ARG "" "PREFIX;DIRECTORY" "PATTERNS" ${ARGN})
  if(NOT ARG_PATTERNS)
    set(ARG_PATTERNS "*")
  endif()
  set(globs)
  foreach(p IN LISTS ARG_PATTERNS)
    list(APPEND globs "${ARG_DIRECTORY}/${p}")
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${ARG_DIRECTORY}" ${globs})
  list(SORT files)
  set(sources)
  foreach(rel IN LISTS files)
    string(MAKE_C_IDENTIFIER "corvanel_embed_${target}_${rel}" sym)
    set(abs "${ARG_DIRECTORY}/${rel}")
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.embed/${sym}.cpp")
    set(EMBED_SYMBOL "${sym}")
    set(EMBED_FILE "${abs}")
    set(EMBED_PATH "${ARG_PREFIX}/${rel}")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/embed_unit.cpp.in" "${out}" @ONLY)
    set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${abs}")
    list(APPEND sources "${out}")
  endforeach()
  if(NOT sources)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.embed/empty.cpp")
    file(CONFIGURE OUTPUT "${out}" CONTENT "// ${ARG_PREFIX}: no files\n")
    list(APPEND sources "${out}")
  endif()
  add_library(${target} OBJECT ${sources})
  target_link_libraries(${target} PUBLIC corvanel_embed)
endfunction()
