# Compiles a directory of SQL migration scripts into the library, so that a
# database is migrated from the scripts the library was built with, not from a
# directory of the build machine that the host's machine does not have.
#
#   ravo_embed_migrations(<target> <scripts dir> <function> <header>)
#
# adds to <target> a generated source defining
#   std::span<const MigrationScript> <function>();
# (declared in <header>) with one entry per "<version>_<name>.up.sql" file of the
# directory, in increasing version order.
function(ravo_embed_migrations target dir function header)
  file(GLOB scripts CONFIGURE_DEPENDS ${dir}/*.sql)
  set(out ${CMAKE_BINARY_DIR}/generated/${function}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -DFUNCTION=${function} -DHEADER=${header}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_migrations_gen.cmake
    DEPENDS ${scripts} ${CMAKE_SOURCE_DIR}/cmake/embed_migrations_gen.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
