# Embeds files into the program as resources found by FindResource
# (platform/win32/Resources.h).
#
# qv_embed_resources(NAME ENTRIES <type> <id-or-name> <file> [...])
#   Generates a C++ table of the files and makes NAME an OBJECT library of
#   it; link NAME into a program (or test) to make the resources available.
#   An id is a number (103); anything else is a string name ("IDG_PROGRESS").
set(QV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedResources.cmake)

function(qv_embed_resources name)
  cmake_parse_arguments(ARG "" "" "ENTRIES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_resources.cpp)
  set(entries "")
  set(files "")
  list(LENGTH ARG_ENTRIES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET ARG_ENTRIES ${i} type)
    list(GET ARG_ENTRIES ${j} key)
    list(GET ARG_ENTRIES ${k} file)
    string(APPEND entries "${type}|${key}|${file}|")
    list(APPEND files ${file})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${name} "-DENTRIES=${entries}" -P ${QV_EMBED_SCRIPT}
    DEPENDS ${files} ${QV_EMBED_SCRIPT}
    COMMENT "Embedding resources of ${name}"
    VERBATIM)
  add_library(${name} OBJECT ${out})
  target_link_libraries(${name} PUBLIC platform)
endfunction()
