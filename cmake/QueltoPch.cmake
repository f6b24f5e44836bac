# Precompiled headers. Much of a clean build went into parsing the same headers again in
# every unit: the standard library everywhere, and GoogleTest in every test. One precompiled
# header of each kind is built once, by a small target of its own, and reused by the others,
# which share its compile flags: -fPIC and the build type's optimisation for libraries, -fPIE
# and -O0 for test executables (CMake adds -Winvalid-pch, which reports a unit that could not
# use it).
# nlohmann/json stays out: about one unit in ten includes it, and loading its share of the
# precompiled header costs every other unit more than the parse saves the few.
option(QUELTO_PRECOMPILE_HEADERS "Precompile the standard library and GoogleTest headers" ON)

set(QUELTO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
  <utility> <variant> <vector>)

if(QUELTO_PRECOMPILE_HEADERS)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/anchor.cpp CONTENT "// Compiled only to make the precompiled header.\n")
  add_library(quelto_pch_library STATIC ${CMAKE_BINARY_DIR}/pch/anchor.cpp)
  target_precompile_headers(quelto_pch_library PRIVATE ${QUELTO_PCH_HEADERS})
endif()

# The tests' anchor, made by quelto_add_tests once GoogleTest is found; `options` are the
# compile options every test executable gets.
function(quelto_pch_test_anchor options)
  if(NOT QUELTO_PRECOMPILE_HEADERS OR TARGET quelto_pch_tests)
    return()
  endif()
  add_executable(quelto_pch_tests ${CMAKE_BINARY_DIR}/pch/anchor.cpp)
  target_link_libraries(quelto_pch_tests PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(quelto_pch_tests PRIVATE ${options})
  target_precompile_headers(quelto_pch_tests PRIVATE ${QUELTO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# quelto_use_pch(<target> library|test)
function(quelto_use_pch target kind)
  if(NOT QUELTO_PRECOMPILE_HEADERS)
    return()
  endif()
  if(kind STREQUAL "library")
    target_precompile_headers(${target} REUSE_FROM quelto_pch_library)
    # Workaround: GCC 12 loses the system-header status of libstdc++'s inlined string code
    # that comes from a precompiled header, and then reports std::string concatenations at -O2
    # as out of bounds or overflowing (false positives; the same units built without the
    # precompiled header stay quiet). Can go with GCC 13.
    target_compile_options(${target} PRIVATE
      $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-array-bounds -Wno-stringop-overflow>)
  else()
    target_precompile_headers(${target} REUSE_FROM quelto_pch_tests)
  endif()
endfunction()
