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
  target_link_options(orvanta_options INTERFACE -fsanitize=address,undefined)
endif()

# One precompiled header for the heavy, stable headers (Asio, JSON, fmt); every
# target of ours reuses it.
add_library(orvanta_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(orvanta_pch PUBLIC orvanta_options)
target_precompile_headers(orvanta_pch PUBLIC
  <boost/asio.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <nlohmann/json.hpp>
  <fmt/format.h>
  <filesystem> <string> <vector> <map> <memory> <optional> <functional>)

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

# orvanta_test(name LIBS ... [LOCK resource]) builds tests/<name>/*.cpp into test_<name> and registers it.
function(orvanta_test name)
  cmake_parse_arguments(T "" "LOCK" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  # Every test program takes local engine ports of its own (tests/harness/test_ports.cpp).
  add_executable(test_${name} ${srcs} ${PROJECT_SOURCE_DIR}/tests/harness/test_ports.cpp)
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(test_${name} REUSE_FROM orvanta_pch)
  # LOCK: tests that share a machine-wide resource (local engine ports, the process table) run
  # one at a time under ctest -j.
  set(props ENVIRONMENT "ORVANTA_TEST_BIN_DIR=${CMAKE_BINARY_DIR}")
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
