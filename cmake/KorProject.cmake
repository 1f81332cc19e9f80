# Project-wide compile settings and small helpers for packages, tests,
# benchmarks and fuzz targets.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Release builds at -O2, as the distribution builds: smaller code for the
# device than -O3, and fewer false flow warnings from GCC 12.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")

# Warnings fail the build only where asked for (scripts/test.sh does): a
# packager's or developer's build at another optimisation level must not fail
# on a compiler's false report.
set(KOR_WARNINGS -Wall -Wextra -Wpedantic)
if(KOR_WERROR)
  list(APPEND KOR_WARNINGS -Werror)
endif()
# A unity build (CMAKE_UNITY_BUILD, as scripts/test.sh builds) includes each
# source into a combined one, where GCC takes a test fixture of an anonymous
# namespace for one declared in a header.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KOR_WARNINGS -Wno-subobject-linkage)
endif()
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

# Sanitizer and fuzz builds exist to run tests, and compiling them dominates
# CI. In place of RelWithDebInfo's "-O2 -g": -Og (about half the compile time
# of -O2, fast enough for the tests) or -O1 for the fuzzers, which run
# millions of inputs; -g1 (line tables) is all the sanitizers' stack traces
# need. -Og makes GCC 12 warn falsely of uninitialised variables (inside
# std::stop_source, for one); the Release builds (-O2) keep that warning.
# Release builds are not affected.
if(KOR_FUZZ)
  set(_kor_test_opt "-O1 -g1")
else()
  set(_kor_test_opt "-Og -g1 -Wno-maybe-uninitialized")
endif()
set(KOR_TEST_OPT_FLAGS "${_kor_test_opt}" CACHE STRING
  "Optimisation and debug flags of RelWithDebInfo builds with KOR_SANITIZE or KOR_FUZZ")
if(KOR_SANITIZE OR KOR_FUZZ)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${KOR_TEST_OPT_FLAGS} -DNDEBUG")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "${KOR_TEST_OPT_FLAGS} -DNDEBUG")
endif()

# With GCC, gold links in about half the time of ld.bfd and comes with
# binutils, for the host and the armhf cross toolchain alike (Debian's lld is
# not found by the cross compiler). clang's sanitizer runtimes make gold warn,
# so the fuzz build keeps the default.
set(_kor_linker "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_kor_linker "gold")
endif()
set(KOR_LINKER "${_kor_linker}" CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(KOR_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${KOR_LINKER}" KOR_LINKER_${KOR_LINKER}_WORKS)
  if(KOR_LINKER_${KOR_LINKER}_WORKS)
    add_link_options(-fuse-ld=${KOR_LINKER})
  endif()
endif()

# Test sources parse GoogleTest and GoogleMock once per build, from a
# precompiled header that every test target reuses; they must therefore all be
# compiled with the same flags (-Winvalid-pch with KOR_WERROR stops the build
# otherwise). Measured with GCC 12: loading a precompiled header of these
# headers costs about two thirds of parsing them, so it pays only where nearly
# every source includes them; for nlohmann/json or httplib, each included by a
# few sources of a target, it costs more than it saves. Off with ccache, which
# cannot cache sources that use one.
set(_kor_pch_default ON)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" OR KOR_FUZZ)
  set(_kor_pch_default OFF)
endif()
option(KOR_PCH "Precompile GoogleTest and GoogleMock for the tests" ${_kor_pch_default})
if(KOR_PCH AND KOR_BUILD_TESTS AND NOT KOR_FUZZ)
  find_package(GTest REQUIRED)
  set(_kor_pch_source ${CMAKE_BINARY_DIR}/kor_test_pch.cpp)
  file(CONFIGURE OUTPUT ${_kor_pch_source} CONTENT "// holds the precompiled header\n")
  add_library(kor_test_pch OBJECT ${_kor_pch_source})
  target_compile_options(kor_test_pch PRIVATE ${KOR_WARNINGS})
  target_link_libraries(kor_test_pch PRIVATE GTest::gmock)
  target_precompile_headers(kor_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Tests under an emulator (the armhf build's, under qemu-arm) run 5 to 20
# times slower than on the host: their CTest timeouts and the bounds of the
# test support's waits on other programs (KOR_TEST_TIME_FACTOR in their
# environment) are multiplied by this factor.
set(_kor_time_factor 1)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(_kor_time_factor 10)
endif()
set(KOR_TEST_TIME_FACTOR ${_kor_time_factor} CACHE STRING
  "Multiplies the tests' timeouts and the test support's bounds on real time")

# Every target is listed in <build>/targets.txt as "kind|name|label" (kinds:
# library, program, tool, test, benchmark), so that a script can build a
# selection.
function(_kor_list_target kind name)
  set_property(GLOBAL APPEND PROPERTY KOR_TARGETS "${kind}|${name}|${ARGN}")
endfunction()

# kor_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library for one package; its public headers live in include/.
function(kor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    set(_scope PUBLIC)
    target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
    _kor_list_target(library ${name})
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
# A program under apps/, or a tool (stand-ins, simulators, test helpers).
function(kor_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  file(RELATIVE_PATH _dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(_dir MATCHES "^apps/")
    _kor_list_target(program ${name})
  else()
    _kor_list_target(tool ${name})
  endif()
endfunction()

# kor_test(<name> LABEL <label>... SOURCES ... [DEPS ...] [TIMEOUT s] [COST n])
# A GoogleTest binary; each test case becomes its own CTest test (discovered
# when ctest runs, so cross builds do not run anything at build time). A
# COST makes ctest start the cases early (long ones, so that the short ones
# fill the gaps instead of waiting for them at the end).
function(kor_test name)
  if(NOT KOR_BUILD_TESTS OR KOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "LABEL;SOURCES;DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(TARGET kor_test_pch)
    target_precompile_headers(${name} REUSE_FROM kor_test_pch)
  endif()
  _kor_list_target(test ${name} ${ARG_LABEL})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${KOR_TEST_TIME_FACTOR}")
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  include(GoogleTest)
  list(GET ARG_LABEL 0 _label)
  set(_env "KOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};KOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  string(APPEND _env ";KOR_TEST_TIME_FACTOR=${KOR_TEST_TIME_FACTOR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_label}" TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST} ENVIRONMENT "${_env}")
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
  _kor_list_target(benchmark ${name})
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
