# What a clean build costs. Nearly all of its CPU time went into compiling, much of that into
# parsing the same heavy headers (GTK, WebKit, GoogleTest, the standard library) once per unit;
# links were a few percent. These settings cut both without changing what the program does.

# Unity builds: each target compiles its units in batches of a few, so the headers they share
# are parsed once per batch. Units with options of their own (per-file -O3, assembly) stay
# alone. A helper two units of one target both define is a duplicate to share, not to rename.
option(QUELTO_UNITY_BUILD "Compile each target's units in batches" ON)
set(CMAKE_UNITY_BUILD ${QUELTO_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
if(QUELTO_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC takes the units a batch includes for headers, and warns of every test fixture in an
  # anonymous namespace as if a header declared it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# A faster linker where the machine has one: lld links a test executable in about half the CPU
# time of the default linker.
set(QUELTO_LINKER "lld" CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(QUELTO_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${QUELTO_LINKER}" QUELTO_LINKER_${QUELTO_LINKER}_WORKS)
  if(QUELTO_LINKER_${QUELTO_LINKER}_WORKS)
    add_link_options("-fuse-ld=${QUELTO_LINKER}")
  else()
    message(STATUS "Linker ${QUELTO_LINKER} not usable; linking with the compiler's default")
  endif()
endif()

# Release at -O2, the level Debian builds its own packages with: -O3 costs more compile time
# and the audio benchmarks show no gain from it. Units that need -O3 set it themselves.
foreach(lang C CXX)
  string(REPLACE "-O3" "-O2" CMAKE_${lang}_FLAGS_RELEASE "${CMAKE_${lang}_FLAGS_RELEASE}")
endforeach()
