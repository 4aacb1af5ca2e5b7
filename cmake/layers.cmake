# One static library per source layer. Sources are found by globbing the
# layer's directory, so adding a module is adding its .h/.cpp pair. A layer in
# a nested directory (tools/pendrasil) gets the target name with "_" for "/".
function(ravo_layer name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
  string(REPLACE "/" "_" target ${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARGN})
  set_property(GLOBAL APPEND PROPERTY RAVO_LAYERS ${target})
endfunction()

# Keeps in the list named `var` the files whose text matches RAVO_TESTS_MATCHING
# (all of them when it is empty), so that a build that runs only some tests
# compiles only the files that hold them.
function(ravo_keep_matching var)
  if(NOT RAVO_TESTS_MATCHING)
    return()
  endif()
  set(kept)
  foreach(src ${${var}})
    file(STRINGS ${src} hit REGEX "${RAVO_TESTS_MATCHING}" LIMIT_COUNT 1)
    if(hit)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# What configuring does when tests it should register are missing: under CI
# (CI=true or 1 at configure time) it stops with `why`, so that a run cannot
# pass on tests that were never registered; elsewhere it warns with `why` and
# what is left out.
function(ravo_required_under_ci why left_out)
  if("$ENV{CI}" STREQUAL "true" OR "$ENV{CI}" STREQUAL "1")
    message(FATAL_ERROR "${why} (required under CI)")
  endif()
  message(WARNING "${why}: ${left_out}")
endfunction()

# One GoogleTest executable per layer, from tests/<layer>/**/*_test.cpp, less
# the files whose path matches RAVO_OWN_BINARY_TESTS (tests that run in a
# binary of their own, under other CTest properties). A layer without test
# files has lost them (a move, a rename): configuring says so, and fails under
# CI. A build of some tests
# (RAVO_TESTS_MATCHING) leaves layers without them by design, and only says so.
function(ravo_layer_tests layer)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${layer}/*_test.cpp)
  if(RAVO_OWN_BINARY_TESTS)
    list(FILTER sources EXCLUDE REGEX "${RAVO_OWN_BINARY_TESTS}")
  endif()
  if(NOT sources)
    ravo_required_under_ci("the layer ${layer} has no test files (tests/${layer}/**/*_test.cpp)"
                           "its tests are left out")
    return()
  endif()
  ravo_keep_matching(sources)
  if(NOT sources)
    message(STATUS "${layer}: no test file matches RAVO_TESTS_MATCHING (${RAVO_TESTS_MATCHING})")
    return()
  endif()
  string(REPLACE "/" "_" exe ${layer})
  add_executable(${exe}_tests ${sources})
  target_link_libraries(${exe}_tests PRIVATE ${exe} GTest::gtest GTest::gmock GTest::gtest_main ${ARGN})
  target_include_directories(${exe}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The limit only ends a test that hangs: the RLN flood tests prove their
  # honest messages for two minutes under the sanitizers on a busy machine.
  # A parameterized test is named by its case's name alone: the printed
  # parameter of a struct is its bytes, pointers among them, which would name
  # it anew in every build and run.
  gtest_discover_tests(${exe}_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 300 ENVIRONMENT "RAVO_TESTDATA=${CMAKE_SOURCE_DIR}/tests/testdata")
endfunction()

# libFuzzer targets, from tests/fuzz/*_fuzz.cpp (clang only). Each runs as a CTest
# test named fuzz.<name> for a bounded time; a crash fails it. A target whose
# input has a header or a fixed layout starts from its seeds in
# tests/fuzz/corpus/<name>/ (random bytes would seldom get past the header);
# what a run finds goes to a corpus of the build tree, never to the seeds.
function(ravo_fuzzers)
  get_property(layers GLOBAL PROPERTY RAVO_LAYERS)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${layers})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    set(corpus)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
      set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
      file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    endif()
    add_test(NAME fuzz.${name} COMMAND ${name} -max_total_time=${RAVO_FUZZ_SECONDS} -rss_limit_mb=2048
             -print_final_stats=1 ${corpus})
  endforeach()
endfunction()
