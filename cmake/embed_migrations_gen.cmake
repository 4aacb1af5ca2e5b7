# The generator behind ravo_embed_migrations (run with cmake -P): DIR, OUT,
cmake_minimum_required(VERSION 3.25)
# FUNCTION and HEADER as described there.
file(GLOB scripts ${DIR}/*.sql)
set(entries "")
set(arrays "")
set(versions "")
foreach(path ${scripts})
  get_filename_component(name ${path} NAME)
  string(TOLOWER "${name}" lower)
  if(NOT lower MATCHES "\\.up\\.sql$")
    continue()
  endif()
  if(NOT name MATCHES "^([0-9]+)_")
    message(FATAL_ERROR "migration script without a version: ${path}")
  endif()
  math(EXPR version "${CMAKE_MATCH_1}")
  if(version IN_LIST versions)
    message(FATAL_ERROR "two migration scripts of version ${version} in ${DIR}")
  endif()
  list(APPEND versions ${version})
  file(READ ${path} hex HEX)
  file(SIZE ${path} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Keyed by the zero-padded version, so that sorting the list sorts the scripts.
  string(LENGTH "${version}" width)
  math(EXPR pad "10 - ${width}")
  string(REPEAT "0" ${pad} zeros)
  list(APPEND entries "${zeros}${version}|${name}|${size}")
  string(APPEND arrays "constexpr char kScript${version}[] = {${bytes}'\\0'};\n")
endforeach()
list(SORT entries)
set(table "")
foreach(e ${entries})
  string(REPLACE "|" ";" parts "${e}")
  list(GET parts 0 padded)
  list(GET parts 1 name)
  list(GET parts 2 size)
  math(EXPR version "${padded}")
  string(APPEND table "    {${version}, \"${name}\", std::string_view(kScript${version}, ${size})},\n")
endforeach()
if(table STREQUAL "")
  set(body "  return {};\n")
  set(arrays "")
else()
  set(body "  static constexpr MigrationScript kScripts[] = {\n${table}  };\n  return kScripts;\n")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${DIR} by cmake/embed_migrations_gen.cmake; do not edit.
#include \"${HEADER}\"

namespace ravo {
namespace {
${arrays}}  // namespace

std::span<const MigrationScript> ${FUNCTION}() {
${body}}

}  // namespace ravo
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
