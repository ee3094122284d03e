# Helpers shared by every directory's tests, benchmarks and fuzz targets.
include(GoogleTest)
enable_testing()

# Tests labelled "concurrency" are also built and run under ThreadSanitizer by scripts/test;
# this target builds just those.
add_custom_target(qel_concurrency_tests)
# Every fuzz target, so scripts/test can build them in one step.
add_custom_target(qel_fuzz_targets)

# Tests and their support files find the programs they run in the build's bin/ folder and
# their fixtures in the source tree. Under the sanitizers their own code is optimized only as
# far as debugging allows: the test command compiles it on every clean machine, where -O2 with
# the sanitizers took more than half of the build, while the product it drives keeps -O2.
function(qel_define_test_paths target)
  target_compile_definitions(${target} PRIVATE QEL_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    QEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(QEL_SANITIZE)
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# qel_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#               [DEPENDS <program targets the tests run...>] [TIMEOUT <s>]
#               [RESOURCE_LOCK <name>])
# One GoogleTest executable; each test case becomes one CTest test. Tests find the programs
# they run in the build's bin/ folder: QEL_BIN_DIR is defined to it. Tests that hold the same
# RESOURCE_LOCK never run at the same time (what they load is the whole machine's).
function(qel_add_gtest name)
  if(NOT QEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  qel_define_test_paths(${name})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # A list would be split into separate properties on the way to the test script, so the
  # labels travel as one word ("session-concurrency"); ctest -L matches by regular expression.
  string(REPLACE ";" "-" label "${ARG_LABELS}")
  if(label STREQUAL "")
    set(label "unlabelled")
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${label}" TIMEOUT ${ARG_TIMEOUT} ${lock})
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(qel_concurrency_tests ${name})
  endif()
endfunction()

# qel_add_test_support(<name> SOURCES <files...> LIBS <targets...>)
# The support files that several test programs of one folder share, compiled once as an object
# library; a test lists <name> among its LIBS and gets every object, as if it compiled them.
# Without sources <name> only passes LIBS on, so a test may list it all the same.
function(qel_add_test_support name)
  if(NOT QEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  find_package(GTest REQUIRED)
  add_library(${name} OBJECT ${ARG_SOURCES})
  qel_define_test_paths(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock)
endfunction()

# qel_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; scripts/fuzz runs every one of them, with a seed corpus from
# fuzz/corpus/<name>/ when it exists.
function(qel_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)  # the rest comes with QEL_FUZZ
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(qel_fuzz_targets ${name})
endfunction()

# qel_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(qel_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endfunction()
