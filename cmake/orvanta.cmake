# Shared compile settings for the project's own targets.
add_library(orvanta_options INTERFACE)
target_compile_options(orvanta_options INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers
  # GCC 12 reports Asio's coroutine frame allocation as mismatched new/delete (a false positive).
  -Wno-mismatched-new-delete)
target_compile_definitions(orvanta_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  ORVANTA_API_BASE_DEFAULT="${ORVANTA_API_BASE}")
target_include_directories(orvanta_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(orvanta_options INTERFACE Threads::Threads Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
if(ORVANTA_SANITIZE)
  target_compile_options(orvanta_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
  # difference across sections"); the fuzz build leaves it out for the same reason.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(orvanta_options INTERFACE -fno-sanitize=function)
  endif()
  target_link_options(orvanta_options INTERFACE -fsanitize=address,undefined)
endif()
if(ORVANTA_TSAN)
  # Warnings stay warnings: this build looks for races, the GCC build checks the code.
  target_compile_options(orvanta_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-error)
  target_link_options(orvanta_options INTERFACE -fsanitize=thread)
endif()

# One precompiled header for the heavy, stable headers (Asio, JSON, fmt); every
# target of ours reuses it.
set(ORVANTA_PCH_HEADERS
  <boost/asio.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <nlohmann/json.hpp>
  <fmt/format.h>
  <filesystem> <string> <vector> <map> <memory> <optional> <functional>)
add_library(orvanta_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(orvanta_pch PUBLIC orvanta_options)
target_precompile_headers(orvanta_pch PUBLIC ${ORVANTA_PCH_HEADERS})
if(ORVANTA_PCH_LAUNCHER)
  set_target_properties(orvanta_pch PROPERTIES CXX_COMPILER_LAUNCHER "${ORVANTA_PCH_LAUNCHER}")
endif()

# Test, benchmark and fuzz executables link with lld when it is installed: large binaries with
# debug information (sanitized ones above all) link several times faster than with ld.bfd. The
# client itself keeps the system's default linker.
find_program(ORVANTA_LLD ld.lld)
function(orvanta_fast_link target)
  if(ORVANTA_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# orvanta_module(name [DEPS ...]) builds src/<name>/*.cpp into orvanta_<name>.
function(orvanta_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  endif()
  # src/core builds orvanta_core_lib: orvanta_core is the whole non-GUI client.
  set(target orvanta_${name})
  if(name STREQUAL "core")
    set(target orvanta_core_lib)
  endif()
  add_library(${target} STATIC ${srcs})
  target_link_libraries(${target} PUBLIC orvanta_options ${M_DEPS})
  target_precompile_headers(${target} REUSE_FROM orvanta_pch)
endfunction()

# ORVANTA_TEST_FILTER: regular expressions matched against test sources' paths below tests/
# ("util/json_test.cpp"). When set, a suite is built from the sources that match one of them,
# and a suite left with none is not built. The sanitizer build uses it to compile only the
# suites where memory faults can hide (it costs about twice a plain build per file).
set(ORVANTA_TEST_FILTER "" CACHE STRING "Regular expressions selecting the test sources to build (empty: all)")

# Test files are compiled several to a file ("unity" batches): the headers, Asio's and the
# JSON library's templates and the test framework are then compiled once per batch, not once per
# file, which takes well over half off a suite's compile time. A suite whose files cannot share
# a translation unit (two files defining the same name at namespace scope, a using-directive that
# makes another file's names ambiguous) names them in UNITY_SKIP, or sets NO_UNITY.
option(ORVANTA_UNITY_TESTS "Compile the test files in batches (OFF: one file at a time, for editing a test)" ON)
set(ORVANTA_UNITY_BATCH 8 CACHE STRING "Test files per batch")

# orvanta_batch_sources(out label dir skip src...) sets out to the sources compiled in batches of
# ORVANTA_UNITY_BATCH: generated files named <label>_<n>.cpp that include them, and the files of
# the list skip (paths below dir) on their own.
function(orvanta_batch_sources out label dir skip)
  # The batch files include the sources by their path below the project (an include directory),
  # so they read the same in every checkout and the compiler cache hits across checkouts.
  set(alone)
  set(batched)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${dir} ${src})
    if(rel IN_LIST skip)
      list(APPEND alone ${src})
    else()
      list(APPEND batched ${src})
    endif()
  endforeach()
  set(srcs ${alone})
  set(n 0)
  set(content "")
  list(LENGTH batched left)
  foreach(src ${batched})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
    math(EXPR left "${left} - 1")
    math(EXPR full "${n} % ${ORVANTA_UNITY_BATCH}")
    if(full EQUAL 0 OR left EQUAL 0)
      math(EXPR b "(${n} - 1) / ${ORVANTA_UNITY_BATCH}")
      set(batch_file ${CMAKE_CURRENT_BINARY_DIR}/unity/${label}_${b}.cpp)
      file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}" @ONLY)
      list(APPEND srcs ${batch_file})
      set(content "")
    endif()
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# orvanta_test(name LIBS ... [LOCK resource] [NO_UNITY] [UNITY_SKIP file ...]) builds
# tests/<name>/*.cpp into test_<name> and registers it. UNITY_SKIP names files (below
# tests/<name>/) compiled on their own.
function(orvanta_test name)
  cmake_parse_arguments(T "NO_UNITY" "LOCK" "LIBS;UNITY_SKIP" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(ORVANTA_TEST_FILTER)
    set(kept)
    foreach(src ${srcs})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${src})
      foreach(re ${ORVANTA_TEST_FILTER})
        if(rel MATCHES "${re}")
          list(APPEND kept ${src})
          break()
        endif()
      endforeach()
    endforeach()
    set(srcs ${kept})
  endif()
  if(NOT srcs)
    return()
  endif()
  if(ORVANTA_UNITY_TESTS AND NOT T_NO_UNITY)
    orvanta_batch_sources(srcs test_${name} ${PROJECT_SOURCE_DIR}/tests/${name} "${T_UNITY_SKIP}" ${srcs})
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ORVANTA_UNITY_TESTS AND NOT T_NO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns of types in an anonymous namespace used by other types when they come from an
    # included file, meaning a header; in a batch file the included files are sources.
    target_compile_options(test_${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} orvanta_test_options GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(test_${name} REUSE_FROM orvanta_pch_test)
  orvanta_fast_link(test_${name})
  # LOCK: tests that share a machine-wide resource (local engine ports, the process table) run
  # one at a time under ctest -j.
  set(props ENVIRONMENT "ORVANTA_TEST_BIN_DIR=${CMAKE_BINARY_DIR}")
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
