# librln.so: the prover's thirty C functions (rln/librln.c) over the `rln`
# layer whole. The version script keeps exactly those names global, and
# --no-undefined makes a missing symbol a link error here.
add_library(librln_shared SHARED ${CMAKE_SOURCE_DIR}/rln/librln.c)
set_target_properties(librln_shared PROPERTIES OUTPUT_NAME rln
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
                      LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/librln.map)
set_source_files_properties(${CMAKE_SOURCE_DIR}/rln/librln.c PROPERTIES COMPILE_OPTIONS -std=c99)
target_include_directories(librln_shared PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(librln_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,rln>")
target_link_options(librln_shared PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/librln.map)
if(NOT (RAVO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  target_link_options(librln_shared PRIVATE -Wl,--no-undefined)
endif()
