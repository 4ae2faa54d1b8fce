# corvanel_embed(<target> PREFIX <path-prefix> DIRECTORY <folder> [PATTERNS <glob>...])
#
# Builds every file under <folder> into the program. One generated translation
# unit per target pulls the bytes of all its files in with the assembler's
# .incbin (the compiler cache cannot cache such units, so there is one
# compiler start per folder rather than one per file) and depends on each
# file, so a changed file reassembles only its folder's unit. Inside the
# program a file is found by <path-prefix>/<path below folder>, e.g.
# "migrations/0001_init.sql".
#
# <target> is an OBJECT library whose unit registers its files at start-up;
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
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.embed/files.cpp")
  set(content "// Generated: embeds ${ARG_PREFIX}/.\n#include \"embed/embed.h\"\n")
  set(inputs)
  foreach(rel IN LISTS files)
    string(MAKE_C_IDENTIFIER "corvanel_embed_${target}_${rel}" EMBED_SYMBOL)
    set(EMBED_FILE "${ARG_DIRECTORY}/${rel}")
    set(EMBED_PATH "${ARG_PREFIX}/${rel}")
    file(READ "${PROJECT_SOURCE_DIR}/cmake/embed_unit.cpp.in" unit)
    string(CONFIGURE "${unit}" unit @ONLY)
    string(APPEND content "\n${unit}")
    list(APPEND inputs "${EMBED_FILE}")
  endforeach()
  if(NOT files)
    string(APPEND content "// no files\n")
  endif()
  # Rewritten only when the list of files changes, so a reconfigure alone
  # does not reassemble the unit.
  file(CONFIGURE OUTPUT "${out}" CONTENT "${content}" @ONLY)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${inputs}")
  add_library(${target} OBJECT "${out}")
  target_link_libraries(${target} PUBLIC corvanel_embed)
endfunction()
