# One static library per source layer. Sources are found by globbing the
# layer's directory, so adding a module is adding its .h/.cpp pair.
function(ravo_layer name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# One GoogleTest executable per layer, from tests/<layer>/**/*_test.cpp.
function(ravo_layer_tests layer)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${layer}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" exe ${layer})
  add_executable(${exe}_tests ${sources})
  target_link_libraries(${exe}_tests PRIVATE ${layer} GTest::gtest GTest::gmock GTest::gtest_main ${ARGN})
  target_include_directories(${exe}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${exe}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "RAVO_TESTDATA=${CMAKE_SOURCE_DIR}/tests/testdata")
endfunction()
