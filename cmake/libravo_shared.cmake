# libravo.so: the `library` layer whole, with every layer below it linked in.
# The version script keeps only the exported C names global; --no-undefined
# makes a missing symbol a link error here rather than in the host.
include(GNUInstallDirs)
# Every object comes from the layer archives; the target's own source is empty.
# Written only when it changes: a source rewritten at every configure run is
# compiled again, and the library relinked with it.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/libravo_shared.c CONTENT "")
add_library(libravo_shared SHARED ${CMAKE_BINARY_DIR}/generated/libravo_shared.c)
set_target_properties(libravo_shared PROPERTIES OUTPUT_NAME ravo
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
                      LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/libravo.map)
target_link_libraries(libravo_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,library>")
target_link_options(libravo_shared PRIVATE
                    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/libravo.map)
# clang links its sanitizer runtimes into executables only, so a sanitized
# library leaves the runtime's symbols to the host program.
if(NOT (RAVO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  target_link_options(libravo_shared PRIVATE -Wl,--no-undefined)
endif()

# The prefix relative to the file's own directory, so a staged install works.
file(RELATIVE_PATH RAVO_PC_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${CMAKE_SOURCE_DIR}/cmake/libravo.pc.in ${CMAKE_BINARY_DIR}/libravo.pc @ONLY)
install(TARGETS libravo_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# `cmake --install --strip` installs the library without its debug information,
# nineteen parts in twenty of the file, and keeps that information beside it
# as libravo.so.debug, which the stripped library names (its .gnu_debuglink),
# so that a debugger finds it.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(lib \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:libravo_shared>\")
    message(STATUS \"Keeping the debug information: \${lib}.debug\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug
                            \"$<TARGET_FILE:libravo_shared>\" \"\${lib}.debug\"
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \"--add-gnu-debuglink=\${lib}.debug\" \"\${lib}\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${CMAKE_SOURCE_DIR}/library/libravo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_BINARY_DIR}/libravo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
