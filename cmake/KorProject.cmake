# Project-wide compile settings and small helpers for packages, tests,
# benchmarks and fuzz targets.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Release builds at -O2, as the distribution builds: smaller code for the
# device than -O3, and fewer false flow warnings from GCC 12.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")

set(KOR_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  list(APPEND KOR_WARNINGS -Wno-psabi)
endif()

if(KOR_FUZZ)
  # Libraries under test get coverage instrumentation; the fuzz targets link
  # the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kor_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library for one package; its public headers live in include/.
function(kor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    set(_scope PUBLIC)
    target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  add_library(kor::${name} ALIAS ${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} ${_scope} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(ARG_DEPS)
    target_link_libraries(${name} ${_scope} ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# kor_executable(<name> SOURCES ... [DEPS ...])
function(kor_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# kor_test(<name> LABEL <label>... SOURCES ... [DEPS ...])
# A GoogleTest binary; each test case becomes its own CTest test (discovered
# when ctest runs, so cross builds do not run anything at build time).
function(kor_test name)
  if(NOT KOR_BUILD_TESTS OR KOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABEL;SOURCES;DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  include(GoogleTest)
  list(GET ARG_LABEL 0 _label)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_label}" TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "KOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};KOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  # A list does not survive the discovery's argument passing: further labels
  # are set by a script that ctest reads after the discovered tests.
  list(LENGTH ARG_LABEL _count)
  if(_count GREATER 1)
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_script}
      "foreach(_test IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${ARG_LABEL}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
  endif()
endfunction()

# kor_benchmark(<name> SOURCES ... [DEPS ...])
function(kor_benchmark name)
  if(NOT KOR_BUILD_BENCH OR KOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# kor_fuzzer(<name> SOURCES ... [DEPS ...] [CORPUS <dir>]): a libFuzzer
# target, built only with KOR_FUZZ=ON and clang. scripts/test.sh runs every
# fuzzer listed in <build>/fuzzers.txt for a short while, seeded from CORPUS.
function(kor_fuzzer name)
  if(NOT KOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_CORPUS)
    get_filename_component(_corpus ${ARG_CORPUS} ABSOLUTE)
  else()
    set(_corpus "")
  endif()
  set_property(GLOBAL APPEND PROPERTY KOR_FUZZERS "${name}|$<TARGET_FILE:${name}>|${_corpus}")
endfunction()
