# quelto_add_tests(<exe> LABEL unit|backend|gui TIMEOUT <secs> SOURCES ... LIBS ...
#                  [RESOURCE_LOCK display|pulse|notifications|screens] [REAL_TIME])
# One test executable per component and label; every GoogleTest case becomes a CTest test
# with that label and timeout. GTEST_SKIP cases show as skipped, not passed.
# A test that needs a display (every gui test), the sound server (pulse) or the session bus's
# notification service (notifications) runs on a seat of the rig: a desktop of its own, so that
# no other test takes its windows, focus, devices or bus names. ctest hands the seats out
# (RESOURCE_GROUPS seat:1; scripts/test passes the rig's seats.json as --resource-spec-file) and
# testing/seat, the executable's launcher, points the test at its seat. Only the multi-monitor
# display is shared: its tests take RESOURCE_LOCK screens, and ctest runs them one at a time.
# A test on a display (a desktop program or its pages, in real time) counts as two of ctest's
# jobs: scripts/test runs two jobs per core, so such a test has about a core of its own. One on a
# seat only for its sound server or bus counts as one: it mostly waits for audio to play, at a
# tenth to a fifth of a core on a loaded 2-core machine. One marked REAL_TIME (it measures work
# done against the clock, such as echo removal) runs alone.
# Without the timings of an earlier run (a fresh clone), ctest starts those that run alone first,
# so that no running test has to end before them, then the tests with the longest time limits
# (COST), so that no long test is left to end the run alone.
# (Tests serving the service host on port 443 do so on a loopback address of their own process:
# see testing/service_namespace.h.)
set(QUELTO_SEAT_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/../testing/seat")
if(QUELTO_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(quelto_add_tests target)
  if(NOT QUELTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "REAL_TIME" "LABEL;TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK" ${ARGN})
  if(NOT T_LABEL MATCHES "^(unit|backend|gui)$")
    message(FATAL_ERROR "${target}: LABEL must be unit, backend or gui")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  set(seated FALSE)
  set(on_display FALSE)
  if(T_LABEL STREQUAL "gui" OR "display" IN_LIST T_RESOURCE_LOCK)
    set(seated TRUE)
    set(on_display TRUE)
  elseif("pulse" IN_LIST T_RESOURCE_LOCK OR "notifications" IN_LIST T_RESOURCE_LOCK)
    set(seated TRUE)
  endif()
  list(REMOVE_ITEM T_RESOURCE_LOCK display pulse notifications)
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test sources are mostly GoogleTest templates: optimising them costs build time and buys
  # nothing, since the code under test lives in the (optimised) component libraries.
  set(options)
  if(NOT QUELTO_SANITIZE)
    set(options -O0)
  endif()
  target_compile_options(${target} PRIVATE ${options})
  quelto_pch_test_anchor("${options}")
  quelto_use_pch(${target} test)
  set(scheduling)
  if(seated)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${QUELTO_SEAT_LAUNCHER}")
    set(scheduling RESOURCE_GROUPS seat:1)
  endif()
  set(cost ${T_TIMEOUT})
  if(T_REAL_TIME)
    list(APPEND scheduling RUN_SERIAL TRUE)
    set(cost 100000)
  elseif(on_display)
    list(APPEND scheduling PROCESSORS 2)
  endif()
  # Listed right after the link, beside the rest of the build, not one after the other while
  # ctest starts.
  gtest_discover_tests(${target}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} COST ${cost} ${scheduling}
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(T_RESOURCE_LOCK)
    # The discovered tests' property list is flat, so it cannot carry a list value: a joined
    # "a,b" would be one lock of that name, shared with nobody. Set the locks on the tests
    # once ctest has read the discovered list.
    set(locks_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_locks.cmake")
    file(WRITE "${locks_file}"
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK \"${T_RESOURCE_LOCK}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${locks_file}")
  endif()
endfunction()

# quelto_add_benchmark(<exe> SOURCES ... LIBS ...): built, never run by ctest.
function(quelto_add_benchmark target)
  if(NOT QUELTO_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# quelto_add_program_tests(<exe> [BENCHMARK] [SERVICE_HOST] PROGRAMS <DEFINE>=<target>...
#                          <the arguments of quelto_add_tests or quelto_add_benchmark>)
# Tests (or a benchmark) that start programs of this build: each program is built first and
# its path reaches the sources as DEFINE; SERVICE_HOST also gives them the service's host.
function(quelto_add_program_tests target)
  cmake_parse_arguments(P "BENCHMARK;SERVICE_HOST" "" "PROGRAMS" ${ARGN})
  if(P_BENCHMARK)
    quelto_add_benchmark(${target} ${P_UNPARSED_ARGUMENTS})
  else()
    quelto_add_tests(${target} ${P_UNPARSED_ARGUMENTS})
  endif()
  if(NOT TARGET ${target})
    return()
  endif()
  set(definitions)
  foreach(program IN LISTS P_PROGRAMS)
    if(NOT program MATCHES "^([A-Z_]+)=(.+)$")
      message(FATAL_ERROR "${target}: PROGRAMS takes DEFINE=target, not ${program}")
    endif()
    list(APPEND definitions "${CMAKE_MATCH_1}=\"$<TARGET_FILE:${CMAKE_MATCH_2}>\"")
    add_dependencies(${target} ${CMAKE_MATCH_2})
  endforeach()
  if(P_SERVICE_HOST)
    list(APPEND definitions "SERVICE_HOST=\"${QUELTO_SERVICE_HOST}\"")
  endif()
  target_compile_definitions(${target} PRIVATE ${definitions})
endfunction()
